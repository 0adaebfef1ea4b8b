#include "heartbeat/service.h"

#include <utility>

#include "base/backoff.h"
#include "base/fatal.h"
#include "base/json.h"

namespace qdbus::heartbeat {

namespace {

struct settings {
  base::LoggerPtr logger = base::Discard();
  uint64_t per_host_records_limit = 10;

  void apply(const std::vector<std::any>& options) {
    for (const auto& option : options) {
      if (const auto* logger_option = std::any_cast<base::LoggerPtr>(&option)) {
        // A null logger is taken as "no logging", like the default.
        logger = *logger_option ? (*logger_option)->WithName("heartbeat") : base::Discard();
      } else if (const auto* limit = std::any_cast<PerHostRecordsLimitOption>(&option)) {
        per_host_records_limit = limit->value;
      } else {
        base::Fatal("unknown option " + (option.has_value() ? base::TypeName(option.type()) : std::string("<nil>")));
      }
    }
  }
};

// The batch as a compact JSON array for the debug line, every key present:
// [{"status":1,"generation":7,"host_id":"h","client_id":"c"},...].
std::string batchJson(const std::vector<State>& states) {
  std::string out = "[";
  for (size_t i = 0; i < states.size(); ++i) {
    const State& s = states[i];
    if (i > 0) out.push_back(',');
    out.append("{\"status\":");
    out.append(std::to_string(static_cast<int64_t>(s.status)));
    out.append(",\"generation\":");
    out.append(std::to_string(s.generation));
    out.append(",\"host_id\":");
    base::AppendJsonString(&out, s.host_id);
    out.append(",\"client_id\":");
    base::AppendJsonString(&out, s.client_id);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

settings newDefaultSettings() { return settings{}; }

// How long Shutdown lets a store under way finish before it gives the store up.
constexpr std::chrono::milliseconds kStoreGrace{300};

// The waits between the tries of a failed store: from 100 ms, doubling, at most 10 s apart, for
// as long as the service runs.
base::BackOffSettings storeRetrySettings() {
  base::BackOffSettings b;
  b.initial_interval = std::chrono::milliseconds(100);
  b.multiplier = 2.0;
  b.max_interval = std::chrono::seconds(10);
  b.max_elapsed_time = base::Clock::Duration::zero();
  b.max_retries = -1;
  return b;
}

// Offers every state of the batch, also after one was accepted; true when any was.
bool merge(runtime::Journal& journal, const std::vector<State>& states) {
  bool changed = false;
  for (const auto& state : states) {
    if (journal.Update(state.host_id, journal::Record{state.status, state.generation, state.client_id})) {
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Service::Service(Token, base::LoggerPtr logger, Watching watching, runtime::Journal journal,
                 std::shared_ptr<Storage> storage)
    : logger_(std::move(logger)),
      events_(std::move(watching.events)),
      stop_watch_(std::move(watching.stop)),
      journal_(std::move(journal)),
      storage_(std::move(storage)) {
  std::tie(done_, stop_taking_) = base::WithCancel(base::Context::Background());
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Service::~Service() { Shutdown(); }

void Service::Shutdown() {
  std::call_once(stop_, [this] {
    stop_taking_();
    // A store under way gets a moment to finish (it takes no longer when the storage answers);
    // one that cannot is given up.
    if (!stopped_.WaitUntil(std::chrono::steady_clock::now() + kStoreGrace)) cancel_();
    stopped_.Wait();
    cancel_();
    // The merge thread has nothing left to do but its last log line; joining it keeps that line
    // from outliving the service.
    if (thread_.joinable()) thread_.join();
    // Nobody takes the watch's batches any more.
    if (stop_watch_) stop_watch_();
  });
}

bool Service::givenUpByShutdown(const base::Error& err) const { return err.Is(base::ErrCanceled()) || ctx_.Done(); }

base::Error Service::store(const base::Context& ctx) {
  base::Error err = storage_->Store(ctx, journal_.Instance());
  if (!err) {
    logger_->Info("updated stored journal");
  } else if (givenUpByShutdown(err)) {
    logger_->Info("gave up updating stored journal at shutdown", {{"error", err.Text()}});
  } else {
    logger_->Error(err, "failed to update stored journal");
  }
  return err;
}

base::Error Service::updateFrom(const base::Context& ctx, const std::vector<State>& states) {
  if (!merge(journal_, states)) return base::Error();
  return store(ctx);
}

void Service::processEvents() {
  const base::LoggerPtr debug = logger_->V(1);
  bool events_open = true;
  // Records merged that the storage does not hold yet (a store failed); they go out with the
  // next store, which the back-off schedules.
  bool unsaved = false;
  base::ExponentialBackOff backoff(storeRetrySettings());
  std::optional<base::Context::Clock::time_point> retry_at;
  // A batch that has been taken is merged and stored before the loop looks at done_ again.
  while ((events_open || unsaved) && !done_.Done()) {
    std::vector<State> batch;
    base::SelectResult r;
    {
      // While a store waits for its next try, the wait ends at that time too.
      auto [wait, cancel] = retry_at ? base::WithDeadline(done_, *retry_at) : std::pair{done_, base::CancelFunc()};
      if (events_open) {
        r = base::Select(wait, base::RecvCase<std::vector<State>>{events_, &batch});
      } else {
        wait.Wait();
      }
      if (cancel) cancel();
    }
    if (r.index < 0 && done_.Done()) break;
    if (r.index == 0 && r.err) {
      // The observer's watch has ended: no batch will come any more. What is merged still goes
      // out (one more try); then the service has ended and the next Start makes a new one.
      events_open = false;
      continue;
    }
    if (r.index == 0) {
      if (debug->Enabled()) debug->Info("got an event from observer", {{"items", base::RawJson{batchJson(batch)}}});
      if (merge(journal_, batch)) unsaved = true;
      if (retry_at) continue;  // the next try stores this batch too
    } else {
      retry_at.reset();  // the time of the next try has come
    }
    if (!unsaved) continue;
    base::Error err = store(ctx_);
    if (!err) {
      unsaved = false;
      backoff.Reset();
      continue;
    }
    // Given up by a shutdown: this service's, or the storage's, which will store nothing any more.
    if (done_.Done() || givenUpByShutdown(err)) break;
    (void)errors_.TrySend(err);  // the queue keeps the first
    // Without a watch the observer is gone, as a rule with its storage (its cluster was shut
    // down): trying again would only fail again until Shutdown.
    if (!events_open) break;
    retry_at = base::Context::Clock::now() + backoff.Next().value_or(storeRetrySettings().max_interval);
  }
  stopped_.Raise();
  logger_->Info("stopped");
}

base::Result<std::unique_ptr<Service>> NewService(const base::Context& ctx, std::shared_ptr<Observer> observer,
                                                  std::shared_ptr<Storage> storage, std::vector<std::any> options) {
  settings s = newDefaultSettings();
  s.apply(options);
  const base::LoggerPtr logger = s.logger;

  logger->Info("starting");
  struct LogStarted {
    const base::LoggerPtr& logger;
    ~LogStarted() { logger->Info("started"); }
  } log_started{logger};

  base::Result<journal::Instance> loaded = storage->Load(ctx);
  if (loaded.err) return {nullptr, loaded.err};
  runtime::Journal journal = runtime::NewJournalFrom(s.per_host_records_limit, std::move(loaded.value));

  base::Result<Watching> watching = observer->Watch(ctx);
  if (watching.err) return {nullptr, watching.err};

  std::vector<State> current = std::move(watching.value.current);
  // From here on the service owns the watch: destroying it, on any way out, ends the watch.
  auto service = std::make_unique<Service>(Service::Token{}, logger, std::move(watching.value), std::move(journal),
                                           std::move(storage));
  if (base::Error err = service->updateFrom(ctx, current)) {
    // No merge thread was started: mark it ended so that destroying the service does not wait.
    service->stopped_.Raise();
    return {nullptr, err};
  }
  Service* raw = service.get();
  try {
    service->thread_ = std::thread([raw] { raw->processEvents(); });
  } catch (...) {
    // No merge thread: without this the service's destructor would wait for it forever.
    service->stopped_.Raise();
    throw;
  }
  return {std::move(service), base::Error()};
}

}  // namespace qdbus::heartbeat
