// The cluster factory's records against the stand-in and the in-process simulator: Ping, the
// record's shutdown, and the bound on every wait that a D-Bus caller's operation makes.
#include "quarnel/factory.h"

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/capture_log.h"
#include "heartbeat/service.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/testing/juq_io_testing.h"
#include "quarnel/internal/host.h"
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
  juq_harness::ClusterMap map;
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
      {"Start's load", [&] { return record.heartbeat_service->Load().err; }},
      {"Start's watch", [&] { return record.heartbeat_service->Watch().err; }},
      {"Start's store", [&] { return record.heartbeat_service->Store(base::Context::Background(), journal::New()); }},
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
    services.clear();
    for (auto& r : records) r.shutdownable->Shutdown(base::Context::Background());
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

  server::Cluster& MakeRecord() {
    records.push_back(f->MakeCluster("life"));
    return records.back();
  }
  // Start on D-Bus: the journal service over the record's heartbeat service.
  base::Error Start(server::Cluster& record) {
    auto r = heartbeat::NewService(record.heartbeat_service, record.heartbeat_service, {std::any(log.logger)});
    if (r.value) services.push_back(std::move(r.value));
    return r.err;
  }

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
  // Makes the next store wait `delay` at the server, puts a heartbeat of `client` and waits until
  // the journal service's store of it has reached the server.
  bool StoreHeldAtTheServer(std::chrono::milliseconds delay, const std::string& client) {
    sim().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Delay, 0, delay});
    const uint64_t puts = Counter("put");
    sim().Put("/ha/client/h/" + client + "/heartbeat", "alive", 0ms);
    return Eventually([&] { return Counter("put") > puts; }, 10s);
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

  juq_harness::ClusterMap map;
  base::testing::CaptureLog log;
  std::chrono::milliseconds bound = 400ms;
  std::unique_ptr<factory> f = std::make_unique<factory>(log.logger, bound);
  std::unique_ptr<mdssim::JuqServer> server;
  std::vector<server::Cluster> records;
  std::vector<std::unique_ptr<heartbeat::Service>> services;

 private:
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
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Start(MakeRecord()));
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
  services.back()->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Stop";
  services.clear();
  // A new Start on the same cluster is not held up by the store either.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Start(record));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Start";
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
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

}  // namespace
}  // namespace qdbus::quarnel
