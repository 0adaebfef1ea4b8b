// The heartbeat objects of one cluster's back-end.
//
// heartbeatService is the storage and the observer of the cluster's heartbeat journal service:
// it loads and stores this host's journal under this host's journal key, and reads and watches
// every client heartbeat key under "/ha/client/", turning the changes into batches of
// heartbeat::State that a watcher thread hands over. heartbeatClient reads the journals of all
// hosts and merges them (GetJournal).
//
// Every key-value access acquires the cluster's connection (holding its read share until the
// operation returns), goes through the retrying wrapper and returns its errors through
// wrapError.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "heartbeat/service.h"
#include "journal/journal.h"
#include "kvstore/kvstore.h"
#include "quarnel/heartbeat_key.h"
#include "quarnel/internal/connection.h"
#include "server/server.h"

namespace qdbus::quarnel {

// The thread that turns the responses of one key-value watch of the heartbeat keys into batches
// of states and hands each to the journal service. It ends when its context ends or the watch
// ends, and then stops the watch.
class heartbeatWatcher {
 public:
  // ctx: ends the watcher (the heartbeat context, or a child of it that ends the one watch).
  heartbeatWatcher(base::Context ctx, kvstore::StopFunc stop, kvstore::WatchChan watchEvents, base::LoggerPtr logger);

  // The channel of batches (no room, never closed).
  const base::Channel<std::vector<heartbeat::State>>& events() const { return events_; }

  // The body of the watcher thread.
  void watch();

  // Whether the watcher must end on this response (null: the watch's queue was closed).
  bool shouldStop(const kvstore::WatchResponse* response) const;

 private:
  const base::Context ctx_;
  const kvstore::StopFunc stop_;
  const kvstore::WatchChan watchEvents_;
  const base::Channel<std::vector<heartbeat::State>> events_{0};
  const base::LoggerPtr logger_;
};

// The storage and observer of one cluster's heartbeat journal service.
//
// Thread-safety: every operation may be called from any thread. Each Watch starts a key-value
// watch and a watcher thread of its own; the stop function that Watch hands out ends both and
// waits for the watcher thread. shutdown ends every watch of the object (and waits for their
// watcher threads); the destructor does too.
class heartbeatService final : public server::HeartbeatService,
                               public std::enable_shared_from_this<heartbeatService> {
 public:
  ~heartbeatService() override;
  heartbeatService(const heartbeatService&) = delete;
  heartbeatService& operator=(const heartbeatService&) = delete;

  // This host's journal; an empty one when nothing is stored (no key, or library code 8). A
  // stored value that does not decode fails with the decoding error, unconverted.
  base::Result<journal::Instance> Load() override;
  // Writes the journal under this host's journal key; the first success marks it stored.
  base::Error Store(const journal::Instance& instance) override;
  // The current states of every heartbeat key, the channel of later batches and the function
  // that ends this watch (and waits for its watcher thread).
  base::Result<heartbeat::Watching> Watch() override;

  // The same three, with the waits of the call also ended by `bound` (the context of a D-Bus
  // caller's wait); what outlives the call, a watch and its watcher thread, keeps the heartbeat
  // context. A watch whose start `bound` cut short is stopped before Watch returns its error.
  base::Result<journal::Instance> Load(const base::Context& bound);
  base::Error Store(const journal::Instance& instance, const base::Context& bound);
  base::Result<heartbeat::Watching> Watch(const base::Context& bound);

  // Once: cancels the heartbeat context (every watch ends; waits for the watcher threads) and,
  // when this object stored the journal, deletes the journal key under ctx, ignoring the result.
  void shutdown(const base::Context& ctx);

  // Whether a Store has succeeded (tests).
  bool stored() const { return stored_.load() != 0; }

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  heartbeatService(Token, std::shared_ptr<internal::LazyConnection> conn, std::string journal_key,
                   base::LoggerPtr logger);

 private:
  friend std::shared_ptr<heartbeatService> newHeartbeatService(std::shared_ptr<internal::LazyConnection>,
                                                               std::string, base::LoggerPtr);

  // Ends one watch: cancels its context and waits for its watcher thread.
  void stopWatch(uint64_t id);
  // Waits for every watcher thread registered now (their contexts have ended).
  void joinWatchers();

  struct watchEntry {
    base::CancelFunc cancel;
    std::thread thread;
  };

  base::Context ctx_;  // the heartbeat context; constant after construction
  base::CancelFunc cancel_;
  const std::shared_ptr<internal::LazyConnection> conn_;
  const std::string journal_key_;  // this host's journal key
  const base::LoggerPtr logger_;
  std::once_flag stop_;
  std::atomic<uint32_t> stored_{0};

  std::mutex mu_;
  uint64_t next_watch_ = 0;                    // guarded by mu_
  std::map<uint64_t, watchEntry> watchers_;    // guarded by mu_; watcher threads not yet joined
};

// The heartbeat object of a cluster over its connection, keeping this host's journal under
// journal_key (internal::MakeJournalKeyFor of the host identifier) and logging on the back-end
// logger. Does no key-value access.
std::shared_ptr<heartbeatService> newHeartbeatService(std::shared_ptr<internal::LazyConnection> conn,
                                                      std::string journal_key, base::LoggerPtr logger);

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

}  // namespace qdbus::quarnel
