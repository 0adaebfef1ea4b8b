// End-to-end tests of the cluster operations: the real daemon on a private bus, in a private
// mount namespace, against simulated metadata servers (mds-sim processes) registered in a
// private cluster map that the daemon's library reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "server/testing/bus_client.h"
#include "server/testing/private_bus.h"

namespace qdbus::e2e {
namespace {

using namespace std::chrono_literals;
using server::testing::BusClient;
using server::testing::CallResult;

constexpr const char* kBusName = "io.corvane.Quarnel1";
constexpr const char* kClusterIface = "io.corvane.Quarnel1.Cluster";
constexpr const char* kServiceIface = "io.corvane.Quarnel1.Cluster.Heartbeat.Service";
constexpr const char* kClientIface = "io.corvane.Quarnel1.Cluster.Heartbeat.Client";
constexpr const char* kQuarnelError = "io.corvane.Quarnel1.Error.Quarnel";
constexpr const char* kGenericError = "io.corvane.Quarnel1.Error.Generic";
constexpr const char* kHostId = "h1";
constexpr const char* kJournalKey = "/io.corvane.Quarnel1/Heartbeat/h1/journal";

std::string ClusterPath(const std::string& name) { return "/io/corvane/Quarnel1/Clusters/" + name; }

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("quarnel-e2e-cluster");
    etc_ = root_ + "/quarnel";
    map_ = root_ + "/map";
    mkdir(etc_.c_str(), 0755);
    mkdir((etc_ + "/clusters").c_str(), 0755);
    mkdir(map_.c_str(), 0755);
    std::ofstream(etc_ + "/host_id") << kHostId << "\n";
    auto bus = server::testing::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.err.Text();
    bus_ = std::move(bus.value);
    client_ = OpenWatchingClient(bus_->address());
    auto events = BusClient::Open(bus_->address());
    ASSERT_TRUE(events.ok());
    events_ = std::move(events.value);
    events_->WatchSignal("/io/corvane/Quarnel1", "io.corvane.Quarnel1.Node", "ClusterListModified");
  }

  void TearDown() override {
    if (daemon_) {
      if (!daemon_->Wait(0ms)) {
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(30s), 0);
      }
      // Every line of standard error, the library's included, follows the logger's layout.
      for (const auto& l : daemon_->Malformed()) ADD_FAILURE() << "not a log line: " << l;
      for (const auto& l : daemon_->Lines()) {
        if (l.name == "juq" && l.values.value("log_level", -1) == 2) ADD_FAILURE() << "library report: " << l.raw;
      }
    }
    daemon_.reset();
    sims_.clear();
    events_.reset();
    client_.reset();
    bus_.reset();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // A simulated cluster: its metadata server, registered in the map, and its directory.
  Sim& AddCluster(const std::string& name, std::vector<std::string> args = {"--watch-timeout", "1s"}) {
    auto sim = std::make_unique<Sim>(MDS_SIM_BINARY, name, map_, args);
    EXPECT_TRUE(sim->ok()) << "mds-sim for " << name << " did not start";
    mkdir((etc_ + "/clusters/" + name).c_str(), 0755);
    return *(sims_[name] = std::move(sim));
  }

  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>(
        QUARNEL_DBUS_BINARY, etc_,
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(), "JUQ_CLUSTER_MAP_DIR=" + map_});
    WaitForOwner(*client_, kBusName);
    announced_ = static_cast<int>(sims_.size());
  }

  // Removes the cluster's directory and waits until the daemon has removed the cluster (its
  // shutdown included: the list's change is announced after it).
  void RemoveCluster(const std::string& name) {
    ASSERT_EQ(rmdir((etc_ + "/clusters/" + name).c_str()), 0);
    int want = ++announced_;
    events_->ProcessUntil([&] { return events_->SignalCount() >= want; });
  }

  CallResult Call(const std::string& cluster, const char* iface, const char* member) {
    return client_->Call(kBusName, ClusterPath(cluster), iface, member);
  }

  // The index of the next line that satisfies pred, from `from` on; fails the test otherwise.
  size_t ExpectLine(const std::function<bool(const LogLine&)>& pred, const std::string& what, size_t from = 0,
                    std::chrono::milliseconds timeout = 10s) {
    auto i = daemon_->WaitForLine(pred, timeout, from);
    EXPECT_TRUE(i.has_value()) << what << "\n" << daemon_->Dump();
    return i.value_or(daemon_->LineCount());
  }

  size_t CountLines(const std::string& message, size_t from = 0) {
    size_t n = 0;
    auto lines = daemon_->Lines();
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].message == message;
    return n;
  }

  // Starts the daemon with a running journal on cluster alpha (served by `sim`), stored once.
  void StartStoredJournal(Sim& sim);
  // StartStoredJournal, then makes the next store wait `held` at the server and returns once it
  // has reached it.
  void StoreHeldAtTheServer(Sim& sim, std::chrono::milliseconds held);

  std::string root_, etc_, map_;
  std::unique_ptr<server::testing::PrivateBus> bus_;
  std::unique_ptr<BusClient> client_;
  std::unique_ptr<BusClient> events_;  // counts ClusterListModified
  int announced_ = 0;                  // announcements expected so far
  std::map<std::string, std::unique_ptr<Sim>> sims_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ClusterTest, PingReadsTheMasterKeyWithOrWithoutAValue) {
  Sim& sim = AddCluster("alpha");
  StartDaemon();
  CallResult r = Call("alpha", kClusterIface, "Ping");
  EXPECT_TRUE(r.ok()) << r.error_name << " " << r.body;
  ASSERT_TRUE(sim.ctl().Put("_/cluster/master", "mds-1").ok());
  r = Call("alpha", kClusterIface, "Ping");
  EXPECT_TRUE(r.ok()) << r.error_name << " " << r.body;
  EXPECT_EQ(sim.Counter("get"), 2u);

  // The library's own lines reach the log as info entries of "juq" with their level.
  ExpectLine(
      [](const LogLine& l) {
        return l.name == "juq" && l.level == "INFO" && l.values.contains("log_level") &&
               l.values["log_level"].is_number_integer();
      },
      "a library line");
}

