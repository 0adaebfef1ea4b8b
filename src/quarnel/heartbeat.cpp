#include "quarnel/heartbeat.h"

#include <utility>

#include "base/test_hook.h"
#include "heartbeat/runtime/journal.h"
#include "juq_io/juqerr/error.h"
#include "quarnel/cluster.h"
#include "quarnel/errors.h"
#include "quarnel/internal/bounded.h"
#include "quarnel/internal/host.h"
#include "quarnel/internal/stored_journal.h"

namespace qdbus::quarnel {

namespace {

// Releases an acquired read share of the connection when the operation returns.
struct shareGuard {
  internal::ReleaseFunc release;
  ~shareGuard() { release(); }
};

// The heartbeat states of the items whose keys are heartbeat keys, in the items' order, each with
// the status its flags give.
std::vector<heartbeat::State> statesOf(const std::vector<std::shared_ptr<kvstore::KV>>& kvs) {
  std::vector<heartbeat::State> states;
  for (const auto& kv : kvs) {
    std::optional<heartbeatKey> key = matchHeartbeatKey(kv->Key);
    if (!key) continue;
    states.push_back(heartbeat::State{statusFromFlags(kv->Flags),
                                      kv->Generation, std::move(key->host_id), std::move(key->client_id)});
  }
  return states;
}

base::TestHook<inFlight&>& deleteGivenUpHook() {
  static auto* hook = new base::TestHook<inFlight&>;
  return *hook;
}

}  // namespace

namespace testing {
void SetDeleteGivenUpHook(std::function<void(inFlight&)> hook) { deleteGivenUpHook().Set(std::move(hook)); }
}  // namespace testing

// ---- heartbeatWatcher ------------------------------------------------------------------------

heartbeatWatcher::heartbeatWatcher(base::Context ctx, kvstore::StopFunc stop, kvstore::WatchChan watchEvents,
                                   base::LoggerPtr logger)
    : ctx_(std::move(ctx)),
      stop_(std::move(stop)),
      watchEvents_(std::move(watchEvents)),
      events_(0),
      logger_(logger->WithName("watcher")),
      debug_(logger_->V(1)) {}

heartbeatWatcher::heartbeatWatcher(base::Context ctx, kvstore::StopFunc stop, base::LoggerPtr logger)
    : ctx_(std::move(ctx)),
      stop_(std::move(stop)),
      watchEvents_(0),
      events_(1),
      logger_(logger->WithName("watcher")),
      debug_(logger_->V(1)) {}

bool heartbeatWatcher::shouldStop(const kvstore::WatchResponse* response) const {
  if (response == nullptr) {
    logger_->Info("got empty event");
    return true;
  }
  if (response->Error) {
    logger_->Error(response->Error, "an error occurred during Watch");
    return true;
  }
  if (response->Closed) {
    logger_->Info("got the last response from the event channel");
    return true;
  }
  return false;
}

bool heartbeatWatcher::take(const base::Context& ctx, const kvstore::WatchResponse* response) {
  if (shouldStop(response)) return false;  // closed queue, error, last response
  std::vector<heartbeat::State> batch = statesOf(response->KVs);
  if (batch.empty()) return true;
  return !events_.Send(ctx, std::move(batch));  // the context ended first: the batch is dropped
}

void heartbeatWatcher::finish(bool log) {
  const bool ctx_ended = ctx_.Done();  // before stop_, which may end it
  stop_();
  if (ctx_ended) {
    // A batch waiting in the channel's room has not been taken: the context's end drops it, as
    // it drops the batch of a hand-over under way.
    std::vector<heartbeat::State> untaken;
    (void)events_.TryRecv(&untaken);
  }
  // The journal service learns that no batch will come any more.
  events_.Close();
  if (log) debug_->Info("stopped");
  ended_.Raise();
}

void heartbeatWatcher::watch() {
  debug_->Info("started");
  for (;;) {
    kvstore::WatchResponse response;
    base::SelectResult r = base::Select(ctx_, base::RecvCase<kvstore::WatchResponse>{watchEvents_, &response});
    // The context's end is served first: the watch that it cancelled may have its last response
    // (the cancellation as an error) ready at the same moment, and that is no failure.
    if (r.index < 0 || ctx_.Done()) break;
    if (!take(ctx_, r.err ? nullptr : &response)) break;
  }
  finish(true);
}

void heartbeatWatcher::begin() {
  std::call_once(begun_, [this] {
    if (quiet_.load()) return;
    debug_->Info("started");
    started_.store(true);
  });
}

void heartbeatWatcher::deliver(const base::Context& ctx, kvstore::WatchResponse response) {
  if (ended_.Raised()) return;
  begin();
  if (!started_.load()) {
    finish(false);  // given up unused
    return;
  }
  // As on a thread of its own: the context's end comes first (see watch()).
  if (ctx_.Done() || !take(ctx, &response)) finish(true);
}

// ---- heartbeatService ------------------------------------------------------------------------

heartbeatService::heartbeatService(Token, std::shared_ptr<internal::LazyConnection> conn, std::string journal_key,
                                   base::LoggerPtr logger, std::chrono::steady_clock::duration delete_bound,
                                   std::shared_ptr<inFlight> ends)
    : conn_(std::move(conn)),
      journal_key_(std::move(journal_key)),
      logger_(std::move(logger)),
      delete_bound_(delete_bound),
      ends_(ends ? std::move(ends) : std::make_shared<inFlight>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

std::shared_ptr<heartbeatService> newHeartbeatService(std::shared_ptr<internal::LazyConnection> conn,
                                                      std::string journal_key, base::LoggerPtr logger,
                                                      std::chrono::steady_clock::duration delete_bound,
                                                      std::shared_ptr<inFlight> ends) {
  return std::make_shared<heartbeatService>(heartbeatService::Token{}, std::move(conn), std::move(journal_key),
                                            std::move(logger), delete_bound, std::move(ends));
}

std::shared_ptr<const void> inFlight::Hold() {
  {
    std::lock_guard<std::mutex> lock(c_->mu);
    ++c_->held;
  }
  // Not null, so that it reads as present wherever it is passed on.
  return std::shared_ptr<const void>(c_.get(), [c = c_](const void*) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (--c->held == 0) c->cv.notify_all();
  });
}

bool inFlight::Idle() const {
  std::lock_guard<std::mutex> lock(c_->mu);
  return c_->held == 0;
}

bool inFlight::Wait(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(c_->mu);
    if (c_->held == 0) return true;
  }
  base::Subscription woken = ctx.DoneSignal().Subscribe([c = c_] {
    std::lock_guard<std::mutex> lock(c->mu);
    c->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(c_->mu);
  c_->cv.wait(lock, [&] { return c_->held == 0 || ctx.Done(); });
  return c_->held == 0;
}

heartbeatService::~heartbeatService() {
  // Every watch ends with its object, also one whose cluster was never shut down.
  cancel_();
  joinWatchers();
}

base::Result<journal::Instance> heartbeatService::Load(const base::Context& ctx) {
  internal::boundedContext wait(ctx_, ctx);
  // A store of an earlier journal service may still be on its way (its Stop gave it up): what is
  // read must include it, and it must not land after this service's own stores. Likewise, an
  // earlier object of this cluster, removed while a store of its own was held at the server, may
  // yet delete the key: this journal starts only once that delete is over, as if the removal had
  // ended before the cluster came back.
  if (!ends_->Wait(wait.ctx()) || !stores_.Wait(wait.ctx())) {
    return {journal::Instance{}, wrapError(wait.ctx().Err())};
  }

  auto acquired = conn_->Acquire();
  if (acquired.err) return {journal::Instance{}, wrapError(acquired.err)};
  shareGuard share{std::move(acquired.value.release)};

  auto got = kv(*acquired.value.conn, logger_).GetFull(wait.ctx(), journal_key_);
  if (juqerr::Is(got.err, juqerr::kNotFound)) return {journal::New(), base::Error()};
  if (got.err) return {journal::Instance{}, wrapError(got.err)};
  if (got.value.KVs.empty()) return {journal::New(), base::Error()};
  return internal::Unmarshal(got.value.KVs.front()->Value);
}

base::Error heartbeatService::Store(const base::Context& ctx, const journal::Instance& instance) {
  auto text = internal::Marshal(instance);
  if (text.err) return wrapError(text.err);
  auto acquired = conn_->Acquire();
  // The connection closes only after the heartbeat context has ended: a store that comes too late
  // for it was given up by the shutdown, like one that the shutdown cut short.
  if (acquired.err) return ctx_.Done() ? ctx_.Err() : wrapError(acquired.err);
  shareGuard share{std::move(acquired.value.release)};

  internal::boundedContext wait(ctx_, ctx);
  // Held before the heartbeat context is looked at: either shutdown, which cancels that context
  // first, waits for this store, or this store sees the context ended and sends nothing.
  std::shared_ptr<const void> hold = stores_.Hold();
  if (wait.ctx().Done()) return wrapError(wait.ctx().Err());
  // Marked before the write is sent: once sent, it may land even when this call gives up.
  stored_.store(1);
  auto put = kv(*acquired.value.conn, logger_).Put(wait.ctx(), journal_key_, text.value,
                                                   {kvstore::WithRequestHold(hold)});

  return wrapError(put.err);
}

base::Result<heartbeat::Watching> heartbeatService::Watch(const base::Context& bound) {
  auto acquired = conn_->Acquire();
  if (acquired.err) return {heartbeat::Watching{}, wrapError(acquired.err)};
  shareGuard share{std::move(acquired.value.release)};

  // Each watch has a context of its own under the heartbeat context, so that the journal service
  // that asked for it can end it without ending the others. `bound` reaches it only until the
  // first read has returned: neither its end nor its deadline is passed on to the watch.
  auto [watch_ctx, watch_cancel] = base::WithCancel(ctx_);
  // The watcher runs on the key-value watch's thread; ending the watch's context ends the watch.
  auto watcher = std::make_shared<heartbeatWatcher>(watch_ctx, watch_cancel, logger_);
  const base::LoggerPtr logger = logger_;
  base::Result<kvstore::GetFullAndWatchResponse> got;
  {
    internal::cancelWhile start(bound, watch_cancel);
    got = kv(*acquired.value.conn, logger_)
              .GetFullAndWatch(watch_ctx, std::string(kHeartbeatPrefix),
                               {kvstore::WithPrefix(), kvstore::WithWatchHandleError([logger](base::Error err) {
                                  logger->Error(err, "ignoring error in watcher");
                                  return base::Error();
                                }),
                                kvstore::WithWatchDeliver([watcher](const base::Context& c, kvstore::WatchResponse r) {
                                  watcher->deliver(c, std::move(r));
                                })});
  }
  if (!got.err && watch_ctx.Done()) {
    // Ended right as the read returned: the watch would deliver nothing.
    watcher->discard();
    got.value.Stop();
    got.err = watch_ctx.Err();
  }
  if (got.err) {
    watcher->discard();
    watch_cancel();
    // Cut short by the caller's bound: its error (a deadline passed), not the cancellation.
    if (got.err.Is(base::ErrCanceled()) && bound.Done() && !ctx_.Done()) got.err = bound.Err();
    return {heartbeat::Watching{}, wrapError(got.err)};
  }

  // The watch is set up: the watcher says so before anything of the watch reaches it.
  watcher->begin();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_watch_++;
    watchers_[id] = watchEntry{watch_cancel, watcher};
  }

  heartbeat::Watching watching;
  // Keys present are unmarked and so exist. A key deleted while a read over several pages caught
  // up stays in the result marked deleted; the watch starts behind that deletion and will never
  // report it, so it is reported here with the status its flags give.
  watching.current = statesOf(got.value.Response.KVs);
  watching.events = watcher->events();
  std::weak_ptr<heartbeatService> weak = weak_from_this();
  watching.stop = [weak, id] {
    if (auto self = weak.lock()) self->stopWatch(id);
  };
  return {std::move(watching), base::Error()};
}

void heartbeatService::stopWatch(uint64_t id) {
  watchEntry entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return;  // already ended by shutdown
    entry = std::move(it->second);
    watchers_.erase(it);
  }
  entry.cancel();
  entry.watcher->ended().Wait();
}

