// The cluster access object end to end: Stat and the retrying key-value access through a lazily
// opened connection to the simulated metadata server, whose answers are set through its control
// interface.
#include "quarnel/cluster.h"

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <chrono>
#include <string>

#include "base/testing/capture_log.h"
#include "base/testing/fake_clock.h"
#include "juq_contract.h"
#include "juq_io/testing/juq_io_testing.h"
#include "quarnel/errors.h"
#include "server/servererror.h"

namespace qdbus::quarnel {
namespace {

using namespace std::chrono_literals;
using juq_io_testing::SimCluster;

class ClusterTest : public juq_contract::Test {
 protected:
  void SetUp() override {
    auto c = mdssim::ControlClient::Connect(sim.server->ControlAddress());
    ASSERT_TRUE(c.ok()) << c.err.Text();
    ctl = std::make_unique<mdssim::ControlClient>(std::move(c.value));
  }
  void TearDown() override {
    lc->Close(base::Context::Background());  // would wait for ever on a share left behind
    // The simulator frees its copy of a request and its answer only after the answer is on the
    // wire, so the client may be done first: counted once it has stopped, which waits for them.
    if (sim.server) sim.server->Stop();
    juq_stats st{};
    juq_get_stats(&st);
    if (count_msgs) {
      EXPECT_EQ(st.msgs_live, msgs_at_start) << "messages left behind";
    }
    juq_contract::Test::TearDown();
  }
  void Control(const std::string& line) {
    auto r = ctl->Command(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.err.Text();
  }
  // Messages allocated from the connection's client and not yet released.
  int64_t InFlight() {
    auto a = lc->Acquire();
    if (!a.ok()) return -1;
    int64_t n = a.value.conn->MDSClient().InFlight();
    a.value.release();
    return n;
  }

  // Counted before the simulator starts.
  int64_t msgs_at_start = [] {
    juq_stats st{};
    juq_get_stats(&st);
    return st.msgs_live;
  }();
  SimCluster sim{"alpha"};
  std::unique_ptr<mdssim::ControlClient> ctl;
  std::shared_ptr<internal::LazyConnection> lc = internal::NewLazyConnection("alpha");
  cluster c{"alpha", lc, base::Discard()};
  // Whether every message of the process (the in-process simulator's included) must be gone at
  // the end.
  bool count_msgs = true;
};

TEST_F(ClusterTest, StatusesSetAtTheSimulatorComeBack) {
  struct Case {
    std::string cluster, servers, want;
  } cases[] = {
      {"healthy", "available", R"({"status":"healthy","mds":[{"status":"available"}]})"},
      {"degraded", "available stale unavailable",
       R"({"status":"degraded","mds":[{"status":"available"},{"status":"stale"},{"status":"unavailable"}]})"},
      {"failure", "", R"({"status":"failure"})"},
      {"unknown", "unavailable unavailable", R"({"status":"unknown","mds":[{"status":"unavailable"},{"status":"unavailable"}]})"},
      {"4", "5 2", R"({"mds":[{},{"status":"available"}]})"},
      {"18446744073709551615", "", "{}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cluster + " / " + k.servers);
    Control("status cluster " + k.cluster);
    Control("status servers" + (k.servers.empty() ? "" : " " + k.servers));
    auto got = c.Stat(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(stat::ToJson(got.value), k.want);
    EXPECT_EQ(InFlight(), 0);
  }
}

TEST_F(ClusterTest, LibraryErrorsBecomeTheServiceError) {
  for (uint32_t code : {4u, 8u, 10u, 2000u}) {
    SCOPED_TRACE(code);
    Control("fault monitor error " + std::to_string(code));
    auto got = c.Stat(base::Context::Background());
    ASSERT_FALSE(got.ok());
    const auto* q = got.err.As<servererror::QuarnelError>();
    ASSERT_NE(q, nullptr) << got.err.Text();
    EXPECT_EQ(q->Code, code);
    EXPECT_EQ(q->Message.rfind("juq error " + std::to_string(code) + ": ", 0), 0u) << q->Message;
    EXPECT_EQ(got.value, stat::Cluster{});
    EXPECT_EQ(InFlight(), 0);
  }
  // Not retried by the back-end: one request per Stat.
  auto counters = ctl->Counters();
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters.value["monitor"], 4u);
}

TEST_F(ClusterTest, ALostConnectionIsSubmittedAgainByTheClient) {
  Control("status servers available");
  Control("fault monitor drop");
  auto got = c.Stat(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.err.Text();
  EXPECT_EQ(stat::ToJson(got.value), R"({"status":"healthy","mds":[{"status":"available"}]})");
}

TEST_F(ClusterTest, AnEndedContextReturnsItsErrorAndTheMessageIsReleasedLater) {
  // The simulator holds its copy of the request for a while after the client has let go.
  count_msgs = false;
  Control("fault monitor delay 200ms");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = c.Stat(ctx);
  EXPECT_TRUE(got.err == base::ErrCanceled()) << got.err.Text();
  // The request is still with the library: closing the connection (TearDown) completes it and
  // waits until the given-up wait has released it.
}

TEST_F(ClusterTest, AnUnknownClusterIsAPlainError) {
  auto unknown = internal::NewLazyConnection("nosuch");
  cluster u("nosuch", unknown, base::Discard());
  auto got = u.Stat(base::Context::Background());
  EXPECT_EQ(got.err.Text(), "can't initialize MDS client: -2");
  EXPECT_EQ(got.err.As<servererror::QuarnelError>(), nullptr);
  unknown->Close(base::Context::Background());
}

// The retrying wrapper over the connection's real key-value client: transient codes injected at
// the simulator are retried (the waits on a fake clock), final ones returned at once.
TEST_F(ClusterTest, KeyValueReadsAreRetriedOverTheRealClient) {
  ASSERT_TRUE(ctl->Put("_/cluster/master", "m1").ok());
  struct Case {
    std::string faults;
    int attempts;
    std::vector<base::Clock::Duration> waits;
    int64_t code;  // 0: success
  } cases[] = {
      {"", 1, {}, 0},
      {"fault get error 10 1", 2, {100ms}, 0},
      {"fault get error 200 3", 4, {100ms, 200ms, 400ms}, 0},
      {"fault get error 4 4", 4, {100ms, 200ms, 400ms}, 4},
      {"fault get error 8 1", 1, {}, 8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.faults);
    if (!k.faults.empty()) Control(k.faults);
    auto before = ctl->Counters();
    ASSERT_TRUE(before.ok());
    base::testing::FakeClock clock;
    base::testing::CaptureLog log;

    auto a = lc->Acquire();
    ASSERT_TRUE(a.ok()) << a.err.Text();
    auto got = internal::WithRetry(a.value.conn->KeyValue(), log.logger, clock)
                   .Get(base::Context::Background(), "_/cluster/master");
    a.value.release();

    auto after = ctl->Counters();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value["get"] - before.value["get"], static_cast<uint64_t>(k.attempts));
    EXPECT_EQ(clock.Sleeps(), k.waits);
    EXPECT_EQ(log.sink->Entries().size(), k.waits.size());
    base::Error err = wrapError(got.err);
    if (k.code == 0) {
      ASSERT_TRUE(err.ok()) << err.Text();
      ASSERT_EQ(got.value.KVs.size(), 1u);
      EXPECT_EQ(got.value.KVs[0]->Value, "m1");
    } else {
      const auto* q = err.As<servererror::QuarnelError>();
      ASSERT_NE(q, nullptr) << err.Text();
      EXPECT_EQ(q->Code, k.code);
    }
  }
}

}  // namespace
}  // namespace qdbus::quarnel
