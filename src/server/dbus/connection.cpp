#include "server/dbus/connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/signal.h"
#include "server/dbus/worker_pool.h"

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

// How long a thread that has woken to lead pause-spins for the connection's mutex before it
// sleeps on it.
constexpr uint64_t kLeadSpinUsec = 20;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

uint64_t NowUsec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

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

// The methods of one interface at one path, as exported. Shared with the calls in flight, each
// of which holds the export its handler is in, so that withdrawing or replacing it never ends a
// call, a call copies no handler, and a call's texts (path, interface and member) are the names
// held here, valid for as long as the call.
struct ExportedMethods {
  std::string path;
  std::string interface;
  MethodTable methods;
};

// One exported path.
struct ExportedObject {
  ConnectionImpl* conn = nullptr;
  std::string path;
  sd_bus_slot* slot = nullptr;
  std::map<std::string, std::shared_ptr<const ExportedMethods>> methods;  // by interface
  std::optional<PropertyTables> properties;
  std::optional<std::string> introspection;

  bool Empty() const { return methods.empty() && !properties && !introspection; }
};

// A reply of a handler, waiting for a thread that holds the connection's mutex. Holds the
// handler's reference on the call.
struct PendingReply {
  sd_bus_message* call = nullptr;
  std::optional<std::string> error_name;  // an error reply when present
  std::vector<Value> values;
};

// A call to the bus daemon whose reply the caller waits for outside the connection's mutex.
struct PendingBusCall {
  base::Signal done;
  uint32_t value = 0;
  base::Error err;
  std::string what;
};

class ConnectionImpl {
 public:
  ConnectionImpl(sd_bus* bus, WorkerSettings workers)
      : bus_(bus), pool_(workers.max_workers, workers.idle_timeout) {}
  ~ConnectionImpl() {
    Close();
    if (timer_fd_ >= 0) ::close(timer_fd_);
  }

  // The connection's mutex for a thread that does not read. The reading threads let such threads
  // in before they dispatch another message.
  class BusLock {
   public:
    explicit BusLock(ConnectionImpl* c) : c_(c) {
      c_->waiters_.fetch_add(1);
      lock_ = std::unique_lock<std::mutex>(c_->mu_);
      c_->waiters_.fetch_sub(1);
    }
    ~BusLock() {
      lock_.unlock();
      // More than one thread may lead at a time, and each waits for its turn.
      c_->turn_.notify_all();
    }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

   private:
    ConnectionImpl* c_;
    std::unique_lock<std::mutex> lock_;
  };

