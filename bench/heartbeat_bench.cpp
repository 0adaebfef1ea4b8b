// Latency of the heartbeat journal end to end: from a heartbeat key written at the metadata
// server to this host's journal key holding the new record, as seen by a watch of the journal
// key, beside one bare one-key read round trip through the same key-value client in the same run.
//
// A third figure, a put until a bare watch of its key delivers it, shows how much of a heartbeat's
// time is the two watch deliveries it contains.
//
// The watch of the journal key is the bench's own way to see the stored journal: its delivery and
// the hand-over to the measuring thread are no part of the journal service's work. So each
// heartbeat is also timed to the moment the server stored the journal holding its record (told by
// the server's change observer): stored_p50_us and stored_p99_us. Beside both heartbeat figures
// stand their ratios to the one-key round trip's p50 of the same run (x_round_trip,
// stored_x_round_trip; only when that benchmark ran first).
//
// All run against the in-process simulated metadata server over the stand-in transport, with
// the real journal service over the heartbeat object. Reported per benchmark: p50_us and p99_us
// over every iteration (each iteration is one heartbeat, or one read), and per iteration what it
// cost this process (client and simulator together, its ended threads included): CPU time
// (cpu_us), context switches (ctxsw, voluntary and involuntary, from getrusage) and allocations
// (allocs, counted by alloc_count.cpp, which is linked in).
#include <benchmark/benchmark.h>
#include <juq/juq.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "heartbeat/service.h"
#include "quarnel/heartbeat.h"
#include "quarnel/internal/connection.h"
#include "quarnel/internal/host.h"
#include "juq_server.h"

namespace {

using namespace qdbus;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "hbbench";

// One simulated cluster and one connection to it, for the whole run.
struct Cluster {
  Cluster() {
    char tmpl[] = "/tmp/quarnel-hb-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    ::setenv(JUQ_CLUSTER_MAP_ENV, dir.c_str(), 1);
    mdssim::JuqServerOptions o;
    o.cluster = kCluster;
    auto s = mdssim::JuqServer::Start(std::move(o));
    if (s.err) {
      std::fprintf(stderr, "simulator: %s\n", s.err.Text().c_str());
      std::abort();
    }
    server = std::move(s.value);
    conn = quarnel::internal::NewLazyConnection(kCluster);
  }
  ~Cluster() {
    conn->Close(base::Context::Background());
    server.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<mdssim::JuqServer> server;
  std::shared_ptr<quarnel::internal::LazyConnection> conn;
};

Cluster& TheCluster() {
  static Cluster* c = new Cluster();  // lives until the process ends
  return *c;
}

extern "C" unsigned long long quarnel_alloc_count();

// This process's costs from its construction to Report, per iteration.
class Cost {
 public:
  Cost() : before_(Read()) {}
  void Report(benchmark::State& state) const {
    const Reading after = Read();
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["cpu_us"] = (after.cpu_us - before_.cpu_us) / n;
    state.counters["ctxsw"] = (after.ctxsw - before_.ctxsw) / n;
    state.counters["allocs"] = (after.allocs - before_.allocs) / n;
  }

 private:
  struct Reading {
    double cpu_us, ctxsw, allocs;
  };
  static Reading Read() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return Reading{us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw),
                   static_cast<double>(quarnel_alloc_count())};
  }
  const Reading before_;
};

// Reports the p50 and p99 of us under the names prefix + "p50_us" and prefix + "p99_us"; returns
// the p50 (0 when there is none).
double Report(benchmark::State& state, std::vector<double> us, const std::string& prefix = "") {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  state.counters[prefix + "p50_us"] = p50;
  state.counters[prefix + "p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return p50;
}

// The one-key round trip's p50 in this run: the baseline of the heartbeat's ratios (0: not run).
double round_trip_p50_us = 0;

// When the server stored each change of one key, by the change's generation: the server's change
// observer notes it before any watch learns of the change. Keeps the latest changes only.
class StoredTimes {
 public:
  StoredTimes(mdssim::Service& service, std::string key) : service_(service), key_(std::move(key)) {
    service_.SetChangeObserver([this](std::string_view changed, uint64_t generation) {
      if (changed != key_) return;
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      slots_[generation % kSlots] = {generation, now};
    });
  }
  ~StoredTimes() { service_.SetChangeObserver({}); }
  StoredTimes(const StoredTimes&) = delete;
  StoredTimes& operator=(const StoredTimes&) = delete;

  // When the change of that generation was stored; none when it is not among the latest.
  std::optional<Clock::time_point> At(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    const Slot& s = slots_[generation % kSlots];
    if (s.generation != generation) return std::nullopt;
    return s.at;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    uint64_t generation = 0;
    Clock::time_point at;
  };
  mdssim::Service& service_;
  const std::string key_;
  std::mutex mu_;
  Slot slots_[kSlots];  // guarded by mu_
};

// Baseline: one read of one key through the key-value client (no retry wrapper), request to
// response.
void BM_OneKeyRoundTrip(benchmark::State& state) {
  Cluster& c = TheCluster();
  c.server->service().Put("/bench/key", "value", std::chrono::milliseconds(0));
  auto acquired = c.conn->Acquire();
  if (acquired.err) {
    state.SkipWithError(acquired.err.Text().c_str());
    return;
  }
  kvstore::KVStoreExtended& kv = acquired.value.conn->KeyValue();
  std::vector<double> us;
  Cost cost;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = kv.Get(base::Context::Background(), "/bench/key");
    const auto end = Clock::now();
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      break;
    }
    const double d = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  cost.Report(state);
  acquired.value.release();
  round_trip_p50_us = Report(state, std::move(us));
}

