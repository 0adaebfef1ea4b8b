// Key-value client cost: one-key Get and Put through the client against the in-process
// simulator, beside the binding's bare round trip of the same request in the same run (the
// request written by hand: AllocMsg + SubmitMsg + Release), and the encoding of a 100-item
// MultiPut.
#include <benchmark/benchmark.h>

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

// The binding alone: the same one-item request, written in place by hand.
void BareRoundTrip(benchmark::State& state, Op op, const std::string& value) {
  rpc::MDSClient& mds = g_world->conn.mds();
  const base::Context bg = base::Context::Background();
  const uint32_t items = uint32_t(kItemHeadSize + kKey.size() + value.size());
  for (auto _ : state) {
    auto m = mds.AllocMsg(kMsgType, uint32_t(kMsgHeadSize) + items);
    if (m.err) {
      state.SkipWithError("alloc failed");
      break;
    }
    uint8_t* body = m.value.Body();
    store32(body + kOffOp, uint32_t(op));
    store32(body + kOffMsgFlags, 0);
    store64(body + kOffStorGen, 0);
    store32(body + kOffMaxMsgSize, mds.MaxMsgSize());
    store32(body + kOffItemsSize, items);
    kv2item(msg2item(body), kKey, value, 0, 0, 0);
    if (mds.SubmitMsg(bg, m.value)) state.SkipWithError("request failed");
    auto resp = m.value.GetResponse();
    benchmark::DoNotOptimize(resp);
    m.value.Release();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareGet(benchmark::State& state) { BareRoundTrip(state, OpGet, ""); }
void BM_BarePut(benchmark::State& state) { BareRoundTrip(state, OpPut, kValue); }

void BM_ClientGet(benchmark::State& state) {
  Client& kv = g_world->conn.kv();
  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    auto r = kv.Get(bg, kKey);
    if (r.err || r.value.KVs.size() != 1) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientPut(benchmark::State& state) {
  Client& kv = g_world->conn.kv();
  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    auto r = kv.Put(bg, kKey, kValue);
    if (r.err) state.SkipWithError("put failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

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
