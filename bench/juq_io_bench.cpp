// The binding's request round trip beside the stand-in's raw round trip, both on the same
// metadata-server client connection to the in-process simulated metadata server: a one-key read
// (type 576), allocated, submitted, awaited and released.
//
// BM_Raw drives the library directly, the way the binding does but with nothing of its own: an
// allocation in a section, the submission as a job, a completion callback that holds the
// response and raises a condition variable, the release in a section. BM_Binding makes the same
// request through rpc::MDSClient (AllocMsg, SubmitMsg, Release). Compare items_per_second at the
// same thread count.
#include <benchmark/benchmark.h>
#include <juq/juq.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/mds_client.h"
#include "juq_server.h"
#include "test_messages.h"
#include "juq_harness.h"
#include "wire.h"

namespace {

using namespace qdbus;

struct World {
  juq_harness::ClusterMap map;
  std::unique_ptr<mdssim::JuqServer> server;
  std::unique_ptr<event_loop::EvtLoop> loop;
  rpc::Engine eng;
  std::shared_ptr<rpc::MDSClient> client;
  std::vector<uint8_t> request = mdssim::testing::KVRequest(mdssim::OpGet, 0, 0, 65536, {{"bench-key", "", 0, 0, 0}});

  World() {
    mdssim::JuqServerOptions o;
    o.cluster = "bench";
    o.map_dir = map.dir();
    auto s = mdssim::JuqServer::Start(o);
    if (!s.ok()) std::abort();
    server = std::move(s.value);
    server->service().Put("bench-key", std::string(64, 'v'), std::chrono::milliseconds(0));
    loop = event_loop::New();
    eng = rpc::NewEngine(*loop, rpc::Role_t{4});
    auto c = rpc::NewMDSClient(eng, "bench");
    if (!c.ok()) std::abort();
    client = c.value;
    if (!loop->Start("bench")) std::abort();
  }
};

// Shared by every benchmark of the run, so both measure the same connection.
World& world() {
  static World* w = new World;
  return *w;
}

// ---- Raw round trip through the library ---------------------------------------------------------

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void RawDone(juq_msg* msg) {
  if (msg->response != nullptr) juq_msg_io_sched(msg->response);
  auto* c = static_cast<Completion*>(msg->private1);
  std::lock_guard<std::mutex> lock(c->mu);
  c->done = true;
  c->cv.notify_one();
}

void RawSubmit(void* client, void* m) {
  auto* msg = static_cast<juq_msg*>(m);
  msg->done = &RawDone;
  mds_submit(static_cast<mds_client*>(client), msg);
}

void BM_Raw(benchmark::State& state) {
  World& w = world();
  auto* mds = static_cast<mds_client*>(w.client->CPtr());
  auto* proc = static_cast<juq_process*>(w.loop->CPtr());
  const auto size = static_cast<uint32_t>(w.request.size());
  for (auto _ : state) {
    juq_move_to_coroutine(proc);
    juq_msg* msg = mds_client_alloc_msg(mds, 576, size);
    juq_move_from_coroutine();
    std::memcpy(reinterpret_cast<uint8_t*>(juq_msg_head(msg)) + 24, w.request.data() + 24, size - 24);
    Completion c;
    msg->private1 = &c;
    juq_call_in_job2(proc, &RawSubmit, mds, msg);
    {
      std::unique_lock<std::mutex> lock(c.mu);
      c.cv.wait(lock, [&] { return c.done; });
    }
    if ((msg->error & JUQ_MSG_ERR_CODE_MASK) != 0 || msg->response == nullptr) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(juq_msg_head(msg->response)->len);
    juq_move_to_coroutine(proc);
    if (msg->response != nullptr) juq_msg_io_end(msg->response);
    msg->response = nullptr;
    juq_free_msg(msg);
    juq_move_from_coroutine();
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- The binding's round trip -------------------------------------------------------------------

void BM_Binding(benchmark::State& state) {
  World& w = world();
  const auto size = static_cast<uint32_t>(w.request.size());
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = w.client->AllocMsg(576, size);
    if (r.err) {
      state.SkipWithError("allocation failed");
      break;
    }
    std::memcpy(r.value.Body() + 24, w.request.data() + 24, size - 24);
    if (w.client->SubmitMsg(ctx, r.value) || !r.value.GetResponse()) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.value.GetResponse()->Size());
    r.value.Release();
  }
  state.SetItemsProcessed(state.iterations());
}

// Interleaved so that each pair runs under the same conditions.
BENCHMARK(BM_Raw)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Binding)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Raw)->Threads(16)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Binding)->Threads(16)->UseRealTime()->MinTime(1.0);

}  // namespace
