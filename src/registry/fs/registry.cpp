#include "registry/fs/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "registry/fs/notifier.h"

namespace qdbus::fs {

namespace {

base::Error SysError(const std::string& what, int err) {
  return base::NewError(what + ": " + std::system_category().message(err));
}

// The last element of a path, trailing slashes aside: "/etc/quarnel/clusters/" gives "clusters".
std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t start = path.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

// The names of the entries of dir that are themselves directories, in byte order. The status
// reads do not follow symbolic links, so a link to a directory is left out; so is an entry that
// vanishes while the directory is read.
base::Result<std::vector<std::string>> ListDirectories(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {{}, SysError("open " + dir, errno)};
  const int dfd = ::dirfd(d.get());

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return {{}, SysError("readdirent " + dir, errno)};
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return {{}, SysError("lstat " + dir + "/" + name, errno)};
    }
    if (S_ISDIR(st.st_mode)) names.push_back(name);
  }
  // std::string compares as unsigned bytes, so names with bytes above 0x7f sort last.
  std::sort(names.begin(), names.end());
  return {std::move(names), base::Error()};
}

}  // namespace

base::Result<std::unique_ptr<Registry>> NewRegistry(const base::Context& ctx, const std::string& path,
                                                    std::shared_ptr<registry::Recorder> recorder) {
  auto listed = ListDirectories(path);
  if (!listed.ok()) return {nullptr, listed.err};
  for (const std::string& name : listed.value) {
    if (base::Error err = recorder->Add(name)) return {nullptr, err};
  }

  // Listing before watching leaves a gap: an entry created or removed in between is not seen
  // until the next start. Watching first would instead report entries the scan already added.
  auto notifier = Notifier::New();
  if (!notifier.ok()) return {nullptr, notifier.err};
  if (base::Error err = notifier.value->AddWatch(path)) return {nullptr, err};

  try {
    return {std::unique_ptr<Registry>(new Registry(base::WithCancel(ctx), std::move(recorder), std::move(notifier.value))),
            base::Error()};
  } catch (const std::system_error& e) {
    // No thread for the watcher (a limit on threads was reached): a failed start like any other,
    // not a reason to abort the process.
    return {nullptr, base::NewError(std::string("start registry watcher: ") + e.what())};
  }
}

Registry::Registry(std::pair<base::Context, base::CancelFunc> scope, std::shared_ptr<registry::Recorder> recorder,
                   std::unique_ptr<Notifier> notifier)
    : recorder_(std::move(recorder)),
      notifier_(std::move(notifier)),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)) {
  try {
    thread_ = std::thread(&Registry::Watch, this);
  } catch (...) {
    // The members, the notifier among them, are released on the way out; the derived context
    // must let go of its parent too.
    cancel_();
    throw;
  }
}

Registry::~Registry() { Shutdown(); }

void Registry::Shutdown() {
  cancel_();
  stopped_.Wait();
  std::lock_guard<std::mutex> lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Registry::Watch() {
  for (;;) {
    NotifierReport r = notifier_->Next(ctx_);
    if (r.type == NotifierReport::Type::kEnded) break;
    if (r.type == NotifierReport::Type::kError) {
      if (!r.err) continue;
      errors_.TrySend(r.err);  // the only error ever sent, so the room of one is free
      break;
    }

    // Only plain creations and removals matter: an entry moved away or renamed stays published
    // under its old name, and its new name arrives as a creation.
    base::Error err;
    if (r.kind == kCreated) {
      err = recorder_->Add(BaseName(r.path));
    } else if (r.kind == kRemoved) {
      err = recorder_->Remove(BaseName(r.path));
    }
    // The watched directory moved away: the watch follows it to wherever it went, so nothing
    // that happens at the path any more would be seen. (Deleting it ends the watch, which the
    // notifier reports as an error after the removals.)
    if (!err && r.self && r.kind == kMovedAway) {
      err = base::NewError("directory " + r.path + " was moved away and is no longer watched");
    }
    if (err) {
      errors_.TrySend(err);
      break;
    }
  }
  notifier_->Close();
  stopped_.Raise();
  cancel_();
}

}  // namespace qdbus::fs
