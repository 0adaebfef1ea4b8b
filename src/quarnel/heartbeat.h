// The heartbeat objects of one cluster's back-end.
//
// heartbeatService is the storage and the observer of the cluster's heartbeat journal service:
// it loads and stores this host's journal under this host's journal key, and reads and watches
// every client heartbeat key under "/ha/client/", turning the changes into batches of
// heartbeat::State that a watcher hands over. heartbeatClient reads the journals of all
// hosts and merges them (GetJournal).
//
// Every key-value access acquires the cluster's connection (holding its read share until the
// operation returns), goes through the retrying wrapper and returns its errors through
// wrapError.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "heartbeat/service.h"
#include "journal/journal.h"
#include "kvstore/kvstore.h"
#include "quarnel/heartbeat_key.h"
#include "quarnel/internal/connection.h"
#include "server/server.h"

namespace qdbus::quarnel {

// How long a cluster's shutdown waits, at most, for the last store of this host's journal to end
// at the server and then for the journal key's deletion: a cluster whose server cannot be
// reached holds its removal up no longer than this.
inline constexpr std::chrono::seconds kJournalDeleteBound{4};

// How long, at most, a removed cluster's connection is kept for a request of the journal key (a
// store, or the key's delete) that is still on its way to the server when the removal ends, each
// wait for one such request counted on its own. The library gives such a request up after its
// response time-out (30 s unless configured otherwise); this bounds the wait whatever that is.
inline constexpr std::chrono::seconds kStoreEndBound{60};

// Turns the responses of one key-value watch of the heartbeat keys into batches of states and
// hands each to the journal service. It ends when its context ends or the watch ends, and then
// stops the watch and closes its channel of batches.
//
// It runs in one of two ways: on a thread of its own that reads the watch's queue (watch()), or
// in place on the key-value watch's thread, which hands it every batch (deliver(); the watch
// started with kvstore::WithWatchDeliver), so that a batch reaches the journal service with one
// hand-over between threads instead of two. Either way at most one batch waits between the
// key-value watch and the journal service.
class heartbeatWatcher {
 public:
  // ctx: ends the watcher (the heartbeat context, or a child of it that ends the one watch).
  // watchEvents: the watch's queue, read by watch(); unused by a watcher that runs in place.
  heartbeatWatcher(base::Context ctx, kvstore::StopFunc stop, kvstore::WatchChan watchEvents, base::LoggerPtr logger);
  // A watcher that runs in place (the watch's queue is not read).
  heartbeatWatcher(base::Context ctx, kvstore::StopFunc stop, base::LoggerPtr logger);

  // The channel of batches (closed when the watcher ends). On its own thread the watcher's
  // channel has no room; in place it has room for one batch: the one further response that the
  // key-value watch would otherwise queue, so that the watch goes on with its next request at
  // once instead of waiting until the journal service has woken and taken the batch.
  const base::Channel<std::vector<heartbeat::State>>& events() const { return events_; }

  // The body of the watcher thread.
  void watch();

  // In place: logs "started" once its watch is set up (from any thread; the first call logs it,
  // later ones wait until it is written), so that the line comes before anything the watch
  // hands over and before the watch's own lines. A watcher given up unused logs nothing.
  void begin();
  // In place: one response of the watch, on the watch's own thread (ctx: the watch's context,
  // which also ends the hand-over). The watcher logs "started" before the first unless begin()
  // has; after it has ended, responses are ignored.
  void deliver(const base::Context& ctx, kvstore::WatchResponse response);
  // In place, before the watch starts to deliver: the watcher is being given up unused (its
  // watch was cut short as it started), so it ends without its "started" and "stopped" lines
  // unless it has logged "started" already.
  void discard() { quiet_.store(true); }

  // Raised once the watcher has ended: it hands nothing over any more.
  const base::Signal& ended() const { return ended_; }

  // Whether the watcher must end on this response (null: the watch's queue was closed).
  bool shouldStop(const kvstore::WatchResponse* response) const;

