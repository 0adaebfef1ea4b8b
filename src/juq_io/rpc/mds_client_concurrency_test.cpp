// Many threads submitting on one metadata-server client while another closes it.
#include <gtest/gtest.h>
#include <juq/juq.h>

#include <atomic>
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
  SimCluster sim("busy");
  sim.service().Put("k", "v", std::chrono::milliseconds(0));
  juq_stats before{};
  juq_get_stats(&before);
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
          if (!counted && started.fetch_add(1) + 1 == kSubmitters) all_started.Raise();
          counted = true;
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
  // The closer starts once every submitter has completed a request.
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
  juq_stats after{};
  juq_get_stats(&after);
  EXPECT_EQ(after.responses_live, before.responses_live);
  EXPECT_EQ(after.rpcs_live, before.rpcs_live);
}

}  // namespace
}  // namespace qdbus::rpc
