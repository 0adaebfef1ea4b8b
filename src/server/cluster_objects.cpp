// The three objects of a published cluster, and the error replies of every D-Bus method.

#include <optional>

#include "base/context.h"
#include "journal/journal.h"
#include "server/cluster_path.h"
#include "server/internal.h"
#include "server/servererror.h"
#include "stat/stat.h"

namespace qdbus::server {

std::optional<ErrorReply> handleError(const base::Error& err) {
  if (!err) return std::nullopt;
  // Only the exact kind counts: an error that wraps a QuarnelError is a generic one.
  if (const auto* q = err.As<servererror::QuarnelError>()) {
    auto code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q->Code)));
    return ErrorReply{kErrorQuarnel, {code, q->Message}};
  }
  return ErrorReply{kErrorGeneric, {err.Text()}};
}

void replyResult(dbus::MethodCall& call, const base::Error& err, const std::vector<dbus::Value>& results) {
  if (auto reply = handleError(err)) {
    call.ReplyError(reply->name, reply->body);
  } else {
    call.Reply(results);
  }
}

namespace {

dbus::introspection::Node describeObject(const std::string& name, const dbus::MethodTable& methods) {
  dbus::introspection::Node node;
  node.interfaces.push_back(describeMethods(name, methods));
  return node;
}

}  // namespace

dbus::MethodTable ClusterAccessObject::methods() {
  auto self = shared_from_this();
  dbus::MethodTable t;
  t["Ping"] = {"", "", [self](dbus::MethodCall& call) {
                 replyResult(call, self->delegate_->Ping(base::Context::Background()));
               }};
  t["Stat"] = {"", "s", [self](dbus::MethodCall& call) {
                 base::Result<stat::Cluster> r = self->delegate_->Stat(base::Context::Background());
                 if (r.err) {
                   replyResult(call, r.err);
                   return;
                 }
                 replyResult(call, base::Error(), {stat::ToJson(r.value)});
               }};
  return t;
}

dbus::introspection::Node ClusterAccessObject::introspect() { return describeObject(kClusterInterface, methods()); }

// One start's or stop's turn on the object, from the wait for it to the end of the scope. Calls
// take their turns in the order in which they came: each joins the end of the line, and the call
// at its front is in its turn.
class HeartbeatServiceObject::turn {
 public:
  // Waits until every start and stop that came before this one has had its turn, or until `until`
  // has passed; then this call leaves the line without holding up those behind it.
  turn(HeartbeatServiceObject& o, std::optional<base::Context::Clock::time_point> until) : o_(o) {
    std::unique_lock<std::mutex> lock(o_.mu_);
    me_ = o_.line_.emplace(o_.line_.end());
    o_.lineGrew_.notify_all();
    auto first = [&] { return o_.line_.begin() == me_; };
    if (until) {
      taken_ = me_->wait_until(lock, *until, first);
    } else {
      me_->wait(lock, first);
      taken_ = true;
    }
    // Not at the front, so nobody waits for this one to leave.
    if (!taken_) o_.line_.erase(me_);
  }
  ~turn() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(o_.mu_);
    o_.line_.erase(me_);
    // Woken under the lock: a waiter that gives up erases its own entry only while holding it.
    if (!o_.line_.empty()) o_.line_.front().notify_one();
  }
  turn(const turn&) = delete;
  turn& operator=(const turn&) = delete;

  bool taken() const { return taken_; }

 private:
  HeartbeatServiceObject& o_;
  std::list<std::condition_variable>::iterator me_;
  bool taken_ = false;
};

bool HeartbeatServiceObject::WaitForCallsInLineForTesting(size_t n, std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return lineGrew_.wait_for(lock, timeout, [&] { return line_.size() >= n; });
}

size_t HeartbeatServiceObject::CallsInLineForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return line_.size();
}

base::Error HeartbeatServiceObject::start() {
  // The call's one deadline, passed down to everything the call waits for.
  const auto deadline = base::Context::Clock::now() + callBound_;
  const base::ScopedContext call(base::Context::Background(), deadline);
  const turn mine(*this, deadline);
  if (!mine.taken()) return base::ErrDeadlineExceeded();
  if (service_ && !service_->Ended()) return base::Error();
  // A service that has ended records nothing any more: a new one takes its place.
  if (service_) {
    service_->Shutdown();
    service_.reset();
  }
  // The service loads, starts the watch and merges once on this thread, in this turn: a Stop
  // meanwhile waits for it.
  auto r = heartbeat::NewService(call.ctx(), delegate_, delegate_, {std::any(logger_)});
  if (r.err) return r.err;
  service_ = std::move(r.value);
  return base::Error();
}

void HeartbeatServiceObject::stop() {
  const turn mine(*this, std::nullopt);
  if (!service_) return;
  service_->Shutdown();
  service_.reset();
}

dbus::MethodTable HeartbeatServiceObject::methods() {
  auto self = shared_from_this();
  dbus::MethodTable t;
  t["Start"] = {"", "", [self](dbus::MethodCall& call) { replyResult(call, self->start()); }};
  t["Stop"] = {"", "", [self](dbus::MethodCall& call) {
                 self->stop();
                 call.Reply();
               }};
  return t;
}

dbus::introspection::Node HeartbeatServiceObject::introspect() {
  return describeObject(kHeartbeatServiceInterface, methods());
}

dbus::MethodTable HeartbeatClientObject::methods() {
  auto self = shared_from_this();
  dbus::MethodTable t;
  t["GetJournal"] = {"", "s", [self](dbus::MethodCall& call) {
                       base::Result<journal::Instance> r = self->delegate_->LoadJournal();
                       if (r.err) {
                         replyResult(call, r.err);
                         return;
                       }
                       replyResult(call, base::Error(), {journal::ToJson(r.value)});
                     }};
  return t;
}

dbus::introspection::Node HeartbeatClientObject::introspect() {
  return describeObject(kHeartbeatClientInterface, methods());
}

std::shared_ptr<Composite> newComposite(const std::string& name, Cluster record, const base::LoggerPtr& logger) {
  auto c = std::make_shared<Composite>();
  c->name = name;
  c->path = internal::MakeClusterPath(name);
  c->ca = std::make_shared<ClusterAccessObject>(record.access);
  // Every line of the cluster's journal service names the cluster, as its back-end's lines do.
  c->hs = std::make_shared<HeartbeatServiceObject>(record.heartbeat_service,
                                                   logger->WithName("heartbeat")->WithValues({{"cluster", name}}));
  c->hc = std::make_shared<HeartbeatClientObject>(record.heartbeat_client);
  c->record = std::move(record);
  return c;
}

base::Error Composite::publishVia(Publisher& publisher) const {
  std::map<std::string, std::shared_ptr<Object>> table = {
      {kClusterInterface, ca},
      {kHeartbeatClientInterface, hc},
      {kHeartbeatServiceInterface, hs},
  };
  return publisher.doMany(path, table);
}

void Composite::hideVia(Publisher& publisher) const {
  publisher.undo(path, kClusterInterface);
  publisher.undo(path, kHeartbeatClientInterface);
  publisher.undo(path, kHeartbeatServiceInterface);
}

}  // namespace qdbus::server
