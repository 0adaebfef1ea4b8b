#include "quarnel/factory.h"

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

// The heartbeat service as the journal service that a D-Bus Start creates reaches it. The load,
// the start of the watch and the first store run on the Start call's thread and are bounded; the
// stores of the journal service's merge thread, and the watch itself, outlive the call and are
// not: they end with the journal service or the heartbeat context.
class boundedHeartbeatService final : public server::HeartbeatService {
 public:
  boundedHeartbeatService(std::shared_ptr<heartbeatService> hb, callLimit bound)
      : hb_(std::move(hb)), bound_(std::move(bound)) {}

  base::Result<journal::Instance> Load() override {
    // A journal service's load is the first thing its Start does on the D-Bus call's thread; the
    // merge thread never loads. So a store on a thread that loaded is a Start's store.
    startingOn = this;
    return hb_->Load(bound_.For(base::Context::Background()).ctx());
  }
  base::Result<heartbeat::Watching> Watch() override {
    return hb_->Watch(bound_.For(base::Context::Background()).ctx());
  }
  base::Error Store(const base::Context& ctx, const journal::Instance& instance) override {
    if (startingOn != this) return hb_->Store(ctx, instance);
    return hb_->Store(bound_.For(ctx).ctx(), instance);
  }

 private:
  static thread_local const boundedHeartbeatService* startingOn;

  const std::shared_ptr<heartbeatService> hb_;
  const callLimit bound_;
};

thread_local const boundedHeartbeatService* boundedHeartbeatService::startingOn = nullptr;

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
  std::shared_ptr<heartbeatService> hb =
      newHeartbeatService(conn, internal::JournalKey(), cluster_logger);
  callLimit bound(cluster_ctx, callBound);

  server::Cluster record;
  auto down = std::make_shared<shutdown>(cancel, conn, hb);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Records already shut down are of no more use here.
    std::erase_if(made_, [](const std::weak_ptr<shutdown>& w) {
      auto s = w.lock();
      return !s || s->done();
    });
    made_.push_back(down);
  }
  record.shutdownable = down;
  record.access = std::make_shared<boundedAccess>(std::make_shared<cluster>(name, conn, cluster_logger), bound);
  record.heartbeat_service = std::make_shared<boundedHeartbeatService>(hb, bound);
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
}

void shutdown::Shutdown(const base::Context& ctx) {
  cancel();
  hb->shutdown(ctx);
  conn->Close(ctx);
  done_.store(true);
}

}  // namespace qdbus::quarnel
