// The cluster factory's records against the stand-in and the in-process simulator: Ping, the
// record's shutdown, and the bound on every wait that a D-Bus caller's operation makes.
#include "quarnel/factory.h"

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/capture_log.h"
#include "heartbeat/service.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/testing/juq_io_testing.h"
#include "quarnel/heartbeat.h"
#include "quarnel/internal/host.h"
#include "server/internal.h"
#include "server/servererror.h"

namespace qdbus::quarnel {
namespace {

using namespace std::chrono_literals;
using juq_io_testing::SimCluster;

class FactoryTest : public juq_io_testing::NoBugReports {};

TEST_F(FactoryTest, PingReadsTheMasterKeyAndFailsForGoodAfterShutdown) {
  SimCluster sim("alpha");
  auto ctl = mdssim::ControlClient::Connect(sim.server->ControlAddress());
  ASSERT_TRUE(ctl.ok());
  factory f(base::Discard());
  server::Cluster record = f.MakeCluster("alpha");

  EXPECT_FALSE(record.access->Ping(base::Context::Background())) << "no value at the key";
  ASSERT_TRUE(ctl.value.Put("_/cluster/master", "m").ok());
  EXPECT_FALSE(record.access->Ping(base::Context::Background())) << "a value at the key";
  ASSERT_TRUE(ctl.value.InjectError("get", 8).ok());
  base::Error err = record.access->Ping(base::Context::Background());
  const auto* q = err.As<servererror::QuarnelError>();
  ASSERT_NE(q, nullptr) << err.Text();
  EXPECT_EQ(q->Code, 8);
  EXPECT_EQ(q->Message, "juq error 8: not found");

  record.shutdownable->Shutdown(base::Context::Background());
  EXPECT_EQ(record.access->Ping(base::Context::Background()).Text(), "connection is already closed");
  EXPECT_EQ(record.heartbeat_client->LoadJournal().err.Text(), "connection is already closed");
  record.shutdownable->Shutdown(base::Context::Background());  // changes nothing more
}

TEST_F(FactoryTest, MakeClusterOpensNothingAndEveryPingTriesToOpenAgain) {
  juq_harness::ClusterMap map;  // holds no cluster
  juq_stats before{};
  juq_get_stats(&before);
  factory f(base::Discard());
  server::Cluster record = f.MakeCluster("nowhere");
  juq_stats after{};
  juq_get_stats(&after);
  EXPECT_EQ(after.allocs_live, before.allocs_live);
  EXPECT_EQ(after.rpcs_live, before.rpcs_live);

  for (int i = 0; i < 2; ++i) {
    base::Error err = record.access->Ping(base::Context::Background());
    EXPECT_EQ(err.As<servererror::QuarnelError>(), nullptr) << "an opening error is a plain one";
    EXPECT_EQ(err.Text().rfind("can't initialize MDS client: ", 0), 0u) << err.Text();
  }
  // A record whose connection never opened shuts down without any input or output.
  record.shutdownable->Shutdown(base::Context::Background());
  EXPECT_EQ(record.access->Ping(base::Context::Background()).Text(), "connection is already closed");
}

// A cluster whose only server refuses every connection: the client submits each request again
// for as long as its context lasts.
class UnreachableTest : public FactoryTest {
 protected:
  void SetUp() override { map.Write("dead", "127.0.0.1:1\n"); }
  // The context of a call that started now and ends after `bound`.
  base::Context Call(std::chrono::milliseconds bound) {
    calls.emplace_back(base::Context::Background(), std::chrono::steady_clock::now() + bound);
    return calls.back().ctx();
  }
  juq_harness::ClusterMap map;
  std::deque<base::ScopedContext> calls;
};

TEST_F(UnreachableTest, EveryWaitOfACallerEndsAfterTheBound) {
  factory f(base::Discard(), 300ms);
  server::Cluster record = f.MakeCluster("dead");
  struct Case {
    const char* op;
    std::function<base::Error()> call;
  } cases[] = {
      {"Ping", [&] { return record.access->Ping(base::Context::Background()); }},
      {"Stat", [&] { return record.access->Stat(base::Context::Background()).err; }},
      {"GetJournal", [&] { return record.heartbeat_client->LoadJournal().err; }},
      // A Start passes its call's deadline down to each of them.
      {"Start's load", [&] { return record.heartbeat_service->Load(Call(300ms)).err; }},
      {"Start's watch", [&] { return record.heartbeat_service->Watch(Call(300ms)).err; }},
      {"Start's store", [&] { return record.heartbeat_service->Store(Call(300ms), journal::New()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto start = std::chrono::steady_clock::now();
    base::Error err = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.Text(), "context deadline exceeded");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  record.shutdownable->Shutdown(base::Context::Background());
}

TEST_F(UnreachableTest, ShutdownEndsAPingThatWaitsForTheServer) {
  factory f(base::Discard());  // the full call bound
  server::Cluster record = f.MakeCluster("dead");
  auto ping = std::async(std::launch::async, [&] { return record.access->Ping(base::Context::Background()); });
  // Whether or not the Ping has reached the server yet, the shutdown ends it at once and waits
  // for it (it holds the connection's read share while it waits).
  auto start = std::chrono::steady_clock::now();
  record.shutdownable->Shutdown(base::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(ping.wait_for(5s), std::future_status::ready);
  base::Error err = ping.get();
  EXPECT_TRUE(err.Text() == "context canceled" || err.Text() == "connection is already closed") << err.Text();
}

TEST_F(UnreachableTest, ACallersOwnContextStillEndsItsWait) {
  factory f(base::Discard());
  server::Cluster record = f.MakeCluster("dead");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_EQ(record.access->Ping(ctx).Text(), "context deadline exceeded");
  cancel();
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto ping = std::async(std::launch::async, [&, c = ctx2] { return record.access->Stat(c).err; });
  cancel2();
  EXPECT_EQ(ping.get().Text(), "context canceled");
  record.shutdownable->Shutdown(base::Context::Background());
}

// The journal's life on a cluster whose simulated server a test can hold up, fail, stop and start
// again on the same address, with the journal service over the record as a D-Bus Start makes it.
class JournalLifecycleTest : public FactoryTest {
 protected:
  void SetUp() override {
    state_ = map.dir() + "/state";
    StartServer("127.0.0.1:0");
  }
  void TearDown() override {
    for (auto& o : objects) o->stop();
    objects.clear();
    for (auto& r : records) r.shutdownable->Shutdown(base::Context::Background());
    f->ShutdownClusters(base::Context::Background());
    records.clear();
    server.reset();
  }

  void StartServer(const std::string& listen) {
    mdssim::JuqServerOptions o;
    o.cluster = "life";
    o.map_dir = map.dir();
    o.listen = listen;
    o.state_file = state_;
    auto s = mdssim::JuqServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.err.Text();
    server = std::move(s.value);
  }
  // The server goes away (its store kept); RestartServer brings it back on the same address.
  void StopServer() {
    address_ = server->Address();
    server.reset();
  }
  void RestartServer() { StartServer(address_); }

  // A cluster's record with its Heartbeat.Service object, whose Start waits at most start_bound.
  // Another name than "life" is another cluster served by the same server.
  server::Cluster& MakeRecord(const std::string& name = "life") {
    if (name != "life") std::filesystem::copy_file(map.dir() + "/life", map.dir() + "/" + name);
    records.push_back(f->MakeCluster(name));
    objects.push_back(
        std::make_shared<server::HeartbeatServiceObject>(records.back().heartbeat_service, log.logger, start_bound));
    return records.back();
  }
  // Start and Stop on D-Bus.
  base::Error Start(server::Cluster& record) { return objectOf(record).start(); }
  void Stop(server::Cluster& record) { objectOf(record).stop(); }

  mdssim::Service& sim() { return server->service(); }
  std::optional<std::string> Stored() {
    auto item = sim().Get(internal::JournalKey());
    if (!item) return std::nullopt;
    return item->value;
  }
  uint64_t Counter(const std::string& name) { return sim().Counters()[name]; }
  // Waits until cond holds (the simulator gives no event to wait on); false after the timeout.
  static bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // A heartbeat of client c1, then Start on the record: the journal is stored with it.
  void StartAndStoreOneClient(server::Cluster& record) {
    sim().Put("/ha/client/h/c1/heartbeat", "alive", 0ms);
    ASSERT_FALSE(Start(record));
    ASSERT_TRUE(Stored());
  }
  // Makes the next store wait `delay` at the server, puts a heartbeat of `client` and waits until
  // the journal service's store of it has reached the server.
  bool StoreHeldAtTheServer(std::chrono::milliseconds delay, const std::string& client) {
    sim().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Delay, 0, delay});
    const uint64_t puts = Counter("put");
    sim().Put("/ha/client/h/" + client + "/heartbeat", "alive", 0ms);
    return Eventually([&] { return Counter("put") > puts; }, 10s);
  }
  // The entries with `message` (only the errors among them, when errors), from entry `from` on.
  std::vector<base::LogEntry> EntriesWith(const std::string& message, bool errors, size_t from = 0) {
    std::vector<base::LogEntry> out;
    std::vector<base::LogEntry> entries = log.sink->Entries();
    for (size_t i = from; i < entries.size(); ++i) {
      if (entries[i].message == message && (entries[i].is_error || !errors)) out.push_back(entries[i]);
    }
    return out;
  }
  // The error entries "failed to delete stored journal", from entry `from` on.
  std::vector<base::LogEntry> FailedDeletes(size_t from = 0) {
    return EntriesWith("failed to delete stored journal", true, from);
  }
  static bool NamesTheCluster(const base::LogEntry& e) {
    return std::any_of(e.values.begin(), e.values.end(), [](const base::KeyValue& kv) { return kv.key == "cluster"; });
  }
  size_t HeldDeleteLines() {
    return EntriesWith("the server still holds the delete of stored journal; keeping the connection until it ends",
                       false)
        .size();
  }
  // A factory of its own and a record on it whose journal is stored once.
  server::Cluster& FreshRecordWithAStoredJournal() {
    for (auto& o : objects) o->stop();
    f = std::make_unique<factory>(log.logger, bound);
    server::Cluster& record = MakeRecord();
    StartAndStoreOneClient(record);
    return record;
  }
  // The outcome of the journal key's delete, logged from entry `from` on: nothing when it landed;
  // one failure with the library's code 9 when the server's connection broke first, the key then
  // staying.
  void ExpectDeleteOutcome(size_t from, bool broken) {
    std::vector<base::LogEntry> failed = FailedDeletes(from);
    if (!broken) {
      EXPECT_EQ(failed.size(), 0u) << failed[0].err.Text();
      EXPECT_FALSE(Stored()) << *Stored();
      return;
    }
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(ErrorLines());
    EXPECT_NE(failed[0].err.Text().find("juq error 9"), std::string::npos) << failed[0].err.Text();
    EXPECT_TRUE(NamesTheCluster(failed[0]));
    EXPECT_TRUE(Stored()) << "the delete did not land";
  }
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& e : log.sink->Entries()) {
      if (e.is_error) out.push_back(e.message);
    }
    return out;
  }
  bool StoredWith(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return Eventually([&] { return Stored().value_or("").find(text) != std::string::npos; }, timeout);
  }
  // Removes the record and says how long that took. A removal that does not end within
  // `limit` fails the test; the server is then brought back so that it can end.
  std::chrono::steady_clock::duration Remove(server::Cluster& record, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { record.shutdownable->Shutdown(base::Context::Background()); });
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the removal did not end within " << limit.count() << " s";
      if (!server) RestartServer();
    }
    done.get();
    return std::chrono::steady_clock::now() - start;
  }

