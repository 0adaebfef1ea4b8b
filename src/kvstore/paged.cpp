// Complete reads across pages, brought up to one storage generation, and the operations that
// start watches: GetFull, GetFullAndWatch, Watch, the resync function, and Close.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fatal.h"
#include "juq_io/juqerr/error.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/watch_internal.h"

namespace qdbus::kvstore {

namespace {

OpOpts concat(const OpOpts& a, const OpOpts& b) {
  OpOpts all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The state that a catch-up watch's latest resync read, handed from the watch's thread to the
// read that waits for the catch-up.
class resyncedState {
 public:
  // Keeps a copy of its own: the watch goes on with the records of the state it read.
  void Set(const GetResponse& state) {
    GetResponse copy = state.copy();
    std::lock_guard<std::mutex> lock(mu_);
    state_ = std::move(copy);
  }
  std::optional<GetResponse> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(state_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<GetResponse> state_;  // guarded by mu_
};

// Brings a result read over several pages up to its storage generation: applies every change
// the catch-up watch reports up to it. The result is caught up at the first change above it,
// at an empty report, or when the watch ends. When the catch-up watch had to read everything
// again, the pages and their changes can no longer be told apart: that read, whole at its own
// storage generation, becomes the result.
base::Error catchUp(const base::Context& ctx, const WatchChan& ch, resyncedState& resynced, GetResponse& result) {
  for (;;) {
    WatchResponse batch;
    base::Error err = ch.Recv(base::Context::Background(), &batch);
    if (err) {
      // Closed without a final batch: the final batch is only ever dropped when nobody reads or
      // the caller's context has ended, and the result is then not known to be caught up.
      return ctx.Err();
    }
    if (batch.Closed) {
      if (batch.Error) return batch.Error;
      // Stopped before it caught up: only Close stops a catch-up watch while its read waits.
      return juqerr::New(juqerr::kClientClosing);
    }
    if (auto state = resynced.Take()) {
      result = std::move(*state);
      result.More = false;
      return base::Error();
    }
    if (batch.KVs.empty()) return base::Error();
    for (const auto& kv : batch.KVs) {
      if (kv->Generation > result.StorageGeneration) return base::Error();
      // A batch's records are the watch's state as well, and the watch outlives this read: it is
      // stopped only once the final watch has started, and a stop does not end a resync under
      // way, which compares that state with what it reads. The result keeps copies of its own
      // instead of waiting for the watch to end, which could hold the read for a whole resync:
      // the caller gets the result at once and may change it freely, and only the changes merged
      // here are copied, never the pages.
      result.update(kv->copy());
    }
  }
}

}  // namespace

base::Result<GetFullAndWatchResponse> getFullAndWatch(Client& c, const base::Context& ctx, const std::string& key,
                                                      bool watchToo, const OpOpts& options) {
  base::Result<GetFullAndWatchResponse> out;
  GetResponse result;
  uint64_t firstGen = 0;
  OpOpts extra;
  bool manyPages = false;

  for (;;) {
    auto page = c.get(ctx, key, concat(options, extra));
    if (page.err) {
      out.err = page.err;
      return out;
    }
    if (firstGen == 0) firstGen = page.value.resp.StorageGeneration;
    result.StorageGeneration = page.value.resp.StorageGeneration;
    for (auto& kv : page.value.resp.KVs) result.KVs.push_back(std::move(kv));
    if (page.value.ctx.getFullBeforeNewIterFn) {
      if (base::Error e = page.value.ctx.getFullBeforeNewIterFn(ctx)) {
        out.err = e;
        return out;
      }
    }
    if (!page.value.resp.More) break;
    // A page that says more follows but carries nothing gives no key to continue after.
    if (page.value.resp.KVs.empty()) {
      out.err = errMalformed();
      return out;
    }
    extra = {withFlags(FlagContinue), WithContinue(result.KVs.back()->Key)};
    manyPages = true;
  }
  result.More = false;

  StopFunc stopCatchUp;
  if (manyPages) {
    OpOpts catchUpOpts = options;
    catchUpOpts.push_back(withFlags(FlagReportEmpty));
    // Its batches are this read's own, taken from its channel below.
    catchUpOpts.push_back([](opCtx& oc) { oc.watchDeliverFn = nullptr; });
    auto resynced = std::make_shared<resyncedState>();
    stateUpdateFn reread = [read = update(c, ctx, key, options), resynced](const GetResponse* old) {
      auto r = read(old);
      if (!r.err) resynced->Set(r.value.state);
      return r;
    };
    WatchStream cu = watch(c, ctx, key, firstGen, result.copy(), std::move(reread), catchUpOpts);
    stopCatchUp = cu.Stop;
    if (base::Error err = catchUp(ctx, cu.Chan, *resynced, result)) {
      stopCatchUp();
      out.err = err;
      return out;
    }
  }

  out.value.Response = std::move(result);
  if (watchToo) {
    const GetResponse& r = out.value.Response;
    WatchStream w = watch(c, ctx, key, r.StorageGeneration, r.copy(), update(c, ctx, key, options), options);
    out.value.Chan = w.Chan;
    out.value.Stop = w.Stop;
  }
  if (stopCatchUp) stopCatchUp();
  return out;
}

stateUpdateFn update(Client& c, const base::Context& ctx, const std::string& key, const OpOpts& options) {
  OpOpts ranged = options;
  ranged.push_back(withGetRanged());
  return [&c, ctx, key, ranged](const GetResponse* old) -> base::Result<stateUpdate> {
    base::Result<stateUpdate> out;
    auto r = c.GetFull(ctx, key, ranged);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    out.value.state = std::move(r.value);
    out.value.changes = GetResponse::diff(old, &out.value.state);
    return out;
  };
}

Client::~Client() = default;

base::Result<GetResponse> Client::GetFull(const base::Context& ctx, const std::string& key, const OpOpts& options) {
  auto r = getFullAndWatch(*this, ctx, key, false, options);
  return {std::move(r.value.Response), r.err};
}

base::Result<GetFullAndWatchResponse> Client::GetFullAndWatch(const base::Context& ctx, const std::string& key,
                                                              const OpOpts& options) {
  auto r = getFullAndWatch(*this, ctx, key, true, options);
  if (r.err) return {GetFullAndWatchResponse{}, r.err};
  return r;
}

WatchStream Client::Watch(const base::Context& ctx, const std::string& key, const OpOpts& options) {
  opCtx oc;
  oc.op = OpWatch;
  oc.key = key;
  for (const auto& o : options) o(oc);
  if (oc.storGen != 0) base::Fatal("kv: can't use WithStorageGeneration with Watch()");
  return watch(*this, ctx, key, 0, std::nullopt, update(*this, ctx, key, options), options);
}

base::Error Client::Close(const base::Context& ctx) { return watchers().Close(ctx); }

}  // namespace qdbus::kvstore
