/*
 * Implements the server: describing and parsing NewServer's options, a mutex-guarded cache of
 * Composites by name, the node object, cluster add and remove, and the bus-name holder. NewServer
 * builds the Server, then a Node that shares the server's cache, and publishes the node through
 * the Publisher. Add makes a record through the factory, publishes it, caches it and signals.
 * Remove takes the entry out of the cache, shuts it down, hides it and signals. Both return the
 * error of the ClusterListModified emission.
 */
#include "server/server.h"

#include <cstdio>
#include <type_traits>

#include "base/fatal.h"
#include "server/internal.h"

namespace qdbus::server {

namespace introspection = dbus::introspection;

namespace {

constexpr char kClusterListModified[] = "ClusterListModified";
constexpr char kHostIdProperty[] = "HostId";

// Go-like quoting: printable ASCII as it is, the rest escaped.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A quote or backslash gets a backslash in front, and any byte outside 0x20..0x7e becomes
    // \xNN. So a, quote, b, newline gives "a\"b\x0a", as the test expects.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    }
  }
  out.push_back('"');
  return out;
}

// Matches only when value holds exactly T, because std::any_cast does not convert. So 42 stored as
// int gives "int(42)" only in the int instantiation. A bool prints as true or false with no type
// name.
template <class T>
bool describeNumber(const std::any& value, std::string* out) {
  if (const T* v = std::any_cast<T>(&value)) {
    if constexpr (std::is_same_v<T, bool>) {
      *out = *v ? "true" : "false";
    } else {
      *out = base::TypeName(typeid(T)) + "(" + std::to_string(*v) + ")";
    }
    return true;
  }
  return false;
}

}  // namespace

// Tries each kind in turn: empty, then the three string kinds quoted, then the listed arithmetic
// types, then null loggers. Anything else gives its type name and "{...}", a non-null logger
// included. A null const char* gives "(const char*)(nil)" instead of being read.
std::string describeOption(const std::any& value) {
  if (!value.has_value()) return "<nil>";
  if (const auto* s = std::any_cast<std::string>(&value)) return quote(*s);
  if (const auto* s = std::any_cast<const char*>(&value)) return *s ? quote(*s) : "(const char*)(nil)";
  if (const auto* s = std::any_cast<std::string_view>(&value)) return quote(std::string(*s));
  std::string out;
  if (describeNumber<bool>(value, &out) || describeNumber<int>(value, &out) || describeNumber<unsigned>(value, &out) ||
      describeNumber<long>(value, &out) || describeNumber<unsigned long>(value, &out) ||
      describeNumber<long long>(value, &out) || describeNumber<unsigned long long>(value, &out) ||
      describeNumber<double>(value, &out) || describeNumber<float>(value, &out) || describeNumber<char>(value, &out)) {
    return out;
  }
  if (const auto* l = std::any_cast<base::LoggerPtr>(&value); l && !*l) return "base::LoggerPtr(nil)";
  if (const auto* l = std::any_cast<std::shared_ptr<base::Logger>>(&value); l && !*l) {
    return "std::shared_ptr<base::Logger>(nil)";
  }
  return base::TypeName(value.type()) + "{...}";
}

// Cache.

std::shared_ptr<Composite> Cache::add(const std::string& name, std::shared_ptr<Composite> composite) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] makes an empty slot for a new name, so replaced is null then. For a cached name,
  // the old Composite is handed back for the caller to end.
  std::shared_ptr<Composite>& slot = items_[name];
  std::shared_ptr<Composite> replaced = std::move(slot);
  slot = std::move(composite);
  return replaced;
}

std::shared_ptr<Composite> Cache::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(name);
  // A name not in the cache gives null, which Server::Remove takes as nothing to shut down.
  if (it == items_.end()) return nullptr;
  std::shared_ptr<Composite> c = std::move(it->second);
  items_.erase(it);
  return c;
}

std::vector<std::string> Cache::list() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the names under the lock, so callers such as Stop can walk them while the cache
  // changes.
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& [name, c] : items_) names.push_back(name);
  return names;
}

// Node.

Node::Node(std::shared_ptr<Cache> c, std::string host_id)
    : c_(std::move(c)),
      host_id_(std::move(host_id)),
      props_{{kNodeInterface, {{kHostIdProperty, dbus::Property{host_id_, dbus::EmitsChangedSignal::kConst}}}}} {}

dbus::MethodTable Node::methods() {
  // The handler holds the node by shared_ptr, which keeps the node and its cache alive while the
  // table lives. shared_from_this needs the Node to be owned by a shared_ptr, as in NewServer.
  auto self = shared_from_this();
  dbus::MethodTable t;
  t["ListClusters"] = {"", "as", [self](dbus::MethodCall& call) { call.Reply({self->c_->list()}); }};
  return t;
}

introspection::Node Node::introspect() {
  introspection::Node node;
  introspection::Interface iface = describeMethods(kNodeInterface, methods());
  // The "Clusters" child added below lets introspecting clients find the cluster objects under the
  // node.
  iface.signals.push_back({kClusterListModified, {}, {}});
  // The constructor always fills the kNodeInterface entry, so at() finds it.
  for (const auto& [name, p] : props_.at(kNodeInterface)) {
    iface.properties.push_back({name,
                                dbus::SignatureOf(p.value),
                                "read",
                                {{"org.freedesktop.DBus.Property.EmitsChangedSignal", dbus::ToString(p.mode)}}});
  }
  node.interfaces.push_back(std::move(iface));
  node.interfaces.push_back(introspection::PropertiesInterface());
  node.children.push_back({"Clusters", {}, {}});
  return node;
}

