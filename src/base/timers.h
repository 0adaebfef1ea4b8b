// A process-wide timer thread that runs short callbacks at given times (context deadlines and
// other time-outs). Callbacks run on the timer thread and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qdbus::base {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's timer thread, started on first use.
  static Timers& Get();

  // Runs fn at (or soon after) when. Returns an id for Cancel.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // Drops a scheduled callback that has not started. Returns whether it was dropped.
  bool Cancel(uint64_t id);

 private:
  Timers();
  struct Impl;
  Impl* impl_;
};

}  // namespace qdbus::base
