#include "server/dbus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace qdbus::server::dbus {

namespace {

constexpr char kErrorFailed[] = "org.freedesktop.DBus.Error.Failed";
constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kErrorUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr char kErrorUnknownProperty[] = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr char kErrorPropertyReadOnly[] = "org.freedesktop.DBus.Error.PropertyReadOnly";

base::Error ErrnoError(const std::string& operation, int r) {
  return base::NewError(operation + ": " + std::system_category().message(r < 0 ? -r : r));
}

base::Error ClosedError() { return base::NewError("D-Bus connection is closed"); }

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

int AppendValue(sd_bus_message* m, const Value& value) {
  struct Visitor {
    sd_bus_message* m;
    int operator()(const std::string& s) const {
      std::string v = ToDBusString(s);
      return sd_bus_message_append_basic(m, 's', v.c_str());
    }
    int operator()(bool b) const {
      int v = b;
      return sd_bus_message_append_basic(m, 'b', &v);
    }
    int operator()(int32_t v) const { return sd_bus_message_append_basic(m, 'i', &v); }
    int operator()(uint32_t v) const { return sd_bus_message_append_basic(m, 'u', &v); }
    int operator()(int64_t v) const { return sd_bus_message_append_basic(m, 'x', &v); }
    int operator()(uint64_t v) const { return sd_bus_message_append_basic(m, 't', &v); }
    int operator()(double v) const { return sd_bus_message_append_basic(m, 'd', &v); }
    int operator()(const std::vector<std::string>& list) const {
      int r = sd_bus_message_open_container(m, 'a', "s");
      if (r < 0) return r;
      for (const auto& s : list) {
        r = (*this)(s);
        if (r < 0) return r;
      }
      return sd_bus_message_close_container(m);
    }
  };
  return std::visit(Visitor{m}, value);
}

int AppendValues(sd_bus_message* m, const std::vector<Value>& values) {
  for (const auto& v : values) {
    int r = AppendValue(m, v);
    if (r < 0) return r;
  }
  return 0;
}

int AppendVariant(sd_bus_message* m, const Value& value) {
  std::string signature = SignatureOf(value);
  int r = sd_bus_message_open_container(m, 'v', signature.c_str());
  if (r < 0) return r;
  r = AppendValue(m, value);
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// The result of an object callback that has answered the call: sd-bus must not answer it again,
// also when it sent nothing because the caller wanted no reply (the reply functions return 0).
int Handled(int r) { return r < 0 ? r : 1; }

}  // namespace

const char* ToString(EmitsChangedSignal mode) {
  switch (mode) {
    case EmitsChangedSignal::kFalse:
      return "false";
    case EmitsChangedSignal::kTrue:
      return "true";
    case EmitsChangedSignal::kInvalidates:
      return "invalidates";
    case EmitsChangedSignal::kConst:
      return "const";
  }
  return "true";
}

// One exported path.
struct ExportedObject {
  ConnectionImpl* conn = nullptr;
  std::string path;
  sd_bus_slot* slot = nullptr;
  std::map<std::string, MethodTable> methods;  // by interface
  std::optional<PropertyTables> properties;
  std::optional<std::string> introspection;

  bool Empty() const { return methods.empty() && !properties && !introspection; }
};

class ConnectionImpl {
 public:
  ConnectionImpl(sd_bus* bus, int wake_fd) : bus_(bus), wake_fd_(wake_fd) {}
  ~ConnectionImpl() {
    Close();
    ::close(wake_fd_);
  }

  base::Error StartEventThread() {
    const char* unique = nullptr;
    int r = sd_bus_get_unique_name(bus_, &unique);
    if (r < 0) return ErrnoError("register with the bus", r);
    unique_name_ = unique;
    try {
      event_thread_ = std::thread([this] { EventLoop(); });
    } catch (const std::system_error& e) {
      return base::NewError(std::string("start the D-Bus event thread: ") + e.what());
    }
    return base::Error();
  }

  void Close() {
    std::call_once(close_once_, [this] { CloseOnce(); });
  }

  const std::string& UniqueName() const { return unique_name_; }