  // The stored journals, in the order in which they landed at the server, from generation `after`
  // on (a deletion of the key is an empty text).
  std::vector<std::string> StoredJournals(uint64_t after) {
    std::vector<std::string> out;
    for (const auto& item : sim().ChangesAfter(after)) {
      if (item.key == internal::JournalKey()) out.push_back(item.value);
    }
    return out;
  }

  juq_harness::ClusterMap map;
  base::testing::CaptureLog log;
  std::chrono::milliseconds bound = 400ms;
  std::chrono::milliseconds start_bound = bound;
  std::unique_ptr<factory> f = std::make_unique<factory>(log.logger, bound);
  std::unique_ptr<mdssim::JuqServer> server;
  std::deque<server::Cluster> records;
  std::vector<std::shared_ptr<server::HeartbeatServiceObject>> objects;  // one per record

 private:
  server::HeartbeatServiceObject& objectOf(const server::Cluster& record) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (&records[i] == &record) return *objects[i];
    }
    std::abort();
  }

  std::string state_, address_;
};

TEST_F(JournalLifecycleTest, HeartbeatAfterTheCallBoundIsRecorded) {
  server::Cluster& record = MakeRecord();
  ASSERT_FALSE(Start(record));
  // The bound of Start's own waits has long passed: the watch, which outlives the call, goes on.
  std::this_thread::sleep_for(3 * bound);
  sim().Put("/ha/client/h/late/heartbeat", "alive", 0ms);
  EXPECT_TRUE(StoredWith("late")) << Stored().value_or("<absent>");
}

