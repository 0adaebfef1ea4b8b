// The cluster factory: backs every published cluster with its back-end objects, which share one
// lazily opened connection to the cluster's metadata server.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "quarnel/cluster.h"
#include "quarnel/internal/connection.h"
#include "server/server.h"

namespace qdbus::quarnel {

// The longest a D-Bus caller's operation waits for a cluster: shorter than the 25 s that a D-Bus
// caller waits for a reply by default, so that the caller gets the service's own error rather
// than a time-out of its own. Such an operation also ends as soon as its cluster's shutdown
// begins. Only what the call's thread waits for is bounded, never what outlives the call.
inline constexpr std::chrono::seconds kCallBound{20};

// Installs the bridge of the cluster library's log lines into logger (once per process; see
// internal::InitJUQLogging), then returns the factory of the clusters' back-end records, which
// logs on logger. Cannot fail.
class factory;
std::shared_ptr<factory> NewFactory(base::LoggerPtr logger);

class shutdown;

class factory final : public server::ClusterFactory {
 public:
  // call_bound: how long a D-Bus caller's operation waits at most (tests shorten it).
  explicit factory(base::LoggerPtr logger, std::chrono::steady_clock::duration call_bound = kCallBound)
      : logger(std::move(logger)), callBound(call_bound) {}

  // The cluster's record: a cluster context (cancelled by the record's shutdown), a connection
  // that is not open yet, the cluster logger ("quarnel" with "cluster" = name), and the four
  // back-end objects over them. Does no input or output; cannot fail.
  server::Cluster MakeCluster(const std::string& name) override;

  // Shuts down, side by side, every record made here that is still alive and not shut down yet,
  // each with ctx, and returns once all are down (the process's exit: the clusters whose servers
  // cannot be reached then hold it up once, not once each). A later Shutdown of such a record
  // changes nothing more. Thread-safe.
  void ShutdownClusters(const base::Context& ctx);

 private:
  const base::LoggerPtr logger;
  const std::chrono::steady_clock::duration callBound;
  std::mutex mu_;
  std::vector<std::weak_ptr<shutdown>> made_;  // guarded by mu_
};

class heartbeatService;

// The end of one cluster's record. Thread-safe; the second and later calls change nothing more.
class shutdown final : public server::Shutdownable {
 public:
  shutdown(base::CancelFunc cancel, std::shared_ptr<internal::LazyConnection> conn,
           std::shared_ptr<heartbeatService> hb)
      : cancel(std::move(cancel)), conn(std::move(conn)), hb(std::move(hb)) {}

  // In this order: cancels the cluster context (every D-Bus caller's wait on the cluster and a
  // journal read in flight end), shuts the heartbeat service down (its watches end; the journal
  // key is deleted if this process stored it), then closes the connection once the operations
  // in flight have let it go. Afterwards every operation of the record fails with
  // "connection is already closed".
  void Shutdown(const base::Context& ctx) override;

  // Whether a Shutdown has finished.
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  const base::CancelFunc cancel;
  const std::shared_ptr<internal::LazyConnection> conn;
  const std::shared_ptr<heartbeatService> hb;
};

}  // namespace qdbus::quarnel
