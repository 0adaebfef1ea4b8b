/*
 * Runs the daemon and the simulator as child processes for end-to-end tests and turns their output
 * into something a test can wait on. Daemon starts its process, then a reader thread that parses
 * each standard-error line into lines_ under mu_ and wakes waiters through cv_. WaitForLine scans
 * from an index and sleeps on cv_ until a match, the end of the stream or the deadline. Sim starts
 * mds-sim, takes its bus and control addresses from its first output line and connects a control
 * client; ok() tells whether all of that worked. The bus helpers pair a NameHasOwner call with
 * counted NameOwnerChanged signals, so waiting for an owner needs no polling loop.
 */
#include "harness.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace qdbus::e2e {

using namespace std::chrono_literals;

std::optional<LogLine> ParseLogLine(const std::string& line) {
  // Timestamp with milliseconds and a Z or ±hhmm offset, a tab, the level, an optional name
  // followed by its tab, the message (possibly empty), a tab, and a brace-delimited object running
  // to the end of the line. Compiled once, on first use.
  static const std::regex re(
      R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:Z|[+-]\d{4}))\t(DEBUG|INFO|ERROR)\t(?:([^\t]+)\t)?([^\t]*)\t(\{.*\})$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  LogLine out;
  out.raw = line;
  out.level = m[2];
  // An unmatched optional group converts to an empty string, so a line without a name field gets
  // an empty name.
  out.name = m[3];
  out.message = m[4];
  // With exceptions off, bad JSON yields a discarded value instead of throwing: "{oops}" passes
  // the regex but fails here.
  out.values = nlohmann::json::parse(m[5].str(), nullptr, false);
  // Such a line then counts as malformed in Daemon::Read.
  if (out.values.is_discarded() || !out.values.is_object()) return std::nullopt;
  return out;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset: prefix "x" gives "/tmp/x-XXXXXX", whose six X's mkdtemp
  // replaces in place.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::unique_ptr<server::testing::BusClient> OpenWatchingClient(const std::string& address) {
  auto c = server::testing::BusClient::Open(address);
  if (!c.ok()) std::abort();
  // After this each NameOwnerChanged raises the client's SignalCount, which WaitForOwner relies
  // on.
  c.value->WatchSignal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
  return std::move(c.value);
}

bool HasOwner(server::testing::BusClient& client, const std::string& name) {
  auto r = client.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       {server::dbus::Value(name)});
  // The reply body is compared as text; a failed call or a false answer both give false.
  return r.ok() && r.body == "b true";
}

void WaitForOwner(server::testing::BusClient& client, const std::string& name) {
  for (;;) {
    // The count is taken before the check, so a change that lands between the check and the wait
    // still ends the wait instead of being missed.
    int seen = client.SignalCount();
    if (HasOwner(client, name)) return;
    client.ProcessUntil([&] { return client.SignalCount() > seen; });
  }
}

namespace {

// The daemon's environment: env, and ThreadSanitizer's options (where it runs under it) without
// the runtime's pause of a second at the process's exit, which would count against the exit
// bounds the tests measure (races are reported all the same).
std::vector<std::string> DaemonEnv(std::vector<std::string> env) {
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // TSAN_OPTIONS=halt_on_error=1 becomes "TSAN_OPTIONS=halt_on_error=1:atexit_sleep_ms=0". It is
  // pushed last, and Process lets later entries override earlier ones of the same name, so it
  // replaces any TSAN_OPTIONS in env.
  env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? std::string(tsan) + ":" : "") + "atexit_sleep_ms=0");
  return env;
}

}  // namespace

Daemon::Daemon(const std::string& binary, const std::string& etc, const std::vector<std::string>& env)
    : proc_(server::testing::DaemonCommand(binary, etc), DaemonEnv(env)) {
  // Started once proc_ is built; the thread runs until the daemon's standard error ends.
  reader_ = std::thread([this] { Read(); });
}

Daemon::~Daemon() {
  // Wait(0ms) only checks; a daemon still running is killed and reaped first, so the reader's
  // stream can end and the join below does not hang for up to a day.
  if (!proc_.Wait(0ms)) {
    proc_.Signal(SIGKILL);
    proc_.Wait(30s);
  }
  reader_.join();
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) { return proc_.Wait(timeout); }

void Daemon::Read() {
  for (;;) {
    // The day-long timeout acts as no deadline: in practice nothing comes back only at the end of
    // the stream.
    auto line = proc_.ReadStderrLine(24h);
    // Locked only after the read, so waiters and readers of lines_ are never held up by a blocking
    // read.
    std::lock_guard<std::mutex> lock(mu_);
    if (!line) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    if (auto parsed = ParseLogLine(*line)) {
      lines_.push_back(std::move(*parsed));
    } else {
      // Unparsed lines go into both lists; lines_ gets an entry with only raw set, so indices stay
      // in order and Dump shows every line.
      malformed_.push_back(*line);
      LogLine raw;
      raw.raw = *line;
      lines_.push_back(std::move(raw));
    }
    cv_.notify_all();
  }
}

std::optional<size_t> Daemon::WaitForLine(const std::function<bool(const LogLine&)>& pred,
                                          std::chrono::milliseconds timeout, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // i only moves forward, so after each wake-up only the lines added since are tested.
  size_t i = from;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return i;
    }
    // Checked after the scan, so lines read before the end are still matched.
    if (eof_) return std::nullopt;
    // A timeout ends the wait only when no unseen lines are left; lines that came with the timeout
    // are scanned once more, and the next wait_until returns at once.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
  }
}

std::vector<LogLine> Daemon::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy taken under the lock, so the caller can use it while the reader keeps appending.
  return lines_;
}

size_t Daemon::LineCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_.size();
}

std::vector<std::string> Daemon::Malformed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return malformed_;
}

std::string Daemon::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l.raw + "\n";
  return out;
}

Sim::Sim(const std::string& binary, const std::string& name, const std::string& map_dir,
         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {binary, "--cluster", name, "--map-dir", map_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<Process>(argv);
  // Any failure from here on leaves ctl_ null, so ok() is false while the process may still run.
  auto ready = proc_->ReadStdoutLine(20s);
  if (!ready) return;
  // A search, not a full match, so the ready line may carry other text around "address=A
  // control=B".
  static const std::regex re(R"(address=(\S+) control=(\S+))");
  std::smatch m;
  if (!std::regex_search(*ready, m, re)) return;
  address_ = m[1];
  control_ = m[2];
  auto c = mdssim::ControlClient::Connect(control_);
  if (!c.ok()) return;
  ctl_ = std::make_unique<mdssim::ControlClient>(std::move(c.value));
}

Sim::~Sim() { Stop(); }

uint64_t Sim::Counter(const std::string& name) {
  // A missing connection, a failed call and a counter that is really 0 all give 0.
  if (!ctl_) return 0;
  auto c = ctl_->Counters();
  if (!c.ok()) return 0;
  auto it = c.value.find(name);
  return it == c.value.end() ? 0 : it->second;
}

std::optional<int> Sim::Stop() {
  // An ended process returns its recorded status. This is why a second call, such as the
  // destructor's after an explicit Stop, does no harm.
  if (auto st = proc_->Wait(0ms)) return st;
  // The control connection is closed before the signal. After Stop, ok() is false and ctl() must
  // not be called.
  ctl_.reset();
  proc_->Signal(SIGTERM);
  return proc_->Wait(20s);
}

}  // namespace qdbus::e2e
