// The thin layer over sd-bus: one bus connection, its objects, their methods and properties,
// signals, replies and name requests.
//
// A Connection owns one sd_bus. Every sd-bus call is made under one mutex. Its threads read in
// turn (leader/follower): the threads that run no handler all wait for the bus in one wait; the
// one that wakes reads and dispatches incoming messages. Objects are exported per path with a raw
// object callback, which dispatches by interface and member:
//  - org.freedesktop.DBus.Properties (Get, GetAll; Set is refused: properties are read-only) and
//    org.freedesktop.DBus.Introspectable (the exported document) are answered by the reading
//    thread;
//  - every other exported method runs its handler on a thread of its own for as long as the
//    handler runs, with a reference on the call's message; the handler replies through its
//    MethodCall. The thread that read the call runs it, once another thread waits to read on;
//  - anything else (an unknown interface, method or object, wrong arguments of the standard
//    interfaces, org.freedesktop.DBus.Peer on any path, the introspection of a path without an
//    object, which lists the child paths that hold objects) is left to sd-bus, which answers with
//    its own replies.
//
// Workers: reading never waits for a handler. A call runs on the thread that read it while another
// thread waits to read, else on a new thread while fewer than WorkerSettings::max_workers run
// handlers; beyond that it waits in a queue (not in a thread) for the next handler that finishes.
// So there is always one thread beyond those that run handlers. A thread left idle for
// WorkerSettings::idle_timeout ends, unless it is the last one left to read.
//
// Fairness: handlers never wait for the connection's mutex. A reply is sent by its handler's
// thread when the mutex is free, else queued for a reading thread, which sends every queued reply
// before it dispatches the next incoming message. Other threads that need the mutex (signals,
// exports, name requests) get it before a reading thread dispatches another message; a signal
// sends the queued replies before itself, so that it never overtakes a reply its thread made
// earlier.
//
// Loss of the bus: when the connection to the bus breaks, the error is posted once on Lost();
// operations on the connection fail from then on.
//
// Thread-safety: every public operation may be called from any thread, except Close() and the
// destructor, which must not run on a handler thread (they wait for every handler).
// Ownership: the Connection owns the worker threads and joins them at Close(); a call in flight
// holds the export table its handler is in, so withdrawing an object never ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "server/dbus/value.h"

namespace qdbus::server::dbus {

inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";

class ConnectionImpl;

// An incoming method call, owned by the thread that runs its handler.
class MethodCall {
 public:
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;
  // Replies org.freedesktop.DBus.Error.Failed when the handler did not reply, then drops the
  // reference on the message.
  ~MethodCall();

  // The object path, interface and member the call came for; valid for the call's whole life.
  const std::string& path() const { return path_; }
  const std::string& interface() const { return interface_; }
  const std::string& member() const { return member_; }

  // A successful reply carrying results (none for an empty reply). One reply per call; a call
  // that asked for no reply gets none and this succeeds. The reply is sent at once when the
  // connection's mutex is free, else handed to a reading thread, which sends it before it
  // dispatches the next incoming message; should the reply then fail to build, the caller gets
  // org.freedesktop.DBus.Error.Failed instead. Either way it goes out before any signal this
  // thread emits afterwards.
  base::Error Reply(const std::vector<Value>& results = {});
  // An error reply with the error's name and body. The body's first value, when it is a string,
  // is what most clients show as the error's message.
  base::Error ReplyError(const std::string& name, const std::vector<Value>& body);

 private:
  friend class ConnectionImpl;
  // The texts are the names of the export the call came for, which the call holds for its whole
  // life: neither the reply (which hands the message on) nor withdrawing the export frees them.
  MethodCall(ConnectionImpl* conn, void* message, const std::string& path, const std::string& interface,
             const std::string& member);

