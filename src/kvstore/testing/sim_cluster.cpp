#include "kvstore/testing/sim_cluster.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "base/fatal.h"

namespace qdbus::kvstore::testing {

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) base::Fatal("sim cluster: " + what);
}

}  // namespace

SimCluster::SimCluster(SimClusterOptions options) {
  static std::atomic<int> seq{0};
  char tmpl[] = "/tmp/kvstore-sim-XXXXXX";
  Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir_ = tmpl;
  std::string cluster = "kv" + std::to_string(getpid()) + "n" + std::to_string(seq++);

  mdssim::JuqServerOptions so;
  so.cluster = cluster;
  so.map_dir = dir_;
  so.max_msg_size = options.max_msg_size;
  so.service = std::move(options.service);
  auto started = mdssim::JuqServer::Start(std::move(so));
  Check(started.ok(), "start: " + started.err.Text());
  server_ = std::move(started.value);

  // The stand-in reads the cluster map directory at each client set-up.
  setenv("JUQ_CLUSTER_MAP_DIR", dir_.c_str(), 1);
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
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace qdbus::kvstore::testing
