#include "heartbeat/service.h"

#include <utility>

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
      storage_(std::move(storage)) {}

Service::~Service() { Shutdown(); }

void Service::Shutdown() {
  std::call_once(stop_, [this] {
    done_.Close();
    stopped_.Wait();
    // The merge thread has nothing left to do but its last log line; joining it keeps that line
    // from outliving the service.
    if (thread_.joinable()) thread_.join();
    // Nobody takes the watch's batches any more.
    if (stop_watch_) stop_watch_();
  });
}

base::Error Service::updateFrom(const std::vector<State>& states) {
  if (!merge(journal_, states)) return base::Error();
  base::Error err = storage_->Store(journal_.Instance());
  if (err) {
    logger_->Error(err, "failed to update stored journal");
    return err;
  }
  logger_->Info("updated stored journal");
  return base::Error();
}

void Service::processEvents() {
  const base::LoggerPtr debug = logger_->V(1);
  bool events_open = true;
  for (;;) {
    std::monostate unused;
    std::vector<State> batch;
    // done comes first, so a shutdown is served even while batches keep coming. A batch that
    // has been taken is always merged and stored before the loop looks at done again.
    base::SelectResult r =
        events_open ? base::Select(base::Context::Background(), base::RecvCase<std::monostate>{done_, &unused},
                                   base::RecvCase<std::vector<State>>{events_, &batch})
                    : base::Select(base::Context::Background(), base::RecvCase<std::monostate>{done_, &unused});
    if (r.index == 0) break;
    if (r.err) {
      // The observer closed its channel: no batch will come any more. Wait for the shutdown
      // rather than spin on the closed channel.
      events_open = false;
      continue;
    }
    if (debug->Enabled()) debug->Info("got an event from observer", {{"items", base::RawJson{batchJson(batch)}}});
    if (base::Error err = updateFrom(batch)) {
      errors_.TrySend(err);  // the only error ever posted, and the queue has room for it
      break;
    }
  }
  stopped_.Raise();
  logger_->Info("stopped");
}

base::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<Observer> observer, std::shared_ptr<Storage> storage,
                                                  std::vector<std::any> options) {
  settings s = newDefaultSettings();
  s.apply(options);
  const base::LoggerPtr logger = s.logger;

  logger->Info("starting");
  struct LogStarted {
    const base::LoggerPtr& logger;
    ~LogStarted() { logger->Info("started"); }
  } log_started{logger};

  base::Result<journal::Instance> loaded = storage->Load();
  if (loaded.err) return {nullptr, loaded.err};
  runtime::Journal journal = runtime::NewJournalFrom(s.per_host_records_limit, std::move(loaded.value));

  base::Result<Watching> watching = observer->Watch();
  if (watching.err) return {nullptr, watching.err};

  std::vector<State> current = std::move(watching.value.current);
  // From here on the service owns the watch: destroying it, on any way out, ends the watch.
  auto service = std::make_unique<Service>(Service::Token{}, logger, std::move(watching.value), std::move(journal),
                                           std::move(storage));
  if (base::Error err = service->updateFrom(current)) {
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
