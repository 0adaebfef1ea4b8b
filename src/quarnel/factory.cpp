#include "quarnel/factory.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "juq_io/profiler/profiler.h"
#include "quarnel/heartbeat.h"
#include "quarnel/internal/bounded.h"
#include "quarnel/internal/host.h"
#include "quarnel/internal/juq_logging.h"

namespace qdbus::quarnel {

namespace {

// The library's profiler stays off in this service; it is switched off before main runs.
[[maybe_unused]] const bool profiler_off = (profiler::Enable(false), true);

// Every wait that a D-Bus caller's operation makes on a cluster ends when the caller's context
// ends, when the cluster's shutdown begins (its cluster context ends) or after the call bound.
class callLimit {
 public:
  callLimit(const base::Context& cluster_ctx, std::chrono::steady_clock::duration bound)
      : clusterCtx_(cluster_ctx), bound_(bound) {}

  // A temporary that lives through the call it bounds: For(ctx).ctx() as the call's argument.
  internal::boundedContext For(const base::Context& caller) const {
    return internal::boundedContext(clusterCtx_, caller, bound_);
  }

 private:
  const base::Context clusterCtx_;
  const std::chrono::steady_clock::duration bound_;
};

// Ping and Stat as the D-Bus front-end reaches them: the cluster's own operations, each under a
// bounded context instead of the caller's never-ending one.
class boundedAccess final : public server::ClusterAccess {
 public:
  boundedAccess(std::shared_ptr<cluster> c, callLimit bound) : c_(std::move(c)), bound_(std::move(bound)) {}

  base::Error Ping(const base::Context& ctx) override { return c_->Ping(bound_.For(ctx).ctx()); }
  base::Result<stat::Cluster> Stat(const base::Context& ctx) override { return c_->Stat(bound_.For(ctx).ctx()); }

 private:
  const std::shared_ptr<cluster> c_;
  const callLimit bound_;
};

// GetJournal as the D-Bus front-end reaches it: a journal reader per call whose context is the
// cluster context bounded for the caller.
class boundedJournalReader final : public server::HeartbeatClient {
 public:
  boundedJournalReader(std::shared_ptr<internal::LazyConnection> conn, base::LoggerPtr logger, callLimit bound)
      : conn_(std::move(conn)), logger_(std::move(logger)), bound_(std::move(bound)) {}

  base::Result<journal::Instance> LoadJournal() override {
    auto wait = bound_.For(base::Context::Background());
    return newHeartbeatClient(wait.ctx(), conn_, logger_)->LoadJournal();
  }

 private:
  const std::shared_ptr<internal::LazyConnection> conn_;
  const base::LoggerPtr logger_;
  const callLimit bound_;
};

}  // namespace

std::shared_ptr<factory> NewFactory(base::LoggerPtr logger) {
  internal::InitJUQLogging(logger);
  return std::make_shared<factory>(std::move(logger));
}

server::Cluster factory::MakeCluster(const std::string& name) {
  auto [cluster_ctx, cancel] = base::WithCancel(base::Context::Background());
  base::LoggerPtr cluster_logger = logger->WithName("quarnel")->WithValues({{"cluster", name}});
  std::shared_ptr<internal::LazyConnection> conn = internal::NewLazyConnection(name, cluster_logger);
  callLimit bound(cluster_ctx, callBound);

  server::Cluster record;
  std::shared_ptr<heartbeatService> hb;
  std::shared_ptr<shutdown> down;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Records already shut down are of no more use here, nor names that nothing holds.
    std::erase_if(made_, [](const std::weak_ptr<shutdown>& w) {
      auto s = w.lock();
      return !s || s->done();
    });
    std::erase_if(ends_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<inFlight> ends = ends_[name].lock();
    if (!ends) {
      ends_[name] = ends = std::make_shared<inFlight>();
    } else {
      // A record of this name that still runs (the server replaces it once the new one is
      // published) counts as an end in flight until its shutdown has taken its own count.
      for (const auto& w : made_) {
        if (auto s = w.lock(); s && s->clusterName() == name) s->holdUntilDone(ends->Hold());
      }
    }
    hb = newHeartbeatService(conn, internal::JournalKey(), cluster_logger, kJournalDeleteBound, std::move(ends));
    down = std::make_shared<shutdown>(cancel, conn, hb, later_, exit_.first);
    made_.push_back(down);
  }
  record.shutdownable = down;
  record.access = std::make_shared<boundedAccess>(std::make_shared<cluster>(name, conn, cluster_logger), bound);
  // The D-Bus Start passes its call's context down to the load, the watch's start and the first
  // store; the heartbeat context (ended by the shutdown) bounds them as well.
  record.heartbeat_service = hb;
  record.heartbeat_client = std::make_shared<boundedJournalReader>(conn, cluster_logger, bound);
  return record;
}

void factory::ShutdownClusters(const base::Context& ctx) {
  std::vector<std::shared_ptr<shutdown>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : made_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  std::vector<std::thread> threads;
  for (const auto& s : live) {
    try {
      threads.emplace_back([s, ctx] { s->Shutdown(ctx); });
    } catch (const std::system_error&) {
      s->Shutdown(ctx);  // no thread to be had: this one, in turn
    }
  }
  for (auto& t : threads) t.join();
  later_->Finish(ctx);
}

void factory::Exiting(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  exitWhen_ = ctx.DoneSignal().Subscribe([cancel = exit_.second] { cancel(); });
}

void shutdown::Shutdown(const base::Context& ctx) {
  std::call_once(once_, [&] {
    // The exit's deadline ends a removal under way when the exit begins, as it ends the rest.
    internal::boundedContext until(ctx, exiting);
    cancel();
    std::shared_ptr<heartbeatService::pendingDelete> rest = hb->shutdown(until.ctx());
    if (!rest) {
      conn->Close(until.ctx());
    } else {
      // The removal ends now; the connection stays for the store on its way and the delete
      // after it, or for the delete that the server still holds.
      later->Run([rest, c = conn](const base::Context& until) {
        rest->Finish(until);
        c->Close(until);
      });
    }
    std::vector<std::shared_ptr<const void>> holds;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.store(true);
      holds.swap(holds_);
    }
  });
}

void shutdown::holdUntilDone(std::shared_ptr<const void> hold) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!done_.load()) holds_.push_back(std::move(hold));
}

laterEnds::laterEnds() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }

laterEnds::~laterEnds() {
  cancel_();
  Finish(ctx_);
}

void laterEnds::Run(std::function<void(const base::Context&)> fn) {
  std::vector<entry> finished;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto ended = std::partition(entries_.begin(), entries_.end(), [](const entry& e) { return !e.done.Raised(); });
    std::move(ended, entries_.end(), std::back_inserter(finished));
    entries_.erase(ended, entries_.end());
    base::Signal done;
    try {
      entries_.push_back(entry{std::thread([fn, done, ctx = ctx_] {
                                 fn(ctx);
                                 done.Raise();
                               }),
                               done});
      started = true;
    } catch (const std::system_error&) {
    }
  }
  for (auto& e : finished) e.thread.join();
  if (!started) fn(ctx_);  // no thread to be had: this one, now
}

void laterEnds::Finish(const base::Context& ctx) {
  std::vector<entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries.swap(entries_);
  }
  for (auto& e : entries) (void)e.done.Wait(ctx);
  cancel_();
  for (auto& e : entries) e.thread.join();
}

}  // namespace qdbus::quarnel
