// Cluster back-end costs, each beside its baseline in the same run:
// - Acquire + release of an open lazy connection, beside a bare reader/writer lock read share
//   with one atomic load (1 and 8 threads);
// - Stat (acquire, monitor request, decoding, releases) against the in-process simulator, beside
//   the binding's bare monitor round trip on the same connection (AllocMsg + SubmitMsg +
//   Release);
// - decoding a monitor response of three servers, beside copying its bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "juq_server.h"
#include "quarnel/cluster.h"
#include "quarnel/internal/stat/convert.h"
#include "testing/juq_harness.h"

namespace {

using namespace qdbus;

struct World {
  juq_harness::ClusterMap map;
  std::unique_ptr<mdssim::JuqServer> sim;
  std::shared_ptr<quarnel::internal::LazyConnection> lc;
  std::unique_ptr<quarnel::cluster> c;

  World() {
    mdssim::JuqServerOptions o;
    o.cluster = "qbench";
    o.map_dir = map.dir();
    o.service.monitor.server_states = {2, 1, 0};
    auto s = mdssim::JuqServer::Start(o);
    if (!s.ok()) abort();
    sim = std::move(s.value);
    lc = quarnel::internal::NewLazyConnection("qbench");
    c = std::make_unique<quarnel::cluster>("qbench", lc, base::Discard());
    if (!c->Stat(base::Context::Background()).ok()) abort();  // opens the connection
  }
  ~World() { lc->Close(base::Context::Background()); }
};
World* g_world = nullptr;

void SetUp(const benchmark::State&) { g_world = new World; }
void TearDown(const benchmark::State&) {
  delete g_world;
  g_world = nullptr;
}

void BM_Acquire(benchmark::State& state) {
  for (auto _ : state) {
    auto a = g_world->lc->Acquire();
    benchmark::DoNotOptimize(a.value.conn);
    a.value.release();
  }
}
BENCHMARK(BM_Acquire)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

std::shared_mutex g_mu;
std::atomic<uint32_t> g_state{1};
void BM_BareReadShare(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_state.load(std::memory_order_acquire));
    g_mu.lock_shared();
    g_mu.unlock_shared();
  }
}
BENCHMARK(BM_BareReadShare)->Threads(1)->Threads(8)->UseRealTime();

void BM_Stat(benchmark::State& state) {
  for (auto _ : state) {
    auto st = g_world->c->Stat(base::Context::Background());
    if (!st.ok()) state.SkipWithError(st.err.Text().c_str());
    benchmark::DoNotOptimize(st.value);
  }
}
BENCHMARK(BM_Stat)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();

void BM_BareMonitorRoundTrip(benchmark::State& state) {
  auto a = g_world->lc->Acquire();
  rpc::MDSClient& mds = a.value.conn->MDSClient();
  for (auto _ : state) {
    auto msg = mds.AllocMsg(532, 64);
    std::memset(msg.value.Body() + 24, 0, 40);
    base::Error err = mds.SubmitMsg(base::Context::Background(), msg.value);
    benchmark::DoNotOptimize(msg.value.GetResponse());
    msg.value.Release();
    if (err) state.SkipWithError(err.Text().c_str());
  }
  a.value.release();
}
BENCHMARK(BM_BareMonitorRoundTrip)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();

// The simulator's answer with status healthy and three servers.
std::vector<uint8_t> MonitorResponse() {
  std::vector<uint8_t> b(48, 0);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put64 = [&](uint64_t v) {
    put32(static_cast<uint32_t>(v));
    put32(static_cast<uint32_t>(v >> 32));
  };
  put32(16), put32(1), put64(42);
  put32(16), put32(88), put64(1);
  put32(16 + 3 * 32), put32(38), put64(3);
  for (uint32_t s : {2u, 1u, 0u}) {
    put32(s);
    b.resize(b.size() + 28, 0);
  }
  put32(16), put32(2), put64(7);
  return b;
}

void BM_Convert(benchmark::State& state) {
  const std::vector<uint8_t> resp = MonitorResponse();
  for (auto _ : state) {
    auto st = quarnel::internal::stat::Convert(resp.data(), resp.size());
    benchmark::DoNotOptimize(st.value);
  }
}
BENCHMARK(BM_Convert);

void BM_CopyResponse(benchmark::State& state) {
  const std::vector<uint8_t> resp = MonitorResponse();
  for (auto _ : state) {
    std::vector<uint8_t> copy(resp);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyResponse);

}  // namespace