TEST_F(JournalLifecycleTest, RemovalWithAnUnreachableServerEndsWithinTheBound) {
  sim().Put("/ha/client/h/c/heartbeat", "alive", 0ms);
  server::Cluster& record = MakeRecord();
  ASSERT_FALSE(Start(record));
  ASSERT_TRUE(Stored());
  StopServer();
  EXPECT_LT(Remove(record, 6s), 5s);
}

TEST_F(JournalLifecycleTest, ExitShutsUnreachableClustersDownSideBySide) {
  sim().Put("/ha/client/h/c/heartbeat", "alive", 0ms);
  for (const char* name : {"life", "life-2", "life-3"}) ASSERT_FALSE(Start(MakeRecord(name)));
  StopServer();
  const auto start = std::chrono::steady_clock::now();
  f->ShutdownClusters(base::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  for (auto& r : records) EXPECT_EQ(r.access->Ping(base::Context::Background()).Text(), "connection is already closed");
}

TEST_F(JournalLifecycleTest, StopDuringAStuckStoreAnswersWithinASecond) {
  server::Cluster& record = MakeRecord();
  ASSERT_FALSE(Start(record));
  ASSERT_TRUE(StoreHeldAtTheServer(3s, "c"));

  auto start = std::chrono::steady_clock::now();
  Stop(record);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Stop";
  // A new Start waits for that store to end at the server, which takes longer than its bound: it
  // answers the bound's error and starts nothing (no watch is asked for).
  const uint64_t reads = Counter("getrange");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Start(record).Text(), "context deadline exceeded");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, start_bound);
  EXPECT_LT(took, start_bound + 500ms);
  EXPECT_EQ(Counter("getrange"), reads);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
}

