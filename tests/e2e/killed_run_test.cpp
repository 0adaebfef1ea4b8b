// A test run killed by SIGKILL (a CI time-out, a developer's Ctrl-\) takes every process it
// started with it: the daemon, its private bus and the simulators do not run on without it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "process.h"
#include "server/testing/etc_mount.h"

namespace qdbus::e2e {
namespace {

using namespace std::chrono_literals;

// The programs a run of the cluster tests starts, by their process names.
const std::set<std::string> kChildren = {"quarnel-dbus", "dbus-daemon", "mds-sim"};

// The processes whose parent is `parent` and whose name is one of kChildren, by name.
std::map<std::string, pid_t> ChildrenOf(pid_t parent) {
  std::map<std::string, pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // it has ended meanwhile
    // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const std::string name = line.substr(open + 1, close - open - 1);
    if (ppid == parent && kChildren.count(name)) found[name] = static_cast<pid_t>(std::stoi(pid));
  }
  return found;
}

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

TEST(KilledRunTest, ChildrenEndWithTheRun) {
  // The killed run's temporary directories (its TMPDIR) are found here, and removed after it.
  const std::string tmp = MakeTempDir("quarnel-killed-run");
  // A cluster test that runs the daemon, its bus and a simulator together for seconds.
  Process run(
      {CLUSTER_E2E_TEST_BINARY, "--gtest_filter=Held/MadeAgainTest.KeepsItsJournalPastTheEarlierHeldRequest/Store"},
      {"TMPDIR=" + tmp});
  // No event tells when the run has started them: their appearance is polled for.
  std::map<std::string, pid_t> children;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       children.size() < kChildren.size() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    children = ChildrenOf(run.pid());
  }
  std::map<std::string, int> alive;  // process descriptors, readable once the process has ended
  for (const auto& [name, pid] : children) {
    int fd = PidFd(pid);
    if (fd >= 0) alive[name] = fd;
  }
  // Checked again now that they are held by descriptors: still the run's children.
  EXPECT_EQ(ChildrenOf(run.pid()).size(), kChildren.size()) << "the run's children were not all there at once";

  run.Signal(SIGKILL);
  EXPECT_EQ(run.Wait(10s), 128 + SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto& [name, fd] : alive) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max(left.count(), int64_t{0}))) == 1) continue;
    ADD_FAILURE() << name << " still runs a second after its run was killed";
    // Ended here, so that the host is left clean.
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    poll(&p, 1, 10000);
  }
  for (auto& [name, fd] : alive) close(fd);

  // What the killed run leaves: its temporary directories and, when it made it, the host's
  // /etc/quarnel, which the last holder of the mount point removes, as after any killed run.
  { server::testing::EtcMountPoint recover; }
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace qdbus::e2e
