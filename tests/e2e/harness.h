// Pieces shared by the end-to-end tests that run the daemon against simulated clusters: the
// daemon process with its log collected as it comes, simulated metadata servers registered in a
// cluster map, and the process logger's line layout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "process.h"
#include "server/testing/bus_client.h"
#include "server/testing/etc_mount.h"

namespace qdbus::e2e {

// One line of the daemon's standard error, split into the process logger's fields.
struct LogLine {
  std::string raw;
  std::string level, name, message;
  nlohmann::json values;  // the key/value object, "error" included
};

// Parses a process logger line; nothing when the line does not follow the layout.
std::optional<LogLine> ParseLogLine(const std::string& line);

// A new directory <prefix>-XXXXXX in $TMPDIR, or in /tmp without it.
std::string MakeTempDir(const std::string& prefix);

// A bus client that counts NameOwnerChanged signals, for OwnerOf.
std::unique_ptr<server::testing::BusClient> OpenWatchingClient(const std::string& address);
// Waits until `name` has an owner on the client's bus (the client must come from
// OpenWatchingClient): each check is followed by a wait for the next change of owners.
void WaitForOwner(server::testing::BusClient& client, const std::string& name);
// Whether `name` has an owner now.
bool HasOwner(server::testing::BusClient& client, const std::string& name);

// quarnel-dbus in a private mount namespace with `etc` bound over /etc/quarnel. Its standard
// error is read on a thread of its own as it comes, so the daemon never blocks on a full pipe and
// tests can wait for a line.
class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& etc, const std::vector<std::string>& env);
  ~Daemon();  // kills the daemon if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return proc_.pid(); }
  void Signal(int sig) const { proc_.Signal(sig); }
  // The exit status (see Process::Wait), or nothing when the deadline passed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Waits until a line from index `from` on satisfies pred; returns its index.
  std::optional<size_t> WaitForLine(const std::function<bool(const LogLine&)>& pred, std::chrono::milliseconds timeout,
                                    size_t from = 0);
  // Every line so far, and their number.
  std::vector<LogLine> Lines() const;
  size_t LineCount() const;
  // Lines that do not follow the logger's layout.
  std::vector<std::string> Malformed() const;
  // Every line so far as text, for failure messages.
  std::string Dump() const;

 private:
  void Read();

  server::testing::EtcMountPoint mount_point_;  // held until the daemon has ended
  Process proc_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogLine> lines_;        // guarded by mu_
  std::vector<std::string> malformed_;  // guarded by mu_
  bool eof_ = false;                  // guarded by mu_
  std::thread reader_;
};

// One simulated metadata server (`mds-sim` process) registered under its cluster's name in a
// cluster map directory, with a control connection.
class Sim {
 public:
  // Starts `mds-sim --cluster name --map-dir map_dir` plus args and waits for its ready line.
  Sim(const std::string& binary, const std::string& name, const std::string& map_dir,
      const std::vector<std::string>& args = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ok() const { return ctl_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }
  const std::string& address() const { return address_; }
  const std::string& control() const { return control_; }
  mdssim::ControlClient& ctl() { return *ctl_; }
  // One counter of the simulator (0 when absent).
  uint64_t Counter(const std::string& name);
  // SIGTERM, then waits for the exit; returns the exit status.
  std::optional<int> Stop();

 private:
  std::unique_ptr<Process> proc_;
  std::string address_, control_;
  std::unique_ptr<mdssim::ControlClient> ctl_;
};

}  // namespace qdbus::e2e
