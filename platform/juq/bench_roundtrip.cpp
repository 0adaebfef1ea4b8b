// Request round trips over loopback through the stand-in, the way the service's binding makes
// them: allocate in a section, submit as a job, wait for the completion callback, release in a
// section. One server endpoint answers every request in its hook.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "testing/juq_harness.h"

namespace {

struct World {
  juq_harness::ClusterMap map;
  juq_harness::Server server;
  juq_harness::Client client;
};

World* g_world = nullptr;

void SetUp(const benchmark::State&) {
  g_world = new World;
  if (!g_world->server.Start()) abort();
  g_world->map.Servers("bench", {g_world->server.port()});
  if (g_world->client.Open("bench") != 0) abort();
}

void TearDown(const benchmark::State&) {
  delete g_world;
  g_world = nullptr;
}

void BM_RoundTrip(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  juq_harness::Client& client = g_world->client;
  for (auto _ : state) {
    juq_msg* msg = client.Alloc(576, size);
    memset(reinterpret_cast<char*>(juq_msg_head(msg)) + JUQ_RPC_HDR_SIZE, 0x5a, size - JUQ_RPC_HDR_SIZE);
    if (client.Call(msg) != 0) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(msg->response);
    client.Release(msg);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096)->Threads(1)->Threads(16)->UseRealTime()->Setup(SetUp)->Teardown(TearDown);

}  // namespace
