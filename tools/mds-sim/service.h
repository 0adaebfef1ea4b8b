// The simulated metadata server's request handling, independent of any transport: a request
// message goes in, its answer (a response message, an error code, or "drop the connection")
// comes out through a callback, at once or later.
//
// Answers that wait (a watch with nothing new, a request delayed by an injected fault) hold no
// thread: they are parked and answered from whichever thread makes the change, or from the
// scheduler's timer thread when their time-out passes.
//
// Thread-safety: every operation may be called from any thread. One mutex serialises the store;
// reply callbacks always run outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scheduler.h"
#include "wire.h"

namespace qdbus::mdssim {

// How a request is answered.
struct Reply {
  enum class Kind {
    Answer,  // send `message` (a whole response, header included)
    Error,   // fail the request with the library code `code`
    Drop,    // close the connection the request came on, answering nothing
    Empty,   // complete the request successfully without a response
  };
  Kind kind = Kind::Answer;
  uint32_t code = 0;
  std::vector<uint8_t> message;

  static Reply Answer(std::vector<uint8_t> m) { return {Kind::Answer, 0, std::move(m)}; }
  static Reply Fail(uint32_t code) { return {Kind::Error, code, {}}; }
  static Reply DropConnection() { return {Kind::Drop, 0, {}}; }
  static Reply NoResponse() { return {Kind::Empty, 0, {}}; }
};

// Called exactly once per request, unless the service is destroyed first (see Shutdown).
using ReplyFn = std::function<void(Reply)>;

// Request kinds, for counters and fault injection.
enum class OpKind { Put, Get, GetRange, KeepAlive, Watch, Delete, Monitor, Any };
std::optional<OpKind> ParseOpKind(std::string_view name);  // "put", "get", ..., "any"
std::string_view OpKindName(OpKind kind);

// An injected fault for the next `count` requests of a kind (0: every request until cleared).
struct Fault {
  enum class Type {
    Error,  // fail with `code`
    Delay,  // handle the request only after `delay`
    Drop,   // drop the connection
    NoResponse,  // complete the request successfully without a response
  };
  Type type = Type::Error;
  uint32_t code = 0;
  std::chrono::milliseconds delay{0};
  uint64_t count = 1;
};

struct ServiceOptions {
  std::shared_ptr<Scheduler> scheduler;             // default: NewRealScheduler()
  std::chrono::milliseconds watch_timeout{10000};   // a watch with nothing new answers 13 after this
  size_t history_limit = 100000;                    // events kept for watches
  MonitorState monitor;                             // default: healthy, no servers
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();  // Shutdown()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Handles one request message, header included. `reply` is called exactly once: before
  // Handle returns, or later from another thread.
  void Handle(std::span<const uint8_t> request, ReplyFn reply);

  // Ends the service: answers every parked watch with code 13, drops the connection of every
  // delayed request, and waits until no reply callback runs any more. Afterwards every request
  // is answered with a dropped connection and no callback is kept. Idempotent.
  void Shutdown();

  // --- Control: what other parties and test harnesses do to the store -------------------------

  // Writes key unconditionally; ttl 0 never expires. Returns the item's new generation.
  uint64_t Put(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);
  // Removes key; returns the generation of the removal, 0 when the key was absent.
  uint64_t Delete(const std::string& key);
  // The key's current value, generation and time to live (whole seconds, rounded up).
  std::optional<Item> Get(const std::string& key);
  // Drops the history at or below upto (default: everything so far). Returns the new floor:
  // watches from below it are answered 203.
  uint64_t Compact(std::optional<uint64_t> upto);
  void SetClusterStatus(uint64_t status);
  void SetServerStates(std::vector<uint32_t> states);
  void SetWatchTimeout(std::chrono::milliseconds timeout);  // for watches parked afterwards
  void InjectFault(OpKind kind, Fault fault);
  void ClearFaults();
  // Tells `observer` the key and generation of every change of the store the moment it is made
  // (by a request, a control write or deletion, an expiry), in generation order; empty: nobody.
  // It runs under the service's lock, before any watch learns of the change, so it must be quick
  // and must not call the service. For measuring when a change reached the server.
  void SetChangeObserver(std::function<void(std::string_view key, uint64_t generation)> observer);
  // Requests received by kind ("put", "get", "getrange", "keepalive", "watch", "delete",
  // "monitor"), plus "malformed" (answered code 2), "faults" (injected faults applied),
  // "watches_pending", "generation", "history_floor" and "keys".
  std::map<std::string, uint64_t> Counters();
  uint64_t Generation();
  // The changes still kept in the history after generation `after`, to every key, in generation
  // order, as a watch would get them (a removal with an empty value and flags 4, or 5 when it
  // expired). For tests that check what watches deliver against what happened.
  std::vector<Item> ChangesAfter(uint64_t after);

  // Writes the store (keys, generations, history floor and history) to `path` (through a
  // temporary file renamed into place).
  base::Error SaveState(const std::string& path);
  // Replaces the store by the one saved in `path`, before any request is handled. A missing
  // file leaves the new store as it is; a file that cannot be read or parsed is an error.
  base::Error LoadState(const std::string& path);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qdbus::mdssim