  base::Error StartReading() {
    const char* unique = nullptr;
    int r = sd_bus_get_unique_name(bus_, &unique);
    if (r < 0) return ErrnoError("register with the bus", r);
    unique_name_ = unique;
    std::string failed = pool_.Init();
    if (!failed.empty()) return base::NewError(failed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      bus_fd_ = sd_bus_get_fd(bus_);
      if (bus_fd_ < 0) return ErrnoError("the bus's socket", bus_fd_);
      timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      if (timer_fd_ < 0) return ErrnoError("timerfd_create", errno);
      // The socket is armed one-shot (by PrepareLocked): the thread it wakes reads, and re-arms
      // it once it is done with the socket, so that the next message wakes another thread.
      epoll_event ev{};
      ev.events = EPOLLONESHOT;
      ev.data.u64 = kBusTag;
      if (::epoll_ctl(pool_.epoll_fd(), EPOLL_CTL_ADD, bus_fd_, &ev) < 0) return ErrnoError("epoll_ctl", errno);
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = kTimerTag;
      if (::epoll_ctl(pool_.epoll_fd(), EPOLL_CTL_ADD, timer_fd_, &ev) < 0) return ErrnoError("epoll_ctl", errno);
      PrepareLocked();
    }
    failed = pool_.Start([this](const epoll_event* events, int n) { Lead(events, n); });
    if (!failed.empty()) return base::NewError(failed);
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
      BusLock lock(this);
      fault = fault_;
    }
    if (fault) {
      if (base::Error err = fault(path, interface)) return err;
    }
    BusLock lock(this);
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
    std::shared_ptr<const ExportedMethods> withdrawn;
    std::unique_ptr<ExportedObject> gone;
    BusLock lock(this);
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
      BusLock lock(this);
      if (closed_) return ClosedError();
      // Replies queued for a reading thread go first: one of them may be this thread's, made
      // before the signal, and the reading thread would send it only after the signal. Sending
      // them here, with the mutex already held, costs no more than the reading thread would
      // spend on them, and keeps the signal out of the reply queue.
      SendRepliesLocked(!broken_);
      sd_bus_message* raw = nullptr;
      int r = sd_bus_message_new_signal(bus_, &raw, path.c_str(), interface.c_str(), member.c_str());
      MessagePtr m(raw);
      if (r >= 0) r = AppendValues(m.get(), args);
      if (r >= 0) r = sd_bus_send(bus_, m.get(), nullptr);
      if (r < 0) err = ErrnoError("emit signal " + interface + "." + member, r);
      // Output the socket did not take at once goes out when it can.
      PrepareLocked();
    }
    return err;
  }

  // A call to the bus daemon's member with the name (and flags) whose reply (a code) the caller
  // waits for at most the timeout (0: sd-bus's default), without holding the mutex: the event
  // thread delivers the reply, and replies and calls go on meanwhile.
  base::Result<uint32_t> CallBusDaemon(const char* member, const std::string& name, std::optional<uint32_t> flags,
                                       std::chrono::milliseconds timeout) {
    PendingBusCall pending;
    pending.what = std::string(member) + " " + name;
    sd_bus_slot* slot = nullptr;
    uint64_t usec = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) * 1000u : 0;
    {
      BusLock lock(this);
      if (closed_) return {0, ClosedError()};
      if (usec == 0 && sd_bus_get_method_call_timeout(bus_, &usec) < 0) usec = 25000000u;
      sd_bus_message* raw = nullptr;
      int r = sd_bus_message_new_method_call(bus_, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", member);
      MessagePtr m(raw);
      if (r >= 0) r = flags ? sd_bus_message_append(m.get(), "su", name.c_str(), *flags)
                            : sd_bus_message_append(m.get(), "s", name.c_str());
      if (r >= 0) r = sd_bus_call_async(bus_, &slot, m.get(), &ConnectionImpl::OnBusReply, &pending, usec);
      if (r < 0) return {0, ErrnoError(pending.what, r)};
      // The call's time-out, and output the socket did not take.
      PrepareLocked();
    }
    // sd-bus answers a call that times out with an error of its own; the extra second covers a
    // connection that is no longer read (it broke), which delivers nothing.
    bool done = pending.done.WaitUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(usec) +
                                       std::chrono::seconds(1));
    {
      // After this no reply can reach pending any more.
      BusLock lock(this);
      sd_bus_slot_unref(slot);
    }
    if (!done) return {0, base::NewError(pending.what + ": no reply from the bus")};
    return {pending.value, pending.err};
  }

  void SetExportFault(std::function<base::Error(const std::string&, const std::string&)> fault) {
    BusLock lock(this);
    fault_ = std::move(fault);
  }

  // Counted as a thread that waits for mu_, without waiting: replies are queued and the reading
  // threads let it go first.
  void HoldReading(bool hold) {
    if (hold) {
      waiters_.fetch_add(1);
      return;
    }
    {
      // Under mu_, so that a reading thread cannot miss the notification between its look at
      // waiters_ and its wait.
      std::lock_guard<std::mutex> lock(mu_);
      waiters_.fetch_sub(1);
    }
    turn_.notify_all();
  }

  // A reply to a call, from its handler thread. When the connection's mutex is free (no thread
  // reads), the handler's thread sends the reply itself; otherwise the reply is queued, with the
  // call's reference, for a reading thread, which sends it before the next incoming message.
  // Either way the handler never waits for the mutex.
  base::Error QueueReply(PendingReply reply) {
    if (reply.error_name && !sd_bus_interface_name_is_valid(reply.error_name->c_str())) {
      return base::NewError("invalid D-Bus error name \"" + *reply.error_name + "\"");
    }
    if (waiters_.load() == 0) {
      std::unique_lock<std::mutex> bus(mu_, std::try_to_lock);
      if (bus.owns_lock() && !closed_ && !broken_) {
        SendRepliesLocked(true);  // those queued before go first
        SendReplyLocked(reply, true);
        // Output the socket did not take at once goes out when it can.
        PrepareLocked();
        return base::Error();
      }
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(replies_mu_);
      replies_.push_back(std::move(reply));
      // Nobody reads (and no wake is on its way): a thread must come for it.
      wake = reading_ == 0 && !woken_;
      if (wake) woken_ = true;
    }
    if (wake) Wake();
    return base::Error();
  }

  base::Channel<base::Error> Lost() const { return lost_; }

  bool WaitForWorkers(const std::function<bool(const WorkerStats&)>& pred,
                      std::chrono::steady_clock::time_point deadline) const {
    return pool_.WaitUntil([&](const WorkerPool::Stats& s) { return pred(ToWorkerStats(s)); }, deadline);
  }

  static WorkerStats ToWorkerStats(const WorkerPool::Stats& s) {
    return WorkerStats{s.workers, s.idle, s.queued, s.peak_workers};
  }
  WorkerStats Workers() const { return ToWorkerStats(pool_.stats()); }

 private:
  void Wake() { pool_.Wake(); }

  // Arms the shared wait for what sd-bus waits for now: the socket's events and sd-bus's next
  // deadline (a time-out of a call, or at once when it holds work already read). Both stay as
  // they are when nothing changed, so that most callers make no system call. With mu_ held.
  void PrepareLocked() {
    if (broken_ || !bus_) return;
    int e = sd_bus_get_events(bus_);
    uint32_t events = e < 0 ? 0 : static_cast<uint32_t>(e);  // POLLIN/POLLOUT are the epoll bits
    if (events != armed_events_) {
      epoll_event ev{};
      ev.events = events | EPOLLONESHOT;
      ev.data.u64 = kBusTag;
      if (::epoll_ctl(pool_.epoll_fd(), EPOLL_CTL_MOD, bus_fd_, &ev) == 0) armed_events_ = events;
    }
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &until) < 0) until = UINT64_MAX;
    if (!armed_until_ || *armed_until_ != until) {
      itimerspec at{};  // all zero: disarmed
      if (until != UINT64_MAX) {
        uint64_t usec = std::max<uint64_t>(until, 1);  // zero would disarm; one is as past as zero
        at.it_value.tv_sec = static_cast<time_t>(usec / 1000000u);
        at.it_value.tv_nsec = static_cast<long>(usec % 1000000u) * 1000;
      }
      if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr) == 0) armed_until_ = until;
    }
  }

  static int OnBusReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* pending = static_cast<PendingBusCall*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e) {
      pending->err = base::NewError(pending->what + ": " + Str(e->name) + ": " + Str(e->message));
    } else {
      int r = sd_bus_message_read_basic(m, 'u', &pending->value);
      if (r <= 0) pending->err = ErrnoError("read the reply of " + pending->what, r == 0 ? EBADMSG : r);
    }
    pending->done.Raise();
    return 1;
  }

  // Sends the queued replies of handlers and drops their references on the calls. With mu_ held.
  void SendRepliesLocked(bool connected) {
    {
      std::lock_guard<std::mutex> lock(replies_mu_);
      if (replies_.empty()) return;
      sending_.swap(replies_);
    }
    for (PendingReply& p : sending_) SendReplyLocked(p, connected);
    // Both lists keep their room: queueing a reply allocates nothing once they have grown.
    sending_.clear();
  }

  // Sends one reply (when connected and the caller wants one) and drops the reference on the
  // call. With mu_ held.
  void SendReplyLocked(PendingReply& p, bool connected) {
    if (connected && sd_bus_message_get_expect_reply(p.call) > 0) {
      sd_bus_message* raw = nullptr;
      int r;
      if (p.error_name) {
        // No message here: the body is ours to write, whatever its types.
        sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(p.error_name->c_str(), nullptr);
        r = sd_bus_message_new_method_error(p.call, &raw, &e);
      } else {
        r = sd_bus_message_new_method_return(p.call, &raw);
      }
      MessagePtr reply(raw);
      if (r >= 0) r = AppendValues(reply.get(), p.values);
      if (r >= 0) r = sd_bus_send(bus_, reply.get(), nullptr);
      if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) {
        // The caller still gets an answer rather than waiting for its time-out.
        sd_bus_reply_method_errorf(p.call, kErrorFailed, "The reply could not be sent: %s.",
                                   std::system_category().message(-r).c_str());
      }
    }
    sd_bus_message_unref(p.call);
    p.call = nullptr;
  }

  // True when a reply waits for a reading thread; otherwise this thread stops reading, and a
  // reply queued from now on is left to another reading thread, or wakes one.
  bool RepliesWaitingOrSleep() {
    std::lock_guard<std::mutex> lock(replies_mu_);
    if (!replies_.empty()) return true;
    --reading_;
    return false;
  }

  // The connection's mutex for a thread that has woken to lead. When calls come densely, the
  // thread that read the last one re-arms the socket with the next message already there, and
  // the thread this wakes finds the mutex still held for the few microseconds the other needs to
  // let go of it: it pause-spins for it (no system call) rather than sleep on it and be woken by
  // the unlock, which cost far more than the wait. Woken for anything but the socket, or with the
  // mutex held longer (replies, signals), it waits for the mutex as usual.
  std::unique_lock<std::mutex> LockToLead(bool socket) {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    if (!socket) {
      lock.lock();
      return lock;
    }
    const uint64_t until = NowUsec() + kLeadSpinUsec;
    for (int i = 1; i % 64 != 0 || NowUsec() < until; ++i) {
      CpuRelax();
      if (lock.try_lock()) return lock;
    }
    lock.lock();
    return lock;
  }

  // On a thread of the pool that woke from the shared wait: reads and dispatches until there is
  // nothing left to do now, or until a call was dispatched to a handler that this thread is to
  // run. The socket then goes back to the wait, so that another thread reads the next message
  // while this one runs the handler.
  void Lead(const epoll_event* events, int n) {
    bool timer = false;
    bool socket = false;
    for (int i = 0; i < n; ++i) socket = socket || events[i].data.u64 == kBusTag;
    std::unique_lock<std::mutex> lock = LockToLead(socket);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kBusTag) armed_events_ = kDisarmed;  // one-shot: it fired
      if (events[i].data.u64 == kTimerTag) timer = true;
    }
    if (timer) {
      uint64_t expirations;
      [[maybe_unused]] ssize_t got = ::read(timer_fd_, &expirations, sizeof expirations);
      armed_until_.reset();
    }
    {
      std::lock_guard<std::mutex> rl(replies_mu_);
      ++reading_;
      woken_ = false;
    }
    for (;;) {
      // Other threads that wait for the mutex go first, then the next message.
      if (waiters_.load() > 0) turn_.wait(lock, [&] { return waiters_.load() == 0; });
      if (stopping_.load()) {
        std::lock_guard<std::mutex> rl(replies_mu_);
        --reading_;  // Close sends what is left
        return;
      }
      if (broken_) {
        SendRepliesLocked(false);  // drops the references; nothing can be sent any more
        if (RepliesWaitingOrSleep()) continue;
        return;
      }
      SendRepliesLocked(true);
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        // The connection is gone: operations on it fail from now on, and the threads only wait
        // to be stopped. Whoever watches Lost() learns of it.
        broken_ = true;
        lost_.TrySend(ErrnoError("D-Bus connection lost", r));
        continue;
      }
      const bool claimed = pool_.Claimed();
      if (r > 0 && !claimed) continue;
      // Leaving: the wait is armed first, so that the replies queued meanwhile, up to the last
      // look at them, are this thread's to send (a thread the arming wakes finds the mutex
      // taken only that long). sd-bus's state after one step is all in its events and deadline:
      // work it holds already (a message read while it waited for another) shows as a deadline.
      PrepareLocked();
      if (!claimed) {
        if (RepliesWaitingOrSleep()) continue;
        break;
      }
      // A thread that runs a call reads no more.
      while (RepliesWaitingOrSleep()) {
        SendRepliesLocked(true);
        PrepareLocked();
      }
      break;
    }
  }

  // Runs on a reading thread (or inside another sd-bus call), always with mu_ held.
  static int ObjectCallback(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* obj = static_cast<ExportedObject*>(userdata);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const char* interface = sd_bus_message_get_interface(m);
    const char* member_text = sd_bus_message_get_member(m);
    std::string member = Str(member_text);
    std::string signature = Str(sd_bus_message_get_signature(m, 1));
    if (interface && std::strcmp(interface, kPropertiesInterface) == 0) {
      if (!obj->properties) return 0;
      return HandleProperties(*obj->properties, m, member, signature);
    }
    if (interface && std::strcmp(interface, kIntrospectableInterface) == 0) {
      if (!obj->introspection || member != "Introspect" || !signature.empty()) return 0;
      return Handled(sd_bus_reply_method_return(m, "s", obj->introspection->c_str()));
    }
    const std::shared_ptr<const ExportedMethods>* found = nullptr;
    MethodTable::const_iterator method{};
    for (const auto& [name, exported] : obj->methods) {
      if (interface && name != interface) continue;
      method = exported->methods.find(member);
      if (method != exported->methods.end()) {
        found = &exported;
        break;
      }
    }
    if (!found) return 0;
    if (signature != method->second.in_signature) {
      std::string text = "Invalid arguments '" + signature + "' to call " + (*found)->interface + "." + member +
                         "(), expecting '" + method->second.in_signature + "'.";
      return Handled(sd_bus_reply_method_errorf(m, kErrorInvalidArgs, "%s", text.c_str()));
    }
    obj->conn->DispatchLocked(m, *found, method);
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

  // A call on its way to a worker. Holds a reference on the message and the export that holds
  // the handler and the call's texts, for as long as the call.
  struct CallJob {
    ConnectionImpl* conn;
    sd_bus_message* m;
    std::shared_ptr<const ExportedMethods> exported;
    MethodTable::const_iterator method;  // in exported->methods

    void Run() {
      {
        MethodCall call(conn, m, exported->path, exported->interface, method->first);
        method->second.handler(call);
      }
      // Whatever the handler holds goes before the worker takes its next call.
    }
  };

  // On a reading thread with mu_ held: the call runs on this thread once it has left the socket
  // to another one, or waits for a thread, with a reference on its message. One allocation: the
  // job's closure is two pointers, which std::function keeps in place.
  void DispatchLocked(sd_bus_message* m, const std::shared_ptr<const ExportedMethods>& exported,
                      MethodTable::const_iterator method) {
    sd_bus_message_ref(m);
    auto* job = new CallJob{this, m, exported, method};
    WorkerPool::Dispatched taken = pool_.Dispatch([job] {
      std::unique_ptr<CallJob> owned(job);
      owned->Run();
    });
    if (taken == WorkerPool::Dispatched::kNoThread) {
      delete job;
      sd_bus_reply_method_errorf(m, kErrorFailed, "No thread for the call.");
      sd_bus_message_unref(m);
    }
  }

  void CloseOnce() {
    // No thread reads from now on; the calls already taken, queued ones too, still run, and
    // every handler may still reply.
    stopping_.store(true);
    pool_.Stop();
    std::map<std::string, std::unique_ptr<ExportedObject>> objects;  // destroyed after the unlock
    BusLock lock(this);
    closed_ = true;
    SendRepliesLocked(true);
    for (auto& [path, obj] : objects_) sd_bus_slot_unref(obj->slot);
    objects.swap(objects_);
    FlushLocked(500000);
    sd_bus_close_unref(bus_);
    bus_ = nullptr;
  }

  // Writes queued output until none is left or the time (microseconds) is up: a bus that does
  // not read must not hold up the end of the process. Calls arriving meanwhile find no object
  // any more and get sd-bus's own answers.
  void FlushLocked(uint64_t usec) {
    const uint64_t deadline = NowUsec() + usec;
    for (;;) {
      uint64_t queued = 0;
      if (sd_bus_get_n_queued_write(bus_, &queued) < 0 || queued == 0) return;
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      if (r > 0) continue;
      uint64_t now = NowUsec();
      if (now >= deadline) return;
      int e = sd_bus_get_events(bus_);
      struct pollfd fd = {sd_bus_get_fd(bus_), static_cast<short>(e < 0 ? 0 : e), 0};
      if (fd.fd < 0) return;
      ::poll(&fd, 1, static_cast<int>((deadline - now + 999) / 1000));
    }
  }

  std::mutex mu_;                                                             // every sd-bus call, and the fields below
  sd_bus* bus_;                                                               // guarded by mu_; null once closed
  bool closed_ = false;                                                       // guarded by mu_
  bool broken_ = false;                                                       // guarded by mu_: the bus is gone
  std::map<std::string, std::unique_ptr<ExportedObject>> objects_;            // guarded by mu_; by path
  std::function<base::Error(const std::string&, const std::string&)> fault_;  // guarded by mu_
  std::atomic<int> waiters_{0};   // threads that do not read, waiting for mu_
  std::condition_variable turn_;  // reading threads wait here, under mu_, for those threads

  std::mutex replies_mu_;             // taken after mu_ when both are held
  std::vector<PendingReply> replies_;  // guarded by replies_mu_
  std::vector<PendingReply> sending_;  // guarded by mu_: the replies being sent
  int reading_ = 0;                   // guarded by replies_mu_: threads that send replies_ before they stop reading
  bool woken_ = false;                // guarded by replies_mu_: a queued reply woke a thread, which has not come yet

  static constexpr uint64_t kBusTag = 1;    // epoll tags beside the pool's own wake
  static constexpr uint64_t kTimerTag = 2;
  static constexpr uint32_t kDisarmed = UINT32_MAX;
  int bus_fd_ = -1;                        // guarded by mu_ (constant once reading)
  int timer_fd_ = -1;                      // sd-bus's next deadline (constant once reading)
  uint32_t armed_events_ = kDisarmed;      // guarded by mu_: what the socket waits for in the set
  std::optional<uint64_t> armed_until_;    // guarded by mu_: the timer's deadline; none when unknown

  std::string unique_name_;  // constant once started
  std::atomic<bool> stopping_{false};
  std::once_flag close_once_;
  const base::Channel<base::Error> lost_{1};

  WorkerPool pool_;  // the handlers' threads
};