  base::Error Export(const std::string& path, const std::string& interface,
                     const std::function<void(ExportedObject*)>& install) {
    if (!sd_bus_object_path_is_valid(path.c_str())) return base::NewError("invalid D-Bus object path \"" + path + "\"");
    if (!sd_bus_interface_name_is_valid(interface.c_str())) {
      return base::NewError("invalid D-Bus interface name \"" + interface + "\"");
    }
    std::function<base::Error(const std::string&, const std::string&)> fault;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fault = fault_;
    }
    if (fault) {
      if (base::Error err = fault(path, interface)) return err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ClosedError();
    auto it = objects_.find(path);
    if (it == objects_.end()) {
      auto obj = std::make_unique<ExportedObject>();
      obj->conn = this;
      obj->path = path;
      int r = sd_bus_add_object(bus_, &obj->slot, path.c_str(), &ConnectionImpl::ObjectCallback, obj.get());
      if (r < 0) return ErrnoError("export object " + path, r);
      it = objects_.emplace(path, std::move(obj)).first;
    }
    install(it->second.get());
    return base::Error();
  }

  void Unexport(const std::string& path, const std::string& interface) {
    // Destroyed after the lock is released: the last reference to an object may go with its
    // handlers, and its destructor must not run under mu_.
    MethodTable withdrawn;
    std::unique_ptr<ExportedObject> gone;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    ExportedObject* obj = it->second.get();
    if (interface == kPropertiesInterface) {
      obj->properties.reset();
    } else if (interface == kIntrospectableInterface) {
      obj->introspection.reset();
    } else if (auto m = obj->methods.find(interface); m != obj->methods.end()) {
      withdrawn = std::move(m->second);
      obj->methods.erase(m);
    }
    if (obj->Empty()) {
      sd_bus_slot_unref(obj->slot);
      gone = std::move(it->second);
      objects_.erase(it);
    }
  }

  base::Error EmitSignal(const std::string& path, const std::string& interface, const std::string& member,
                         const std::vector<Value>& args) {
    base::Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ClosedError();
      sd_bus_message* raw = nullptr;
      int r = sd_bus_message_new_signal(bus_, &raw, path.c_str(), interface.c_str(), member.c_str());
      MessagePtr m(raw);
      if (r >= 0) r = AppendValues(m.get(), args);
      if (r >= 0) r = sd_bus_send(bus_, m.get(), nullptr);
      if (r < 0) err = ErrnoError("emit signal " + interface + "." + member, r);
    }
    Wake();
    return err;
  }

