#include "base/backoff.h"

#include <mutex>
#include <random>
#include <thread>

namespace qdbus::base {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

// A wait drawn from [low, high]. One generator serves the process, seeded once when the first
// back-off with jitter needs it: seeding costs several microseconds (it reads the kernel's
// entropy), and most back-offs (those without jitter) draw nothing at all.
double Jitter(double low, double high) {
  static std::mutex mu;
  static std::mt19937_64* rng = nullptr;  // guarded by mu; lives as long as the process
  std::uniform_real_distribution<double> dist(low, high);
  std::lock_guard<std::mutex> lock(mu);
  if (rng == nullptr) rng = new std::mt19937_64(std::random_device{}());
  return dist(*rng);
}

}  // namespace

Clock& RealClock() {
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}

ExponentialBackOff::ExponentialBackOff(BackOffSettings settings, Clock& clock)
    : settings_(settings), clock_(clock) {
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = settings_.initial_interval;
  start_ = clock_.Now();
  retries_ = 0;
}

std::optional<Clock::Duration> ExponentialBackOff::Next() {
  if (settings_.max_retries >= 0 && retries_ >= settings_.max_retries) return std::nullopt;

  Clock::Duration wait = current_;
  if (settings_.randomization_factor > 0) {
    double r = settings_.randomization_factor;
    double base = static_cast<double>(current_.count());
    wait = Clock::Duration(static_cast<Clock::Duration::rep>(Jitter(base * (1 - r), base * (1 + r))));
  }

  double next = static_cast<double>(current_.count()) * settings_.multiplier;
  if (next >= static_cast<double>(settings_.max_interval.count())) {
    current_ = settings_.max_interval;
  } else {
    current_ = Clock::Duration(static_cast<Clock::Duration::rep>(next));
  }

  if (settings_.max_elapsed_time.count() > 0 && (clock_.Now() - start_) + wait > settings_.max_elapsed_time) {
    return std::nullopt;
  }
  ++retries_;
  return wait;
}

Error Retry(ExponentialBackOff& backoff, const std::function<Error()>& attempt,
            const std::function<bool(const Error&)>& retryable,
            const std::function<void(const Error&, Clock::Duration)>& notify) {
  backoff.Reset();
  for (;;) {
    Error err = attempt();
    if (!err || !retryable(err)) return err;
    std::optional<Clock::Duration> wait = backoff.Next();
    if (!wait) return err;
    if (notify) notify(err, *wait);
    backoff.clock().Sleep(*wait);
  }
}

}  // namespace qdbus::base
