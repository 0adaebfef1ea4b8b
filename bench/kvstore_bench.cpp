// Key-value client cost: one-key Get and Put through the client against the in-process
// simulator, beside the binding's bare round trip of the same request in the same run (the
// request written by hand: AllocMsg + SubmitMsg + Release), and the encoding of a 100-item
// MultiPut.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/testing/kv_harness.h"

namespace {

using namespace qdbus;
using namespace qdbus::kvstore;

const std::string kKey = "/ha/client/host0001/client01/heartbeat";
const std::string kValue(64, 'v');

struct World {
  std::unique_ptr<mdssim::JuqServer> sim = testing::StartSim("kvbench");
  testing::Conn conn{"kvbench"};
};
World* g_world = nullptr;

void SetUp(const benchmark::State&) {
  g_world = new World;
  if (g_world->conn.kv().Put(base::Context::Background(), kKey, kValue).err) abort();
}
void TearDown(const benchmark::State&) {
  delete g_world;
  g_world = nullptr;
}

// The binding alone: the same one-item request, written in place by hand. False on failure.
bool BareOnce(rpc::MDSClient& mds, Op op, const std::string& value) {
  const uint32_t items = uint32_t(kItemHeadSize + kKey.size() + value.size());
  auto m = mds.AllocMsg(kMsgType, uint32_t(kMsgHeadSize) + items);
  if (m.err) return false;
  uint8_t* body = m.value.Body();
  store32(body + kOffOp, uint32_t(op));
  store32(body + kOffMsgFlags, 0);
  store64(body + kOffStorGen, 0);
  store32(body + kOffMaxMsgSize, mds.MaxMsgSize());
  store32(body + kOffItemsSize, items);
  kv2item(msg2item(body), kKey, value, 0, 0, 0);
  bool ok = !mds.SubmitMsg(base::Context::Background(), m.value);
  auto resp = m.value.GetResponse();
  benchmark::DoNotOptimize(resp);
  m.value.Release();
  return ok;
}

bool ClientOnce(Client& kv, Op op) {
  const base::Context bg = base::Context::Background();
  if (op == OpGet) {
    auto r = kv.Get(bg, kKey);
    benchmark::DoNotOptimize(r);
    return !r.err && r.value.KVs.size() == 1;
  }
  auto r = kv.Put(bg, kKey, kValue);
  benchmark::DoNotOptimize(r);
  return !r.err;
}

void BareRoundTrip(benchmark::State& state, Op op, const std::string& value) {
  rpc::MDSClient& mds = g_world->conn.mds();
  for (auto _ : state) {
    if (!BareOnce(mds, op, value)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareGet(benchmark::State& state) { BareRoundTrip(state, OpGet, ""); }
void BM_BarePut(benchmark::State& state) { BareRoundTrip(state, OpPut, kValue); }

void BM_ClientGet(benchmark::State& state) {
  Client& kv = g_world->conn.kv();
  for (auto _ : state) {
    if (!ClientOnce(kv, OpGet)) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientPut(benchmark::State& state) {
  Client& kv = g_world->conn.kv();
  for (auto _ : state) {
    if (!ClientOnce(kv, OpPut)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// One bare round trip and one through the client per iteration, in alternating order, each
// timed on its own: both see the same machine and server state, which separate benchmarks on a
// busy machine do not. Counters: mean bare_us, client_us, and the client's overhead in percent.
void Paired(benchmark::State& state, Op op, const std::string& value) {
  using Clock = std::chrono::steady_clock;
  rpc::MDSClient& mds = g_world->conn.mds();
  Client& kv = g_world->conn.kv();
  Clock::duration bare{}, client{};
  bool clientFirst = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool doClient = (k == 0) == clientFirst;
      const auto t0 = Clock::now();
      const bool ok = doClient ? ClientOnce(kv, op) : BareOnce(mds, op, value);
      (doClient ? client : bare) += Clock::now() - t0;
      if (!ok) state.SkipWithError("request failed");
    }
    clientFirst = !clientFirst;
  }
  const double n = double(state.iterations());
  const double b = std::chrono::duration<double, std::micro>(bare).count() / n;
  const double c = std::chrono::duration<double, std::micro>(client).count() / n;
  state.counters["bare_us"] = b;
  state.counters["client_us"] = c;
  state.counters["overhead_pct"] = b > 0 ? 100.0 * (c - b) / b : 0;
}
void BM_PairedGet(benchmark::State& state) { Paired(state, OpGet, ""); }
void BM_PairedPut(benchmark::State& state) { Paired(state, OpPut, kValue); }
BENCHMARK(BM_PairedGet)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(BM_PairedPut)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);

// Interleaved so that both members of each pair see the same server and machine state.
BENCHMARK(BM_BareGet)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(BM_ClientGet)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(BM_BarePut)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(BM_ClientPut)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);

std::vector<KV> HundredItems() {
  std::vector<KV> kvs;
  for (int i = 0; i < 100; ++i) kvs.push_back(KV{kKey + std::to_string(1000 + i), std::string(256, 'x'), 0, 0, {}});
  return kvs;
}

int64_t ItemBytes(const std::vector<KV>& kvs) {
  int64_t n = 0;
  for (const auto& kv : kvs) n += int64_t(kItemHeadSize + kv.Key.size() + kv.Value.size());
  return n;
}

// Writing the items of a 100-item MultiPut into a message buffer.
void BM_MultiPutEncode100(benchmark::State& state) {
  const std::vector<KV> kvs = HundredItems();
  std::vector<uint8_t> buf(kMsgHeadSize + size_t(ItemBytes(kvs)));
  for (auto _ : state) {
    uint8_t* pos = msg2item(buf.data());
    for (const auto& kv : kvs) pos = kv2item(pos, kv);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * ItemBytes(kvs));
}
BENCHMARK(BM_MultiPutEncode100);

// The whole build of that request: validation, size check, allocation in the library, header
// and items, release.
void BM_MultiPutBuild100(benchmark::State& state) {
  const std::vector<KV> kvs = HundredItems();
  Client& kv = g_world->conn.kv();
  for (auto _ : state) {
    auto m = kv.newMultiMessage(OpPut, kvs, {});
    if (m.err) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(m.value.request().data());
  }
  state.SetBytesProcessed(state.iterations() * ItemBytes(kvs));
}
BENCHMARK(BM_MultiPutBuild100)->Setup(SetUp)->Teardown(TearDown);

}  // namespace
