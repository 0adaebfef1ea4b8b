#include "quarnel/internal/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qdbus::quarnel::internal {

namespace {

// Written once by LoadHostId before any other thread uses them; only read afterwards.
std::string kept_host_id;
std::string kept_journal_key = MakeJournalKeyFor("");

base::Error SysError(const std::string& op, const std::string& path, int err) {
  return base::NewError(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

base::Result<std::string> ReadHostId(const std::string& path) {
  // Neither the open nor a read waits: a FIFO opens at once even without a writer (and then reads
  // as empty), and a FIFO or device with nothing to read when asked is refused, so that no such
  // file holds up the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {"", SysError("open", path, errno)};
  // One byte past the bound tells a file that is too long.
  std::string content;
  char buf[4096];
  while (content.size() <= kMaxHostIdFileSize) {
    const size_t room = kMaxHostIdFileSize + 1 - content.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::close(fd);
      return {"", base::NewError("read " + path + ": no data ready (a FIFO or device that does not answer at once)")};
    }
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {"", SysError("read", path, err)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (content.size() > kMaxHostIdFileSize) {
    return {"", base::NewError("read " + path + ": file too long (more than " + std::to_string(kMaxHostIdFileSize) +
                               " bytes; an identifier may have at most " + std::to_string(kMaxHostIdSize) + ")")};
  }
  while (!content.empty() && content.back() == '\n') content.pop_back();
  // Every host so configured would share one journal key and overwrite the others' journals.
  if (content.empty()) {
    return {"", base::NewError("read " + path + ": no identifier (the file is empty or holds only line feeds)")};
  }
  if (content.size() > kMaxHostIdSize) {
    return {"", base::NewError("read " + path + ": identifier too long (" + std::to_string(content.size()) +
                               " bytes; at most " + std::to_string(kMaxHostIdSize) + ")")};
  }
  return {std::move(content), base::Error()};
}

base::Error LoadHostId(const std::string& path) {
  auto id = ReadHostId(path);
  if (!id.ok()) return id.err;
  kept_host_id = std::move(id.value);
  kept_journal_key = MakeJournalKeyFor(kept_host_id);
  return base::Error();
}

const std::string& HostId() { return kept_host_id; }
const std::string& JournalKey() { return kept_journal_key; }

std::string MakeJournalKeyFor(std::string_view host_id) {
  std::string key(kJournalKeyPrefix);
  key.append(host_id);
  key.append(kJournalKeySuffix);
  return key;
}

const base::Error& ErrConnectionClosed() {
  static const base::Error* e = new base::Error(base::NewError("connection is already closed"));
  return *e;
}

}  // namespace qdbus::quarnel::internal
