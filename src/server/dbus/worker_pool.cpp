#include "server/dbus/worker_pool.h"

#include <system_error>
#include <utility>

namespace qdbus::server::dbus {

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  // Enough idle workers for every queued job: one of them takes it. A worker that was woken for
  // an earlier job but has not taken it yet still counts as idle, so this never relies on one
  // wake-up serving two jobs.
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return true;
  }
  if (workers_ >= max_workers_) return true;  // the next worker that finishes takes it
  threads_.emplace_back();
  Slot slot = std::prev(threads_.end());
  try {
    // The new thread touches its slot only under mu_, which is held here until it is filled.
    *slot = std::thread([this, slot] { Run(slot); });
  } catch (const std::system_error&) {
    threads_.erase(slot);
    if (workers_ > 0) return true;  // a running worker takes it later
    jobs_.pop_back();
    return false;
  }
  ++workers_;
  if (workers_ > peak_) peak_ = workers_;
  return true;
}

void WorkerPool::Run(Slot self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      changed_.notify_all();
      lock.unlock();
      job();
      // Whatever the job holds goes before this worker counts as idle again.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  // Retire: leave this thread to the next one that retires (or to Stop) to join, and join the
  // one that retired before, which holds no lock and has nothing left to do but end.
  std::thread previous = std::move(retired_);
  retired_ = std::move(*self);
  threads_.erase(self);
  --workers_;
  changed_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void WorkerPool::Stop() {
  std::thread last;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    work_.notify_all();
    changed_.wait(lock, [&] { return workers_ == 0; });
    last = std::move(retired_);
  }
  // The last worker to end joins the one before it, and so on down the chain.
  if (last.joinable()) last.join();
}

bool WorkerPool::WaitUntil(const std::function<bool(const Stats&)>& pred,
                           std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return pred(Stats{workers_, idle_, jobs_.size(), peak_}); });
}

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{workers_, idle_, jobs_.size(), peak_};
}

}  // namespace qdbus::server::dbus