 private:
  // Hands over the batch of one response (null: the watch's queue was closed), waiting no longer
  // than ctx; false when the watcher must end.
  bool take(const base::Context& ctx, const kvstore::WatchResponse* response);
  // The end: stops the watch, closes the channel of batches, logs "stopped".
  void finish(bool log);

  const base::Context ctx_;
  const kvstore::StopFunc stop_;
  const kvstore::WatchChan watchEvents_;
  const base::Channel<std::vector<heartbeat::State>> events_;
  const base::LoggerPtr logger_;
  const base::LoggerPtr debug_;
  base::Signal ended_;
  std::once_flag begun_;          // in place: "started" decided
  std::atomic<bool> started_{false};  // "started" was logged (set once, inside begun_)
  std::atomic<bool> quiet_{false};
};

// A count of what may still be under way at a cluster's server: each share counts until its last
// copy is dropped (a request message keeps one until the library is done with it, see
// kvstore::WithRequestHold). Thread-safe.
class inFlight {
 public:
  // A share (never null).
  std::shared_ptr<const void> Hold();
  // Waits until no share is held (true), or ctx ends (false).
  bool Wait(const base::Context& ctx);
  // Whether no share is held now.
  bool Idle() const;

 private:
  struct counter {
    std::mutex mu;
    std::condition_variable cv;
    int64_t held = 0;  // guarded by mu
  };
  const std::shared_ptr<counter> c_ = std::make_shared<counter>();
};

// The storage and observer of one cluster's heartbeat journal service.
//
// Thread-safety: every operation may be called from any thread. Each Watch starts a key-value
// watch with a watcher of its own, which runs in place on the watch's thread; the stop function
// that Watch hands out ends both and waits for the watcher's end. shutdown ends every watch of
// the object (and waits for their watchers); the destructor does too.
class heartbeatService final : public server::HeartbeatService,
                               public std::enable_shared_from_this<heartbeatService> {
 public:
  ~heartbeatService() override;
  heartbeatService(const heartbeatService&) = delete;
  heartbeatService& operator=(const heartbeatService&) = delete;

  // This host's journal; an empty one when nothing is stored (no key, or library code 8). A
  // stored value that does not decode fails with the decoding error, unconverted. It is read
  // only once every store sent before has ended at the server (answered or failed; a store
  // given up may still be on its way), so that it holds what they wrote and none of them can
  // land after a later store; and once the ends of earlier objects of the same cluster that went
  // on after their removal (a held store, then the key's delete) are over, so that none of them
  // can undo this object's journal. Every wait ends with ctx or the heartbeat context.
  base::Result<journal::Instance> Load(const base::Context& ctx) override;
  // Writes the journal under this host's journal key, giving up when ctx or the heartbeat context
  // ends. The journal counts as stored from the moment a write is sent: a write given up may
  // still land, and shutdown then deletes the key.
  base::Error Store(const base::Context& ctx, const journal::Instance& instance) override;
  // The current states of every heartbeat key, the channel of later batches and the function
  // that ends this watch (and waits for its watcher to end). ctx bounds only the start: the
  // watch and its watcher outlive the call and keep the heartbeat context. A watch whose start
  // ctx cut short is stopped before Watch returns its error.
  base::Result<heartbeat::Watching> Watch(const base::Context& ctx) override;

  class pendingDelete;

  // Once: cancels the heartbeat context (every watch ends; waits for their watchers), then waits
  // until every request of its stores has ended at the server, ending with ctx and after
  // delete_bound. When they have, deletes the journal key if this object sent the journal
  // (within the same bound; a failure other than code 8 is logged) and returns null, unless the
  // bound has passed with the delete still unanswered in the library. Otherwise the connection
  // refuses every Acquire from now on and stays open for what is left, which the returned rest of
  // the shutdown finishes on a thread of its own before the owner closes the connection: when a
  // store has outlasted the bound, nothing is deleted yet (a delete that reached the server
  // before the store would leave the key behind once the store lands) and the rest does the
  // delete; when the delete has, the rest waits until the library is done with it (closing the
  // connection under it would end it in this process only, while the server may still apply it).
  // The rest logs the held delete's own outcome once the library has ended it, as at the removal.
  // Until the delete has ended in the library (the rest's included), the Load of a later object
  // of the same cluster waits. Later calls do nothing and return null.
  std::unique_ptr<pendingDelete> shutdown(const base::Context& ctx);

  // Whether a store has been sent (tests).
  bool stored() const { return stored_.load() != 0; }

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  heartbeatService(Token, std::shared_ptr<internal::LazyConnection> conn, std::string journal_key,
                   base::LoggerPtr logger, std::chrono::steady_clock::duration delete_bound,
                   std::shared_ptr<inFlight> ends);

 private:
  friend std::shared_ptr<heartbeatService> newHeartbeatService(std::shared_ptr<internal::LazyConnection>,
                                                               std::string, base::LoggerPtr,
                                                               std::chrono::steady_clock::duration,
                                                               std::shared_ptr<inFlight>);

  // Ends one watch: cancels its context and waits for its watcher's end.
  void stopWatch(uint64_t id);
  // Deletes this host's journal key under ctx on an acquired connection; logs its outcome
  // (logDelete). The delete's request keeps `end` (a share of ends_) and a share of deletes_
  // until the library is done with it. True when it is done; false when ctx ended first while
  // the request is still in the library: its outcome comes later (givenUpEnd, once deletes_ is
  // idle).
  bool deleteJournal(const base::Context& ctx, internal::Connection& conn, std::shared_ptr<const void> end);
  // Nothing for a delete that succeeded or found no key (code 8); "failed to delete stored
  // journal" with the cause otherwise. given_up: the outcome is the library's end of a request
  // that the removal gave up.
  void logDelete(const base::Error& err, bool given_up);
  // The library's outcome of the delete that deleteJournal gave up, once the library has ended
  // it (always by the time deletes_ is idle); none before, or when no delete was given up.
  std::optional<base::Error> givenUpEnd() const;
  // Waits until the library is done with every request counted in `requests` (stores_ or
  // deletes_), at most kStoreEndBound and no longer than ctx. When the wait ends first, logs the
  // key's delete as failed with `still` as the cause and returns false.
  bool awaitRequests(inFlight& requests, const base::Context& ctx, const char* still);
  // Ends every watch registered now and waits for their watchers.
  void joinWatchers();

  struct watchEntry {
    base::CancelFunc cancel;
    std::shared_ptr<heartbeatWatcher> watcher;
  };

  base::Context ctx_;  // the heartbeat context; constant after construction
  base::CancelFunc cancel_;
  const std::shared_ptr<internal::LazyConnection> conn_;
  const std::string journal_key_;  // this host's journal key
  const base::LoggerPtr logger_;
  const std::chrono::steady_clock::duration delete_bound_;
  std::once_flag stop_;
  std::atomic<uint32_t> stored_{0};
  // The requests of this object's stores that may still reach the server: each store holds one
  // share for as long as it runs, and each of its request messages one until the library is done
  // with it.
  inFlight stores_;
  // The request of this object's delete of the key, until the library is done with it.
  inFlight deletes_;
  // The library's outcome of that delete when the removal gave it up: set once, on the thread
  // that takes the given-up request over, before the request lets go of its share of deletes_.
  struct outcome {
    std::mutex mu;
    std::optional<base::Error> err;  // guarded by mu
  };
  const std::shared_ptr<outcome> deleteEnd_ = std::make_shared<outcome>();
  // Shared by every object of this cluster name: the key's deletes of those shut down, from the
  // start of their shutdown until the library is done with the delete (or it was given up).
  const std::shared_ptr<inFlight> ends_;

  std::mutex mu_;
  uint64_t next_watch_ = 0;                    // guarded by mu_
  std::map<uint64_t, watchEntry> watchers_;    // guarded by mu_; watches not yet stopped
};

// The rest of a heartbeat object's shutdown that a request of the journal key still on its way
// to the server has outlasted: a store, before the key's delete, or the delete itself. It counts
// among the cluster's ends in flight until the library is done with the delete (or Finish gave
// up on it); the connection, which refuses every other Acquire, stays open for it until the
// owner closes it after Finish.
//
// Thread-safety: one thread at a time.
class heartbeatService::pendingDelete {
 public:
  // end: a share of the object's ends_ for the delete still to be sent after a held store; null
  // when the delete has been sent already (its request holds the share).
  pendingDelete(std::shared_ptr<heartbeatService> hb, std::shared_ptr<const void> end);
  pendingDelete(const pendingDelete&) = delete;
  pendingDelete& operator=(const pendingDelete&) = delete;