void heartbeatService::joinWatchers() {
  std::map<uint64_t, watchEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries.swap(watchers_);
  }
  for (auto& [id, entry] : entries) entry.cancel();
  for (auto& [id, entry] : entries) entry.watcher->ended().Wait();
}

std::unique_ptr<heartbeatService::pendingDelete> heartbeatService::shutdown(const base::Context& ctx) {
  std::unique_ptr<pendingDelete> rest;
  std::call_once(stop_, [&] {
    cancel_();
    joinWatchers();
    // A given-up store may still be on its way to the server; a delete sent before it has ended
    // there would leave the key behind once it lands. So the delete waits for it, within the
    // bound, as the delete itself does: a server that cannot be reached holds nothing up for
    // longer. (Waiting first also lets a store that was about to send mark the journal stored.)
    auto [bounded, cancel] = base::WithTimeout(ctx, delete_bound_);
    const bool ended = stores_.Wait(bounded);
    if (stored_.load() != 0) {
      // Counted before this returns, so that an object made for the cluster after its removal
      // sees it.
      std::shared_ptr<const void> end = ends_->Hold();
      if (ended) {
        bool done = true;
        auto acquired = conn_->Acquire();
        if (!acquired.err) {
          shareGuard share{std::move(acquired.value.release)};
          done = deleteJournal(bounded, *acquired.value.conn, std::move(end));
        }
        if (!done) {
          // The server holds the delete: the connection stays until the library is done with it.
          conn_->RefuseAcquires();
          rest = std::make_unique<pendingDelete>(shared_from_this(), nullptr);
        }
      } else {
        // The connection stays for the store and the delete after it; nobody else uses it.
        conn_->RefuseAcquires();
        rest = std::make_unique<pendingDelete>(shared_from_this(), std::move(end));
      }
    }
    cancel();
  });
  return rest;
}