TEST_F(ClusterTest, PingRetriesTransientCodesAndAnswersTheLibraryCode) {
  Sim& sim = AddCluster("alpha");
  StartDaemon();
  ASSERT_TRUE(Call("alpha", kClusterIface, "Ping").ok());

  // Code 10 on every read: four attempts, three retry lines, then the code itself.
  ASSERT_TRUE(sim.ctl().InjectError("get", 10, 0).ok());
  size_t from = daemon_->LineCount();
  uint64_t gets = sim.Counter("get");
  CallResult r = Call("alpha", kClusterIface, "Ping");
  EXPECT_EQ(r.error_name, kQuarnelError);
  EXPECT_EQ(r.body, "is 10 \"juq error 10: service unavailable\"");
  EXPECT_EQ(sim.Counter("get") - gets, 4u);
  EXPECT_EQ(CountLines("will retry key-value operation after failure", from), 3u) << daemon_->Dump();
  for (const auto& l : daemon_->Lines()) {
    if (l.message != "will retry key-value operation after failure") continue;
    EXPECT_EQ(l.level, "ERROR");
    EXPECT_EQ(l.name, "quarnel");
    EXPECT_EQ(l.values.value("cluster", ""), "alpha");
    EXPECT_EQ(l.values.value("error", ""), "juq error 10: service unavailable");
  }

  // Code 8 is not retried.
  ASSERT_TRUE(sim.ctl().ClearFaults().ok());
  ASSERT_TRUE(sim.ctl().InjectError("get", 8, 0).ok());
  from = daemon_->LineCount();
  gets = sim.Counter("get");
  r = Call("alpha", kClusterIface, "Ping");
  EXPECT_EQ(r.error_name, kQuarnelError);
  EXPECT_EQ(r.body, "is 8 \"juq error 8: not found\"");
  EXPECT_EQ(sim.Counter("get") - gets, 1u);
  EXPECT_EQ(CountLines("will retry key-value operation after failure", from), 0u);
}

