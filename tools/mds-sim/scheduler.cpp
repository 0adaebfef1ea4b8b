/*
 * Provides both schedulers. The real one forwards to the steady clock and the process timer
 * singleton. ManualScheduler keeps its own clock and a map ordered by due time and then id, so
 * callbacks due at the same time run in the order they were scheduled.
 */
#include "scheduler.h"

#include "base/timers.h"

namespace qdbus::mdssim {

namespace {

class RealScheduler final : public Scheduler {
 public:
  TimePoint Now() override { return Clock::now(); }
  uint64_t Schedule(TimePoint when, std::function<void()> fn) override {
    return base::Timers::Get().Schedule(when, std::move(fn));
  }
  void Cancel(uint64_t id) override { base::Timers::Get().Cancel(id); }
};

}  // namespace

std::shared_ptr<Scheduler> NewRealScheduler() { return std::make_shared<RealScheduler>(); }

ManualScheduler::TimePoint ManualScheduler::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

uint64_t ManualScheduler::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  queue_.emplace(std::make_pair(when, id), std::move(fn));
  return id;
}

// Scans linearly because the map is keyed by time first; an id that already ran or never existed
// is ignored.
void ManualScheduler::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->first.second == id) {
      queue_.erase(it);
      return;
    }
  }
}

void ManualScheduler::Advance(Clock::duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  const TimePoint target = now_ + d;
  // The lock is dropped around each callback so it can Schedule or Cancel. Re-reading begin() each
  // pass runs callbacks that were added before target.
  while (!queue_.empty() && queue_.begin()->first.first <= target) {
    auto first = queue_.begin();
    // now_ never moves backward, so a callback scheduled in the past runs at the current time.
    if (first->first.first > now_) now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
}

size_t ManualScheduler::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace qdbus::mdssim