// A store given up by Stop is still on its way to the server when the next Start comes: the new
// journal service loads only once it has landed, so its journal holds the records of both
// services, whether the new service's first store comes at its Start (a heartbeat came while no
// service ran) or later, and no stored journal ever goes back to an older one.
TEST_F(JournalLifecycleTest, StoresLandInOrderAcrossStopAndStart) {
  start_bound = 5s;
  for (const bool heartbeat_before_start : {false, true}) {
    SCOPED_TRACE(heartbeat_before_start ? "a heartbeat before the Start" : "a heartbeat after the Start");
    const uint64_t from = sim().Generation();
    const uint64_t a = sim().Put("/ha/client/h/a/heartbeat", "alive", 0ms);
    const uint64_t b = sim().Put("/ha/client/h/b/heartbeat", "alive", 0ms);
    server::Cluster& record = MakeRecord();
    ASSERT_FALSE(Start(record));
    // a's deletion: its store is held at the server, and Stop gives it up.
    sim().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Delay, 0, 1500ms});
    const uint64_t puts = Counter("put");
    const uint64_t deleted = sim().Delete("/ha/client/h/a/heartbeat");
    ASSERT_TRUE(Eventually([&] { return Counter("put") > puts; }, 10s));
    Stop(record);

    uint64_t c = 0;
    if (heartbeat_before_start) c = sim().Put("/ha/client/h/c/heartbeat", "alive", 0ms);
    ASSERT_FALSE(Start(record));
    if (!heartbeat_before_start) c = sim().Put("/ha/client/h/c/heartbeat", "alive", 0ms);
    ASSERT_TRUE(StoredWith("\"generation\":" + std::to_string(c)));
    // The removal waits for every store to end at the server; the journals stored until then:
    Stop(record);
    Remove(record, 6s);
    std::vector<std::string> stored = StoredJournals(from);
    ASSERT_GE(stored.size(), 3u);
    ASSERT_EQ(stored.back(), "") << "the removal's delete";
    stored.pop_back();
    const std::string rec = R"({"status":%d,"generation":%llu,"client_id":"%s"})";
    auto r = [&](int status, uint64_t g, const char* client) {
      char buf[128];
      std::snprintf(buf, sizeof buf, rec.c_str(), status, static_cast<unsigned long long>(g), client);
      return std::string(buf);
    };
    EXPECT_EQ(stored.back(), R"({"records":{"h":[)" + r(1, a, "a") + "," + r(1, b, "b") + "," + r(2, deleted, "a") +
                                 "," + r(1, c, "c") + "]}}");
    // Each stored journal holds the one before: the records only ever grow.
    for (size_t i = 1; i < stored.size(); ++i) {
      const std::string& before = stored[i - 1];
      EXPECT_EQ(stored[i].compare(0, before.size() - 3, before, 0, before.size() - 3), 0)
          << "stored journal " << i << " went back:\n" << before << "\n" << stored[i];
    }
    sim().Delete("/ha/client/h/b/heartbeat");
    sim().Delete("/ha/client/h/c/heartbeat");
  }
}

