// Cost of merging heartbeat records into an in-memory journal, and of encoding a journal.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "heartbeat/runtime/journal.h"
#include "journal/journal.h"

namespace {

using qdbus::heartbeat::runtime::Journal;
using qdbus::heartbeat::runtime::NewJournalFrom;
using qdbus::journal::Record;
using qdbus::journal::Status;

std::string Id(const char* prefix, uint64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%012llx", prefix, static_cast<unsigned long long>(n));
  return buf;
}

struct Offer {
  const std::string* host;
  Record record;
};

// Every client of every host reports `rounds` times, each time with a newer generation, the
// hosts interleaved as a watcher's batches would mix them.
struct Workload {
  std::vector<std::string> hosts;
  std::vector<Offer> offers;

  Workload(int64_t host_count, int64_t clients_per_host, int rounds) {
    for (int64_t h = 0; h < host_count; ++h) hosts.push_back(Id("host", static_cast<uint64_t>(h)));
    uint64_t generation = 1000000;
    for (int r = 0; r < rounds; ++r) {
      for (int64_t c = 0; c < clients_per_host; ++c) {
        for (const auto& host : hosts) {
          offers.push_back(Offer{&host, Record{r % 3 == 2 ? Status::kExpired : Status::kExists, generation++,
                                               Id("client", static_cast<uint64_t>(c))}});
        }
      }
    }
  }
};

// Records never seen before: set insertion, bisection, insertion and the limit's drop.
void BM_JournalUpdateNew(benchmark::State& state) {
  const Workload w(state.range(0), state.range(1), 4);
  Journal journal = NewJournalFrom(10, qdbus::journal::New());
  size_t i = 0;
  for (auto _ : state) {
    if (i == w.offers.size()) {
      state.PauseTiming();
      journal = NewJournalFrom(10, qdbus::journal::New());
      i = 0;
      state.ResumeTiming();
    }
    const Offer& o = w.offers[i++];
    benchmark::DoNotOptimize(journal.Update(*o.host, o.record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalUpdateNew)->Args({1000, 100})->Args({10000, 10});

// Records already known (the usual case for a watcher that reports every client again): one
// map lookup and one set lookup.
void BM_JournalUpdateKnown(benchmark::State& state) {
  const Workload w(state.range(0), state.range(1), 4);
  Journal journal = NewJournalFrom(10, qdbus::journal::New());
  for (const auto& o : w.offers) journal.Update(*o.host, o.record);
  size_t i = 0;
  for (auto _ : state) {
    if (i == w.offers.size()) i = 0;
    const Offer& o = w.offers[i++];
    benchmark::DoNotOptimize(journal.Update(*o.host, o.record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalUpdateKnown)->Args({1000, 100})->Args({10000, 10});

// A journal of 1,000 hosts with 10 records each, as the service stores it.
void BM_JournalEncode(benchmark::State& state) {
  qdbus::journal::Instance instance = qdbus::journal::New();
  uint64_t generation = 18000000000000000000ULL;
  for (uint64_t h = 0; h < 1000; ++h) {
    auto& list = instance.records[Id("host", h)];
    for (uint64_t r = 0; r < 10; ++r) list.push_back(Record{Status::kExists, generation++, Id("client", r)});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qdbus::journal::ToJson(instance);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JournalEncode);

}  // namespace
