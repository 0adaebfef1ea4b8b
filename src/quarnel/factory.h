// The cluster factory: backs every published cluster with its back-end objects, which share one
// lazily opened connection to the cluster's metadata server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/signal.h"
#include "quarnel/cluster.h"
#include "quarnel/internal/connection.h"
#include "server/server.h"

namespace qdbus::quarnel {

// The longest a D-Bus caller's operation waits for a cluster (server::kCallBound). Such an
// operation also ends as soon as its cluster's shutdown begins.
inline constexpr std::chrono::seconds kCallBound = server::kCallBound;

// How long the process's exit takes, at most, from the signal on: a removal under way when it
// begins, the clusters' shutdowns and the ends of those that go on after their removal (a
// connection kept for a store or a delete still on its way to the server) all end by then, so
// that the process ends within 8 s.
inline constexpr std::chrono::seconds kExitBound{7};

// The ends of cluster shutdowns that go on after the removal, each on a thread of its own until
// it is done or Finish ends it. Thread-safe.
class laterEnds {
 public:
  laterEnds();
  // Ends and joins every one still running.
  ~laterEnds();
  laterEnds(const laterEnds&) = delete;
  laterEnds& operator=(const laterEnds&) = delete;

  // Runs fn on a thread of its own (on this one when none can be had) with a context that ends
  // with Finish; joins the threads of those that have finished.
  void Run(std::function<void(const base::Context&)> fn);
  // Waits until every one has finished, or ctx has ended; then ends those still running and
  // joins them all. A later Run runs fn with an ended context.
  void Finish(const base::Context& ctx);

 private:
  struct entry {
    std::thread thread;
    base::Signal done;
  };
  base::Context ctx_;  // constant after construction
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<entry> entries_;  // guarded by mu_
};

// Installs the bridge of the cluster library's log lines into logger (once per process; see
// internal::InitJUQLogging), then returns the factory of the clusters' back-end records, which
// logs on logger. Cannot fail.
class factory;
std::shared_ptr<factory> NewFactory(base::LoggerPtr logger);

class shutdown;
class inFlight;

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
  // cannot be reached then hold it up once, not once each), and the ends of every shutdown that
  // went on after it (of records shut down before as well) have finished, or ctx has ended: those
  // still running then end at once. A later Shutdown of such a record changes nothing more.
  // Thread-safe.
  void ShutdownClusters(const base::Context& ctx);

  // The process's exit begins: from the moment ctx ends, every wait of the shutdowns of records
  // made here ends as well, of a shutdown under way (a removal that the exit waits for) as of
  // those still to come, so that one deadline bounds the whole exit. Call it once, before waiting
  // for a removal under way. Thread-safe.
  void Exiting(const base::Context& ctx);

 private:
  const base::LoggerPtr logger;
  const std::chrono::steady_clock::duration callBound;
  const std::shared_ptr<laterEnds> later_ = std::make_shared<laterEnds>();
  std::mutex mu_;
  std::vector<std::weak_ptr<shutdown>> made_;  // guarded by mu_
  // Per cluster name, shared by the heartbeat objects of every record made for it: a record made
  // after a removal waits for what the earlier records still do at the server. An entry lives
  // while a record or the end of a shutdown holds it. Guarded by mu_.
  std::map<std::string, std::weak_ptr<inFlight>> ends_;
  // Ends with the context given to Exiting; every record's shutdown waits no longer. Constant
  // after construction.
  const std::pair<base::Context, base::CancelFunc> exit_ = base::WithCancel(base::Context::Background());
  base::Subscription exitWhen_;  // guarded by mu_
};

class heartbeatService;

// The end of one cluster's record. Thread-safe; the second and later calls change nothing more.
class shutdown final : public server::Shutdownable {
 public:
  // exiting: ends with the process's exit; the waits of Shutdown end with it as well as with the
  // context Shutdown is given.
  shutdown(base::CancelFunc cancel, std::shared_ptr<internal::LazyConnection> conn,
           std::shared_ptr<heartbeatService> hb, std::shared_ptr<laterEnds> later, base::Context exiting)
      : cancel(std::move(cancel)),
        conn(std::move(conn)),
        hb(std::move(hb)),
        later(std::move(later)),
        exiting(std::move(exiting)) {}

  // In this order: cancels the cluster context (every D-Bus caller's wait on the cluster and a
  // journal read in flight end), shuts the heartbeat service down (its watches end; the journal
  // key is deleted if this process stored it), then closes the connection once the operations
  // in flight have let it go. Afterwards every operation of the record fails with
  // "connection is already closed". When a store or the journal key's delete is still on its
  // way to the server once the heartbeat service's bound has passed, the connection is kept
  // after Shutdown returns, on a thread of `later`: until the store has ended (at most
  // kStoreEndBound), then the journal key is deleted; and until the library is done with the
  // delete (at most kStoreEndBound); then the connection is closed, and the delete's outcome is
  // logged as at the removal. Every wait ends with ctx, or with the process's exit.
  void Shutdown(const base::Context& ctx) override;

  // Whether a Shutdown has finished.
  bool done() const { return done_.load(); }

  const std::string& clusterName() const { return conn->ClusterName(); }

  // Keeps `hold` until a Shutdown has finished (drops it at once when one has): a record made
  // for the same cluster while this one still runs waits for this one's end.
  void holdUntilDone(std::shared_ptr<const void> hold);

 private:
  std::once_flag once_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<const void>> holds_;  // guarded by mu_; empty once done
  const base::CancelFunc cancel;
  const std::shared_ptr<internal::LazyConnection> conn;
  const std::shared_ptr<heartbeatService> hb;
  const std::shared_ptr<laterEnds> later;
  const base::Context exiting;
};

}  // namespace qdbus::quarnel
