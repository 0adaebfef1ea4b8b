// Time for the simulator: the current time and callbacks at a given time (watch time-outs, TTL
// expiry, delayed answers). The real scheduler runs callbacks on the process timer thread; the
// manual one lets a test move time and runs the callbacks that fall due on the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qdbus::mdssim {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  virtual ~Scheduler() = default;
  virtual TimePoint Now() = 0;
  // Runs fn at (or after) when, on a thread of the scheduler's choosing, outside any lock of
  // the caller's. Returns an id for Cancel.
  virtual uint64_t Schedule(TimePoint when, std::function<void()> fn) = 0;
  // Drops a callback that has not started; one that already runs is not waited for, so a
  // callback must check under its owner's lock that it is still wanted.
  virtual void Cancel(uint64_t id) = 0;
};

// Steady clock and the process timer thread (base::Timers). Thread-safe.
std::shared_ptr<Scheduler> NewRealScheduler();

// A scheduler whose time moves only by Advance. Thread-safe; callbacks run inside Advance, on
// the caller's thread, in time order, with Now() at their due time.
class ManualScheduler final : public Scheduler {
 public:
  TimePoint Now() override;
  uint64_t Schedule(TimePoint when, std::function<void()> fn) override;
  void Cancel(uint64_t id) override;

  // Moves time forward by d, running every callback that falls due (also ones scheduled by
  // those callbacks within the new time).
  void Advance(Clock::duration d);
  // Number of callbacks waiting.
  size_t Pending();

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};                               // guarded by mu_
  uint64_t next_id_ = 1;                                               // guarded by mu_
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace qdbus::mdssim
