// Exponential back-off and a retry loop over it.
//
// The waits go through a Clock so that tests can replace real sleeping with a fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/error.h"

namespace qdbus::base {

// Time source and sleeper. The real one is RealClock(); tests use testing::FakeClock.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(Duration d) = 0;
};

// steady_clock and std::this_thread::sleep_for. Thread-safe.
Clock& RealClock();

struct BackOffSettings {
  Clock::Duration initial_interval = std::chrono::milliseconds(100);
  double multiplier = 2.0;
  // Each wait is drawn from [w*(1-r), w*(1+r)]; 0 means no jitter.
  double randomization_factor = 0.0;
  Clock::Duration max_interval = std::chrono::seconds(60);
  // 0: no limit on the total time.
  Clock::Duration max_elapsed_time = std::chrono::minutes(15);
  // Most retries after the first attempt; negative: no limit.
  int max_retries = 3;
};

// One back-off sequence. Not thread-safe: one per retrying call.
class ExponentialBackOff {
 public:
  explicit ExponentialBackOff(BackOffSettings settings, Clock& clock = RealClock());

  // Starts again: current interval back to the initial one, no retries made, elapsed time 0.
  void Reset();
  // The wait before the next retry, or nothing when retrying must stop (most retries made, or
  // the elapsed time plus the wait would pass the maximum elapsed time). Counts the retry.
  std::optional<Clock::Duration> Next();

  int Retries() const { return retries_; }
  Clock& clock() const { return clock_; }

 private:
  BackOffSettings settings_;
  Clock& clock_;
  Clock::Duration current_;
  Clock::TimePoint start_;
  int retries_ = 0;
};

// Runs attempt until it succeeds, fails with an error that retryable() refuses, or the back-off
// stops; before each wait, notify(err, wait) is called. Waits sleep on the back-off's clock in
// the calling thread. Returns the last attempt's error (none on success).
Error Retry(ExponentialBackOff& backoff, const std::function<Error()>& attempt,
            const std::function<bool(const Error&)>& retryable,
            const std::function<void(const Error&, Clock::Duration)>& notify);

}  // namespace qdbus::base