TEST_F(ClusterTest, StatReportsTheClusterStatusAndItsServers) {
  Sim& sim = AddCluster("alpha");
  StartDaemon();
  struct Case {
    std::string cluster, servers, want;
  } cases[] = {
      {"healthy", "available", R"({"status":"healthy","mds":[{"status":"available"}]})"},
      {"unknown", "", R"({"status":"unknown"})"},
      {"degraded", "available stale unavailable",
       R"({"status":"degraded","mds":[{"status":"available"},{"status":"stale"},{"status":"unavailable"}]})"},
      {"failure", "unavailable", R"({"status":"failure","mds":[{"status":"unavailable"}]})"},
      {"9", "7 available", R"({"mds":[{},{"status":"available"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster + " / " + c.servers);
    ASSERT_TRUE(sim.ctl().Command("status cluster " + c.cluster).ok());
    ASSERT_TRUE(sim.ctl().Command("status servers " + c.servers).ok());
    CallResult r = Call("alpha", kClusterIface, "Stat");
    ASSERT_TRUE(r.ok()) << r.error_name << " " << r.body;
    ASSERT_EQ(r.strings.size(), 1u);
    EXPECT_EQ(r.strings[0], c.want);
  }
  ASSERT_TRUE(sim.ctl().InjectError("monitor", 4).ok());
  CallResult r = Call("alpha", kClusterIface, "Stat");
  EXPECT_EQ(r.error_name, kQuarnelError);
  EXPECT_EQ(r.body, "is 4 \"juq error 4: server busy\"");
}

// Polls the simulator until the key holds a value that satisfies pred (the daemon's store is
// not observable otherwise); false when the deadline passes.
bool WaitForKey(Sim& sim, const std::string& key, const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto item = sim.ctl().Get(key);
    if (item.ok() && item.value && pred(item.value->value)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Polls the simulator until its counter `name` has passed `from` (what reaches the server is not
// observable otherwise); false when the deadline passes.
bool WaitForCounterAbove(Sim& sim, const std::string& name, uint64_t from, std::chrono::milliseconds timeout = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       sim.Counter(name) <= from && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  return sim.Counter(name) > from;
}

void ClusterTest::StartStoredJournal(Sim& sim) {
  ASSERT_TRUE(sim.ctl().Put("/ha/client/hostA/c1/heartbeat", "alive").ok());
  StartDaemon();
  ASSERT_TRUE(Call("alpha", kServiceIface, "Start").ok());
  ASSERT_TRUE(WaitForKey(sim, kJournalKey, [](const std::string&) { return true; }));
}

void ClusterTest::StoreHeldAtTheServer(Sim& sim, std::chrono::milliseconds held) {
  ASSERT_NO_FATAL_FAILURE(StartStoredJournal(sim));
  ASSERT_FALSE(sim.ctl().InjectDelay("put", held));
  const uint64_t puts = sim.Counter("put");
  ASSERT_TRUE(sim.ctl().Put("/ha/client/hostA/c2/heartbeat", "alive").ok());
  ASSERT_TRUE(WaitForCounterAbove(sim, "put", puts)) << "no store reached the server";
}

TEST_F(ClusterTest, HeartbeatJournalFollowsTheClientsAndIsDeletedWithTheCluster) {
  Sim& sim = AddCluster("alpha");
  StartDaemon();
  CallResult r = Call("alpha", kServiceIface, "Start");
  ASSERT_TRUE(r.ok()) << r.error_name << " " << r.body;

  auto put1 = sim.ctl().Put("/ha/client/hostA/c1/heartbeat", "alive");
  auto put2 = sim.ctl().Put("/ha/client/hostB/c2/heartbeat", "alive", 1s);
  ASSERT_TRUE(sim.ctl().Put("/ha/client/host-x/c3/heartbeat", "ignored").ok());
  auto del1 = sim.ctl().Delete("/ha/client/hostA/c1/heartbeat");
  ASSERT_TRUE(put1.ok() && put2.ok() && del1.ok());

  // The expiry of hostB's client is the last change: once the stored journal shows it, every
  // record is there.
  ASSERT_TRUE(WaitForKey(sim, kJournalKey, [](const std::string& v) { return v.find("\"status\":3") != v.npos; }))
      << daemon_->Dump();
  r = Call("alpha", kClientIface, "GetJournal");
  ASSERT_TRUE(r.ok()) << r.error_name << " " << r.body;
  ASSERT_EQ(r.strings.size(), 1u);
  auto journal = nlohmann::ordered_json::parse(r.strings[0]);
  auto g = [](uint64_t v) { return std::to_string(v); };
  EXPECT_EQ(journal["records"]["hostA"].dump(), "[{\"status\":1,\"generation\":" + g(put1.value) +
                                                    ",\"client_id\":\"c1\"},{\"status\":2,\"generation\":" +
                                                    g(del1.value) + ",\"client_id\":\"c1\"}]");
  ASSERT_EQ(journal["records"]["hostB"].size(), 2u);
  EXPECT_EQ(journal["records"]["hostB"][0].dump(),
            "{\"status\":1,\"generation\":" + g(put2.value) + ",\"client_id\":\"c2\"}");
  EXPECT_EQ(journal["records"]["hostB"][1]["status"], 3);
  EXPECT_GT(journal["records"]["hostB"][1]["generation"].get<uint64_t>(), del1.value);
  EXPECT_EQ(journal["records"].size(), 2u);
  // The stored journal is the same text.
  auto stored = sim.ctl().Get(kJournalKey);
  ASSERT_TRUE(stored.ok() && stored.value);
  EXPECT_EQ(stored.value->value, r.strings[0]);

  r = Call("alpha", kServiceIface, "Stop");
  EXPECT_TRUE(r.ok()) << r.error_name << " " << r.body;
  // The removal deletes the key this process stored.
  RemoveCluster("alpha");
  EXPECT_EQ(sim.Counter("delete"), 1u);
  auto gone = sim.ctl().Get(kJournalKey);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone.value.has_value());
}

TEST_F(ClusterTest, RemovalKeepsAJournalKeyThisProcessNeverStored) {
  Sim& sim = AddCluster("alpha");
  AddCluster("beta");
  // A journal of this host left by an earlier run.
  ASSERT_TRUE(sim.ctl().Put(kJournalKey, R"({"records":{"hostA":[{"status":1,"generation":2,"client_id":"c1"}]}})").ok());
  StartDaemon();
  // Started, but no heartbeat: nothing is stored.
  ASSERT_TRUE(Call("alpha", kServiceIface, "Start").ok());
  CallResult r = Call("alpha", kClientIface, "GetJournal");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.strings.at(0), R"({"records":{"hostA":[{"status":1,"generation":2,"client_id":"c1"}]}})");
  RemoveCluster("alpha");
  EXPECT_EQ(sim.Counter("delete"), 0u);
  auto kept = sim.ctl().Get(kJournalKey);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept.value.has_value());
}

// A Ping whose metadata server is gone waits at most its bound; removing the cluster or stopping
// the daemon ends such a Ping at once.
class StoppedServerTest : public ClusterTest {
 protected:
  // Kills the cluster's server (its map entry stays, so every connection attempt is refused) and
  // starts a Ping on its own connection; returns once the daemon is trying to reach the server.
  std::future<CallResult> PingDeadCluster(const std::string& name) {
    EXPECT_TRUE(Call(name, kClusterIface, "Ping").ok());
    kill(sims_[name]->pid(), SIGKILL);
    size_t from = daemon_->LineCount();
    auto address = bus_->address();
    auto fut = std::async(std::launch::async, [address, name] {
      auto c = BusClient::Open(address);
      return c.value->Call(kBusName, ClusterPath(name), kClusterIface, "Ping");
    });
    // The library connects only for a request, and this Ping is the only one.
    ExpectLine(
        [](const LogLine& l) { return l.name == "juq" && l.message.find("no server of 1 reachable") != std::string::npos; },
        "the library tries to reach the server for the Ping", from);
    return fut;
  }
};

TEST_F(StoppedServerTest, PingFailsWithinItsBound) {
  AddCluster("alpha");
  StartDaemon();
  auto start = std::chrono::steady_clock::now();
  auto fut = PingDeadCluster("alpha");
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  CallResult r = fut.get();
  // The service's own error, before the caller's default time-out (25 s) would give its own.
  EXPECT_EQ(r.error_name, kGenericError) << r.body;
  EXPECT_LT(took, 26s);
}

TEST_F(StoppedServerTest, RemovingTheClusterEndsAPingInFlight) {
  AddCluster("alpha");
  StartDaemon();
  auto fut = PingDeadCluster("alpha");
  auto start = std::chrono::steady_clock::now();
  RemoveCluster("alpha");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  CallResult r = fut.get();
  EXPECT_EQ(r.error_name, kGenericError) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(StoppedServerTest, SigtermEndsAPingInFlight) {
  AddCluster("alpha");
  StartDaemon();
  auto fut = PingDeadCluster("alpha");
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(2s), 0);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(fut.get().ok());
}

// Whether the key is absent, polled until the deadline.
bool KeyAbsentWithin(Sim& sim, const std::string& key, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto item = sim.ctl().Get(key);
    if (item.ok() && !item.value) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Threads and open descriptors of a process, from /proc.
std::pair<int, int> ThreadsAndFds(pid_t pid) {
  int threads = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  int fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  return {threads, fds};
}

TEST_F(ClusterTest, JournalKeyIsGoneAfterEveryRemovalWhileCallersRun) {
  // The cluster's server runs throughout; its directory comes and goes.
  Sim& sim = AddCluster("alpha");
  ASSERT_EQ(rmdir((etc_ + "/clusters/alpha").c_str()), 0);
  StartDaemon();
  announced_ = 0;
  std::pair<int, int> before;

  // Eight callers keep every method of the cluster busy, published or not (from the second
  // round on).
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  struct joinCallers {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~joinCallers() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_on_return{stop, callers};
  auto startCallers = [&] {
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&, i] {
        auto c = BusClient::Open(bus_->address());
        if (!c.ok()) return;
        static const std::pair<const char*, const char*> kCalls[] = {{kServiceIface, "Start"},
                                                                     {kClientIface, "GetJournal"},
                                                                     {kClusterIface, "Ping"},
                                                                     {kServiceIface, "Stop"}};
        for (int n = i; !stop.load(); ++n) {
          const auto& call = kCalls[n % 4];
          (void)c.value->Call(kBusName, ClusterPath("alpha"), call.first, call.second);
          std::this_thread::sleep_for(2ms);  // paced, so that the rounds get their share
        }
      });
    }
  };

  const int kRounds = 150;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(mkdir((etc_ + "/clusters/alpha").c_str(), 0755), 0);
    int want = ++announced_;
    events_->ProcessUntil([&] { return events_->SignalCount() >= want; });
    // A journal runs and has a heartbeat to store while the cluster goes.
    ASSERT_TRUE(Call("alpha", kServiceIface, "Start").ok());
    ASSERT_TRUE(sim.ctl().Put("/ha/client/h" + std::to_string(round) + "/c/heartbeat", "alive").ok());
    RemoveCluster("alpha");
    EXPECT_TRUE(KeyAbsentWithin(sim, kJournalKey, 10s)) << "after the removal";
    if (round == 0) {
      // What the daemon holds with no cluster, once the library's process-wide threads that its
      // first use starts are there. An idle D-Bus worker of the round's call may still be
      // counted: the end only has to come back to at most this.
      before = ThreadsAndFds(daemon_->pid());
      startCallers();
    }
  }
  stop = true;
  for (auto& t : callers) t.join();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(KeyAbsentWithin(sim, kJournalKey, 0ms)) << "at the end";

  // Threads of given-up requests and idle D-Bus workers end on their own; wait for the counts to
  // come back.
  auto grown = [&](const std::pair<int, int>& now) { return now.first > before.first || now.second > before.second; };
  std::pair<int, int> after = ThreadsAndFds(daemon_->pid());
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       grown(after) && std::chrono::steady_clock::now() < deadline;
       after = ThreadsAndFds(daemon_->pid())) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(after.first, before.first) << "threads";
  EXPECT_LE(after.second, before.second) << "descriptors";
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(10s), 0);
}