// Start with each of its waits (load, first read of the watch, first store) held at the server
// just under the call bound: the call ends at the bound with its error, and a Stop sent
// meanwhile waits for it, no longer.
TEST_F(JournalLifecycleTest, StartAnswersWithinItsBoundWhateverTheServerDoes) {
  bound = start_bound = 1s;
  f = std::make_unique<factory>(log.logger, bound);
  sim().Put("/ha/client/h/c/heartbeat", "alive", 0ms);
  server::Cluster& record = MakeRecord();
  for (auto kind : {mdssim::OpKind::Get, mdssim::OpKind::GetRange, mdssim::OpKind::Put}) {
    sim().InjectFault(kind, {mdssim::Fault::Type::Delay, 0, 900ms});
  }
  const auto start = std::chrono::steady_clock::now();
  auto started = std::async(std::launch::async, [&] { return Start(record); });
  ASSERT_TRUE(Eventually([&] { return Counter("get") > 0; }, 10s)) << "the Start's load reached the server";
  const auto stop_start = std::chrono::steady_clock::now();
  Stop(record);
  const auto stop_took = std::chrono::steady_clock::now() - stop_start;
  base::Error err = started.get();
  const auto start_took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_LT(start_took, start_bound + 500ms);
  EXPECT_LT(stop_took, start_bound + 1s);
}

TEST_F(JournalLifecycleTest, RecordsOfFailedStoresAreStoredOnceTheServerIsBack) {
  server::Cluster& record = MakeRecord();
  ASSERT_FALSE(Start(record));
  // Four stores fail, each after the back-end's own three retries.
  sim().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Error, juqerr::kServerBusy, {}, 16});
  sim().Put("/ha/client/h1/c1/heartbeat", "alive", 0ms);
  ASSERT_TRUE(Eventually([&] { return Counter("faults") >= 4; }, 10s));
  sim().Put("/ha/client/h2/c2/heartbeat", "alive", 0ms);
  sim().Put("/ha/client/h3/c3/heartbeat", "alive", 0ms);
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string s = Stored().value_or("");
        return s.find("c1") != std::string::npos && s.find("c2") != std::string::npos &&
               s.find("c3") != std::string::npos;
      },
      30s))
      << Stored().value_or("<absent>");
  EXPECT_EQ(Counter("faults"), 16u);
  size_t failed = 0;
  for (const auto& line : ErrorLines()) failed += line == "failed to update stored journal";
  EXPECT_EQ(failed, 4u);
}

TEST_F(JournalLifecycleTest, FirstStoreThatOutlastsTheBoundThenRemovalLeavesNoKey) {
  sim().Put("/ha/client/h/c/heartbeat", "alive", 0ms);
  sim().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Delay, 0, 3 * bound});
  server::Cluster& record = MakeRecord();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Start(record).Text(), "context deadline exceeded");
  Remove(record, 6s);
  // The store that Start gave up reaches the server after its delay; the key is gone all the same.
  std::this_thread::sleep_until(start + 3 * bound + 1s);
  EXPECT_EQ(Counter("put"), 1u);
  EXPECT_FALSE(Stored()) << *Stored();
}

