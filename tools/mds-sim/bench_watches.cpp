// Puts into a store with and without parked watches from an old generation, the way a cluster
// with many watching services sees them: 3,000 puts to keys no watch is interested in, with 0
// (the baseline) and 50 watches parked from generation 1 over a history of 3,000 changes. The
// cost of a put must not grow with the parked watches' history.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "service.h"
#include "test_messages.h"

namespace qdbus::mdssim {
namespace {

constexpr int kPuts = 3000;

void BM_PutsWithParkedWatches(benchmark::State& state) {
  const int watches = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> puts;
  for (int i = 0; i < kPuts; ++i) {
    puts.push_back(testing::KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/data/" + std::to_string(i), "value"}}));
  }
  for (auto _ : state) {
    state.PauseTiming();
    ServiceOptions o;
    o.scheduler = std::make_shared<ManualScheduler>();  // watches never time out meanwhile
    o.watch_timeout = std::chrono::hours(1);
    auto svc = std::make_unique<Service>(o);
    for (const auto& put : puts) svc->Handle(put, [](Reply) {});  // the old history
    for (int w = 0; w < watches; ++w) {
      const std::string start = "/held/" + std::to_string(w) + "/";
      svc->Handle(testing::KVRequest(OpWatch, 0, 1, testing::kMaxMsg, {{start, start + "~"}}), [](Reply) {});
    }
    if (svc->Counters()["watches_pending"] != static_cast<uint64_t>(watches)) state.SkipWithError("not parked");
    state.ResumeTiming();
    for (const auto& put : puts) svc->Handle(put, [](Reply) {});
    state.PauseTiming();
    svc.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPuts);
  state.SetLabel(watches == 0 ? "baseline: no parked watch" : "parked watches from generation 1");
}

BENCHMARK(BM_PutsWithParkedWatches)->ArgName("watches")->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qdbus::mdssim