TEST_F(ClusterTest, StoreHeldAtTheServerAtSigtermLeavesNoKey) {
  Sim& sim = AddCluster("alpha");
  ASSERT_NO_FATAL_FAILURE(StoreHeldAtTheServer(sim, 2s));
  const auto start = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(8s), 0);
  std::this_thread::sleep_until(start + 5s);
  auto item = sim.ctl().Get(kJournalKey);
  ASSERT_TRUE(item.ok());
  EXPECT_FALSE(item.value) << item.value->value;
}

// A store held at the server, and the server frozen (SIGSTOP) through the cluster's removal: the
// removal ends in time, and once the server is thawed and the store has landed, the key's delete
// follows it.
TEST_F(ClusterTest, RemovalWithAFrozenServerDeletesTheKeyAfterTheHeldStore) {
  Sim& sim = AddCluster("alpha");
  constexpr auto kHeld = 6s;
  ASSERT_NO_FATAL_FAILURE(StoreHeldAtTheServer(sim, kHeld));
  // The store lands kHeld after the server took it, at the latest.
  const auto lands = std::chrono::steady_clock::now() + kHeld;
  ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  RemoveCluster("alpha");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the removal";
  ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);
  std::this_thread::sleep_until(lands + 1s);
  auto item = sim.ctl().Get(kJournalKey);
  ASSERT_TRUE(item.ok());
  EXPECT_FALSE(item.value) << item.value->value;
  EXPECT_EQ(sim.Counter("delete"), 1u);
}