TEST_F(JournalLifecycleTest, StoreHeldAtTheServerThenRemovalLeavesNoKey) {
  sim().Put("/ha/client/h/c1/heartbeat", "alive", 0ms);
  server::Cluster& record = MakeRecord();
  ASSERT_FALSE(Start(record));
  ASSERT_TRUE(StoreHeldAtTheServer(2s, "c2"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(Remove(record, 6s), 5s);
  std::this_thread::sleep_until(start + 5s);
  EXPECT_FALSE(Stored()) << *Stored();
}

// A store held at the server past the removal's bound: the removal ends on time, and the key's
// delete goes to the server only once the store has landed, with the connection kept for it
// meanwhile.
TEST_F(JournalLifecycleTest, RemovalDeletesTheKeyOnceAStoreHeldPastItsBoundHasLanded) {
  server::Cluster& record = MakeRecord();
  ASSERT_NO_FATAL_FAILURE(StartAndStoreOneClient(record));
  // When each change of the journal key landed.
  std::mutex mu;
  std::map<uint64_t, std::chrono::steady_clock::time_point> landed;
  sim().SetChangeObserver([&](std::string_view key, uint64_t generation) {
    if (key != internal::JournalKey()) return;
    std::lock_guard<std::mutex> lock(mu);
    landed[generation] = std::chrono::steady_clock::now();
  });
  const uint64_t from = sim().Generation();
  ASSERT_TRUE(StoreHeldAtTheServer(6s, "c2"));
  EXPECT_LT(Remove(record, 8s), 5s);
  EXPECT_EQ(record.access->Ping(base::Context::Background()).Text(), "connection is already closed");
  // Returns once the connection kept for the store is closed.
  f->ShutdownClusters(base::Context::Background());
  sim().SetChangeObserver(nullptr);

  EXPECT_FALSE(Stored()) << *Stored();
  std::vector<mdssim::Item> changes;
  for (auto& item : sim().ChangesAfter(from)) {
    if (item.key == internal::JournalKey()) changes.push_back(item);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes[0].value.find("c2"), std::string::npos) << "the held store";
  EXPECT_EQ(changes[1].value, "") << "the delete";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LT(landed[changes[1].generation] - landed[changes[0].generation], 1s);
  for (const auto& line : ErrorLines()) EXPECT_NE(line, "failed to delete stored journal");
}

// The cluster removed while a store is held at the server past the removal's bound, and made
// again at once: the new record's Start loads only once the earlier record's held store and the
// key's delete after it are over, so that neither undoes the new journal.
TEST_F(JournalLifecycleTest, AClusterMadeAgainKeepsItsJournalWhenTheEarlierHeldStoreLands) {
  start_bound = 10s;
  server::Cluster& first = MakeRecord();
  ASSERT_NO_FATAL_FAILURE(StartAndStoreOneClient(first));
  const uint64_t from = sim().Generation();
  constexpr auto kHeld = 6s;
  ASSERT_TRUE(StoreHeldAtTheServer(kHeld, "c2"));
  const auto lands = std::chrono::steady_clock::now() + kHeld;  // at the latest
  EXPECT_LT(Remove(first, 8s), 5s);

  server::Cluster& again = MakeRecord();
  ASSERT_FALSE(Start(again));
  sim().Put("/ha/client/h/c3/heartbeat", "alive", 0ms);
  ASSERT_TRUE(StoredWith("c3"));
  // Long enough for anything of the earlier record to have landed.
  std::this_thread::sleep_until(lands + 2s);

  std::vector<std::string> changes = StoredJournals(from);
  ASSERT_GE(changes.size(), 3u);
  EXPECT_NE(changes[0].find("c2"), std::string::npos) << "the held store: " << changes[0];
  EXPECT_EQ(changes[1], "") << "the earlier record's delete";
  const std::string stored = Stored().value_or("<absent>");
  for (const char* client : {"c1", "c2", "c3"}) {
    EXPECT_NE(stored.find(client), std::string::npos) << client << " in " << stored;
  }
  auto journal = again.heartbeat_client->LoadJournal();
  ASSERT_FALSE(journal.err) << journal.err.Text();
  ASSERT_EQ(journal.value.records.count("h"), 1u);
  EXPECT_EQ(journal.value.records.at("h").size(), 3u);
  for (const auto& line : ErrorLines()) EXPECT_NE(line, "failed to delete stored journal");
}

// The record made again while the earlier one still runs (the server ends that one only once the
// new one is published): a Start on the new record waits for the earlier record's end.
TEST_F(JournalLifecycleTest, ARecordMadeWhileTheEarlierStillRunsStartsAfterItsEnd) {
  start_bound = 10s;
  server::Cluster& first = MakeRecord();
  ASSERT_NO_FATAL_FAILURE(StartAndStoreOneClient(first));
  server::Cluster& again = MakeRecord();
  auto started = std::async(std::launch::async, [&] { return Start(again); });
  // However long it is given, it does not load the journal that the earlier record is about to
  // delete.
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);
  Remove(first, 6s);
  ASSERT_FALSE(started.get());
  EXPECT_TRUE(StoredWith("c1")) << "the new journal, stored after the earlier one's delete";
}

// The key's delete held at the server past the removal's bound, the cluster made again (after the
// removal, or while the earlier record still runs) and its journal started: the removal ends on
// time, the connection stays for the delete, and the new record loads only once the delete has
// landed, so the key holds the new journal afterwards.
TEST_F(JournalLifecycleTest, AClusterMadeAgainKeepsItsJournalWhenTheEarlierDeleteIsHeld) {
  start_bound = 15s;
  for (const bool made_before_removal : {false, true}) {
    SCOPED_TRACE(made_before_removal ? "made while the earlier record runs" : "made after the removal");
    f = std::make_unique<factory>(log.logger, bound);
    server::Cluster& first = MakeRecord();
    ASSERT_NO_FATAL_FAILURE(StartAndStoreOneClient(first));
    const uint64_t from = sim().Generation();
    sim().InjectFault(mdssim::OpKind::Delete, {mdssim::Fault::Type::Delay, 0, 8s});
    if (made_before_removal) {
      server::Cluster& again = MakeRecord();
      auto started = std::async(std::launch::async, [&] { return Start(again); });
      EXPECT_LT(Remove(first, 8s), 5s);
      ASSERT_FALSE(started.get());
    } else {
      EXPECT_LT(Remove(first, 8s), 5s);
      ASSERT_FALSE(Start(MakeRecord()));
    }
    sim().Put("/ha/client/h/c3/heartbeat", "alive", 0ms);
    ASSERT_TRUE(StoredWith("c3"));
    // Once the held delete has landed, whenever that is, the key holds the running journal.
    auto deleted = [&] {
      for (const auto& j : StoredJournals(from)) {
        if (j.empty()) return true;
      }
      return false;
    };
    ASSERT_TRUE(Eventually(deleted, 15s)) << "the held delete never landed";
    std::vector<std::string> changes = StoredJournals(from);
    EXPECT_EQ(changes.front(), "") << "the delete lands before the new journal's stores";
    const std::string stored = Stored().value_or("<absent>");
    for (const char* client : {"c1", "c3"}) {
      EXPECT_NE(stored.find(client), std::string::npos) << client << " in " << stored;
    }
    for (const auto& line : ErrorLines()) EXPECT_NE(line, "failed to delete stored journal");
    // The next round starts from a cluster without a journal.
    for (auto& o : objects) o->stop();
    for (auto& r : records) r.shutdownable->Shutdown(base::Context::Background());
    sim().Delete("/ha/client/h/c3/heartbeat");
  }
}

// A server that never answers the key's delete: the removal ends within its bound, and the
// connection kept for the delete is closed once the library gives the request up at its response
// time-out. The process's exit waits for such a delete no longer than its own bound.
TEST_F(JournalLifecycleTest, AHeldDeleteKeepsTheConnectionNoLongerThanTheLibrarysTimeOut) {
  constexpr auto kResponseTimeout = 6s;
  juq_harness::ScopedEnv timeout(JUQ_MDS_RESPONSE_TIMEOUT_ENV, std::to_string(std::chrono::milliseconds(kResponseTimeout).count()));
  for (const bool exit : {false, true}) {
    SCOPED_TRACE(exit ? "the exit" : "a removal");
    f = std::make_unique<factory>(log.logger, bound);  // the exit ends a factory's later ends for good
    server::Cluster& record = MakeRecord();
    ASSERT_NO_FATAL_FAILURE(StartAndStoreOneClient(record));
    sim().InjectFault(mdssim::OpKind::Delete, {mdssim::Fault::Type::Delay, 0, 60s});
    const uint64_t deletes = Counter("delete");
    const auto start = std::chrono::steady_clock::now();
    if (exit) {
      const size_t from = log.sink->Entries().size();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitBound);
      f->ShutdownClusters(ctx);
      cancel();
      EXPECT_LT(std::chrono::steady_clock::now() - start, kExitBound + 1s);
      std::vector<base::LogEntry> failed = FailedDeletes(from);
      ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(ErrorLines());
      EXPECT_NE(failed[0].err.Text().find("juq error 12"), std::string::npos) << failed[0].err.Text();
    } else {
      EXPECT_LT(Remove(record, 8s), 5s);
      EXPECT_EQ(Counter("delete"), deletes + 1) << "the delete reached the server";
      // Returns once the connection kept for the delete is closed.
      f->ShutdownClusters(base::Context::Background());
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, kResponseTimeout - 500ms);
      EXPECT_LT(took, kResponseTimeout + 2s);
      // The library's end of the delete is its outcome, and the key may still go.
      std::vector<base::LogEntry> failed = FailedDeletes();
      ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(ErrorLines());
      EXPECT_NE(failed[0].err.Text().find("juq error 12"), std::string::npos) << failed[0].err.Text();
      EXPECT_NE(failed[0].err.Text().find("the server may still apply it"), std::string::npos) << failed[0].err.Text();
      EXPECT_TRUE(NamesTheCluster(failed[0]));
    }
    EXPECT_EQ(record.access->Ping(base::Context::Background()).Text(), "connection is already closed");
    sim().ClearFaults();
  }
}

