// Test support for the binding: a check that the library saw no broken invariant, a simulated
// cluster (the in-process metadata-server simulator registered in a private cluster map) with a
// started loop, engine and client, a scriptable server endpoint on the stand-in, and a one-key
// read request.
#pragma once

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/mds_client.h"
#include "juq_server.h"
#include "test_messages.h"
#include "juq_contract.h"
#include "juq_harness.h"
#include "wire.h"

namespace qdbus::juq_io_testing {

// Fails the test on any report of a broken invariant or calling contract to the library.
using NoBugReports = juq_contract::Test;

// A loop, an engine in role "TOOL" and a metadata-server client of one cluster, opened in the
// service's order: loop, engine, client, start.
struct Connection {
  std::unique_ptr<event_loop::EvtLoop> loop;
  rpc::Engine eng;
  std::shared_ptr<rpc::MDSClient> client;
  bool closed = false;

  // Opens; `start` false leaves the loop not started.
  void Open(const std::string& cluster, bool start = true) {
    loop = event_loop::New();
    ASSERT_NE(loop, nullptr);
    eng = rpc::NewEngine(*loop, rpc::Role_t{4});
    auto c = rpc::NewMDSClient(eng, cluster);
    ASSERT_TRUE(c.ok()) << c.err.Text();
    client = c.value;
    if (start) {
      ASSERT_TRUE(loop->Start(cluster));
    }
  }
  // Closes the client (once), then stops, awaits and frees the loop.
  void Close() {
    if (!loop) return;
    if (client && !closed) client->Close();
    closed = true;
    if (loop->IsRunning()) {
      loop->Stop();
      loop->Wait();
    }
    loop->Free();
    loop.reset();
  }
  ~Connection() { Close(); }
};

// The simulator of cluster `name`, registered in a private cluster map.
struct SimCluster {
  juq_harness::ClusterMap map;
  std::unique_ptr<mdssim::JuqServer> server;

  explicit SimCluster(const std::string& name = "alpha", uint32_t max_msg_size = 0) {
    mdssim::JuqServerOptions o;
    o.cluster = name;
    o.map_dir = map.dir();
    o.max_msg_size = max_msg_size;
    auto s = mdssim::JuqServer::Start(o);
    if (!s.ok()) ADD_FAILURE() << s.err.Text();
    server = std::move(s.value);
  }
  mdssim::Service& service() { return server->service(); }
};

// A one-key read (type 576) of `key`.
inline std::vector<uint8_t> GetRequest(const std::string& key) {
  return mdssim::testing::KVRequest(mdssim::OpGet, 0, 0, 65536, {{key, "", 0, 0, 0}});
}

// Writes `bytes` (a whole request, header included) into req after the header the library made.
inline void Fill(const rpc::ClntReqMsg& req, const std::vector<uint8_t>& bytes) {
  std::memcpy(req.Body() + rpc::kRpcHdrSize, bytes.data() + rpc::kRpcHdrSize, bytes.size() - rpc::kRpcHdrSize);
}

// A server endpoint on the stand-in whose answer to each request a test scripts. It is
// registered as cluster `name` in `map`.
class ScriptServer {
 public:
  enum class Action { Echo, Hold };
  struct Step {
    Action action = Action::Echo;
    uint32_t error = 0;  // Echo with a code: an error response
  };

  ScriptServer(juq_harness::ClusterMap& map, const std::string& name) {
    EXPECT_EQ(juq_process_alloc(&proc_), 0);
    eng_ = juq_rpc_engine_alloc();
    juq_rpc_engine_init(proc_, eng_, JUQ_ROLE_MDS);
    ops_.demux_request = &Demux;
    juq_rpc_params params{};
    ep_ = juq_rpc_alloc_ep();
    juq_rpc_configure_new_ep(ep_, &params, &ops_);
    juq_rpc_attach_new_ep(ep_, eng_);
    ep_->private1 = this;
    juq_netaddr addr;
    juq_parse_netaddr("127.0.0.1:0", &addr);
    EXPECT_EQ(juq_rpc_listen_ext(ep_, &addr, 0), 0);
    juq_netaddr local;
    juq_rpc_get_local_addr(ep_, &local);
    EXPECT_EQ(juq_process_start(proc_, "script"), 0);
    map.Servers(name, {local.port});
  }
  ~ScriptServer() {
    juq_rpc_close(ep_);
    juq_process_terminate(proc_);
    juq_process_wait(proc_);
    std::lock_guard<std::mutex> lock(mu_);
    juq_move_to_coroutine(proc_);
    for (juq_msg* m : held_) juq_free_msg(m);
    juq_move_from_coroutine();
    juq_process_free(proc_);
  }

  // The steps for the next requests, in order; requests beyond them are echoed. Each script
  // gets a fresh Held() signal, so that a test running several scripts on one server never
  // takes an earlier script's hold for its own.
  void Script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_ = std::move(steps);
    held_signal_ = base::Signal();
  }
  // Raised when a request of the current script has been held.
  base::Signal Held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_signal_;
  }
  // Answers every held request with an echo.
  void AnswerHeld() {
    std::vector<juq_msg*> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held.swap(held_);
    }
    for (juq_msg* m : held) Echo(m, 0);
  }
  // A signal raised once the server has received the `n`-th request counted from this call.
  base::Signal SignalAtRequest(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    signal_at_ = xids_.size() + n;
    at_request_ = base::Signal();
    return at_request_;
  }
  std::vector<juq_xid> Xids() {
    std::lock_guard<std::mutex> lock(mu_);
    return xids_;
  }

 private:
  static void Echo(juq_msg* req, uint32_t error) {
    const juq_rpc_hdr* h = juq_msg_head(req);
    if (error != 0) {
      juq_rpc_send(req->rpc, juq_rpc_alloc_error_response(req->rpc, h, error, JUQ_RPC_ERROR_RESP_SIZE));
      return;
    }
    juq_msg* resp = juq_alloc_response(h, h->len);
    std::memcpy(reinterpret_cast<char*>(juq_msg_head(resp)) + 24, reinterpret_cast<const char*>(h) + 24, h->len - 24);
    juq_rpc_send(req->rpc, resp);
  }

  static int32_t Demux(juq_rpc* rpc, juq_msg* msg) {
    auto* self = static_cast<ScriptServer*>(rpc->private1);
    Step step;
    std::optional<base::Signal> reached;
    std::optional<base::Signal> held;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->xids_.push_back(juq_msg_head(msg)->xid);
      if (self->xids_.size() == self->signal_at_) reached = self->at_request_;
      if (!self->steps_.empty()) {
        step = self->steps_.front();
        self->steps_.erase(self->steps_.begin());
      }
      if (step.action == Action::Hold) {
        self->held_.push_back(msg);
        held = self->held_signal_;
      }
    }
    if (held) {
      held->Raise();
      return 0;
    }
    Echo(msg, step.error);
    if (reached) reached->Raise();
    return 0;
  }

  juq_process* proc_ = nullptr;
  juq_rpc_engine* eng_ = nullptr;
  juq_rpc* ep_ = nullptr;
  juq_rpc_ops ops_{};
  std::mutex mu_;
  std::vector<Step> steps_;      // guarded by mu_
  std::vector<juq_msg*> held_;   // guarded by mu_
  std::vector<juq_xid> xids_;    // guarded by mu_
  size_t signal_at_ = 0;         // guarded by mu_
  base::Signal at_request_;      // guarded by mu_
  base::Signal held_signal_;     // guarded by mu_
};

}  // namespace qdbus::juq_io_testing