// Server.

Server::Server(Token, std::shared_ptr<dbus::Connection> conn, std::shared_ptr<ClusterFactory> cf,
               base::LoggerPtr logger)
    : conn_(conn),
      clusters_(std::make_shared<Cache>()),
      cf_(std::move(cf)),
      publisher_(std::make_shared<Publisher>(conn)),
      logger_(std::move(logger)) {}

Server::~Server() = default;

base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<dbus::Connection> conn,
                                                std::shared_ptr<ClusterFactory> factory,
                                                std::vector<std::any> options) {
  base::LoggerPtr logger = base::Discard();
  std::string host_id;
  // Each option is matched by exact type, and a later logger or HostIdOption replaces an earlier
  // one. A null logger fails both logger checks and reaches Fatal, as an empty std::any does.
  for (const auto& option : options) {
    if (const auto* l = std::any_cast<base::LoggerPtr>(&option); l && *l) {
      logger = (*l)->WithName("dbus-service");
    } else if (const auto* ml = std::any_cast<std::shared_ptr<base::Logger>>(&option); ml && *ml) {
      logger = (*ml)->WithName("dbus-service");
    } else if (const auto* h = std::any_cast<HostIdOption>(&option)) {
      host_id = h->value;
    } else {
      base::Fatal("unknown option " + describeOption(option));
    }
  }
  auto server = std::make_shared<Server>(Server::Token{}, conn, std::move(factory), logger);
  // The node shares the server's cache, so ListClusters sees every Add and Remove.
  auto node = std::make_shared<Node>(server->clusters_, host_id);
  // On an export error no server is returned and the one just built is dropped.
  if (base::Error err = server->publisher_->doOne(node, kNodePath, kNodeInterface)) return {nullptr, err};
  return {server, base::Error()};
}

base::Error Server::emitClusterListModifiedSignal() {
  return conn_->EmitSignal(kNodePath, kNodeInterface, kClusterListModified);
}

namespace {

// Ends what a cluster record runs: the cluster itself, then its journal service. Not the other
// way round: a Start under way holds the service object's lock while it loads, and a running
// service's merge thread may be storing; both wait on the cluster for as long as it keeps failing
// with codes that are retried, and only the cluster's shutdown ends those waits. Once the cluster
// is shut down no Start can succeed any more, so stopping afterwards catches every service.
void shutDown(const Composite& c) {
  if (c.record.shutdownable) c.record.shutdownable->Shutdown(base::Context::Background());
  c.hs->stop();
}

}  // namespace

base::Error Server::Add(const std::string& name) {
  logger_->Info("add cluster", {{"cluster", name}});
  Cluster record = cf_->MakeCluster(name);
  std::shared_ptr<Composite> c = newComposite(name, std::move(record), logger_);
  // On error nothing is cached and nothing is signalled. The record just made is dropped without a
  // shutdown.
  if (base::Error err = c->publishVia(*publisher_)) return err;
  // A name still published (the registry saw it created again): the new objects have replaced
  // the old exports, so the old record only needs to be ended.
  if (std::shared_ptr<Composite> replaced = clusters_->add(name, c)) shutDown(*replaced);
  // The signal goes out only after the cache has changed, so a client that reacts by listing sees
  // the new name.
  return emitClusterListModifiedSignal();
}

base::Error Server::Remove(const std::string& name) {
  logger_->Info("remove cluster", {{"cluster", name}});
  if (std::shared_ptr<Composite> c = clusters_->remove(name)) {
    // The objects stay exported, and answer, while the cluster shuts down.
    shutDown(*c);
    c->hideVia(*publisher_);
  }
  // Signals even for a name that was not cached.
  return emitClusterListModifiedSignal();
}

void Server::Stop() {
  // list() returns a copy, so Remove changing the cache does not disturb the loop. Each Remove
  // still signals, and its error is dropped.
  for (const std::string& name : clusters_->list()) (void)Remove(name);
  // The node is withdrawn last, so ListClusters answers until every cluster is gone. A second Stop
  // finds an empty cache and only repeats this step.
  publisher_->undo(kNodePath, kNodeInterface);
}

// BusName.

BusName::BusName(std::string name, std::shared_ptr<dbus::Connection> conn)
    : name_(std::move(name)), conn_(std::move(conn)) {}

BusName NewBusName(std::string name, std::shared_ptr<dbus::Connection> conn) {
  return BusName(std::move(name), std::move(conn));
}

base::Error BusName::Acquire() {
  // Without queueing, the bus answers at once. Any answer but primary owner fails, including when
  // this connection already owns the name.
  base::Result<uint32_t> r = conn_->RequestName(name_, dbus::kNameDoNotQueue);
  if (r.err) return r.err;
  if (r.value != dbus::kRequestNamePrimaryOwner) return base::NewError("bus name " + name_ + " is already taken");
  return base::Error();
}

base::Error BusName::Release() {
  base::Result<uint32_t> r = conn_->ReleaseName(name_, kReleaseTimeout);
  if (r.err) return r.err;
  // Any answer but released becomes this error, for example when another connection holds the
  // name.
  if (r.value != dbus::kReleaseNameReleased) return base::NewError("cannot release bus name " + name_);
  return base::Error();
}

}  // namespace qdbus::server
