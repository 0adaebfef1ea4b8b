#include "registry/fs/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits.h>
#include <system_error>
#include <utility>

#include "base/signal.h"

namespace qdbus::fs {

namespace {

constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

base::Error SysError(const std::string& what, int err) {
  return base::NewError(what + ": " + std::system_category().message(err));
}

uint32_t KindOf(uint32_t mask) {
  uint32_t kind = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kind |= kCreated;
  if (mask & IN_MODIFY) kind |= kWritten;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kind |= kRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kind |= kMovedAway;
  if (mask & IN_ATTRIB) kind |= kAttributes;
  return kind;
}

}  // namespace

// An eventfd that the end of a context writes to. Context callbacks hold it by shared_ptr: one
// may still be running on the cancelling thread after the notifier is gone, and must never write
// to a descriptor number that has been closed and reused meanwhile.
struct Notifier::WakeFd {
  explicit WakeFd(int f) : fd(f) {}
  ~WakeFd() { ::close(fd); }
  void Wake() const {
    uint64_t one = 1;
    // Only fails when the counter would overflow, and then the descriptor is readable anyway.
    if (::write(fd, &one, sizeof one) < 0) {
    }
  }
  const int fd;
};

base::Result<std::unique_ptr<Notifier>> Notifier::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {nullptr, SysError("inotify_init1", errno)};
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, SysError("eventfd", err)};
  }
  return {std::unique_ptr<Notifier>(new Notifier(fd, std::make_shared<WakeFd>(wfd))), base::Error()};
}

Notifier::Notifier(int inotify_fd, std::shared_ptr<WakeFd> wake) : fd_(inotify_fd), wake_(std::move(wake)) {}

Notifier::~Notifier() { Close(); }

void Notifier::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

base::Error Notifier::AddWatch(const std::string& dir) {
  if (::inotify_add_watch(fd_, dir.c_str(), kWatchedEvents) < 0) {
    return SysError("inotify_add_watch " + dir, errno);
  }
  dir_ = dir;
  return base::Error();
}

NotifierReport Notifier::Next(const base::Context& ctx) {
  for (;;) {
    if (ctx.Done() || fd_ < 0) return NotifierReport{};

    if (!pending_.empty()) {
      RawEvent ev = std::move(pending_.front());
      pending_.pop_front();
      if (ev.err) return NotifierReport{NotifierReport::Type::kError, ev.err, 0, {}};
      if (ev.mask & IN_Q_OVERFLOW) {
        return NotifierReport{NotifierReport::Type::kError,
                              base::NewError("inotify event queue overflowed; changes were lost"), 0, {}};
      }
      if (ev.mask & IN_IGNORED) {
        // Nothing more can come: the watch went with the directory.
        return NotifierReport{NotifierReport::Type::kError,
                              base::NewError("directory " + dir_ + " is no longer watched"), 0, {}};
      }
      NotifierReport r{NotifierReport::Type::kChange, base::Error(), KindOf(ev.mask),
                       ev.has_name ? dir_ + "/" + ev.name : dir_, !ev.has_name};
      if (!(r.kind & (kRemoved | kMovedAway))) {
        struct stat st;
        if (::lstat(r.path.c_str(), &st) != 0 && errno == ENOENT) continue;
      }
      return r;
    }

    base::Subscription sub;
    if (!ctx.IsBackground()) {
      std::shared_ptr<WakeFd> wake = wake_;
      sub = ctx.DoneSignal().Subscribe([wake] { wake->Wake(); });
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return NotifierReport{NotifierReport::Type::kError, SysError("poll inotify", errno), 0, {}};
    }
    if (fds[0].revents != 0) ReadEvents();
  }
}

void Notifier::ReadEvents() {
  // Room for many events; at least one of the largest (a name of NAME_MAX bytes and its NUL).
  alignas(struct inotify_event) char buf[16 * 1024];
  static_assert(sizeof buf >= sizeof(struct inotify_event) + NAME_MAX + 1);

  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    pending_.push_back(RawEvent{0, false, {}, SysError("read inotify events", errno)});
    return;
  }
  if (n == 0) {
    pending_.push_back(RawEvent{0, false, {}, base::NewError("read inotify events: unexpected end of file")});
    return;
  }

  size_t off = 0;
  const size_t len = static_cast<size_t>(n);
  while (off < len) {
    struct inotify_event hdr;
    if (len - off < sizeof hdr) break;
    std::memcpy(&hdr, buf + off, sizeof hdr);
    off += sizeof hdr;
    if (len - off < hdr.len) break;
    RawEvent ev;
    ev.mask = hdr.mask;
    if (hdr.len > 0) {
      // The name is padded with NULs up to hdr.len.
      const char* name = buf + off;
      ev.has_name = true;
      ev.name.assign(name, ::strnlen(name, hdr.len));
    }
    off += hdr.len;
    pending_.push_back(std::move(ev));
  }
  if (off != len) {
    pending_.push_back(RawEvent{0, false, {}, base::NewError("short read of inotify events")});
  }
}

}  // namespace qdbus::fs
