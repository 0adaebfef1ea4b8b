/*
 * Starts a simulated metadata server under a cluster name unique to this process and instance,
 * then builds a loop, engine, metadata-server client and key-value client against it. StopServer
 * and RestartServer let tests take the server away and bring it back. Setup or shutdown failures
 * end the process through Check.
 */
#include "kvstore/testing/sim_cluster.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/fatal.h"
#include "kvstore/testing/kv_harness.h"

namespace qdbus::kvstore::testing {

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) base::Fatal("sim cluster: " + what);
}

}  // namespace

void SimCluster::startServer(const std::string& listen) {
  mdssim::JuqServerOptions so;
  so.cluster = cluster_;
  so.listen = listen;
  so.map_dir = Map().dir();
  so.max_msg_size = options_.max_msg_size;
  so.state_file = options_.state_file;
  so.service = options_.service;
  auto started = mdssim::JuqServer::Start(std::move(so));
  Check(started.ok(), "start: " + started.err.Text());
  server_ = std::move(started.value);
}

void SimCluster::StopServer() {
  server_->Stop();
  // Stop saves the store, so a failed save ends the process here.
  Check(!server_->StateError(), "saving the store: " + server_->StateError().Text());
}

void SimCluster::RestartServer() {
  // Copied before reset destroys the server, so the restarted server listens on the same address.
  std::string address = server_->Address();
  server_.reset();
  startServer(address);
}

SimCluster::SimCluster(SimClusterOptions options) : options_(std::move(options)) {
  static std::atomic<int> seq{0};
  // With pid 4242, the first instance is "kv4242n0" and the next "kv4242n1".
  cluster_ = "kv" + std::to_string(getpid()) + "n" + std::to_string(seq++);
  startServer("127.0.0.1:0");
  const std::string& cluster = cluster_;

  loop_ = event_loop::New();
  rpc::Engine eng = rpc::NewEngine(*loop_, rpc::Role_t{4});
  auto mds = rpc::NewMDSClient(eng, cluster);
  Check(mds.ok(), "mds client: " + mds.err.Text());
  mds_ = std::move(mds.value);
  Check(loop_->Start("kv-sim-test"), "loop start");
  kv_ = NewClient(mds_.get());
}

// The client side is closed first, then the server is stopped last.
SimCluster::~SimCluster() {
  if (kv_) {
    Check(!kv_->Close(base::Context::Background()), "close");
    kv_.reset();
  }
  mds_->Close();
  loop_->Stop();
  loop_->Wait();
  loop_->Free();
  server_->Stop();
}

}  // namespace qdbus::kvstore::testing