// What the server holds past the removal's bound: the journal's last store or the key's delete.
struct HeldAtRemoval {
  const char* name;
  const char* op;
  std::chrono::milliseconds held;
  std::vector<std::string> clients;  // hostA's records in the journal made again, in order
};
void PrintTo(const HeldAtRemoval& h, std::ostream* os) { *os << h.name; }

class HeldRequestTest : public ClusterTest, public ::testing::WithParamInterface<HeldAtRemoval> {
 protected:
  // Starts the daemon with a running journal on cluster alpha (served by `sim`), stored once, and
  // has the server hold the journal key's request of the parameter: the next store, which is then
  // on its way, or the key's delete to come.
  void HoldTheRequest(Sim& sim) {
    const HeldAtRemoval& p = GetParam();
    if (!DeleteHeld()) {
      ASSERT_NO_FATAL_FAILURE(StoreHeldAtTheServer(sim, p.held));
      return;
    }
    ASSERT_NO_FATAL_FAILURE(StartStoredJournal(sim));
    ASSERT_FALSE(sim.ctl().InjectDelay("delete", p.held));
  }
  bool DeleteHeld() const { return std::string(GetParam().op) == "delete"; }
};

class MadeAgainTest : public HeldRequestTest {};

// A request of the journal key held at the server past the removal's bound, the cluster's
// directory made again at once and the journal started on it with a heartbeat of c3: the removal
// keeps the connection for the request, and the new journal is loaded only once the earlier
// one's held store and its delete have ended at the server, so once they have, the key and
// GetJournal hold the running journal.
TEST_P(MadeAgainTest, KeepsItsJournalPastTheEarlierHeldRequest) {
  const HeldAtRemoval& p = GetParam();
  Sim& sim = AddCluster("alpha");
  ASSERT_NO_FATAL_FAILURE(HoldTheRequest(sim));
  const auto lands = std::chrono::steady_clock::now() + p.held;  // at the latest
  RemoveCluster("alpha");
  if (DeleteHeld()) {
    EXPECT_EQ(sim.Counter("delete"), 1u) << "the delete reached the server";
  }
  ASSERT_EQ(mkdir((etc_ + "/clusters/alpha").c_str(), 0755), 0);
  int want = ++announced_;
  events_->ProcessUntil([&] { return events_->SignalCount() >= want; });

  CallResult r = Call("alpha", kServiceIface, "Start");
  ASSERT_TRUE(r.ok()) << r.error_name << " " << r.body;
  ASSERT_TRUE(sim.ctl().Put("/ha/client/hostA/c3/heartbeat", "alive").ok());
  std::this_thread::sleep_until(lands + 3s);

  auto stored = sim.ctl().Get(kJournalKey);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored.value) << "the key is gone\n" << daemon_->Dump();
  r = Call("alpha", kClientIface, "GetJournal");
  ASSERT_TRUE(r.ok()) << r.error_name << " " << r.body;
  ASSERT_EQ(r.strings.size(), 1u);
  EXPECT_EQ(r.strings[0], stored.value->value);
  auto journal = nlohmann::json::parse(r.strings[0]);
  std::vector<std::string> clients;
  for (const auto& record : journal["records"]["hostA"]) clients.push_back(record.value("client_id", ""));
  EXPECT_EQ(clients, p.clients) << r.strings[0];
  EXPECT_EQ(CountLines("failed to delete stored journal"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Held, MadeAgainTest,
                         ::testing::Values(HeldAtRemoval{"Store", "put", 7s, {"c1", "c2", "c3"}},
                                           HeldAtRemoval{"Delete", "delete", 8s, {"c1", "c3"}}),
                         [](const ::testing::TestParamInfo<HeldAtRemoval>& info) { return std::string(info.param.name); });

class ExitDuringRemovalTest : public HeldRequestTest {};

// SIGTERM while the cluster's removal waits for the journal key's request that the server holds:
// the exit's deadline counts from the signal, so the daemon ends within 8 s of it, whatever the
// removal under way waits for.
TEST_P(ExitDuringRemovalTest, EndsWithinTheExitsBoundOfTheSignal) {
  Sim& sim = AddCluster("alpha");
  ASSERT_NO_FATAL_FAILURE(HoldTheRequest(sim));
  const size_t from = daemon_->LineCount();
  ASSERT_EQ(rmdir((etc_ + "/clusters/alpha").c_str()), 0);
  // The removal is under way: it has begun, and a held delete has reached the server.
  ExpectLine([](const LogLine& l) { return l.message == "remove cluster"; }, "the removal begins", from);
  if (DeleteHeld()) {
    ASSERT_TRUE(WaitForCounterAbove(sim, "delete", 0, 3s)) << "the delete never reached the server";
    ASSERT_EQ(sim.Counter("delete"), 1u);
  }
  const auto start = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << daemon_->Dump();
}

INSTANTIATE_TEST_SUITE_P(Held, ExitDuringRemovalTest,
                         ::testing::Values(HeldAtRemoval{"Store", "put", 25s, {}},
                                           HeldAtRemoval{"Delete", "delete", 25s, {}}),
                         [](const ::testing::TestParamInfo<HeldAtRemoval>& info) { return std::string(info.param.name); });

// The exit with the key's delete held at the server far past the exit's bound: the daemon exits
// within that bound all the same.
TEST_F(ClusterTest, SigtermWithTheDeleteHeldExitsInTime) {
  Sim& sim = AddCluster("alpha");
  ASSERT_NO_FATAL_FAILURE(StartStoredJournal(sim));
  ASSERT_FALSE(sim.ctl().InjectDelay("delete", 25s));
  const auto start = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(sim.Counter("delete"), 1u) << "the delete reached the server";
}

// Start against a server that holds every request 15 s (the load, the watch's first read and the
// first store would take 45 s): a caller that waits for the reply as long as sd-bus does by
// default (25 s) gets the service's own error at the call bound (20 s).
TEST_F(ClusterTest, StartAgainstAServerThatHoldsEveryRequestAnswersWithinTheCallBound) {
  Sim& sim = AddCluster("alpha");
  ASSERT_TRUE(sim.ctl().Put("/ha/client/hostA/c1/heartbeat", "alive").ok());
  StartDaemon();
  ASSERT_FALSE(sim.ctl().InjectDelay("any", 15s, 0));
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  ASSERT_GE(sd_bus_set_address(bus, bus_->address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const auto start = std::chrono::steady_clock::now();
  const int r = sd_bus_call_method(bus, kBusName, ClusterPath("alpha").c_str(), kServiceIface, "Start", &err,
                                   nullptr, "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(r, 0);
  EXPECT_STREQ(err.name, kGenericError) << (err.message ? err.message : "");
  EXPECT_STREQ(err.message, "context deadline exceeded");
  EXPECT_LT(took, 21s);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
}

// Sends `calls` calls that ask for no reply, as fast as the bus takes them, then one call that
// asks for a reply: the daemon takes a connection's calls in order, so that reply comes once the
// daemon has taken every call before it.
void Flood(const std::string& address, const std::string& path, const char* iface, const char* member, int calls) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  for (int i = 0; i < calls; ++i) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus, &m, kBusName, path.c_str(), iface, member), 0);
    ASSERT_GE(sd_bus_message_set_expect_reply(m, 0), 0);
    ASSERT_GE(sd_bus_send(bus, m, nullptr), 0);
    sd_bus_message_unref(m);
    if (i % 256 == 0) {
      ASSERT_GE(sd_bus_flush(bus), 0);
    }
  }
  ASSERT_GE(sd_bus_flush(bus), 0);
  // Stop answers at once for a cluster without a running journal service.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  EXPECT_GE(sd_bus_call_method(bus, kBusName, path.c_str(), kServiceIface, "Stop", &err, nullptr, ""), 0)
      << (err.message ? err.message : "");
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
}

