// The simulated metadata server on the stand-in RPC libraries: a listening endpoint on a
// loopback address that hands every request to a Service, the cluster's file in the stand-in's
// cluster map, and the control interface.
//
// Thread-safety: Start, Stop and the destructor from one owning thread; the accessors from any
// thread. Requests are handled on the library's loop threads (never the demultiplexing call
// itself: each request is posted as a job) and answered from whichever thread produces the
// answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "control.h"
#include "service.h"

struct juq_msg;
struct juq_process;
struct juq_rpc;
struct juq_rpc_engine;

namespace qdbus::mdssim {

struct JuqServerOptions {
  std::string cluster;                  // required: the cluster's name in the cluster map
  std::string listen = "127.0.0.1:0";   // the metadata-server endpoint; port 0 picks one
  std::string control = "127.0.0.1:0";  // the control interface; port 0 picks one
  // Directory of the cluster map; empty: $JUQ_CLUSTER_MAP_DIR, else the library's default.
  std::string map_dir;
  bool register_cluster = true;         // write <map_dir>/<cluster>
  uint32_t max_msg_size = 0;            // of accepted connections; 0: the library's default
  // The store is read from this file at the start (when it exists) and written to it at Stop,
  // so that a restarted server goes on from the same store; empty: a new store each start.
  std::string state_file;
  ServiceOptions service;
};

class JuqServer {
 public:
  ~JuqServer();  // Stop()
  JuqServer(const JuqServer&) = delete;
  JuqServer& operator=(const JuqServer&) = delete;

  static base::Result<std::unique_ptr<JuqServer>> Start(JuqServerOptions options);

  // The metadata-server endpoint, "a.b.c.d:port".
  const std::string& Address() const { return address_; }
  // The control interface, "a.b.c.d:port".
  const std::string& ControlAddress() const { return control_->Address(); }
  // The cluster's file in the cluster map, or empty when not registered.
  const std::string& ClusterFile() const { return cluster_file_; }
  Service& service() { return *service_; }

  // Answers what is parked, stops the control interface and the endpoint (requests that come
  // meanwhile have their connection dropped), ends the library process, saves the store to the
  // state file (if any) and removes the cluster's file (when it still names this server).
  // Idempotent.
  void Stop();
  // Why the store could not be saved at Stop (no error when it was, or there is no state file).
  const base::Error& StateError() const { return state_error_; }

 private:
  JuqServer() = default;
  struct Inflight;
  static int32_t Demux(juq_rpc* rpc, juq_msg* msg);
  static void HandleJob(void* server, void* msg);

  std::unique_ptr<Inflight> inflight_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<ControlServer> control_;
  juq_process* proc_ = nullptr;
  juq_rpc_engine* eng_ = nullptr;
  juq_rpc* ep_ = nullptr;
  std::string address_;
  std::string cluster_file_;
  std::string cluster_file_content_;
  std::string state_file_;
  base::Error state_error_;
  bool stopped_ = false;
};

// The directory of the stand-in's cluster map in effect for this process.
std::string ClusterMapDir();

}  // namespace qdbus::mdssim