// The key's delete held at the server past its bound, then answered, or failed because the
// server's connection broke first; at the removal, or after a store that the server held past the
// removal's bound: once the library has ended the delete, its own outcome is logged as at the
// removal, once: nothing when it landed, the library's error when it failed (the key then stays).
TEST_F(JournalLifecycleTest, AHeldDeleteIsLoggedByItsOwnOutcome) {
  struct Case {
    const char* name;
    bool store_held;
    bool broken;
  };
  for (const Case& c : {Case{"answered", false, false}, Case{"the connection broken before the answer", false, true},
                        Case{"after a held store, the connection broken", true, true}}) {
    SCOPED_TRACE(c.name);
    const size_t from = log.sink->Entries().size(), held = HeldDeleteLines();
    server::Cluster* record = nullptr;
    ASSERT_NO_FATAL_FAILURE(record = &FreshRecordWithAStoredJournal());
    if (c.store_held) {
      ASSERT_TRUE(StoreHeldAtTheServer(6s, "c2"));
    }
    sim().InjectFault(mdssim::OpKind::Delete, {mdssim::Fault::Type::Delay, 0, 8s});
    EXPECT_LT(Remove(*record, 8s), 5s);
    // The delete after a held store is sent once the store has landed, and held in turn.
    ASSERT_TRUE(Eventually([&] { return HeldDeleteLines() == held + 1; }, 15s));
    if (c.broken) StopServer();
    // Returns once the library has ended the delete and the connection kept for it is closed.
    f->ShutdownClusters(base::Context::Background());
    if (c.broken) RestartServer();
    ExpectDeleteOutcome(from, c.broken);
  }
}