// Calls without reply, some held at the server (their handlers wait for it), others answered at
// once, in the tens of thousands: other callers are answered all the while. A daemon that serves
// calls one after the other (on its bus's event thread, or by a pool that works in order) never
// gets the held calls all to the server at once, and answers nobody while one is held.
TEST_F(ClusterTest, AFloodOfCallsWithoutReplyDoesNotHoldUpOtherCallers) {
  Sim& sim = AddCluster("alpha");
  StartDaemon();
  ASSERT_TRUE(Call("alpha", kClusterIface, "Ping").ok());
  const std::string address = bus_->address(), path = ClusterPath("alpha");

  // The server keeps these Pings unanswered; the daemon gives each up only after its call bound
  // (20 s), as a rule after the rest of the test.
  constexpr int kHeld = 100;
  const uint64_t faults = sim.Counter("faults");
  ASSERT_FALSE(sim.ctl().InjectDelay("get", 60s, kHeld));
  Flood(address, path, kClusterIface, "Ping", kHeld);
  WaitForCounterAbove(sim, "faults", faults + kHeld - 1, 30s);
  ASSERT_EQ(sim.Counter("faults") - faults, static_cast<uint64_t>(kHeld)) << "the held calls are served together";

  // While they are held, a flood of Stops, and other callers beside it.
  constexpr int kFlooders = 3, kFloodCalls = 20000, kListCalls = 100;
  std::atomic<int> flooding{kFlooders};
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([&] {
      Flood(address, path, kServiceIface, "Stop", kFloodCalls / kFlooders);
      --flooding;
    });
  }
  int most_threads = 0;
  for (int i = 0; i < kListCalls || flooding.load() > 0; ++i) {
    CallResult r = client_->Call(kBusName, "/io/corvane/Quarnel1", "io.corvane.Quarnel1.Node", "ListClusters");
    if (!r.ok()) {
      ADD_FAILURE() << r.error_name << " " << r.body;
      break;  // the flooders are joined all the same
    }
    most_threads = std::max(most_threads, ThreadsAndFds(daemon_->pid()).first);
  }
  for (auto& t : flooders) t.join();
  std::printf("most threads of the daemon: %d\n", most_threads);
  // The handlers' threads are capped at 2,048 (a flood may use them all); the process has a
  // handful of its own besides: its threads at rest, the cluster's event loop, the timer thread.
  EXPECT_GT(most_threads, 0);
  EXPECT_LE(most_threads, 2048 + 16);
  // Still serving; the held calls end with the daemon.
  EXPECT_TRUE(client_->Call(kBusName, "/io/corvane/Quarnel1", "io.corvane.Quarnel1.Node", "ListClusters").ok());
}

