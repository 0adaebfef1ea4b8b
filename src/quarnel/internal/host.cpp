#include "quarnel/internal/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", SysError("open", path, errno)};
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {"", SysError("read", path, err)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  while (!content.empty() && content.back() == '\n') content.pop_back();
  // Every host so configured would share one journal key and overwrite the others' journals.
  if (content.empty()) {
    return {"", base::NewError("read " + path + ": no identifier (the file is empty or holds only line feeds)")};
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
  std::string key = "/io.corvane.Quarnel1/Heartbeat/";
  key.append(host_id);
  key.append("/journal");
  return key;
}

const base::Error& ErrConnectionClosed() {
  static const base::Error* e = new base::Error(base::NewError("connection is already closed"));
  return *e;
}

}  // namespace qdbus::quarnel::internal
