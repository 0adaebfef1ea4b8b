// Test and benchmark harness of the key-value client: the client on a real metadata-server
// client of the binding (its own library process, engine and loop), the simulator in-process,
// and a capturing server that records every request as it arrived and answers it by echo or
// with given bytes.
#pragma once

#include <juq/juq.h>
#include <juq_harness.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/mds_client.h"
#include "juq_server.h"
#include "kvstore/kvstore.h"

namespace qdbus::kvstore::testing {

// The process's cluster map directory (JUQ_CLUSTER_MAP_DIR), set before any thread runs.
inline juq_harness::ClusterMap& Map() {
  static juq_harness::ClusterMap map;
  return map;
}
inline const bool kMapReady = (Map(), true);

// A key-value client of `cluster` on a binding of its own. Closing it closes the client, the
// metadata-server client and the loop, in the service's order.
class Conn {
 public:
  explicit Conn(const std::string& cluster) {
    loop_ = event_loop::New();
    if (!loop_) base::Fatal("test: no library process");
    auto eng = rpc::NewEngine(*loop_, rpc::Role_t{4});
    auto mds = rpc::NewMDSClient(eng, cluster);
    if (mds.err) base::Fatal("test: " + mds.err.Text());
    mds_ = std::move(mds.value);
    if (!loop_->Start(cluster)) base::Fatal("test: loop did not start");
    kv_ = NewClient(mds_.get());
  }
  ~Conn() { Close(); }

  void Close() {
    if (!loop_) return;
    if (kv_) (void)kv_->Close(base::Context::Background());
    kv_.reset();
    mds_->Close();
    loop_->Stop();
    loop_->Wait();
    loop_->Free();
    loop_.reset();
  }

  Client& kv() { return *kv_; }
  rpc::MDSClient& mds() { return *mds_; }

 private:
  std::unique_ptr<event_loop::EvtLoop> loop_;
  std::shared_ptr<rpc::MDSClient> mds_;
  std::unique_ptr<Client> kv_;
};

// The simulator of `cluster`, registered in the cluster map.
inline std::unique_ptr<mdssim::JuqServer> StartSim(const std::string& cluster, uint32_t maxMsgSize = 0) {
  mdssim::JuqServerOptions o;
  o.cluster = cluster;
  o.map_dir = Map().dir();
  o.max_msg_size = maxMsgSize;
  auto s = mdssim::JuqServer::Start(std::move(o));
  if (s.err) base::Fatal("test: simulator: " + s.err.Text());
  return std::move(s.value);
}

// A server endpoint of the stand-in that records each request's bytes and answers it: with the
// next queued answer (its bytes from offset 24 on; the header is the library's, its len the
// answer's size) or, when none is queued, with the request itself.
class CaptureServer {
 public:
  explicit CaptureServer(const std::string& cluster) {
    juq_process_alloc(&proc_);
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
    if (juq_rpc_listen_ext(ep_, &addr, 0) != 0) base::Fatal("test: listen failed");
    juq_netaddr local;
    juq_rpc_get_local_addr(ep_, &local);
    if (juq_process_start(proc_, "capture") != 0) base::Fatal("test: capture server did not start");
    Map().Servers(cluster, {local.port});
  }
  ~CaptureServer() {
    juq_rpc_close(ep_);
    juq_process_terminate(proc_);
    juq_process_wait(proc_);
    juq_process_free(proc_);
  }

  void QueueAnswer(std::vector<uint8_t> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // The requests received so far, each whole (header included).
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static int32_t Demux(juq_rpc* rpc, juq_msg* req) {
    auto* self = static_cast<CaptureServer*>(rpc->private1);
    const juq_rpc_hdr* h = juq_msg_head(req);
    const auto* bytes = reinterpret_cast<const uint8_t*>(h);
    std::vector<uint8_t> answer;
    {
      std::lock_guard lock(self->mu_);
      self->requests_.emplace_back(bytes, bytes + h->len);
      if (!self->answers_.empty()) {
        answer = std::move(self->answers_.front());
        self->answers_.pop_front();
      } else {
        answer.assign(bytes, bytes + h->len);
      }
    }
    juq_msg* resp = juq_alloc_response(h, uint32_t(answer.size()));
    std::memcpy(reinterpret_cast<uint8_t*>(juq_msg_head(resp)) + JUQ_RPC_HDR_SIZE, answer.data() + JUQ_RPC_HDR_SIZE,
                answer.size() - JUQ_RPC_HDR_SIZE);
    juq_rpc_send(req->rpc, resp);
    return 0;
  }

  juq_process* proc_ = nullptr;
  juq_rpc_engine* eng_ = nullptr;
  juq_rpc* ep_ = nullptr;
  juq_rpc_ops ops_{};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> requests_;  // guarded by mu_
  std::deque<std::vector<uint8_t>> answers_;    // guarded by mu_
};

}  // namespace qdbus::kvstore::testing
