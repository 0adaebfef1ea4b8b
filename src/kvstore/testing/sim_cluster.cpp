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

SimCluster::SimCluster(SimClusterOptions options) {
  static std::atomic<int> seq{0};
  std::string cluster = "kv" + std::to_string(getpid()) + "n" + std::to_string(seq++);

  mdssim::JuqServerOptions so;
  so.cluster = cluster;
  so.map_dir = Map().dir();
  so.max_msg_size = options.max_msg_size;
  so.service = std::move(options.service);
  auto started = mdssim::JuqServer::Start(std::move(so));
  Check(started.ok(), "start: " + started.err.Text());
  server_ = std::move(started.value);

  loop_ = event_loop::New();
  rpc::Engine eng = rpc::NewEngine(*loop_, rpc::Role_t{4});
  auto mds = rpc::NewMDSClient(eng, cluster);
  Check(mds.ok(), "mds client: " + mds.err.Text());
  mds_ = std::move(mds.value);
  Check(loop_->Start("kv-sim-test"), "loop start");
  kv_ = NewClient(mds_.get());
}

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