  // After a held store: waits until every store of the object has ended at the server, at most
  // kStoreEndBound and no longer than ctx, then deletes the journal key within the object's
  // delete bound, on a read share of the connection taken and released on this thread. When the
  // wait ends first, nothing is sent and the failure is logged: a store may yet land and leave
  // the key. Then, when a delete was given up while the server held it, waits until the library
  // is done with it (it has been answered, or the library gave it up at its response time-out), at
  // most kStoreEndBound and no longer than ctx, and logs the library's outcome of it as a delete
  // at the removal is logged (one the library gave up at its time-out: the server may still apply
  // it); when the wait ends first, that is logged as the failure. Only the first call does
  // anything.
  void Finish(const base::Context& ctx);

 private:
  const std::shared_ptr<heartbeatService> hb_;
  std::shared_ptr<const void> end_;  // see the constructor; dropped by Finish
  bool finished_ = false;
};

// The heartbeat object of a cluster over its connection, keeping this host's journal under
// journal_key (internal::MakeJournalKeyFor of the host identifier) and logging on the back-end
// logger; delete_bound bounds the end of its shutdown (tests shorten it). ends: shared by every
// object made for the same cluster name, so that one made after a removal waits for the ends of
// the objects before it (null: a count of its own). Does no key-value access.
std::shared_ptr<heartbeatService> newHeartbeatService(
    std::shared_ptr<internal::LazyConnection> conn, std::string journal_key, base::LoggerPtr logger,
    std::chrono::steady_clock::duration delete_bound = kJournalDeleteBound, std::shared_ptr<inFlight> ends = nullptr);

// The journal reader behind GetJournal.
//
// Thread-safety: LoadJournal may run on any number of threads at once.
class heartbeatClient final : public server::HeartbeatClient {
 public:
  // ctx: the cluster context, cancelled when the cluster is shut down.
  heartbeatClient(base::Context ctx, std::shared_ptr<internal::LazyConnection> conn, base::LoggerPtr logger);

  // Every journal stored under "/io.corvane.Quarnel1/Heartbeat/", merged without a record limit.
  // A stored value that does not decode is left out; the keys are not looked at.
  base::Result<journal::Instance> LoadJournal() override;

 private:
  const base::Context ctx_;
  const std::shared_ptr<internal::LazyConnection> conn_;
  const base::LoggerPtr logger_;
};

std::shared_ptr<heartbeatClient> newHeartbeatClient(base::Context ctx, std::shared_ptr<internal::LazyConnection> conn,
                                                    base::LoggerPtr logger);

namespace testing {
// Called on the shutting-down thread right after the journal key's delete was given up at its
// bound, before its outcome is looked at, with the count that its request holds until the library
// has ended it: a test can let the library end the request just then. Empty: nothing is called.
// Once this returns, the hook set before is no longer running.
void SetDeleteGivenUpHook(std::function<void(inFlight& request)> hook);
}  // namespace testing

}  // namespace qdbus::quarnel
