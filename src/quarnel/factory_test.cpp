// The cluster factory's records against the stand-in and the in-process simulator: Ping, the
// record's shutdown, and the bound on every wait that a D-Bus caller's operation makes.
#include "quarnel/factory.h"

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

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
      {"Start's store", [&] { return record.heartbeat_service->Store(journal::New()); }},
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
  factory f(base::Discard());  // the 25 s bound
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

}  // namespace
}  // namespace qdbus::quarnel