  base::Result<uint32_t> CallBusDaemon(const char* member, const std::string& name, std::optional<uint32_t> flags) {
    base::Result<uint32_t> result;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return {0, ClosedError()};
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* raw = nullptr;
      int r;
      if (flags) {
        r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
                               &error, &raw, "su", name.c_str(), *flags);
      } else {
        r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
                               &error, &raw, "s", name.c_str());
      }
      MessagePtr reply(raw);
      if (r < 0) {
        std::string what = std::string(member) + " " + name;
        result.err = sd_bus_error_is_set(&error)
                         ? base::NewError(what + ": " + Str(error.name) + ": " + Str(error.message))
                         : ErrnoError(what, r);
      } else {
        r = sd_bus_message_read_basic(reply.get(), 'u', &result.value);
        if (r <= 0) result.err = ErrnoError(std::string("read the reply of ") + member, r == 0 ? EBADMSG : r);
      }
      sd_bus_error_free(&error);
    }
    // The call may have read further messages into sd-bus's queue: let the event thread see them.
    Wake();
    return result;
  }

  void SetExportFault(std::function<base::Error(const std::string&, const std::string&)> fault) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = std::move(fault);
  }

  // A reply to a call, from its handler thread.
  base::Error SendReply(sd_bus_message* call, const std::string* error_name, const std::vector<Value>& values) {
    if (error_name && !sd_bus_interface_name_is_valid(error_name->c_str())) {
      return base::NewError("invalid D-Bus error name \"" + *error_name + "\"");
    }
    base::Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ClosedError();
      if (sd_bus_message_get_expect_reply(call) <= 0) return base::Error();
      sd_bus_message* raw = nullptr;
      int r;
      if (error_name) {
        // No message here: the body is ours to write, whatever its types.
        sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(error_name->c_str(), nullptr);
        r = sd_bus_message_new_method_error(call, &raw, &e);
      } else {
        r = sd_bus_message_new_method_return(call, &raw);
      }
      MessagePtr reply(raw);
      if (r >= 0) r = AppendValues(reply.get(), values);
      if (r >= 0) r = sd_bus_send(bus_, reply.get(), nullptr);
      if (r < 0) err = ErrnoError("send reply", r);
    }
    Wake();
    return err;
  }

  void UnrefMessage(sd_bus_message* m) {
    std::lock_guard<std::mutex> lock(mu_);
    sd_bus_message_unref(m);
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Wake() {
    uint64_t one = 1;
    // The counter cannot overflow in practice, and a full one wakes the loop all the same.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void EventLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    bool broken = false;
    while (!stopping_.load()) {
      int fd = -1;
      short events = 0;
      int timeout_ms = -1;
      if (!broken) {
        int r = sd_bus_process(bus_, nullptr);
        if (r > 0) {
          // Let other threads in between two messages.
          lock.unlock();
          lock.lock();
          continue;
        }
        if (r < 0) {
          // The connection is gone. Nothing watches it: operations on it fail from now on, and
          // the loop only waits to be stopped.
          broken = true;
          continue;
        }
        fd = sd_bus_get_fd(bus_);
        int e = sd_bus_get_events(bus_);
        events = static_cast<short>(e < 0 ? 0 : e);
        uint64_t until = UINT64_MAX;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          struct timespec ts;
          clock_gettime(CLOCK_MONOTONIC, &ts);
          uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
          timeout_ms = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
        }
      }
      lock.unlock();
      struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, events, 0}};
      int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
      }
      lock.lock();
    }
  }

  // Runs on the event thread (or inside another sd-bus call), always with mu_ held.
  static int ObjectCallback(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* obj = static_cast<ExportedObject*>(userdata);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const char* interface = sd_bus_message_get_interface(m);
    std::string member = Str(sd_bus_message_get_member(m));
    std::string signature = Str(sd_bus_message_get_signature(m, 1));
    if (interface && std::strcmp(interface, kPropertiesInterface) == 0) {
      if (!obj->properties) return 0;
      return HandleProperties(*obj->properties, m, member, signature);
    }
    if (interface && std::strcmp(interface, kIntrospectableInterface) == 0) {
      if (!obj->introspection || member != "Introspect" || !signature.empty()) return 0;
      return Handled(sd_bus_reply_method_return(m, "s", obj->introspection->c_str()));
    }
    const Method* method = nullptr;
    std::string found_interface;
    for (const auto& [name, table] : obj->methods) {
      if (interface && name != interface) continue;
      auto it = table.find(member);
      if (it != table.end()) {
        method = &it->second;
        found_interface = name;
        break;
      }
    }
    if (!method) return 0;
    if (signature != method->in_signature) {
      std::string text = "Invalid arguments '" + signature + "' to call " + found_interface + "." + member +
                         "(), expecting '" + method->in_signature + "'.";
      return Handled(sd_bus_reply_method_errorf(m, kErrorInvalidArgs, "%s", text.c_str()));
    }
    obj->conn->SpawnHandlerLocked(m, obj->path, found_interface, member, method->handler);
    return 1;
  }

  static int HandleProperties(const PropertyTables& tables, sd_bus_message* m, const std::string& member,
                              const std::string& signature) {
    const char* interface = nullptr;
    const char* property = nullptr;
    auto lookup = [&](const Property** out) -> int {
      auto t = tables.find(interface);
      if (t == tables.end()) {
        return Handled(sd_bus_reply_method_errorf(m, kErrorUnknownInterface, "Unknown interface '%s'.", interface));
      }
      auto p = t->second.find(property);
      if (p == t->second.end()) {
        return Handled(sd_bus_reply_method_errorf(m, kErrorUnknownProperty, "Unknown property '%s'.", property));
      }
      *out = &p->second;
      return 1;
    };
    if (member == "Get" && signature == "ss") {
      int r = sd_bus_message_read(m, "ss", &interface, &property);
      if (r < 0) return r;
      const Property* p = nullptr;
      r = lookup(&p);
      if (!p) return r;
      sd_bus_message* raw = nullptr;
      r = sd_bus_message_new_method_return(m, &raw);
      MessagePtr reply(raw);
      if (r >= 0) r = AppendVariant(reply.get(), p->value);
      if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
      return r < 0 ? r : 1;
    }
    if (member == "GetAll" && signature == "s") {
      int r = sd_bus_message_read(m, "s", &interface);
      if (r < 0) return r;
      auto t = tables.find(interface);
      if (t == tables.end()) {
        return Handled(sd_bus_reply_method_errorf(m, kErrorUnknownInterface, "Unknown interface '%s'.", interface));
      }
      sd_bus_message* raw = nullptr;
      r = sd_bus_message_new_method_return(m, &raw);
      MessagePtr reply(raw);
      if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'a', "{sv}");
      for (const auto& [name, p] : t->second) {
        if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(reply.get(), 's', name.c_str());
        if (r >= 0) r = AppendVariant(reply.get(), p.value);
        if (r >= 0) r = sd_bus_message_close_container(reply.get());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply.get());
      if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
      return r < 0 ? r : 1;
    }
    if (member == "Set" && signature == "ssv") {
      int r = sd_bus_message_read(m, "ss", &interface, &property);
      if (r < 0) return r;
      const Property* p = nullptr;
      r = lookup(&p);
      if (!p) return r;
      return Handled(sd_bus_reply_method_errorf(m, kErrorPropertyReadOnly, "Property '%s' is not writable.", property));
    }
    // Unknown members and wrong arguments: sd-bus's own replies.
    return 0;
  }

  // On the event thread with mu_ held.
  void SpawnHandlerLocked(sd_bus_message* m, const std::string& path, const std::string& interface,
                          const std::string& member, const MethodHandler& handler) {
    std::lock_guard<std::mutex> wl(workers_mu_);
    ReapWorkersLocked();
    workers_.emplace_back();
    Worker* w = &workers_.back();
    sd_bus_message_ref(m);
    try {
      w->thread = std::thread([this, w, m, path, interface, member, handler = MethodHandler(handler)]() mutable {
        {
          MethodCall call(this, m, std::move(path), std::move(interface), std::move(member));
          handler(call);
          // Whatever the handler holds goes before the thread counts as done.
          handler = nullptr;
        }
        w->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      workers_.pop_back();
      sd_bus_reply_method_errorf(m, kErrorFailed, "No thread for the call.");
      sd_bus_message_unref(m);
    }
  }

  // Joins the handler threads that have finished. Such a thread holds no lock any more.
  void ReapWorkersLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void CloseOnce() {
    stopping_.store(true);
    Wake();
    if (event_thread_.joinable()) event_thread_.join();
    // No new handler thread starts now; wait for the running ones, which may still reply.
    for (;;) {
      std::list<Worker> workers;
      {
        std::lock_guard<std::mutex> wl(workers_mu_);
        workers.swap(workers_);
      }
      if (workers.empty()) break;
      for (auto& w : workers) w.thread.join();
    }
    std::map<std::string, std::unique_ptr<ExportedObject>> objects;  // destroyed after the unlock
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& [path, obj] : objects_) sd_bus_slot_unref(obj->slot);
    objects.swap(objects_);
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  std::mutex mu_;                                                             // every sd-bus call, and the fields below
  sd_bus* bus_;                                                               // guarded by mu_; null once closed
  bool closed_ = false;                                                       // guarded by mu_
  std::map<std::string, std::unique_ptr<ExportedObject>> objects_;            // guarded by mu_; by path
  std::function<base::Error(const std::string&, const std::string&)> fault_;  // guarded by mu_

  const int wake_fd_;        // eventfd: written after queueing output, and to stop the loop
  std::string unique_name_;  // constant once started
  std::atomic<bool> stopping_{false};
  std::thread event_thread_;
  std::once_flag close_once_;

  std::mutex workers_mu_;      // taken after mu_ when both are held
  std::list<Worker> workers_;  // guarded by workers_mu_
};

MethodCall::MethodCall(ConnectionImpl* conn, void* message, std::string path, std::string interface, std::string member)
    : conn_(conn),
      message_(message),
      path_(std::move(path)),
      interface_(std::move(interface)),
      member_(std::move(member)) {}

MethodCall::~MethodCall() {
  if (!replied_) ReplyError("org.freedesktop.DBus.Error.Failed", {std::string("The method sent no reply.")});
  conn_->UnrefMessage(static_cast<sd_bus_message*>(message_));
}

base::Error MethodCall::Reply(const std::vector<Value>& results) {
  if (replied_) return base::NewError("the call has been replied to already");
  base::Error err = conn_->SendReply(static_cast<sd_bus_message*>(message_), nullptr, results);
  if (!err) replied_ = true;
  return err;
}

base::Error MethodCall::ReplyError(const std::string& name, const std::vector<Value>& body) {
  if (replied_) return base::NewError("the call has been replied to already");
  base::Error err = conn_->SendReply(static_cast<sd_bus_message*>(message_), &name, body);
  if (!err) replied_ = true;
  return err;
}

Connection::Connection(std::unique_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

base::Result<std::shared_ptr<Connection>> Connection::Start(void* raw_bus) {
  auto* bus = static_cast<sd_bus*>(raw_bus);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int e = errno;
    sd_bus_flush_close_unref(bus);
    return {nullptr, ErrnoError("eventfd", e)};
  }
  auto impl = std::make_unique<ConnectionImpl>(bus, wake_fd);
  if (base::Error err = impl->StartEventThread()) return {nullptr, err};
  return {std::shared_ptr<Connection>(new Connection(std::move(impl))), base::Error()};
}

base::Result<std::shared_ptr<Connection>> Connection::OpenSystemBus() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return {nullptr, ErrnoError("connect to the system bus", r)};
  return Start(bus);
}

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return {nullptr, ErrnoError("sd_bus_new", r)};
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return {nullptr, ErrnoError("connect to the bus at " + address, r)};
  }
  return Start(bus);
}

