// The server's insides: D-Bus objects, the publisher, the cache and the cluster composite.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "heartbeat/service.h"
#include "server/dbus/connection.h"
#include "server/dbus/introspection.h"
#include "server/server.h"

namespace qdbus::server {

// One D-Bus interface implementation that the publisher can export.
class Object {
 public:
  virtual ~Object() = default;
  // The D-Bus methods of the interface. Handlers keep the object alive while they run.
  virtual dbus::MethodTable methods() = 0;
  // The object's introspection data.
  virtual dbus::introspection::Node introspect() = 0;
  // The object's property tables by interface, or null without any.
  virtual const dbus::PropertyTables* properties() const { return nullptr; }
};

// The description of an interface made of a method table: methods in name order, one argument
// per parameter ("in") and per result ("out"), no names, no annotations.
dbus::introspection::Interface describeMethods(const std::string& name, const dbus::MethodTable& methods);

// Exports and withdraws objects on a connection.
class Publisher {
 public:
  explicit Publisher(std::shared_ptr<dbus::Connection> conn) : conn_(std::move(conn)) {}

  // exposeInterface, then the object's introspection data.
  base::Error doOne(const std::shared_ptr<Object>& object, const std::string& path, const std::string& name);
  // exposeInterface for each entry in table order, stopping at the first error (what was exported
  // stays), then the combined introspection data of all of them.
  base::Error doMany(const std::string& path, const std::map<std::string, std::shared_ptr<Object>>& table);
  // The object's methods under name at path, then its properties if it has any.
  base::Error exposeInterface(const std::shared_ptr<Object>& object, const std::string& path, const std::string& name);
  // Renders the node, with the standard Introspectable description appended unless present, and
  // exports the document at path.
  base::Error addIntrospection(dbus::introspection::Node node, const std::string& path);
  // Withdraws Introspectable, Properties and the interface name at path, ignoring every result.
  void undo(const std::string& path, const std::string& name);

 private:
  const std::shared_ptr<dbus::Connection> conn_;
};

struct Composite;

// The published clusters by name (unescaped). Thread-safe.
class Cache {
 public:
  // Stores the composite under name and returns the entry it replaced, if any.
  std::shared_ptr<Composite> add(const std::string& name, std::shared_ptr<Composite> composite);
  // Takes the entry out and returns it, or null when the name is absent.
  std::shared_ptr<Composite> remove(const std::string& name);
  // Every cached name.
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Composite>> items_;  // guarded by mu_
};

// The node object at kNodePath.
class Node final : public Object, public std::enable_shared_from_this<Node> {
 public:
  Node(std::shared_ptr<Cache> c, std::string host_id);
  dbus::MethodTable methods() override;
  dbus::introspection::Node introspect() override;
  const dbus::PropertyTables* properties() const override { return &props_; }

 private:
  const std::shared_ptr<Cache> c_;
  const std::string host_id_;
  const dbus::PropertyTables props_;  // constant after construction
};

// io.corvane.Quarnel1.Cluster: Ping and Stat.
class ClusterAccessObject final : public Object, public std::enable_shared_from_this<ClusterAccessObject> {
 public:
  explicit ClusterAccessObject(std::shared_ptr<ClusterAccess> delegate) : delegate_(std::move(delegate)) {}
  dbus::MethodTable methods() override;
  dbus::introspection::Node introspect() override;

 private:
  const std::shared_ptr<ClusterAccess> delegate_;
};

// io.corvane.Quarnel1.Cluster.Heartbeat.Service: Start and Stop of the cluster's journal service.
class HeartbeatServiceObject final : public Object, public std::enable_shared_from_this<HeartbeatServiceObject> {
 public:
  // call_bound: how long a Start waits at most (tests shorten it).
  HeartbeatServiceObject(std::shared_ptr<HeartbeatService> delegate, base::LoggerPtr logger,
                         std::chrono::steady_clock::duration call_bound = kCallBound)
      : delegate_(std::move(delegate)), logger_(std::move(logger)), callBound_(call_bound) {}
  dbus::MethodTable methods() override;
  dbus::introspection::Node introspect() override;

  // Creates the journal service unless one runs; returns the creation's error. Everything it
  // waits for (a Start or Stop under way, the creation's load, watch start and first store)
  // shares one deadline, the call bound from its start; once it has passed, the deadline's error.
  base::Error start();
  // Shuts the running journal service down, if any, and forgets it. Waits for the Starts and
  // Stops that came before it (each Start at most the call bound from its own start, so at most
  // the call bound from this one's), then for the service's end (a moment at most).
  void stop();

  // For tests: the starts and stops in line, the one in its turn included; and a wait until at
  // least n are (false when the timeout passed first).
  size_t CallsInLineForTesting();
  bool WaitForCallsInLineForTesting(size_t n, std::chrono::steady_clock::duration timeout);

 private:
  class turn;

  const std::shared_ptr<HeartbeatService> delegate_;
  const base::LoggerPtr logger_;
  const std::chrono::steady_clock::duration callBound_;
  // Starts and stops run one at a time, each in its turn from its beginning to its return, in
  // the order in which they came.
  std::mutex mu_;
  // One entry per start or stop waiting for its turn or in it, in the order they came; the front
  // is in its turn. Each entry is the condition its call waits on. Guarded by mu_.
  std::list<std::condition_variable> line_;
  std::condition_variable lineGrew_;  // for WaitForCallsInLineForTesting
  std::unique_ptr<heartbeat::Service> service_;  // used only in a turn
};

// io.corvane.Quarnel1.Cluster.Heartbeat.Client: GetJournal.
class HeartbeatClientObject final : public Object, public std::enable_shared_from_this<HeartbeatClientObject> {
 public:
  explicit HeartbeatClientObject(std::shared_ptr<HeartbeatClient> delegate) : delegate_(std::move(delegate)) {}
  dbus::MethodTable methods() override;
  dbus::introspection::Node introspect() override;

 private:
  const std::shared_ptr<HeartbeatClient> delegate_;
};

// One published cluster: its record and its three objects at path. Constant after construction.
struct Composite {
  std::string name;
  Cluster record;
  std::string path;
  std::shared_ptr<ClusterAccessObject> ca;
  std::shared_ptr<HeartbeatServiceObject> hs;
  std::shared_ptr<HeartbeatClientObject> hc;

  // Exports the three objects at path with their combined introspection data.
  base::Error publishVia(Publisher& publisher) const;
  // Withdraws them.
  void hideVia(Publisher& publisher) const;
};

std::shared_ptr<Composite> newComposite(const std::string& name, Cluster record, const base::LoggerPtr& logger);

// The D-Bus error for an error: none for no error; kErrorQuarnel with (code's low 32 bits, message)
// for an error that is itself a servererror::QuarnelError; kErrorGeneric with (text) otherwise.
struct ErrorReply {
  std::string name;
  std::vector<dbus::Value> body;
};
std::optional<ErrorReply> handleError(const base::Error& err);

// Replies err through handleError, or the results when there is no error.
void replyResult(dbus::MethodCall& call, const base::Error& err, const std::vector<dbus::Value>& results = {});

// A readable representation of an option value for "unknown option ...": "<nil>" for an empty
// value, a quoted text for strings, the type and value for numbers and booleans, the type name
// otherwise.
std::string describeOption(const std::any& value);

}  // namespace qdbus::server
