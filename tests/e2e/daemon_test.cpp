// End-to-end tests of the quarnel-dbus process: the real binary on a private bus, in a private
// mount namespace with a temporary directory bound over /etc/quarnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "server/testing/etc_mount.h"
#include "server/testing/private_bus.h"

namespace qdbus::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBusName = "io.corvane.Quarnel1";
constexpr const char* kNodePath = "/io/corvane/Quarnel1";
constexpr const char* kNodeIface = "io.corvane.Quarnel1.Node";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Bounds that the service promises (an exit soon after its bus is gone or frozen), for a machine whose cores are not all taken: checked as stated in the normal
// build on such a machine. The sanitizers slow everything down many times over, and a machine
// with more runnable threads than cores (its load average) gives each of them a share of a core
// only, so the bound grows by those factors.
std::chrono::milliseconds Promised(std::chrono::milliseconds normal) {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const double cores = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  const double crowding = std::max(1.0, load / cores);
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(normal.count()) * crowding * (kSanitized ? 50 : 1)));
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/quarnel-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// A test's own connection to the private bus: calls the daemon and counts its signals.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, kNodePath, kNodeIface, "ClusterListModified",
                                  &BusClient::OnModified, this),
              0);
    EXPECT_GE(sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameOwnerChanged", &BusClient::OnOwnerChanged, this),
              0);
  }
  ~BusClient() { sd_bus_flush_close_unref(bus_); }

  // Processes incoming messages until pred holds or the deadline passes.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (pred()) return true;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
    }
  }

  int modified() const { return modified_; }
  // Unique names that connected to the bus after this client.
  const std::vector<std::string>& new_connections() const { return new_connections_; }
  bool name_owned() const { return name_owned_; }

  std::vector<std::string> ListClusters() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<std::string> names;
    int r = sd_bus_call_method(bus_, kBusName, kNodePath, kNodeIface, "ListClusters", &err, &reply, "");
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    if (r >= 0) {
      char** strv = nullptr;
      EXPECT_GE(sd_bus_message_read_strv(reply, &strv), 0);
      for (char** s = strv; s && *s; ++s) {
        names.push_back(*s);
        free(*s);
      }
      free(strv);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string HostId() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus_, kBusName, kNodePath, kNodeIface, "HostId", &err, &value);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    std::string out = value ? value : "";
    free(value);
    sd_bus_error_free(&err);
    return out;
  }

  int RequestName(const char* name) { return sd_bus_request_name(bus_, name, 0); }
  void RoundTrip() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", &err, &reply, ""),
              0);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
  }

 private:
  static int OnModified(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<BusClient*>(self)->modified_++;
    return 0;
  }
  static int OnOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<BusClient*>(data);
    const char *name, *old_owner, *new_owner;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (name[0] == ':' && old_owner[0] == '\0') {
      const char* own = nullptr;
      sd_bus_get_unique_name(self->bus_, &own);
      if (!own || std::string(own) != name) self->new_connections_.push_back(name);
    }
    if (std::string(name) == kBusName) self->name_owned_ = new_owner[0] != '\0';
    return 0;
  }

  sd_bus* bus_ = nullptr;
  int modified_ = 0;
  bool name_owned_ = false;
  std::vector<std::string> new_connections_;
};

// One parsed line of the daemon's standard error.
struct LogLine {
  std::string level, name, message;
  nlohmann::json values;
};

