// The host's /etc/quarnel as the mount point of a daemon's private /etc/quarnel.
//
// Tests and benchmarks run quarnel-dbus in a private mount namespace with a temporary directory
// bound over /etc/quarnel (DaemonCommand), which needs that directory on the host. Processes that
// do so may run side by side (ctest -j, several builds at once), so they share it: the first
// makes it when the host has none, with a marker file inside, and the last to let it go removes
// it. A directory without the marker (a real installation) is used as it is and never removed.
//
// Removing the directory on the host while a daemon's namespace has its mount there would take
// that mount away (the kernel detaches mounts on a directory removed from another namespace), so
// an EtcMountPoint must live until its daemon has ended.
//
// The protocol, so that shell scripts can follow it too (scripts/demo): every step runs under an
// exclusive flock(2) on /etc; a holder keeps a shared flock on the marker
// (/etc/quarnel/.made-for-tests); one that releases it and gets an exclusive flock on it at once
// is the last, and removes the marker and the directory (if empty). A holder killed on the way
// leaves the directory to the next run's last holder.
//
// Thread-safety: none needed (each object is independent); the descriptors are close-on-exec.
#pragma once

#include <string>
#include <vector>

namespace qdbus::server::testing {

class EtcMountPoint {
 public:
  // Best effort: if the directory cannot be made, the daemon's mount fails. `path` is for tests
  // of this class (the lock is then on its parent directory).
  explicit EtcMountPoint(std::string path = "/etc/quarnel");
  ~EtcMountPoint();  // removes the directory if this was its last holder and a holder made it
  EtcMountPoint(const EtcMountPoint&) = delete;
  EtcMountPoint& operator=(const EtcMountPoint&) = delete;

 private:
  const std::string path_;
  int hold_ = -1;  // the marker, flocked shared
};

// The command that runs `binary` in a private mount namespace with `etc` bound over /etc/quarnel
// (as root; hold an EtcMountPoint while it runs). The binary's process is the command's.
std::vector<std::string> DaemonCommand(const std::string& binary, const std::string& etc);

}  // namespace qdbus::server::testing
