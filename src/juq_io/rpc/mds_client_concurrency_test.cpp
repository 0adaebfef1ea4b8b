// Many threads submitting on one metadata-server client while another closes it.
#include <gtest/gtest.h>
#include <juq/juq.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/mds_client.h"
#include "juq_io/testing/juq_io_testing.h"

namespace qdbus::rpc {
namespace {

using juq_io_testing::Connection;
using juq_io_testing::Fill;
using juq_io_testing::GetRequest;
using juq_io_testing::SimCluster;

class MDSClientConcurrencyTest : public juq_io_testing::NoBugReports {};

TEST_F(MDSClientConcurrencyTest, SubmittersAndACloserAllReturnAndEveryMessageIsFreedOnce) {
  constexpr int kSubmitters = 32;
  // Counted before the simulator starts and after it stops: its own connection records and
  // responses go with it, at a moment of its own after the client's close.
  juq_stats before{};
  juq_get_stats(&before);
  SimCluster sim("busy");
  sim.service().Put("k", "v", std::chrono::milliseconds(0));
  Connection conn;
  conn.Open("busy");
  const auto request = GetRequest("k");

  std::atomic<int> succeeded{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::atomic<int> started{0};
  base::Signal all_started;
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i) {
    submitters.emplace_back([&] {
      bool counted = false;
      // Every submitter arrives once: at its first success, or when it ends without one (so a
      // failing submitter cannot leave the closer waiting for ever).
      auto arrive = [&] {
        if (!counted && started.fetch_add(1) + 1 == kSubmitters) all_started.Raise();
        counted = true;
      };
      struct OnExit {
        std::function<void()> fn;
        ~OnExit() { fn(); }
      } on_exit{arrive};
      for (;;) {
        auto r = conn.client->AllocMsg(576, static_cast<uint32_t>(request.size()));
        if (r.err) {
          if (juqerr::Is(r.err, juqerr::kClientClosing)) {
            refused.fetch_add(1);
          } else {
            other.fetch_add(1);
            ADD_FAILURE_AT(__FILE__, __LINE__) << r.err.Text();
          }
          return;
        }
        Fill(r.value, request);
        base::Error err = conn.client->SubmitMsg(base::Context::Background(), r.value);
        r.value.Release();
        if (!err) {
          succeeded.fetch_add(1);
          arrive();
          continue;
        }
        if (juqerr::Is(err, juqerr::kClientClosing)) {
          refused.fetch_add(1);
        } else {
          other.fetch_add(1);
          ADD_FAILURE_AT(__FILE__, __LINE__) << err.Text();
        }
        return;
      }
    });
  }
  // The closer starts once every submitter has completed a request (or ended).
  std::thread closer([&] {
    all_started.Wait();
    conn.client->Close();
  });
  closer.join();
  for (auto& t : submitters) t.join();
  conn.closed = true;

  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(succeeded.load(), kSubmitters);
  EXPECT_EQ(conn.client->InFlight(), 0);
  // Every call after the close is refused.
  EXPECT_TRUE(juqerr::Is(conn.client->AllocMsg(576, 128).err, juqerr::kClientClosing));
  conn.Close();
  sim.server->Stop();
  juq_stats after{};
  juq_get_stats(&after);
  EXPECT_EQ(after.responses_live, before.responses_live);
  EXPECT_EQ(after.rpcs_live, before.rpcs_live);
}

TEST_F(MDSClientConcurrencyTest, GivenUpWaitsBesideACloserAreEachReleasedOnce) {
  constexpr int kSubmitters = 16;
  constexpr int kGivenUpBeforeClose = 48;
  juq_stats before{};
  juq_get_stats(&before);
  SimCluster sim("slow");
  sim.service().Put("k", "v", std::chrono::milliseconds(0));
  // Every read is answered after 3 ms, so that short deadlines end many waits while the library
  // still holds the request.
  sim.service().InjectFault(mdssim::OpKind::Get,
                            mdssim::Fault{mdssim::Fault::Type::Delay, 0, std::chrono::milliseconds(3), 0});
  Connection conn;
  conn.Open("slow");
  const auto request = GetRequest("k");

  std::atomic<int> given_up{0};
  std::atomic<int> other{0};
  std::atomic<int> ended{0};
  base::Signal enough_given_up;  // also raised when every submitter has ended
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i) {
    submitters.emplace_back([&, i] {
      struct OnExit {
        std::function<void()> fn;
        ~OnExit() { fn(); }
      } on_exit{[&] {
        if (ended.fetch_add(1) + 1 == kSubmitters) enough_given_up.Raise();
      }};
      for (int n = 0;; ++n) {
        auto r = conn.client->AllocMsg(576, static_cast<uint32_t>(request.size()));
        if (r.err) {
          if (!juqerr::Is(r.err, juqerr::kClientClosing)) other.fetch_add(1);
          return;
        }
        Fill(r.value, request);
        // Deadlines from 0 to 5 ms: some waits end before the answer, some after it.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::microseconds((i * 7 + n * 13) % 6 * 1000));
        base::Error err = conn.client->SubmitMsg(ctx, r.value);
        r.value.Release();
        cancel();
        if (err == base::ErrDeadlineExceeded()) {
          if (given_up.fetch_add(1) + 1 == kGivenUpBeforeClose) enough_given_up.Raise();
        } else if (juqerr::Is(err, juqerr::kClientClosing)) {
          return;
        } else if (err) {
          other.fetch_add(1);
          ADD_FAILURE_AT(__FILE__, __LINE__) << err.Text();
          return;
        }
      }
    });
  }
  // Close while given-up requests are still in the library's hands: it returns once their
  // threads have released them.
  enough_given_up.Wait();
  conn.client->Close();
  conn.closed = true;
  for (auto& t : submitters) t.join();

  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(conn.client->InFlight(), 0);
  conn.Close();
  sim.server->Stop();
  juq_stats after{};
  juq_get_stats(&after);
  EXPECT_EQ(after.responses_live, before.responses_live);
  EXPECT_EQ(after.rpcs_live, before.rpcs_live);
}

}  // namespace
}  // namespace qdbus::rpc
