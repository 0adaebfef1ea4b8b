// The machinery of every watch: its thread, one WATCH request after the other, resync after the
// store's history moved past the watch, the error filter with its back-off, and the end of a
// watch with its final batch.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/backoff.h"
#include "base/channel.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/mds_client.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/watch_internal.h"

namespace qdbus::kvstore {

namespace {

using namespace std::chrono_literals;

// The pause after a failed request: 10 ms, doubled after each further failure up to 10 s, and
// 10 ms again after a success.
base::BackOffSettings watchBackOff() {
  base::BackOffSettings s;
  s.initial_interval = 10ms;
  s.multiplier = 2;
  s.randomization_factor = 0;
  s.max_interval = 10s;
  s.max_elapsed_time = base::Clock::Duration::zero();
  s.max_retries = -1;
  return s;
}
// How long an ended watch offers its final batch to a receiver that does not take it.
constexpr std::chrono::nanoseconds kFinalBatchWait = 250ms;

OpOpts with(const OpOpts& options, OpOpt extra) {
  OpOpts all = options;
  all.push_back(std::move(extra));
  return all;
}

// One watch. Everything but the queue, the end signal and the cancel function belongs to the
// watch's thread alone.
class watcher {
 public:
  watcher(Client& c, base::Context callerCtx, std::string key, uint64_t gen, std::optional<GetResponse> state,
          stateUpdateFn resync, OpOpts options)
      : c_(c),
        callerCtx_(std::move(callerCtx)),
        key_(std::move(key)),
        options_(std::move(options)),
        state_(std::move(state)),
        gen_(gen),
        resync_(std::move(resync)),
        pause_(c.watchers().pause) {
    opCtx oc;
    oc.op = OpWatch;
    oc.key = key_;
    for (const auto& o : options_) o(oc);
    deliver_ = std::move(oc.watchDeliverFn);
    if (state_) state_->dropDeleted();
    auto [ctx, cancel] = base::WithCancel(callerCtx_);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  base::CancelFunc cancel() const { return cancel_; }
  const base::Signal& done() const { return done_; }
  const base::Signal& barrier() const { return barrier_; }
  const WatchChan& chan() const { return ch_; }

  // The watch thread.
  void run(uint64_t id) {
    id_ = id;
    if (!state_) {
      auto r = resync_(nullptr);
      if (r.err) {
        stopWatcher(r.err);
        barrier_.Raise();
        return;
      }
      // The whole content comes back as the changes; a watch never sends its initial content.
      gen_ = r.value.state.StorageGeneration;
      state_ = std::move(r.value.state);
      state_->dropDeleted();
    }
    barrier_.Raise();

    base::Error err;
    do {
      err = filterErr(iterate(with(options_, WithStorageGeneration(gen_))));
    } while (!err);

    const base::ContextError* ce = err.As<base::ContextError>();
    if (ce != nullptr && !ce->DeadlineExceeded() && !callerCtx_.Done()) {
      err = base::Error();  // stopped: by its stop function or by Close
    }
    stopWatcher(err);
  }

  // Ends a watch that never started its thread (its registration was refused).
  void endUnstarted(const base::Error& err) {
    if (deliver_) {
      (*deliver_)(callerCtx_, WatchResponse{0, {}, true, err});
    } else {
      ch_.TrySend(WatchResponse{0, {}, true, err});
    }
    ch_.Close();
    done_.Raise();
  }

 private:
  // One WATCH request and the delivery of its answer.
  base::Error iterate(const OpOpts& options) {
    auto built = c_.newMessage(OpWatch, key_, std::string(), options);
    if (built.err) return built.err;
    requestMsg& msg = built.value.msg;
    const opCtx& oc = built.value.ctx;
    handler_ = oc.watchHandleErrorFn;

    base::Error err = c_.mds()->SubmitMsg(ctx_, msg.msg());
    WatchResponse batch;
    if (!err) {
      auto resp = msg.response();
      if (!resp || resp->size() < kMsgHeadSize) {
        // A completion without an answer leaves nothing to read: a malformed answer.
        err = errMalformed();
      } else {
        batch.StorageGeneration = load64(resp->data() + kOffStorGen);
        err = onEachItem(*resp, [&](const uint8_t* item) { batch.KVs.push_back(std::make_shared<KV>(item2kv(item))); });
      }
    }
    // Nothing of the answer is needed any more; a resync or a slow receiver must not hold it.
    msg.release();

    if (!juqerr::Is(err, juqerr::kWaitExpired)) {
      uint64_t next;
      if (juqerr::Is(err, juqerr::kGenerationMismatch)) {
        // The store no longer has the history from our generation: read everything again. The
        // read holds every change up to its storage generation, so the watch goes on from there.
        auto r = resync_(&*state_);
        if (r.err) return r.err;
        state_ = std::move(r.value.state);
        state_->dropDeleted();
        batch.StorageGeneration = state_->StorageGeneration;
        batch.KVs = std::move(r.value.changes);
        next = batch.StorageGeneration;
      } else if (err) {
        return err;
      } else {
        for (const auto& kv : batch.KVs) state_->follow(kv);
        // An answer may stop short of its storage generation (paged): go on after its last change.
        next = batch.KVs.empty() ? batch.StorageGeneration : batch.KVs.back()->Generation;
      }

      if (!batch.KVs.empty() || (oc.msgFlags & FlagReportEmpty) != 0) {
        if (deliver_) {
          (*deliver_)(ctx_, std::move(batch));
          if (ctx_.Done()) return ctx_.Err();
        } else if (ch_.Send(ctx_, std::move(batch))) {
          return ctx_.Err();
        }
      }
      gen_ = next;
    }

    if (oc.watchBeforeNewIterFn) return oc.watchBeforeNewIterFn(ctx_);
    return base::Error();
  }

  // Decides whether the watch goes on after an iteration: no error back means it does.
  base::Error filterErr(const base::Error& err) {
    if (!err) {
      backoff_.Reset();
      return base::Error();
    }
    if (ctx_.Done()) return ctx_.Err();
    if (juqerr::Is(err, juqerr::kNoMessage)) return err;
    if (!handler_) return err;
    if (base::Error h = handler_(err)) return h;
    // Without a limit on retries or time, the back-off always gives a next pause.
    if (base::Error p = pause_(ctx_, backoff_.Next().value_or(watchBackOff().max_interval))) return p;
    return base::Error();
  }

  // The end of the watch: the final batch, offered for a short while (or delivered); the queue
  // closed; the end signal; and the registry entry removed.
  void stopWatcher(const base::Error& err) {
    auto [offerCtx, cancelOffer] = base::WithTimeout(callerCtx_, kFinalBatchWait);
    if (deliver_) {
      (*deliver_)(offerCtx, WatchResponse{0, {}, true, err});
    } else {
      (void)ch_.Send(offerCtx, WatchResponse{0, {}, true, err});
    }
    cancelOffer();
    ch_.Close();
    done_.Raise();
    cancel_();  // releases the watch's context from the caller's
    c_.watchers().Remove(id_);
  }

  Client& c_;
  const base::Context callerCtx_;
  base::Context ctx_;  // the watch's own context
  base::CancelFunc cancel_;
  const std::string key_;
  const OpOpts options_;
  std::optional<GetResponse> state_;
  uint64_t gen_;
  const stateUpdateFn resync_;
  const pauseFn pause_;
  base::ExponentialBackOff backoff_{watchBackOff()};
  std::function<base::Error(base::Error)> handler_;
  // Set: every batch goes to it instead of ch_ (WithWatchDeliver).
  std::shared_ptr<const WatchDeliverFn> deliver_;
  uint64_t id_ = 0;

  WatchChan ch_{1};
  base::Signal done_;
  base::Signal barrier_;
};

}  // namespace

WatchStream watch(Client& c, const base::Context& ctx, const std::string& key, uint64_t startGen,
                  std::optional<GetResponse> initial, stateUpdateFn resync, const OpOpts& options) {
  auto w = std::make_shared<watcher>(c, ctx, key, startGen, std::move(initial), std::move(resync), options);
  uint64_t id = c.watchers().Start(w->cancel(), w->done(), [w](uint64_t id) { w->run(id); });
  if (id == 0) {
    // The client is closing.
    w->endUnstarted(juqerr::New(juqerr::kClientClosing));
  } else {
    w->barrier().Wait();
  }
  WatchStream out;
  out.Chan = w->chan();
  out.Stop = w->cancel();
  return out;
}

}  // namespace qdbus::kvstore