TEST_F(ClusterTest, SigtermWithUnreachableServersExitsInTime) {
  // Three clusters whose servers go away with a stored journal, and one that stays.
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
    ASSERT_TRUE(AddCluster(name).ctl().Put("/ha/client/hostA/c1/heartbeat", "alive").ok());
  }
  StartDaemon();
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
    ASSERT_TRUE(Call(name, kServiceIface, "Start").ok());
    ASSERT_TRUE(WaitForKey(*sims_[name], kJournalKey, [](const std::string&) { return true; }));
  }
  // Killed, so that their map entries stay and every connection attempt is refused.
  for (const char* name : {"alpha", "beta", "gamma"}) kill(sims_[name]->pid(), SIGKILL);
  const auto start = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(8s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // The reachable cluster's key is deleted all the same.
  auto item = sims_["delta"]->ctl().Get(kJournalKey);
  ASSERT_TRUE(item.ok());
  EXPECT_FALSE(item.value);
}

constexpr const char* kJournalLogger = "dbus-service.heartbeat.heartbeat";

// Journals running on two clusters, the stores of one failing at its server: every line of the
// journal services names the cluster it is about, and the failure is the failing cluster's.
TEST_F(ClusterTest, EveryJournalLineNamesItsCluster) {
  Sim& alpha = AddCluster("alpha");
  Sim& beta = AddCluster("beta");
  StartDaemon();
  ASSERT_TRUE(Call("alpha", kServiceIface, "Start").ok());
  ASSERT_TRUE(Call("beta", kServiceIface, "Start").ok());
  // beta's next store fails with a code that is not retried at once; the journal tries again.
  ASSERT_FALSE(beta.ctl().InjectError("put", 22));
  for (Sim* sim : {&alpha, &beta}) ASSERT_TRUE(sim->ctl().Put("/ha/client/hostA/c1/heartbeat", "alive").ok());
  ExpectLine([](const LogLine& l) { return l.message == "failed to update stored journal"; }, "beta's failed store");
  for (Sim* sim : {&alpha, &beta}) {
    ASSERT_TRUE(WaitForKey(*sim, kJournalKey, [](const std::string& v) { return v.find("c1") != v.npos; }))
        << daemon_->Dump();
  }
  for (const char* name : {"alpha", "beta"}) ASSERT_TRUE(Call(name, kServiceIface, "Stop").ok());
  for (const char* name : {"alpha", "beta"}) {
    ExpectLine(
        [name](const LogLine& l) {
          return l.name == kJournalLogger && l.message == "stopped" && l.values.value("cluster", "") == name;
        },
        std::string("the end of the journal of ") + name);
  }

  // Every line of the journal's logger, as "<cluster> <level> <message>".
  std::map<std::string, int> seen;
  for (const auto& l : daemon_->Lines()) {
    if (l.name != kJournalLogger) continue;
    EXPECT_TRUE(l.values.contains("cluster") && l.values["cluster"].is_string()) << "no cluster: " << l.raw;
    ++seen[l.values.value("cluster", "<none>") + " " + l.level + " " + l.message];
  }
  for (const char* name : {"alpha", "beta"}) {
    for (const char* line : {"INFO starting", "INFO started", "DEBUG got an event from observer",
                             "INFO updated stored journal", "INFO stopped"}) {
      EXPECT_GT(seen[std::string(name) + " " + line], 0) << name << " " << line << "\n" << daemon_->Dump();
    }
  }
  EXPECT_EQ(seen["beta ERROR failed to update stored journal"], 1) << daemon_->Dump();
  EXPECT_EQ(seen["alpha ERROR failed to update stored journal"], 0) << daemon_->Dump();
}

