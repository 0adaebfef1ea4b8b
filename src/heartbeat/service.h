// The heartbeat journal service: keeps one host's heartbeat journal of one cluster up to date.
//
// NewService loads the stored journal, builds an in-memory journal over it with a per-host
// limit, starts the observer's watch, merges the current states and stores the journal if that
// added a record, all on the calling thread. Then a merge thread takes every further batch of
// states from the observer, merges it and stores the journal whenever the batch added a record.
// A failed store is logged and tried again after a capped back-off; the batches merged meanwhile
// stay in the journal and go out with the next store, so no record is lost while the storage is
// away. A store that a shutdown gave up (the service's own, or the storage's: its cluster went
// away) is no failure: it is logged once at info level and not tried again. The merge thread ends
// on Shutdown, once the observer's watch has ended and everything merged is stored, or once the
// storage has shut down; the service has then ended (Ended()).
//
// The service knows nothing of where the journal is kept or where the states come from: that is
// the Storage and the Observer, which the owner provides.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "heartbeat/runtime/journal.h"
#include "journal/journal.h"

namespace qdbus::heartbeat {

// One client's heartbeat state as the observer reports it. It is offered to the journal as the
// record {status, generation, client_id} of host host_id.
struct State {
  journal::Status status{};
  uint64_t generation = 0;
  std::string host_id;
  std::string client_id;

  friend bool operator==(const State&, const State&) = default;
};

// Where the journal is kept. Called from one thread at a time: the thread that creates the
// service, then the service's merge thread.
class Storage {
 public:
  virtual ~Storage() = default;
  // The stored journal; an empty one (journal::New()) when nothing is stored. Gives up when ctx
  // ends (the creating call's context).
  virtual base::Result<journal::Instance> Load(const base::Context& ctx) = 0;
  // Writes the journal. The store gives up when ctx ends (the creating call's context for the
  // first store; afterwards the service's own, which its shutdown ends), and when the storage
  // itself shuts down (its owner, such as the cluster, goes away). A store given up by a shutdown,
  // of the service or of the storage, fails with an error that Is(base::ErrCanceled()); one whose
  // deadline passed fails with base::ErrDeadlineExceeded(), which is no shutdown. Every other
  // error is a failure of the store.
  virtual base::Error Store(const base::Context& ctx, const journal::Instance& instance) = 0;
};

// What Observer::Watch returns: the current states, the channel of every later batch and the
// function that ends the watch.
// The channel has no room, so a batch is handed over only when the service takes it (or room
// for one batch, which then waits there instead of in the observer); the observer sends no
// empty batch, and closes the channel when the watch has ended.
struct Watching {
  std::vector<State> current;
  base::Channel<std::vector<State>> events{0};
  // Ends this watch: once it returns, no further batch is offered on events. Called at most
  // once, by the service that asked for the watch: when it shuts down, or when its creation fails
  // after the watch was started. Empty when there is nothing to end.
  std::function<void()> stop;
};

// Where the clients' heartbeat states come from. Each Watch starts a watch of its own, which
// lasts until its stop function is called (or the observer itself ends). ctx (the creating
// call's context) bounds only the start of the watch, never the watch itself.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual base::Result<Watching> Watch(const base::Context& ctx) = 0;
};

// Option: the most records kept per host; 0 means no limit. The default is 10.
struct PerHostRecordsLimitOption {
  uint64_t value = 0;
};

// A running journal service. Made only by NewService.
//
// Thread-safety: Shutdown and Error may be called from any thread. The journal itself is touched
// only by the thread that runs NewService and afterwards only by the merge thread.
class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Shuts the service down if that has not happened yet.
  ~Service();

  // Stops the merge thread and waits until it has ended; a store under way that does not finish
  // within a moment (300 ms) is given up, so this does not wait for a storage that hangs. Then ends the observer's watch. Later calls return once
  // the first one has finished and do nothing more.
  void Shutdown();

  // Whether the merge thread has ended (after Shutdown, or once the observer's watch ended):
  // the service records nothing any more.
  bool Ended() const { return stopped_.Raised(); }
  // Waits until the service has ended (Ended()), at most until deadline; whether it has.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline) const { return stopped_.WaitUntil(deadline); }

  // The queue (room for one) on which the merge thread offers the error of the first failed
  // store (the service goes on and tries again). A store given up by a shutdown is not offered.
  base::Channel<base::Error> Error() const { return errors_; }

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  // For NewService only (the token cannot be made elsewhere).
  Service(Token, base::LoggerPtr logger, Watching watching, runtime::Journal journal, std::shared_ptr<Storage> storage);

 private:
  friend base::Result<std::unique_ptr<Service>> NewService(const base::Context&, std::shared_ptr<Observer>,
                                                           std::shared_ptr<Storage>, std::vector<std::any>);

  // The merge thread's loop.
  void processEvents();
  // Merges one batch and stores the journal under ctx if a record was added.
  base::Error updateFrom(const base::Context& ctx, const std::vector<State>& states);
  // Stores the journal as it is now, giving up when ctx ends; logs the outcome (a store given up
  // by a shutdown is no failure and logs so at info level).
  base::Error store(const base::Context& ctx);
  // Whether a store's error says that a shutdown gave the store up: the storage's (see Storage),
  // or this service's own, whatever the storage answered once Shutdown had ended ctx_.
  bool givenUpByShutdown(const base::Error& err) const;

  std::once_flag stop_;
  // Ended by Shutdown: the merge thread takes no further batch. Constant after construction.
  base::Context done_;
  base::CancelFunc stop_taking_;
  // The stores' context, ended by Shutdown once a store under way has had a moment to finish.
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal stopped_;  // raised by the merge thread as it ends
  base::Channel<base::Error> errors_{1};
  const base::LoggerPtr logger_;
  const base::Channel<std::vector<State>> events_;
  const std::function<void()> stop_watch_;  // called once, after the merge thread has ended
  runtime::Journal journal_;  // NewService's thread, then the merge thread only
  const std::shared_ptr<Storage> storage_;
  std::thread thread_;  // joined by Shutdown
};

// Creates and starts a journal service over observer and storage, or returns the error of the
// load, the watch or the first store, unchanged (never both). All three run on the calling
// thread under ctx, the creating call's context: its end (a deadline of the whole call) ends
// whichever of them is under way. Nothing that outlives the call (the watch, the merge thread's
// stores) is bound by it.
//
// Options, applied in order over the defaults (a logger that discards everything, limit 10):
// - base::LoggerPtr: the service logs on that logger's child "heartbeat" (a later logger option
//   replaces an earlier one); a null LoggerPtr means a logger that discards everything;
// - PerHostRecordsLimitOption: the per-host limit.
// Any other value, an empty std::any included, is a programming error: the process stops with
// "unknown option <type>".
base::Result<std::unique_ptr<Service>> NewService(const base::Context& ctx, std::shared_ptr<Observer> observer,
                                                  std::shared_ptr<Storage> storage, std::vector<std::any> options = {});

}  // namespace qdbus::heartbeat
