// Helpers of the tests that follow watches and paged reads against the simulator: taking batches
// off a watch's queue with a bound, waiting for a state of the simulator, and a compact text of
// a list of entries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "kvstore/kvstore.h"
#include "kvstore/testing/sim_cluster.h"

namespace qdbus::kvstore::testing {

// Receives one batch, failing the test (and giving none) if none comes within a generous bound;
// none also when the queue is closed.
inline std::optional<WatchResponse> Next(const WatchChan& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  WatchResponse r;
  base::Error err = ch.Recv(ctx, &r);
  cancel();
  if (err == base::ErrChannelClosed()) return std::nullopt;
  if (err) {
    ADD_FAILURE() << "no batch: " << err.Text();
    return std::nullopt;
  }
  return r;
}

// Reads up to the end of the queue: the final batch, then the close.
inline WatchResponse Final(const WatchChan& ch) {
  for (;;) {
    auto r = Next(ch);
    if (!r) {
      ADD_FAILURE() << "queue closed without a final batch";
      return WatchResponse{};
    }
    if (r->Closed) {
      EXPECT_FALSE(Next(ch)) << "the queue closes after the final batch";
      return *r;
    }
  }
}

// Waits until pred holds, checking it again every millisecond (for states of the simulator that
// announce nothing, such as a watch being held).
template <class P>
void WaitFor(P pred, const char* what) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline uint64_t Counter(SimCluster& c, const char* name) { return c.sim().Counters()[name]; }

// "key@generation/flags" for every entry, in list order (no "/flags" when they are 0).
inline std::string Show(const std::vector<std::shared_ptr<KV>>& kvs) {
  std::string s;
  for (const auto& kv : kvs) {
    if (!s.empty()) s += ' ';
    s += kv->Key + '@' + std::to_string(kv->Generation);
    if (kv->Flags != 0) s += '/' + std::to_string(kv->Flags);
  }
  return s;
}

}  // namespace qdbus::kvstore::testing