bool heartbeatService::deleteJournal(const base::Context& ctx, internal::Connection& conn,
                                     std::shared_ptr<const void> end) {
  // Both shares stay with the request until the library frees it; a request given up tells its
  // outcome before that.
  std::shared_ptr<const void> hold =
      std::make_shared<std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>>(std::move(end),
                                                                                            deletes_.Hold());
  auto ended = [record = deleteEnd_](base::Error err) {
    std::lock_guard<std::mutex> lock(record->mu);
    record->err = std::move(err);
  };
  auto deleted = kv(conn, logger_).Delete(ctx, journal_key_,
                                          {kvstore::WithRequestHold(std::move(hold)), kvstore::WithGivenUpEnd(ended)});
  if (deleted.err && ctx.Done()) {
    deleteGivenUpHook().Run(deletes_);
    if (!deletes_.Idle()) {
      // Given up while the server still holds it: its outcome is not known yet.
      logger_->Info("the server still holds the delete of stored journal; keeping the connection until it ends");
      return false;
    }
    // Given up, and ended in the library since: that end is the delete's outcome. (A request
    // that was never sent, or not sent again, ended with the wait: nothing else comes.)
    if (std::optional<base::Error> library = givenUpEnd()) {
      logDelete(*library, true);
      return true;
    }
  }
  logDelete(deleted.err, false);
  return true;
}