MethodCall::MethodCall(ConnectionImpl* conn, void* message, const std::string& path, const std::string& interface,
                       const std::string& member)
    : conn_(conn), message_(message), path_(path), interface_(interface), member_(member) {}

MethodCall::~MethodCall() {
  if (!replied_) ReplyError("org.freedesktop.DBus.Error.Failed", {std::string("The method sent no reply.")});
}

base::Error MethodCall::Reply(const std::vector<Value>& results) {
  if (replied_) return base::NewError("the call has been replied to already");
  base::Error err = conn_->QueueReply(PendingReply{static_cast<sd_bus_message*>(message_), std::nullopt, results});
  if (!err) replied_ = true;
  return err;
}

base::Error MethodCall::ReplyError(const std::string& name, const std::vector<Value>& body) {
  if (replied_) return base::NewError("the call has been replied to already");
  base::Error err = conn_->QueueReply(PendingReply{static_cast<sd_bus_message*>(message_), name, body});
  if (!err) replied_ = true;
  return err;
}

Connection::Connection(std::unique_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

base::Result<std::shared_ptr<Connection>> Connection::Start(void* raw_bus, WorkerSettings workers) {
  auto* bus = static_cast<sd_bus*>(raw_bus);
  auto impl = std::make_unique<ConnectionImpl>(bus, workers);
  if (base::Error err = impl->StartReading()) return {nullptr, err};
  return {std::shared_ptr<Connection>(new Connection(std::move(impl))), base::Error()};
}

base::Result<std::shared_ptr<Connection>> Connection::OpenSystemBus(WorkerSettings workers) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return {nullptr, ErrnoError("connect to the system bus", r)};
  return Start(bus, workers);
}

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address, WorkerSettings workers) {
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
  return Start(bus, workers);
}