// The delete given up at the removal's bound, and ended in the library right after, before the
// removal looks at it: the outcome comes from the request, so a delete that landed logs nothing
// and keeps no connection, and one whose connection broke logs the library's error, not the
// removal's deadline.
TEST_F(JournalLifecycleTest, ADeleteEndedJustAfterItsBoundIsLoggedByItsOutcome) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the connection broken" : "answered");
    const size_t from = log.sink->Entries().size(), held = HeldDeleteLines();
    server::Cluster* record = nullptr;
    ASSERT_NO_FATAL_FAILURE(record = &FreshRecordWithAStoredJournal());
    // Answered a moment after the bound, or never: the hook breaks the connection then.
    sim().InjectFault(mdssim::OpKind::Delete,
                      {mdssim::Fault::Type::Delay, 0, broken ? 60s : kJournalDeleteBound + 300ms});
    bool ended = false;
    testing::SetDeleteGivenUpHook([&](inFlight& request) {
      if (broken) StopServer();
      auto [within, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      ended = request.Wait(within);
      cancel();
    });
    Remove(*record, 12s);
    testing::SetDeleteGivenUpHook(nullptr);
    if (broken) RestartServer();
    EXPECT_TRUE(ended) << "the library never ended the delete";
    EXPECT_EQ(HeldDeleteLines(), held) << "the delete was over when looked at";
    ExpectDeleteOutcome(from, broken);
  }
}

// The exit begins while a removal waits for the key's delete that the server holds: the exit's
// deadline ends that wait as well, the connection kept for the delete is given up at it, and the
// delete is logged once, as still on its way (its end at the connection's close adds nothing).
TEST_F(JournalLifecycleTest, TheExitsDeadlineEndsARemovalUnderWay) {
  server::Cluster& record = MakeRecord();
  ASSERT_NO_FATAL_FAILURE(StartAndStoreOneClient(record));
  sim().InjectFault(mdssim::OpKind::Delete, {mdssim::Fault::Type::Delay, 0, 60s});
  const uint64_t deletes = Counter("delete");
  const auto start = std::chrono::steady_clock::now();
  auto removal = std::async(std::launch::async, [&] { record.shutdownable->Shutdown(base::Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return Counter("delete") > deletes; }, 5s)) << "the delete never reached the server";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  f->Exiting(ctx);
  removal.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kJournalDeleteBound - 1s) << "the removal kept its own bound";
  f->ShutdownClusters(ctx);
  cancel();
  EXPECT_EQ(record.access->Ping(base::Context::Background()).Text(), "connection is already closed");
  EXPECT_EQ(HeldDeleteLines(), 1u);
  std::vector<base::LogEntry> failed = FailedDeletes();
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(ErrorLines());
  EXPECT_NE(failed[0].err.Text().find("still on its way"), std::string::npos) << failed[0].err.Text();
}

}  // namespace
}  // namespace qdbus::quarnel
