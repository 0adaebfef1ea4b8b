// A key-value client against an in-process simulated metadata server, for tests and
// benchmarks: the simulator registered in a cluster map of its own, a library process with an
// engine, the metadata-server client and the key-value client on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/mds_client.h"
#include "juq_server.h"
#include "kvstore/kvstore.h"

namespace qdbus::kvstore::testing {

struct SimClusterOptions {
  // Maximum message size of the connection (header included); 0: the library's default.
  uint32_t max_msg_size = 0;
  // Keep the store here across StopServer/RestartServer (empty: the server cannot be restarted).
  std::string state_file;
  mdssim::ServiceOptions service;
};

class SimCluster {
 public:
  // Starts the simulator (registered in the process's cluster map, kv_harness.h) and connects a
  // client; a failure to set up ends the process.
  explicit SimCluster(SimClusterOptions options = {});
  ~SimCluster();

  // The metadata server goes away: it stops serving and saves its store.
  void StopServer();
  // It comes back on the same address with the store it saved.
  void RestartServer();

  mdssim::Service& sim() { return server_->service(); }
  mdssim::JuqServer& server() { return *server_; }
  Client& kv() { return *kv_; }
  rpc::MDSClient& mds() { return *mds_; }

 private:
  void startServer(const std::string& listen);

  SimClusterOptions options_;
  std::string cluster_;
  std::unique_ptr<mdssim::JuqServer> server_;
  std::unique_ptr<event_loop::EvtLoop> loop_;
  std::shared_ptr<rpc::MDSClient> mds_;
  std::unique_ptr<Client> kv_;
};

}  // namespace qdbus::kvstore::testing
