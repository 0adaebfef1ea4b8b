// One-shot wake-up events, registered under the address of a library object whose completion a
// thread waits for, and woken from the library's event-loop threads.
//
// The order every hand-over follows: NewEvent(key) on the waiting thread, then post the job to
// the loop, then wait on the event; the loop thread's completion path calls Wakeup(key). A key
// is only stored and compared, never followed; it may name an object the library has already
// freed by the time it is woken. Misuse is a programming error that ends the process with
// status 2: a key registered twice without a wake-up between ("Wait event already exists"), a
// wake-up for a key without an event ("Wait event not found").
//
// Thread-safety: every operation may be called from any thread. The registry's mutex is held
// only around one look-up, store or removal: never while waiting or raising an event. An event
// is removed from the registry before it is raised, so a woken waiter may register its key again
// at once. Raising the event orders everything the waker did before it with everything the
// waiter does after its wait ends.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/signal.h"

namespace qdbus::utils {

// One wake-up event. A cheap handle: copies refer to the same event.
class WaitEvent {
 public:
  // Blocks until the event is woken; returns at once if it already was.
  void Wait() const { signalled.Wait(); }
  // The event's one-shot signal, to wait for it together with other events (for example with
  // base::Signal::Wait(ctx), which also ends when a context ends).
  const base::Signal& WaitChan() const { return signalled; }
  void* Key() const { return key; }

 private:
  friend class WaitCluster;
  WaitEvent(base::Signal s, void* k) : signalled(std::move(s)), key(k) {}

  base::Signal signalled;
  void* key;
};

using waitMap_t = std::unordered_map<void*, WaitEvent>;

// A registry of wake-up events, at most one per key.
class WaitCluster {
 public:
  WaitCluster() = default;
  WaitCluster(const WaitCluster&) = delete;
  WaitCluster& operator=(const WaitCluster&) = delete;

  // Registers and returns a new event under `key`.
  WaitEvent NewEvent(void* key);
  // Wakes the event registered under `key` and removes it.
  void Wakeup(void* key);

 private:
  waitMap_t dir;  // guarded by lock
  // Guarded by lock: the nodes of woken events, reused by the next ones (every request registers one).
  std::vector<waitMap_t::node_type> spare;
  std::mutex lock;
};

// A new, empty registry.
std::unique_ptr<WaitCluster> NewWaitCluster();

}  // namespace qdbus::utils
