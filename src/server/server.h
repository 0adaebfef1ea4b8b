// The D-Bus front-end of quarnel-dbus: the node object "/io/corvane/Quarnel1", one object per
// published cluster under "/io/corvane/Quarnel1/Clusters", and the well-known bus name.
//
// The back-end is reached only through ClusterFactory and the four interfaces of Cluster.
//
// Threads: Add, Remove and Stop are called by one thread at a time (the registry's, or the main
// thread), never two at once. D-Bus calls run on a new thread each (see dbus/connection.h), with
// a context that is never cancelled, concurrently with each other and with Add and Remove.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "heartbeat/service.h"
#include "journal/journal.h"
#include "registry/recorder.h"
#include "server/dbus/connection.h"
#include "stat/stat.h"

namespace qdbus::server {

inline constexpr char kBusName[] = "io.corvane.Quarnel1";
inline constexpr char kNodePath[] = "/io/corvane/Quarnel1";
inline constexpr char kNodeInterface[] = "io.corvane.Quarnel1.Node";
inline constexpr char kClusterInterface[] = "io.corvane.Quarnel1.Cluster";
inline constexpr char kHeartbeatServiceInterface[] = "io.corvane.Quarnel1.Cluster.Heartbeat.Service";
inline constexpr char kHeartbeatClientInterface[] = "io.corvane.Quarnel1.Cluster.Heartbeat.Client";
inline constexpr char kErrorQuarnel[] = "io.corvane.Quarnel1.Error.Quarnel";
inline constexpr char kErrorGeneric[] = "io.corvane.Quarnel1.Error.Generic";

// The longest a D-Bus call waits for a cluster, counted from the call's start: shorter than the
// 25 s that a D-Bus caller waits for a reply by default, so that the caller gets the service's own
// error rather than a time-out of its own. Only what the call's thread waits for is bounded, never
// what outlives the call.
inline constexpr std::chrono::seconds kCallBound{20};

// Option of NewServer: the node's HostId property.
struct HostIdOption {
  std::string value;
};

// The back-end's interfaces, implemented per cluster. All may be called from any thread.

class Shutdownable {
 public:
  virtual ~Shutdownable() = default;
  // Ends the cluster's use for good; returns when operations in flight have finished.
  virtual void Shutdown(const base::Context& ctx) = 0;
};

class ClusterAccess {
 public:
  virtual ~ClusterAccess() = default;
  virtual base::Error Ping(const base::Context& ctx) = 0;
  virtual base::Result<stat::Cluster> Stat(const base::Context& ctx) = 0;
};

// The storage and the observer of a cluster's heartbeat journal service.
class HeartbeatService : public heartbeat::Storage, public heartbeat::Observer {};

class HeartbeatClient {
 public:
  virtual ~HeartbeatClient() = default;
  // Every host's journal of the cluster, merged.
  virtual base::Result<journal::Instance> LoadJournal() = 0;
};

// One cluster as the back-end hands it over.
struct Cluster {
  std::shared_ptr<Shutdownable> shutdownable;  // may be null: nothing to shut down
  std::shared_ptr<ClusterAccess> access;
  std::shared_ptr<HeartbeatService> heartbeat_service;
  std::shared_ptr<HeartbeatClient> heartbeat_client;
};

class ClusterFactory {
 public:
  virtual ~ClusterFactory() = default;
  // The cluster's record; opens no connection yet. Cannot fail.
  virtual Cluster MakeCluster(const std::string& name) = 0;
};

class Cache;
class Publisher;

// The server: the node object, the published clusters and their objects.
class Server final : public registry::Recorder {
 public:
  // Publishes the cluster's objects at internal::MakeClusterPath(name), caches them and emits
  // ClusterListModified. A failed publication is returned at once: nothing is cached or emitted.
  // A name that is still published is replaced; once the new objects are published the replaced
  // cluster is shut down and its journal service stopped. Returns the emission's error.
  base::Error Add(const std::string& name) override;
  // Takes the cluster out of the cache; if it was there, shuts the cluster down (its objects
  // answer calls meanwhile), stops its journal service and withdraws its objects. Emits
  // ClusterListModified in any case and returns the emission's error.
  base::Error Remove(const std::string& name) override;
  // Removes every published cluster (ignoring errors), then withdraws the node object. The
  // connection stays open. Call only once the registry no longer calls Add or Remove.
  void Stop();

  // For NewServer only.
  struct Token {};
  Server(Token, std::shared_ptr<dbus::Connection> conn, std::shared_ptr<ClusterFactory> cf, base::LoggerPtr logger);
  ~Server() override;

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<dbus::Connection>,
                                                         std::shared_ptr<ClusterFactory>, std::vector<std::any>);

  base::Error emitClusterListModifiedSignal();

  const std::shared_ptr<dbus::Connection> conn_;
  const std::shared_ptr<Cache> clusters_;
  const std::shared_ptr<ClusterFactory> cf_;
  const std::shared_ptr<Publisher> publisher_;
  const base::LoggerPtr logger_;
};

// Exports the node object on conn and returns the server, or the export's error.
//
// Options, applied in order, a later one replacing an earlier one of its kind:
// - a logger (base::LoggerPtr, or std::shared_ptr<base::Logger>): the server logs on its child
//   "dbus-service" (default: a logger that discards everything);
// - HostIdOption: the node's HostId (default empty).
// Any other value, an empty std::any or a null logger included, is a programming error: the
// process stops with "unknown option <the value>".
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<dbus::Connection> conn,
                                                std::shared_ptr<ClusterFactory> factory, std::vector<std::any> options);

// The holder of a well-known bus name. Acquire and Release may be called from any thread.
class BusName {
 public:
  BusName(std::string name, std::shared_ptr<dbus::Connection> conn);

  // Requests the name without queueing. Fails with "bus name <name> is already taken" unless
  // the bus makes this connection the primary owner, or with the request's own error.
  base::Error Acquire();
  // Releases the name. Fails with "cannot release bus name <name>" unless the bus released it,
  // or with the request's own error. Waits at most kReleaseTimeout for the bus's answer, and
  // holds up nothing else on the connection meanwhile: a bus that does not answer must not hold
  // up the shutdown (the bus drops the name with the connection anyway).
  base::Error Release();

  static constexpr std::chrono::milliseconds kReleaseTimeout{2000};

 private:
  std::string name_;
  std::shared_ptr<dbus::Connection> conn_;
};

BusName NewBusName(std::string name, std::shared_ptr<dbus::Connection> conn);

}  // namespace qdbus::server