void heartbeatService::logDelete(const base::Error& err, bool given_up) {
  if (!err || juqerr::Is(err, juqerr::kNotFound)) return;
  base::Error cause = wrapError(err);
  if (given_up && juqerr::Is(err, juqerr::kTimedOut)) {
    cause = base::Wrap(cause, "the library gave the delete up at its response time-out; the server may still apply it");
  }
  logger_->Error(cause, "failed to delete stored journal");
}

std::optional<base::Error> heartbeatService::givenUpEnd() const {
  std::lock_guard<std::mutex> lock(deleteEnd_->mu);
  return deleteEnd_->err;
}

bool heartbeatService::awaitRequests(inFlight& requests, const base::Context& ctx, const char* still) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kStoreEndBound);
  const bool ended = requests.Wait(bounded);
  cancel();
  if (!ended) logger_->Error(base::NewError(still), "failed to delete stored journal");
  return ended;
}

heartbeatService::pendingDelete::pendingDelete(std::shared_ptr<heartbeatService> hb, std::shared_ptr<const void> end)
    : hb_(std::move(hb)), end_(std::move(end)) {}

void heartbeatService::pendingDelete::Finish(const base::Context& ctx) {
  if (finished_) return;
  finished_ = true;
  if (std::shared_ptr<const void> end = std::move(end_)) {
    if (!hb_->awaitRequests(hb_->stores_, ctx, "a store of the journal is still on its way to the server")) return;
    // The share is taken and released here, on the thread that does the work: the connection
    // is still open (only its owner closes it, after this) and refuses everybody else. The
    // delete has a bound of its own, as at the removal.
    auto last = hb_->conn_->AcquireLast();
    if (last.err) return;
    shareGuard share{std::move(last.value.release)};
    auto [within, cancel_delete] = base::WithTimeout(ctx, hb_->delete_bound_);
    const bool done = hb_->deleteJournal(within, *last.value.conn, std::move(end));
    cancel_delete();
    if (done) return;
  }
  // The server holds the delete: its outcome is logged once the library is done with it.
  if (hb_->awaitRequests(hb_->deletes_, ctx, "the delete of the journal is still on its way to the server")) {
    if (std::optional<base::Error> library = hb_->givenUpEnd()) hb_->logDelete(*library, true);
  }
}

