#include "server/testing/etc_mount.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qdbus::server::testing {

namespace {

constexpr char kMarker[] = "/.made-for-tests";

int Flock(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Every step of the protocol runs under this lock on the mount point's parent (/etc), which is
// always there.
class ParentLock {
 public:
  explicit ParentLock(const std::string& path)
      : fd_(::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) Flock(fd_, LOCK_EX);
  }
  ~ParentLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ParentLock(const ParentLock&) = delete;
  ParentLock& operator=(const ParentLock&) = delete;

 private:
  int fd_;
};

}  // namespace

EtcMountPoint::EtcMountPoint(std::string path) : path_(std::move(path)) {
  ParentLock lock(path_);
  const std::string marker = path_ + kMarker;
  if (::mkdir(path_.c_str(), 0755) == 0) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  hold_ = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (hold_ >= 0 && Flock(hold_, LOCK_SH) < 0) {
    ::close(hold_);
    hold_ = -1;
  }
}

EtcMountPoint::~EtcMountPoint() {
  if (hold_ < 0) return;
  ParentLock lock(path_);
  if (Flock(hold_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink((path_ + kMarker).c_str());
    ::rmdir(path_.c_str());  // fails, and leaves it, when someone has put something in it
  }
  ::close(hold_);
}

std::vector<std::string> DaemonCommand(const std::string& binary, const std::string& etc) {
  return {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
          "mount --bind \"$1\" /etc/quarnel && exec \"$2\"", "sh", etc, binary};
}

}  // namespace qdbus::server::testing