// Parses a process logger line; fails the test when it does not follow the layout.
LogLine ParseLogLine(const std::string& line) {
  static const std::regex re(
      R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:Z|[+-]\d{4}))\t(DEBUG|INFO|ERROR)\t(?:([^\t]+)\t)?([^\t]*)\t(\{.*\})$)");
  std::smatch m;
  LogLine out;
  if (!std::regex_match(line, m, re)) {
    ADD_FAILURE() << "not a log line: " << line;
    return out;
  }
  out.level = m[2];
  out.name = m[3];
  out.message = m[4];
  out.values = nlohmann::json::parse(m[5].str(), nullptr, false);
  EXPECT_FALSE(out.values.is_discarded()) << line;
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    etc_ = root_ + "/quarnel";
    mkdir(etc_.c_str(), 0755);
    auto bus = server::testing::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.err.Text();
    bus_ = std::move(bus.value);
    client_ = std::make_unique<BusClient>(bus_->address());
  }
  void TearDown() override {
    daemon_.reset();
    client_.reset();
    bus_.reset();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void WriteHostId(const std::string& content) { std::ofstream(etc_ + "/host_id", std::ios::binary) << content; }
  void MakeClustersDir() { mkdir((etc_ + "/clusters").c_str(), 0755); }
  void AddCluster(const std::string& name) { ASSERT_EQ(mkdir((etc_ + "/clusters/" + name).c_str(), 0755), 0); }

  // Replaces the test's bus by one with this configuration.
  void RestartBus(const std::string& config) {
    client_.reset();
    bus_.reset();
    auto bus = server::testing::PrivateBus::Start(config);
    ASSERT_TRUE(bus.ok()) << bus.err.Text();
    bus_ = std::move(bus.value);
    client_ = std::make_unique<BusClient>(bus_->address());
  }

  void StartDaemon() {
    daemon_ = std::make_unique<Process>(server::testing::DaemonCommand(QUARNEL_DBUS_BINARY, etc_),
                                        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
  }

  // Waits until the daemon owns its name.
  void WaitServing() { ASSERT_TRUE(client_->WaitFor([&] { return client_->name_owned(); })) << "name never owned"; }

  // Waits for the daemon's exit and returns its status and parsed log lines.
  int Finish(std::vector<LogLine>* lines) {
    auto status = daemon_->Wait(30s);
    EXPECT_TRUE(status.has_value()) << "daemon did not exit";
    for (const auto& l : daemon_->DrainStderr(5s)) lines->push_back(ParseLogLine(l));
    return status.value_or(-1);
  }

  // Waits for the daemon's exit with this status, expecting exactly one entry from the entry
  // point, at error level, which it returns.
  LogLine FinishWithOneError(int want_status) {
    std::vector<LogLine> lines;
    EXPECT_EQ(Finish(&lines), want_status);
    auto entries = EntryPointLines(lines);
    EXPECT_EQ(entries.size(), 1u);
    if (entries.empty()) return LogLine{};
    EXPECT_EQ(entries[0].level, "ERROR");
    return entries[0];
  }

  // The entries of the unnamed process logger, which only the entry point writes to.
  static std::vector<LogLine> EntryPointLines(const std::vector<LogLine>& lines) {
    std::vector<LogLine> out;
    for (const auto& l : lines) {
      if (l.name.empty()) out.push_back(l);
    }
    return out;
  }

  std::string root_, etc_;
  server::testing::EtcMountPoint mount_point_;  // outlives daemon_, which TearDown ends
  std::unique_ptr<server::testing::PrivateBus> bus_;
  std::unique_ptr<BusClient> client_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(DaemonTest, HostIdIsTheFileWithoutTrailingLineFeeds) {
  struct Case {
    std::string content, want;
  } cases[] = {{"abc\n\n", "abc"}, {"abc\r\n", "abc\r"}, {std::string(200, 'h') + "\n", std::string(200, 'h')}};
  MakeClustersDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    WriteHostId(c.content);
    client_ = std::make_unique<BusClient>(bus_->address());
    StartDaemon();
    WaitServing();
    EXPECT_EQ(client_->HostId(), c.want);
    daemon_->Signal(SIGTERM);
    std::vector<LogLine> lines;
    EXPECT_EQ(Finish(&lines), 0);
    daemon_.reset();
  }
}

// A missing host identifier, one that is empty or only line feeds (every host so configured
// would write the same journal key), one too long for its journal key to leave room for a journal
// in one request, a file that never ends (read only up to its bound), and a FIFO that does not
// answer at once (one without a writer reads as empty): none holds up the start.
TEST_F(DaemonTest, NoHostIdEndsWithStatusTwoBeforeTouchingTheBus) {
  MakeClustersDir();
  AddCluster("c1");
  const std::string path = etc_ + "/host_id";
  std::vector<int> held;  // a case's open ends of its FIFO
  // A FIFO at the path with a writer that stays silent: a reader holds it for a moment, as a
  // writer's open waits for one.
  auto silent_writer = [&] {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    held.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    held.push_back(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    close(held.front());
    held.erase(held.begin());
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
    std::chrono::milliseconds within = 30s;
  } cases[] = {
      {"no file", [] {}, "open /etc/quarnel/host_id: No such file or directory"},
      {"empty", [&] { WriteHostId(""); },
       "read /etc/quarnel/host_id: no identifier (the file is empty or holds only line feeds)"},
      {"only line feeds", [&] { WriteHostId("\n\n"); },
       "read /etc/quarnel/host_id: no identifier (the file is empty or holds only line feeds)"},
      {"1 MiB", [&] { WriteHostId(std::string(1 << 20, 'h')); },
       "read /etc/quarnel/host_id: identifier too long (1048576 bytes; at most 524169)"},
      {"never ends", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
       "read /etc/quarnel/host_id: file too long (more than 1048576 bytes; an identifier may have at most 524169)"},
      {"a FIFO without a writer", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "read /etc/quarnel/host_id: no identifier (the file is empty or holds only line feeds)", 1s},
      {"a FIFO whose writer stays silent", silent_writer,
       "read /etc/quarnel/host_id: no data ready (a FIFO or device that does not answer at once)", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    ASSERT_NO_FATAL_FAILURE(c.make());
    StartDaemon();
    auto status = daemon_->Wait(c.within);
    for (int fd : held) close(fd);
    held.clear();
    ASSERT_TRUE(status.has_value()) << "the daemon did not end within " << c.within.count()
                                    << " ms: it waits for the host identifier or runs without one";
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(daemon_->DrainStderr(5s), std::vector<std::string>{"failed to load quarnel host id: " + c.error});
    // A round trip to the bus: every announcement it made before its reply is queued here now.
    client_->RoundTrip();
    client_->WaitFor([] { return true; });
    EXPECT_TRUE(client_->new_connections().empty());
    daemon_.reset();
  }
}

TEST_F(DaemonTest, MissingClustersDirectoryFailsTheStart) {
  WriteHostId("h1");
  StartDaemon();
  LogLine entry = FinishWithOneError(1);
  EXPECT_EQ(entry.message, "failed to start a filesystem registry instance");
  EXPECT_TRUE(entry.values.contains("error"));
  EXPECT_FALSE(client_->name_owned());
}

TEST_F(DaemonTest, NameOwnedElsewhereUndoesTheFirstScan) {
  WriteHostId("h1");
  MakeClustersDir();
  AddCluster("a");
  AddCluster("b");
  ASSERT_GE(client_->RequestName(kBusName), 0);
  StartDaemon();
  LogLine entry = FinishWithOneError(1);
  EXPECT_EQ(entry.message, "failed to acquire D-Bus name");
  EXPECT_EQ(entry.values.value("error", ""), "bus name io.corvane.Quarnel1 is already taken");
  // Two clusters published, then both removed again.
  EXPECT_TRUE(client_->WaitFor([&] { return client_->modified() == 4; })) << client_->modified();
}

TEST_F(DaemonTest, PublishesClustersBeforeOwningTheNameAndFollowsTheDirectory) {
  WriteHostId("h1");
  MakeClustersDir();
  AddCluster("alpha");
  AddCluster("beta-1");
  StartDaemon();
  WaitServing();
  EXPECT_EQ(client_->modified(), 2) << "every cluster of the first scan is announced before the name is owned";
  EXPECT_EQ(client_->ListClusters(), (std::vector<std::string>{"alpha", "beta-1"}));

  AddCluster("gamma");
  ASSERT_TRUE(client_->WaitFor([&] { return client_->modified() == 3; }));
  EXPECT_EQ(client_->ListClusters(), (std::vector<std::string>{"alpha", "beta-1", "gamma"}));
  ASSERT_EQ(rmdir((etc_ + "/clusters/alpha").c_str()), 0);
  ASSERT_TRUE(client_->WaitFor([&] { return client_->modified() == 4; }));
  EXPECT_EQ(client_->ListClusters(), (std::vector<std::string>{"beta-1", "gamma"}));

  daemon_->Signal(SIGTERM);
  std::vector<LogLine> lines;
  EXPECT_EQ(Finish(&lines), 0);
  EXPECT_TRUE(client_->WaitFor([&] { return client_->modified() == 6 && !client_->name_owned(); }));
}

TEST_F(DaemonTest, SignalsEndTheRunWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    WriteHostId("h1");
    MakeClustersDir();
    client_ = std::make_unique<BusClient>(bus_->address());
    if (sig == SIGTERM) AddCluster("c1");
    StartDaemon();
    WaitServing();
    daemon_->Signal(sig);
    std::vector<LogLine> lines;
    EXPECT_EQ(Finish(&lines), 0);
    EXPECT_TRUE(EntryPointLines(lines).empty()) << "the entry point logs nothing on a signal";
    EXPECT_TRUE(client_->WaitFor([&] { return client_->modified() == 2; })) << "the cluster was removed";
    daemon_.reset();
  }
}

// True once the process has installed handlers for both SIGINT and SIGTERM.
bool CatchesSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
      return (mask & want) == want;
    }
  }
  return false;
}

