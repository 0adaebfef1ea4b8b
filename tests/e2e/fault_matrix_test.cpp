// Every library code that the service gives a meaning to, injected at the simulated metadata
// server into each kind of request the daemon makes, with the reaction the daemon must show.
// One daemon and one simulator serve the whole table; cases run one after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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
constexpr const char* kJournalKey = "/io.corvane.Quarnel1/Heartbeat/h1/journal";
constexpr const char* kRetryLine = "will retry key-value operation after failure";

// What the daemon does with a code.
enum class Reaction {
  kRetried,      // the back-end tries four times, logs three retries, answers the code
  kResubmitted,  // the metadata-server client submits again after 300 ms; the call succeeds
  kReturned,     // one attempt; the D-Bus caller gets the code
  kIgnored,      // (delete at removal) one attempt, its result dropped; the removal completes
  kRetriedThenIgnored,  // (delete at removal) four attempts, the result dropped
  kWatchGoesOn,         // (watch) logged as "ignoring error in watcher"; the watch carries on
  kWatchWaitsAgain,     // (watch) the wait ran out: the watch asks again, nothing is logged
  kWatchResyncs,        // (watch) the watch reads its range again and carries on
  kWatchEnds,           // (watch) the watch ends: "an error occurred during Watch"
};

struct Case {
  const char* kind;
  uint32_t code;
  Reaction want;
};

// The whole table: get (Ping), getrange (GetJournal), put (the first store of Start), delete (the
// journal key at a cluster's removal), watch (the heartbeat watch), monitor (Stat).
constexpr Case kCases[] = {
    {"get", 1, Reaction::kReturned},
    {"get", 2, Reaction::kReturned},
    {"get", 4, Reaction::kRetried},
    {"get", 8, Reaction::kReturned},
    {"get", 9, Reaction::kResubmitted},
    {"get", 10, Reaction::kRetried},
    {"get", 12, Reaction::kRetried},
    {"get", 13, Reaction::kReturned},
    {"get", 34, Reaction::kReturned},
    {"get", 40, Reaction::kResubmitted},
    {"get", 70, Reaction::kReturned},
    {"get", 200, Reaction::kRetried},
    {"get", 203, Reaction::kReturned},

    {"getrange", 1, Reaction::kReturned},
    {"getrange", 2, Reaction::kReturned},
    {"getrange", 4, Reaction::kRetried},
    {"getrange", 8, Reaction::kReturned},
    {"getrange", 9, Reaction::kResubmitted},
    {"getrange", 10, Reaction::kRetried},
    {"getrange", 12, Reaction::kRetried},
    {"getrange", 13, Reaction::kReturned},
    {"getrange", 34, Reaction::kReturned},
    {"getrange", 40, Reaction::kResubmitted},
    {"getrange", 70, Reaction::kReturned},
    {"getrange", 200, Reaction::kRetried},
    {"getrange", 203, Reaction::kReturned},

    {"put", 1, Reaction::kReturned},
    {"put", 2, Reaction::kReturned},
    {"put", 4, Reaction::kRetried},
    {"put", 8, Reaction::kReturned},
    {"put", 9, Reaction::kResubmitted},
    {"put", 10, Reaction::kRetried},
    {"put", 12, Reaction::kRetried},
    {"put", 13, Reaction::kReturned},
    {"put", 34, Reaction::kReturned},
    {"put", 40, Reaction::kResubmitted},
    {"put", 70, Reaction::kReturned},
    {"put", 200, Reaction::kRetried},
    {"put", 203, Reaction::kReturned},

    {"delete", 1, Reaction::kIgnored},
    {"delete", 2, Reaction::kIgnored},
    {"delete", 4, Reaction::kRetriedThenIgnored},
    {"delete", 8, Reaction::kIgnored},
    {"delete", 9, Reaction::kResubmitted},
    {"delete", 10, Reaction::kRetriedThenIgnored},
    {"delete", 12, Reaction::kRetriedThenIgnored},
    {"delete", 13, Reaction::kIgnored},
    {"delete", 34, Reaction::kIgnored},
    {"delete", 40, Reaction::kResubmitted},
    {"delete", 70, Reaction::kIgnored},
    {"delete", 200, Reaction::kRetriedThenIgnored},
    {"delete", 203, Reaction::kIgnored},

    {"watch", 1, Reaction::kWatchEnds},
    {"watch", 2, Reaction::kWatchGoesOn},
    {"watch", 4, Reaction::kWatchGoesOn},
    {"watch", 8, Reaction::kWatchGoesOn},
    {"watch", 9, Reaction::kResubmitted},
    {"watch", 10, Reaction::kWatchGoesOn},
    {"watch", 12, Reaction::kWatchGoesOn},
    {"watch", 13, Reaction::kWatchWaitsAgain},
    {"watch", 34, Reaction::kWatchGoesOn},
    {"watch", 40, Reaction::kResubmitted},
    {"watch", 70, Reaction::kWatchGoesOn},
    {"watch", 200, Reaction::kWatchGoesOn},
    {"watch", 203, Reaction::kWatchResyncs},

    {"monitor", 1, Reaction::kReturned},
    {"monitor", 2, Reaction::kReturned},
    {"monitor", 4, Reaction::kReturned},
    {"monitor", 8, Reaction::kReturned},
    {"monitor", 9, Reaction::kResubmitted},
    {"monitor", 10, Reaction::kReturned},
    {"monitor", 12, Reaction::kReturned},
    {"monitor", 13, Reaction::kReturned},
    {"monitor", 34, Reaction::kReturned},
    {"monitor", 40, Reaction::kResubmitted},
    {"monitor", 70, Reaction::kReturned},
    {"monitor", 200, Reaction::kReturned},
    {"monitor", 203, Reaction::kReturned},
};