void Connection::Close() { impl_->Close(); }

const std::string& Connection::UniqueName() const { return impl_->UniqueName(); }

base::Channel<base::Error> Connection::Lost() const { return impl_->Lost(); }

WorkerStats Connection::Workers() const { return impl_->Workers(); }

bool Connection::WaitForWorkers(const std::function<bool(const WorkerStats&)>& pred,
                                std::chrono::steady_clock::time_point deadline) const {
  return impl_->WaitForWorkers(pred, deadline);
}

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
  // The replaced export goes when this returns, outside the lock (or with its last call).
  auto exported = std::make_shared<const ExportedMethods>(ExportedMethods{path, interface, std::move(methods)});
  return impl_->Export(path, interface, [&](ExportedObject* obj) { std::swap(obj->methods[interface], exported); });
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

base::Result<uint32_t> Connection::RequestName(const std::string& name, uint32_t flags,
                                               std::chrono::milliseconds timeout) {
  return impl_->CallBusDaemon("RequestName", name, flags, timeout);
}

base::Result<uint32_t> Connection::ReleaseName(const std::string& name, std::chrono::milliseconds timeout) {
  return impl_->CallBusDaemon("ReleaseName", name, std::nullopt, timeout);
}

void Connection::SetExportFaultForTesting(
    std::function<base::Error(const std::string& path, const std::string& interface)> fault) {
  impl_->SetExportFault(std::move(fault));
}

void Connection::HoldReadingForTesting(bool hold) { impl_->HoldReading(hold); }

}  // namespace qdbus::server::dbus