TEST_F(DaemonTest, SignalWhileTheNameIsAcquiredStillEndsWithStatusZero) {
  WriteHostId("h1");
  MakeClustersDir();
  for (int i = 0; i < 20; ++i) AddCluster("c" + std::to_string(i));
  StartDaemon();
  // The first announcement means the first scan is under way; freezing the bus then holds the
  // daemon's name request until the signal has been sent.
  ASSERT_TRUE(client_->WaitFor([&] { return client_->modified() >= 1; }));
  kill(bus_->pid(), SIGSTOP);
  // No event tells when the handlers are in place; /proc does, so look until it does.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!CatchesSignals(daemon_->pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(CatchesSignals(daemon_->pid()));
  daemon_->Signal(SIGINT);
  kill(bus_->pid(), SIGCONT);
  std::vector<LogLine> lines;
  EXPECT_EQ(Finish(&lines), 0);
  for (const auto& l : EntryPointLines(lines)) ADD_FAILURE() << l.message << " " << l.values.dump();
}

TEST_F(DaemonTest, LostBusEndsTheRunWithStatusOneAfterTheExitSteps) {
  WriteHostId("h1");
  MakeClustersDir();
  AddCluster("c1");
  AddCluster("c2");
  StartDaemon();
  WaitServing();
  kill(bus_->pid(), SIGKILL);
  auto status = daemon_->Wait(Promised(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(status.has_value()) << "the daemon stayed up without its bus";
  EXPECT_EQ(*status, 1);
  std::vector<LogLine> lines;
  for (const auto& l : daemon_->DrainStderr(5s)) lines.push_back(ParseLogLine(l));
  auto entries = EntryPointLines(lines);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "ERROR");
  EXPECT_EQ(entries[0].message, "lost the D-Bus connection");
  EXPECT_TRUE(entries[0].values.contains("error"));
  // The exit steps ran: both clusters were removed (and so shut down).
  std::set<std::string> removed;
  for (const auto& l : lines) {
    if (l.message == "remove cluster") removed.insert(l.values.value("cluster", ""));
  }
  EXPECT_EQ(removed, (std::set<std::string>{"c1", "c2"}));
}

TEST_F(DaemonTest, FrozenBusDoesNotHoldUpTheExit) {
  WriteHostId("h1");
  MakeClustersDir();
  AddCluster("c1");
  StartDaemon();
  WaitServing();
  kill(bus_->pid(), SIGSTOP);
  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(Promised(std::chrono::milliseconds(3000)));
  kill(bus_->pid(), SIGCONT);
  ASSERT_TRUE(status.has_value()) << "the exit waited for the frozen bus";
  EXPECT_EQ(*status, 0);
  std::vector<LogLine> lines;
  for (const auto& l : daemon_->DrainStderr(5s)) lines.push_back(ParseLogLine(l));
  EXPECT_TRUE(EntryPointLines(lines).empty());
}

TEST_F(DaemonTest, ClustersDirectoryDeletedAndRecreatedEndsTheRun) {
  WriteHostId("h1");
  MakeClustersDir();
  AddCluster("a");
  StartDaemon();
  WaitServing();
  const std::string dir = etc_ + "/clusters";
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir '" + dir + "' && mkdir '" + dir + "/new'").c_str()), 0);
  LogLine entry = FinishWithOneError(1);
  EXPECT_EQ(entry.message, "filesystem registry exited with error");
  EXPECT_NE(entry.values.value("error", "").find("is no longer watched"), std::string::npos) << entry.values.dump();
}

TEST_F(DaemonTest, ClosedStandardErrorDoesNotEndTheService) {
  WriteHostId("h1");
  MakeClustersDir();
  StartDaemon();
  WaitServing();
  daemon_->CloseStderr();
  // Each addition and removal writes a log line into the closed pipe.
  AddCluster("x");
  ASSERT_TRUE(client_->WaitFor([&] { return client_->modified() == 1; }));
  ASSERT_EQ(rmdir((etc_ + "/clusters/x").c_str()), 0);
  ASSERT_TRUE(client_->WaitFor([&] { return client_->modified() == 2; }));
  AddCluster("y");
  ASSERT_TRUE(client_->WaitFor([&] { return client_->modified() == 3; }));
  EXPECT_EQ(client_->ListClusters(), std::vector<std::string>{"y"});
  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The installed policy: any local user may call what only reads; only root may call Start and
// Stop. The caller runs as root or as nobody; a call the policy lets through reaches the service,
// whose back-end is not there yet and says so.
TEST_F(DaemonTest, InstalledPolicyLetsOnlyRootStartAndStop) {
  RestartBus(QUARNEL_INSTALLED_POLICY_BUS_CONFIG);
  // Others may reach the bus's socket.
  const std::string address = bus_->address();
  const std::string socket = address.substr(address.find('=') + 1, address.find(',') - address.find('=') - 1);
  ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0) << socket;
  WriteHostId("h1");
  MakeClustersDir();
  AddCluster("c1");
  StartDaemon();
  WaitServing();

  const std::string cluster = "/io/corvane/Quarnel1/Clusters/c1";
  struct Case {
    bool root;
    std::string path, iface, member;
    bool denied;
  } cases[] = {
      {false, kNodePath, kNodeIface, "ListClusters", false},
      {false, kNodePath, "org.freedesktop.DBus.Introspectable", "Introspect", false},
      {false, cluster, "io.corvane.Quarnel1.Cluster", "Ping", false},
      {false, cluster, "io.corvane.Quarnel1.Cluster", "Stat", false},
      {false, cluster, "io.corvane.Quarnel1.Cluster.Heartbeat.Client", "GetJournal", false},
      {false, cluster, "io.corvane.Quarnel1.Cluster.Heartbeat.Service", "Start", true},
      {false, cluster, "io.corvane.Quarnel1.Cluster.Heartbeat.Service", "Stop", true},
      {true, cluster, "io.corvane.Quarnel1.Cluster.Heartbeat.Service", "Start", false},
      {true, cluster, "io.corvane.Quarnel1.Cluster.Heartbeat.Service", "Stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.root ? "root " : "nobody ") + c.iface + "." + c.member);
    std::vector<std::string> argv;
    // The change of user clears the parent-death signal that the child was started with: setpriv
    // sets it again after the change, so the caller still ends with this test.
    if (!c.root) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--pdeathsig=KILL"};
    for (const std::string& a : {std::string("busctl"), "--address=" + address, std::string("call"), std::string(kBusName),
                                 c.path, c.iface, c.member}) {
      argv.push_back(a);
    }
    Process caller(argv);
    auto status = caller.Wait(30s);
    ASSERT_TRUE(status.has_value());
    std::string out;
    for (const auto& l : caller.DrainStderr(5s)) out += l + "\n";
    const bool denied = out.find("Access denied") != std::string::npos;
    EXPECT_EQ(denied, c.denied) << out;
    // Calls that pass reach the service: a reply, or the back-end's error (the cluster has no
    // metadata server in the library's cluster map).
    if (!c.denied) {
      EXPECT_TRUE(*status == 0 || out.find("can't initialize MDS client") != std::string::npos) << out;
    }
  }
  daemon_->Signal(SIGTERM);
  std::vector<LogLine> lines;
  EXPECT_EQ(Finish(&lines), 0);
}

}  // namespace
}  // namespace qdbus::e2e
