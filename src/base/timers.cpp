#include "base/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qdbus::base {

struct Timers::Impl {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 1;                                                             // guarded by mu
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue;   // guarded by mu
  std::map<uint64_t, Clock::time_point> when_by_id;                                 // guarded by mu
  // When the timer thread wakes up by itself: max() while it sleeps without a time, min() while
  // it is awake (it looks at the queue again before it sleeps). Guarded by mu. A callback due
  // no earlier than this needs no wake-up: the thread finds it when it wakes up anyway. Most
  // timers (context deadlines) are cancelled long before they are due, and a cancelled one does
  // not wake the thread either, so a stream of such timers costs the thread one wake-up per
  // deadline it slept until, not one per timer.
  Clock::time_point wakes_at = Clock::time_point::min();

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (queue.empty()) {
        wakes_at = Clock::time_point::max();
        cv.wait(lock);
        wakes_at = Clock::time_point::min();
        continue;
      }
      auto first = queue.begin();
      const Clock::time_point when = first->first.first;  // a copy: the entry may be cancelled meanwhile
      if (Clock::now() < when) {
        wakes_at = when;
        cv.wait_until(lock, when);
        wakes_at = Clock::time_point::min();
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      when_by_id.erase(first->first.second);
      queue.erase(first);
      lock.unlock();
      fn();
      // Whatever the callback holds goes before the lock is taken again.
      fn = nullptr;
      lock.lock();
    }
  }
};

Timers::Timers() : impl_(new Impl) {
  // The timer thread serves the whole process and lives as long as it does: it is never joined,
  // and the Timers object is never destroyed, so no callback can outlive its state.
  std::thread([impl = impl_] { impl->Run(); }).detach();
}

Timers& Timers::Get() {
  static Timers* timers = new Timers();
  return *timers;
}

uint64_t Timers::Schedule(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint64_t id = impl_->next_id++;
  impl_->queue.emplace(std::make_pair(when, id), std::move(fn));
  impl_->when_by_id.emplace(id, when);
  if (when < impl_->wakes_at) {
    // Woken now, the thread sleeps again until this time at the latest.
    impl_->wakes_at = Clock::time_point::min();
    impl_->cv.notify_one();
  }
  return id;
}

bool Timers::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->when_by_id.find(id);
  if (it == impl_->when_by_id.end()) return false;
  // The thread is not woken: if it sleeps until this time it wakes up then, finds the queue
  // changed and sleeps again.
  impl_->queue.erase(std::make_pair(it->second, id));
  impl_->when_by_id.erase(it);
  return true;
}

}  // namespace qdbus::base