// ---- heartbeatClient -------------------------------------------------------------------------

heartbeatClient::heartbeatClient(base::Context ctx, std::shared_ptr<internal::LazyConnection> conn,
                                 base::LoggerPtr logger)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), logger_(std::move(logger)) {}

std::shared_ptr<heartbeatClient> newHeartbeatClient(base::Context ctx, std::shared_ptr<internal::LazyConnection> conn,
                                                    base::LoggerPtr logger) {
  return std::make_shared<heartbeatClient>(std::move(ctx), std::move(conn), std::move(logger));
}

base::Result<journal::Instance> heartbeatClient::LoadJournal() {
  auto acquired = conn_->Acquire();
  if (acquired.err) return {journal::Instance{}, wrapError(acquired.err)};
  shareGuard share{std::move(acquired.value.release)};

  auto got = kv(*acquired.value.conn, logger_).GetFull(ctx_, std::string(internal::kJournalKeyPrefix), {kvstore::WithPrefix()});
  if (got.err) return {journal::Instance{}, wrapError(got.err)};

  heartbeat::runtime::Journal merged = heartbeat::runtime::NewJournal();
  for (const auto& item : got.value.KVs) {
    // A journal that does not decode is left out, so that one damaged journal hides no other.
    auto decoded = internal::Unmarshal(item->Value);
    if (decoded.err) continue;
    for (const auto& [host, records] : decoded.value.records) {
      for (const auto& record : records) (void)merged.Update(host, record);
    }
  }
  return {std::move(merged).Instance(), base::Error()};
}

}  // namespace qdbus::quarnel
