// Latency of a change from the store to a watch's receiver, beside the round trip of one bare
// read, both against the in-process simulator over the stand-in transport, in the same run.
//
//   GetRoundTrip   one Get of one key: request out, answer back (the baseline)
//   PutToBatch     a put made at the simulator (as another party writes) until the receiver of a
//                  prefix watch holds the batch with that change
//
// Each reports p50 and p99 in microseconds over its iterations (10,000 each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/kvstore.h"
#include "kvstore/testing/sim_cluster.h"

namespace qdbus::kvstore {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIterations = 10000;

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
}

void GetRoundTrip(benchmark::State& state) {
  testing::SimCluster c;
  c.sim().Put("/bench/one", "value", std::chrono::milliseconds(0));
  std::vector<double> us;
  us.reserve(kIterations);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = c.kv().Get(base::Context::Background(), "/bench/one");
    auto t1 = Clock::now();
    if (r.err || r.value.KVs.size() != 1) {
      state.SkipWithError("get failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Report(state, us);
}

void PutToBatch(benchmark::State& state) {
  testing::SimCluster c;
  auto w = c.kv().GetFullAndWatch(base::Context::Background(), "/bench/w/", {WithPrefix()});
  if (w.err) {
    state.SkipWithError("watch failed");
    return;
  }
  std::vector<double> us;
  us.reserve(kIterations);
  uint64_t n = 0;
  for (auto _ : state) {
    std::string key = "/bench/w/key" + std::to_string(n++ % 64);
    auto t0 = Clock::now();
    uint64_t gen = c.sim().Put(key, "value", std::chrono::milliseconds(0));
    WatchResponse b;
    do {
      if (w.value.Chan.Recv(base::Context::Background(), &b) || b.Closed) {
        state.SkipWithError("watch ended");
        return;
      }
    } while (b.KVs.empty() || b.KVs.back()->Generation < gen);
    auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Report(state, us);
  w.value.Stop();
}

BENCHMARK(GetRoundTrip)->Iterations(kIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PutToBatch)->Iterations(kIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qdbus::kvstore