std::string ClusterPath(const std::string& name) { return "/io/corvane/Quarnel1/Clusters/" + name; }

class FaultMatrixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = MakeTempDir("quarnel-e2e-faults");
    etc_ = root_ + "/quarnel";
    map_ = root_ + "/map";
    mkdir(etc_.c_str(), 0755);
    mkdir((etc_ + "/clusters").c_str(), 0755);
    mkdir(map_.c_str(), 0755);
    std::ofstream(etc_ + "/host_id") << "h1\n";
    auto bus = server::testing::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.err.Text();
    bus_ = std::move(bus.value).release();
    client_ = OpenWatchingClient(bus_->address()).release();
    auto events = BusClient::Open(bus_->address());
    ASSERT_TRUE(events.ok());
    events_ = events.value.release();
    events_->WatchSignal("/io/corvane/Quarnel1", "io.corvane.Quarnel1.Node", "ClusterListModified");
    sim_ = new Sim(MDS_SIM_BINARY, "alpha", map_, {"--watch-timeout", "1s"});
    ASSERT_TRUE(sim_->ok());
    mkdir((etc_ + "/clusters/alpha").c_str(), 0755);
    daemon_ = new Daemon(QUARNEL_DBUS_BINARY, etc_,
                         {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(), "JUQ_CLUSTER_MAP_DIR=" + map_});
    WaitForOwner(*client_, kBusName);
    announced_ = 1;
  }
  static void TearDownTestSuite() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), 0);
    for (const auto& l : daemon_->Malformed()) ADD_FAILURE() << "not a log line: " << l;
    delete daemon_;
    delete sim_;
    delete events_;
    delete client_;
    delete bus_;
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  void TearDown() override { ASSERT_TRUE(sim_->ctl().ClearFaults().ok()); }

  static CallResult Call(const std::string& cluster, const char* iface, const char* member) {
    return client_->Call(kBusName, ClusterPath(cluster), iface, member);
  }
  static size_t Count(const std::string& message, size_t from) {
    size_t n = 0;
    auto lines = daemon_->Lines();
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].message == message;
    return n;
  }
  // A cluster served by the same simulator under another name.
  static void AddAlias(const std::string& name) {
    std::ifstream in(map_ + "/alpha");
    std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(map_ + "/" + name) << entry;
    mkdir((etc_ + "/clusters/" + name).c_str(), 0755);
    int want = ++announced_;
    events_->ProcessUntil([&] { return events_->SignalCount() >= want; });
  }
  static void Remove(const std::string& name) {
    ASSERT_EQ(rmdir((etc_ + "/clusters/" + name).c_str()), 0);
    int want = ++announced_;
    events_->ProcessUntil([&] { return events_->SignalCount() >= want; });
  }
  // Puts a heartbeat of a new client; returns its client identifier.
  static std::string NewHeartbeat() {
    std::string client = "c" + std::to_string(++clients_);
    EXPECT_TRUE(sim_->ctl().Put("/ha/client/hf/" + client + "/heartbeat", "alive").ok());
    return client;
  }
  // Polls the simulator until the stored journal names the client (false after 10 s).
  static bool JournalHas(const std::string& client) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto item = sim_->ctl().Get(kJournalKey);
      if (item.ok() && item.value && item.value->value.find("\"" + client + "\"") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A D-Bus call whose request of this kind meets the fault.
  void CheckCall(const Case& c, const std::function<CallResult()>& call) {
    bool every = c.want == Reaction::kRetried;
    ASSERT_TRUE(sim_->ctl().InjectError(c.kind, c.code, every ? 0 : 1).ok());
    size_t from = daemon_->LineCount();
    uint64_t before = sim_->Counter(c.kind);
    CallResult r = call();
    uint64_t attempts = sim_->Counter(c.kind) - before;
    std::string want_body = "is " + std::to_string(c.code) + " \"juq error " + std::to_string(c.code) + ": ";
    switch (c.want) {
      case Reaction::kRetried:
        EXPECT_EQ(r.error_name, kQuarnelError);
        EXPECT_EQ(r.body.rfind(want_body, 0), 0u) << r.body;
        EXPECT_EQ(attempts, 4u);
        EXPECT_EQ(Count(kRetryLine, from), 3u);
        break;
      case Reaction::kResubmitted:
        EXPECT_TRUE(r.ok()) << r.error_name << " " << r.body;
        EXPECT_EQ(attempts, 2u);
        EXPECT_EQ(Count(kRetryLine, from), 0u);
        break;
      case Reaction::kReturned:
        EXPECT_EQ(r.error_name, kQuarnelError);
        EXPECT_EQ(r.body.rfind(want_body, 0), 0u) << r.body;
        EXPECT_EQ(attempts, 1u);
        EXPECT_EQ(Count(kRetryLine, from), 0u);
        break;
      default:
        ADD_FAILURE() << "no such reaction for a call";
    }
  }

  // The journal key's deletion at a cluster's removal.
  void CheckDelete(const Case& c) {
    std::string name = "del" + std::to_string(c.code);
    AddAlias(name);
    std::string client = NewHeartbeat();
    ASSERT_TRUE(Call(name, kServiceIface, "Start").ok());
    ASSERT_TRUE(JournalHas(client));
    ASSERT_TRUE(Call(name, kServiceIface, "Stop").ok());
    bool every = c.want == Reaction::kRetriedThenIgnored;
    ASSERT_TRUE(sim_->ctl().InjectError("delete", c.code, every ? 0 : 1).ok());
    uint64_t before = sim_->Counter("delete");
    Remove(name);
    uint64_t attempts = sim_->Counter("delete") - before;
    auto kept = sim_->ctl().Get(kJournalKey);
    ASSERT_TRUE(kept.ok());
    switch (c.want) {
      case Reaction::kIgnored:
        EXPECT_EQ(attempts, 1u);
        EXPECT_TRUE(kept.value.has_value());
        break;
      case Reaction::kRetriedThenIgnored:
        EXPECT_EQ(attempts, 4u);
        EXPECT_TRUE(kept.value.has_value());
        break;
      case Reaction::kResubmitted:
        EXPECT_EQ(attempts, 2u);
        EXPECT_FALSE(kept.value.has_value());
        break;
      default:
        ADD_FAILURE() << "no such reaction for the deletion";
    }
  }

  // The heartbeat watch of a running journal service.
  void CheckWatch(const Case& c) {
    ASSERT_TRUE(Call("alpha", kServiceIface, "Start").ok());
    size_t from = daemon_->LineCount();
    // Counted before the fault is set: Start returns once the watch has read its range, and its
    // first request may reach the server only after the fault is set, and before a change.
    uint64_t faults = sim_->Counter("faults");
    uint64_t reads = sim_->Counter("getrange");
    ASSERT_TRUE(sim_->ctl().InjectError("watch", c.code, 1).ok());
    // As a rule the watch is held at the server, a change answers it, and the fault meets the
    // next request; it may as well meet the first request, or the one after the server's wait ran
    // out, before the change. Either way the change is the watch's to deliver unless it ends.
    std::string changed = NewHeartbeat();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sim_->Counter("faults") == faults && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(sim_->Counter("faults"), faults);
    std::string error = "juq error " + std::to_string(c.code) + ": ";
    auto errorLine = [&](const std::string& message) {
      return [message, error](const LogLine& l) {
        return l.message == message && l.values.value("error", "").rfind(error, 0) == 0;
      };
    };
    switch (c.want) {
      case Reaction::kWatchGoesOn:
        EXPECT_TRUE(daemon_->WaitForLine(errorLine("ignoring error in watcher"), 10s, from)) << daemon_->Dump();
        EXPECT_TRUE(JournalHas(changed));
        EXPECT_TRUE(JournalHas(NewHeartbeat())) << "the watch carries on";
        break;
      case Reaction::kResubmitted:
      case Reaction::kWatchWaitsAgain:
        EXPECT_TRUE(JournalHas(changed));
        EXPECT_TRUE(JournalHas(NewHeartbeat())) << "the watch carries on";
        EXPECT_EQ(Count("ignoring error in watcher", from), 0u);
        break;
      case Reaction::kWatchResyncs:
        EXPECT_TRUE(JournalHas(changed));
        EXPECT_TRUE(JournalHas(NewHeartbeat())) << "the watch carries on";
        EXPECT_GT(sim_->Counter("getrange"), reads) << "the range is read again";
        EXPECT_EQ(Count("ignoring error in watcher", from), 0u);
        break;
      case Reaction::kWatchEnds:
        EXPECT_TRUE(daemon_->WaitForLine(errorLine("an error occurred during Watch"), 10s, from)) << daemon_->Dump();
        break;
      default:
        ADD_FAILURE() << "no such reaction for the watch";
    }
    ASSERT_TRUE(Call("alpha", kServiceIface, "Stop").ok());
  }

  static inline std::string root_, etc_, map_;
  static inline server::testing::PrivateBus* bus_ = nullptr;
  static inline BusClient* client_ = nullptr;
  static inline BusClient* events_ = nullptr;
  static inline Sim* sim_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline int announced_ = 0;
  static inline int clients_ = 0;
};

class FaultMatrix : public FaultMatrixTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultMatrix, Reaction) {
  const Case& c = GetParam();
  std::string kind = c.kind;
  if (kind == "get") {
    CheckCall(c, [] { return Call("alpha", kClusterIface, "Ping"); });
  } else if (kind == "getrange") {
    CheckCall(c, [] { return Call("alpha", kClientIface, "GetJournal"); });
  } else if (kind == "monitor") {
    CheckCall(c, [] { return Call("alpha", kClusterIface, "Stat"); });
  } else if (kind == "put") {
    // A new client's heartbeat makes the journal service's first merge store the journal.
    NewHeartbeat();
    CheckCall(c, [] { return Call("alpha", kServiceIface, "Start"); });
    ASSERT_TRUE(Call("alpha", kServiceIface, "Stop").ok());
  } else if (kind == "delete") {
    CheckDelete(c);
  } else if (kind == "watch") {
    CheckWatch(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, FaultMatrix, ::testing::ValuesIn(kCases), [](const auto& info) {
  return std::string(info.param.kind) + "_" + std::to_string(info.param.code);
});

}  // namespace
}  // namespace qdbus::e2e
