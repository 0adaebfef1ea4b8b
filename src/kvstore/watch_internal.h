// The key-value client's watches inside the package: the registry of running watches (held by
// the client as Client::watchers(), `watchersLock` its mutex), the start of a watch, the resync
// function and the common body of the paged reads.
//
// Close and registration: Close cancels every registered watch and waits for them without
// holding `watchersLock`, because a watch in a resync over several pages registers a catch-up
// watch on its way out. While Close runs, a registration is refused: that watch ends at once with
// library code 34 as its final batch (a resync or read that needed it fails with that code).
//
// Thread-safety: every operation of watchRegistry may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "kvstore/kvstore.h"

namespace qdbus::kvstore {

// Waits d, or until ctx ends (then returns the context's error).
using pauseFn = std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)>;

// The real pause: a timed wait on the context's end.
base::Error realPause(const base::Context& ctx, std::chrono::nanoseconds d);

// The running watches of one client. Each watch registers with its cancel function and its end
// signal and hands its thread over; the thread removes its own entry as the very last thing it
// does, after its end signal. Threads are joined by whoever comes next (a registration, Close,
// the destructor), so no thread outlives the registry.
class watchRegistry {
 public:
  watchRegistry() = default;
  // Cancels every watch still registered and joins every thread.
  ~watchRegistry();
  watchRegistry(const watchRegistry&) = delete;
  watchRegistry& operator=(const watchRegistry&) = delete;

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

  // Registered watches, and watch threads that have not finished (tests).
  size_t Size();
  int Running() const { return running_.load(); }
  // Registrations refused because Close was running (tests).
  int Refused() const { return refused_.load(); }

  // The pause after a failed request. Set it before starting watches (tests); never changed
  // while watches run.
  pauseFn pause = realPause;

 private:
  struct Entry {
    base::CancelFunc cancel;
    base::Signal done;
    std::thread thread;
  };

  std::vector<std::thread> takeFinishedLocked();

  std::mutex watchersLock;                            // guards the fields below
  std::map<uint64_t, std::shared_ptr<Entry>> watchers_;  // guarded by watchersLock
  uint64_t next_id_ = 1;                              // guarded by watchersLock
  int closing_ = 0;                                   // guarded by watchersLock; Close calls running
  std::vector<std::thread> finished_;                 // guarded by watchersLock; ended, not yet joined
  std::atomic<int> running_{0};                       // threads started whose function has not returned
  std::atomic<int> refused_{0};
};

}  // namespace qdbus::kvstore

namespace qdbus::kvstore {

class Client;
struct GetResponse;

// A resync's outcome: the newly read state and the changes from the old state to it.
struct stateUpdate {
  GetResponse state;
  std::vector<std::shared_ptr<KV>> changes;
};

// A resync function: reads the watched key or range again and compares it with the old state
// (none for a watch that has no state yet).
using stateUpdateFn = std::function<base::Result<stateUpdate>(const GetResponse* old)>;

// Starts a watch of key from startGen with the given state (none: the watch reads it first
// through resync). Returns once the watch has its state, or has ended trying to get it.
WatchStream watch(Client& c, const base::Context& ctx, const std::string& key, uint64_t startGen,
                  std::optional<GetResponse> initial, stateUpdateFn resync, const OpOpts& options);

// The resync function of the reads and watches started by GetFull, GetFullAndWatch and Watch: a
// full read of key (as a range) under ctx, compared with the old state.
stateUpdateFn update(Client& c, const base::Context& ctx, const std::string& key, const OpOpts& options);

// The common body of GetFull (watch false) and GetFullAndWatch (watch true).
base::Result<GetFullAndWatchResponse> getFullAndWatch(Client& c, const base::Context& ctx, const std::string& key,
                                                      bool watch, const OpOpts& options);

}  // namespace qdbus::kvstore