void Connection::Close() { impl_->Close(); }

const std::string& Connection::UniqueName() const { return impl_->UniqueName(); }

base::Error Connection::ExportMethods(const std::string& path, const std::string& interface, MethodTable methods) {
  if (interface == kPropertiesInterface || interface == kIntrospectableInterface) {
    return base::NewError("interface " + interface + " is exported by its own operation");
  }
  for (const auto& [member, method] : methods) {
    if (!sd_bus_member_name_is_valid(member.c_str()))
      return base::NewError("invalid D-Bus member name \"" + member + "\"");
    std::vector<std::string> types;
    if (!SplitSignature(method.in_signature, &types) || !SplitSignature(method.out_signature, &types)) {
      return base::NewError("invalid D-Bus signature of " + member);
    }
    if (!method.handler) return base::NewError("no handler for " + member);
  }
  // The replaced table comes back into methods and goes when this returns, outside the lock.
  return impl_->Export(path, interface, [&](ExportedObject* obj) { std::swap(obj->methods[interface], methods); });
}

base::Error Connection::ExportProperties(const std::string& path, PropertyTables tables) {
  return impl_->Export(path, kPropertiesInterface, [&](ExportedObject* obj) { obj->properties = std::move(tables); });
}

base::Error Connection::ExportIntrospection(const std::string& path, std::string document) {
  return impl_->Export(path, kIntrospectableInterface,
                       [&](ExportedObject* obj) { obj->introspection = std::move(document); });
}

void Connection::Unexport(const std::string& path, const std::string& interface) { impl_->Unexport(path, interface); }

base::Error Connection::EmitSignal(const std::string& path, const std::string& interface, const std::string& member,
                                   const std::vector<Value>& args) {
  return impl_->EmitSignal(path, interface, member, args);
}

base::Result<uint32_t> Connection::RequestName(const std::string& name, uint32_t flags) {
  return impl_->CallBusDaemon("RequestName", name, flags);
}

base::Result<uint32_t> Connection::ReleaseName(const std::string& name) {
  return impl_->CallBusDaemon("ReleaseName", name, std::nullopt);
}

void Connection::SetExportFaultForTesting(
    std::function<base::Error(const std::string& path, const std::string& interface)> fault) {
  impl_->SetExportFault(std::move(fault));
}

}  // namespace qdbus::server::dbus