// What ends a running journal while its store is held at the server.
struct JournalEnd {
  const char* name;
  enum { kRemoval, kStop, kSigterm } how;
};
void PrintTo(const JournalEnd& end, std::ostream* os) { *os << end.name; }

class GivenUpStoreTest : public ClusterTest, public ::testing::WithParamInterface<JournalEnd> {};

// The end of the journal (the cluster's removal, Stop, the daemon's exit) gives the held store up:
// that is no failure of the store. One info line of the journal says so, and no line is an error.
TEST_P(GivenUpStoreTest, OneInfoLineAndNoError) {
  Sim& sim = AddCluster("alpha");
  ASSERT_NO_FATAL_FAILURE(StoreHeldAtTheServer(sim, 2s));
  const size_t from = daemon_->LineCount();
  switch (GetParam().how) {
    case JournalEnd::kRemoval:
      RemoveCluster("alpha");
      break;
    case JournalEnd::kStop:
      ASSERT_TRUE(Call("alpha", kServiceIface, "Stop").ok());
      break;
    case JournalEnd::kSigterm:
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(8s), 0);
      break;
  }
  ExpectLine([](const LogLine& l) { return l.name == kJournalLogger && l.message == "stopped"; },
             "the end of the journal", from);

  int given_up = 0;
  const auto lines = daemon_->Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    const LogLine& l = lines[i];
    EXPECT_NE(l.level, "ERROR") << l.raw;
    if (l.message != "gave up updating stored journal at shutdown") continue;
    ++given_up;
    EXPECT_EQ(l.name, kJournalLogger) << l.raw;
    EXPECT_EQ(l.level, "INFO") << l.raw;
    EXPECT_EQ(l.values.value("cluster", ""), "alpha") << l.raw;
    EXPECT_EQ(l.values.value("error", ""), "context canceled") << l.raw;
  }
  EXPECT_EQ(given_up, 1) << daemon_->Dump();
}

INSTANTIATE_TEST_SUITE_P(Ends, GivenUpStoreTest,
                         ::testing::Values(JournalEnd{"Removal", JournalEnd::kRemoval},
                                           JournalEnd{"Stop", JournalEnd::kStop},
                                           JournalEnd{"Sigterm", JournalEnd::kSigterm}),
                         [](const ::testing::TestParamInfo<JournalEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdbus::e2e