// For the breakdown: a put at the server until a bare key-value watch of its prefix delivers it
// (one of the two watch deliveries that a heartbeat makes, the other being the journal key's).
void BM_PutToWatchBatch(benchmark::State& state) {
  Cluster& c = TheCluster();
  auto acquired = c.conn->Acquire();
  if (acquired.err) {
    state.SkipWithError(acquired.err.Text().c_str());
    return;
  }
  auto [watch_ctx, stop_watch] = base::WithCancel(base::Context::Background());
  auto watched =
      acquired.value.conn->KeyValue().GetFullAndWatch(watch_ctx, "/bench/watch/", {kvstore::WithPrefix()});
  acquired.value.release();
  if (watched.err) {
    state.SkipWithError(watched.err.Text().c_str());
    return;
  }
  std::vector<double> us;
  uint64_t n = 0;
  Cost cost;
  for (auto _ : state) {
    const auto start = Clock::now();
    const uint64_t generation =
        c.server->service().Put("/bench/watch/k" + std::to_string(n++), "v", std::chrono::milliseconds(0));
    bool seen = false;
    while (!seen) {
      kvstore::WatchResponse batch;
      if (watched.value.Chan.Recv(base::Context::Background(), &batch) || batch.Closed) {
        state.SkipWithError("the watch ended");
        break;
      }
      for (const auto& kv : batch.KVs) seen = seen || kv->Generation == generation;
    }
    if (!seen) break;
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  cost.Report(state);
  stop_watch();
  watched.value.Stop();
  Report(state, std::move(us));
}

// One heartbeat: a put of a client's heartbeat key at the server (as another party writes it),
// until a watch of this host's journal key delivers the stored journal holding the record.
void BM_HeartbeatToStoredJournal(benchmark::State& state) {
  Cluster& c = TheCluster();
  const std::string journal_key = quarnel::internal::MakeJournalKeyFor("benchhost");
  auto hb = quarnel::newHeartbeatService(c.conn, journal_key, base::Discard());
  auto service = heartbeat::NewService(base::Context::Background(), hb, hb, {std::any(base::Discard())});
  if (service.err) {
    state.SkipWithError(service.err.Text().c_str());
    return;
  }

  auto acquired = c.conn->Acquire();
  if (acquired.err) {
    state.SkipWithError(acquired.err.Text().c_str());
    return;
  }
  auto [watch_ctx, stop_watch] = base::WithCancel(base::Context::Background());
  auto watched = acquired.value.conn->KeyValue().GetFullAndWatch(watch_ctx, journal_key);
  acquired.value.release();
  if (watched.err) {
    state.SkipWithError(watched.err.Text().c_str());
    return;
  }

  StoredTimes stored_at(c.server->service(), journal_key);
  std::vector<double> us;
  std::vector<double> stored_us;
  uint64_t n = 0;
  Cost cost;
  for (auto _ : state) {
    const std::string client = "c" + std::to_string(n++);
    const auto start = Clock::now();
    const uint64_t generation = c.server->service().Put("/ha/client/h/" + client + "/heartbeat", "alive",
                                                        std::chrono::milliseconds(0));
    // The record as the stored journal writes it.
    const std::string want = "\"generation\":" + std::to_string(generation) + ",\"client_id\":\"" + client + "\"";
    bool seen = false;
    uint64_t stored_generation = 0;  // of the first stored journal holding the record
    while (!seen) {
      kvstore::WatchResponse batch;
      if (watched.value.Chan.Recv(base::Context::Background(), &batch) || batch.Closed) {
        state.SkipWithError("the watch of the journal key ended");
        break;
      }
      for (const auto& kv : batch.KVs) {
        if (!seen && kv->Key == journal_key && kv->Value.find(want) != std::string::npos) {
          seen = true;
          stored_generation = kv->Generation;
        }
      }
    }
    if (!seen) break;
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    if (auto at = stored_at.At(stored_generation)) {
      stored_us.push_back(std::chrono::duration<double, std::micro>(*at - start).count());
    }
  }
  cost.Report(state);
  stop_watch();
  watched.value.Stop();
  service.value->Shutdown();
  hb->shutdown(base::Context::Background());
  const double p50 = Report(state, std::move(us));
  const double stored_p50 = Report(state, std::move(stored_us), "stored_");
  if (round_trip_p50_us > 0) {
    state.counters["x_round_trip"] = p50 / round_trip_p50_us;
    state.counters["stored_x_round_trip"] = stored_p50 / round_trip_p50_us;
  }
}

BENCHMARK(BM_OneKeyRoundTrip)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutToWatchBatch)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatToStoredJournal)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