  ConnectionImpl* const conn_;
  void* message_;  // sd_bus_message*, referenced; handed with its reference to a reading thread by the reply
  const std::string& path_;
  const std::string& interface_;
  const std::string& member_;
  bool replied_ = false;  // touched only by the owning thread
};

using MethodHandler = std::function<void(MethodCall&)>;

struct Method {
  std::string in_signature;   // the arguments a call must carry; a call with others gets InvalidArgs
  std::string out_signature;  // the results of a successful reply (for introspection)
  MethodHandler handler;
};

// Methods of one interface, by member name.
using MethodTable = std::map<std::string, Method>;

// org.freedesktop.DBus.Property.EmitsChangedSignal.
enum class EmitsChangedSignal { kFalse = 0, kTrue = 1, kInvalidates = 2, kConst = 3 };

// "false", "true", "invalidates" or "const".
const char* ToString(EmitsChangedSignal mode);

// A read-only property.
struct Property {
  Value value;
  EmitsChangedSignal mode = EmitsChangedSignal::kTrue;
};

using PropertyTable = std::map<std::string, Property>;        // by property name
using PropertyTables = std::map<std::string, PropertyTable>;  // by interface name

// org.freedesktop.DBus.RequestName flags and replies.
inline constexpr uint32_t kNameAllowReplacement = 1;
inline constexpr uint32_t kNameReplaceExisting = 2;
inline constexpr uint32_t kNameDoNotQueue = 4;
inline constexpr uint32_t kRequestNamePrimaryOwner = 1;
inline constexpr uint32_t kRequestNameInQueue = 2;
inline constexpr uint32_t kRequestNameExists = 3;
inline constexpr uint32_t kRequestNameAlreadyOwner = 4;
// org.freedesktop.DBus.ReleaseName replies.
inline constexpr uint32_t kReleaseNameReleased = 1;
inline constexpr uint32_t kReleaseNameNonExistent = 2;
inline constexpr uint32_t kReleaseNameNotOwner = 3;

// How many handler threads may run at once, and how long an idle one is kept.
//
// The cap is high enough for handlers that block for a long time (a cluster that does not
// answer) to leave room for calls on other clusters: the system bus lets one connection wait for
// at most 128 replies, so 2,048 workers are 16 clients each blocked to their limit. It stays
// below the 4,915 tasks that systemd allows a service by default on a host with 32,768 process
// ids, leaving room for the back-end's own threads. A worker costs a thread start (tens of
// microseconds); one kept idle costs its stack. Ten seconds keeps workers through the gaps of
// any client that calls steadily and lets a burst's workers go soon after it.
struct WorkerSettings {
  size_t max_workers = 2048;
  std::chrono::milliseconds idle_timeout{10000};
};

// A snapshot of the workers, for tests and diagnostics. The one thread that is always there to
// read counts in none of them.
struct WorkerStats {
  size_t workers = 0;       // threads that exist now, beyond the one
  size_t idle = 0;          // of which not running a handler
  size_t queued = 0;        // calls waiting for a thread
  size_t peak_workers = 0;  // the most threads beyond the one that existed at once
};

class Connection {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS overrides the default address), waits
  // until the bus has registered the connection, and starts the first thread, which reads.
  static base::Result<std::shared_ptr<Connection>> OpenSystemBus(WorkerSettings workers = {});
  // The same on a bus at the given address (for tests).
  static base::Result<std::shared_ptr<Connection>> Open(const std::string& address, WorkerSettings workers = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Stops reading, waits for every handler (calls still queued for a thread run first),
  // sends their replies, withdraws every export, flushes queued output for at most half a second
  // and closes the bus. Idempotent; afterwards every operation fails.
  void Close();

  // The bus's unique name of this connection (":1.42").
  const std::string& UniqueName() const;

  // The error that broke the connection to the bus, posted once when that happens (room for one;
  // never closed). Close() posts nothing.
  base::Channel<base::Error> Lost() const;

  WorkerStats Workers() const;
  // Waits until pred holds for the workers or the deadline passes; whether it holds. For tests.
  bool WaitForWorkers(const std::function<bool(const WorkerStats&)>& pred,
                      std::chrono::steady_clock::time_point deadline) const;

  // Exports methods under an interface at a path, replacing an earlier export of that interface
  // there. The first export at a path creates the object.
  base::Error ExportMethods(const std::string& path, const std::string& interface, MethodTable methods);
  // Exports property tables at a path under org.freedesktop.DBus.Properties, replacing earlier
  // ones. The tables never change once exported.
  base::Error ExportProperties(const std::string& path, PropertyTables tables);
  // Exports the introspection document at a path under org.freedesktop.DBus.Introspectable,
  // replacing an earlier one.
  base::Error ExportIntrospection(const std::string& path, std::string document);
  // Withdraws the export of an interface at a path (kPropertiesInterface and
  // kIntrospectableInterface included). Withdrawing what is not exported changes nothing. Once a
  // path has no export left the object is gone, and sd-bus answers for the path.
  void Unexport(const std::string& path, const std::string& interface);

  // Broadcasts a signal.
  base::Error EmitSignal(const std::string& path, const std::string& interface, const std::string& member,
                         const std::vector<Value>& args = {});

  // org.freedesktop.DBus.RequestName with the flags; the bus's reply code. Waits for the reply
  // at most the timeout (zero: sd-bus's default of 25 s) without holding up other users of the
  // connection.
  base::Result<uint32_t> RequestName(const std::string& name, uint32_t flags,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // org.freedesktop.DBus.ReleaseName; the bus's reply code. Waits as RequestName does.
  base::Result<uint32_t> ReleaseName(const std::string& name,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Tests only: every export (of any kind) first asks fault(path, interface), and fails with its
  // error if it returns one. An empty function removes the hook.
  void SetExportFaultForTesting(
      std::function<base::Error(const std::string& path, const std::string& interface)> fault);
  // Tests only: while held, the connection acts as while another thread waits for its mutex:
  // handlers queue their replies, and the reading threads wait, neither reading nor sending
  // those replies, until it is released; other operations go on. Release every hold before
  // Close().
  void HoldReadingForTesting(bool hold);

 private:
  explicit Connection(std::unique_ptr<ConnectionImpl> impl);
  static base::Result<std::shared_ptr<Connection>> Start(void* bus, WorkerSettings workers);

  std::unique_ptr<ConnectionImpl> impl_;
};

}  // namespace qdbus::server::dbus
