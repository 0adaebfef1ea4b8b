// The key-value client's bookkeeping of running watches, and the pieces of a watch that tests
// reach into (the pause between failed requests).
//
// Thread-safety: every operation of WatchRegistry may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace qdbus::kvstore::internal {

// Waits d, or until ctx ends (then returns the context's error).
using PauseFn = std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)>;

// The real pause: a timed wait on the context's end.
base::Error RealPause(const base::Context& ctx, std::chrono::nanoseconds d);

// The running watches of one client. Each watch registers with its cancel function and its end
// signal and hands its thread over; the thread removes its own entry as the very last thing it
// does, after its end signal. Threads are joined by whoever comes next (a registration, Close,
// the destructor), so no thread outlives the registry.
class WatchRegistry {
 public:
  WatchRegistry() = default;
  // Cancels every watch still registered and joins every thread.
  ~WatchRegistry();
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;

  // Registers a watch and starts its thread, which runs body(id). Returns 0 and starts nothing
  // while Close runs.
  uint64_t Start(base::CancelFunc cancel, base::Signal done, std::function<void(uint64_t)> body);
  // Removes the watch (nothing when Close removed it already). Called by the watch's own thread
  // after its end signal.
  void Remove(uint64_t id);

  // Cancels every registered watch, refuses registrations while it runs, and waits for the end
  // of every watch registered when it began, without holding the registry's lock (a watch may
  // need it on its way out, for instance to register the catch-up watch of a resync). Returns
  // the context's error when ctx ends first; the watches not yet ended stay registered and
  // remove themselves. Otherwise no watch is left registered and every thread has been joined.
  base::Error Close(const base::Context& ctx);

  // Registered watches (tests).
  size_t Size();

  // The pause after a failed request. Set it before starting watches (tests); never changed
  // while watches run.
  PauseFn pause = RealPause;

 private:
  struct Entry {
    base::CancelFunc cancel;
    base::Signal done;
    std::thread thread;
  };

  std::vector<std::thread> takeFinishedLocked();

  std::mutex mu_;                                     // the watchers lock
  std::map<uint64_t, std::shared_ptr<Entry>> watchers_;  // guarded by mu_
  uint64_t next_id_ = 1;                              // guarded by mu_
  int closing_ = 0;                                   // guarded by mu_; Close calls running
  std::vector<std::thread> finished_;                 // guarded by mu_; ended, not yet joined
};

}  // namespace qdbus::kvstore::internal
