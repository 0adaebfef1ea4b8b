#include "server/dbus/worker_pool.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace qdbus::server::dbus {

namespace {

// How long a worker that has just become idle watches for the next call before it sleeps, when
// calls come that densely (the last one came less than this long ago). Under a stream of calls
// the next one usually comes sooner, and is then handed over without a system call on either
// side; calls that come one by one would only pay the watch in CPU time.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(20);

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct WorkerPool::Worker {
  std::thread thread;
  std::condition_variable wake;          // a job was handed over, or Stop, to a sleeping worker
  std::function<void()> job;             // guarded by mu_: handed over, not yet taken
  std::atomic<bool> handed{false};       // a job was handed over (set under mu_ with job)
  std::list<Worker*>::iterator idle_at;  // guarded by mu_: valid while idle
  bool idle = false;                     // guarded by mu_
  bool sleeping = false;                 // guarded by mu_: waits on wake
};

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::ChangedLocked() {
  if (watchers_ > 0) changed_.notify_all();
}

bool WorkerPool::Submit(std::function<void()> job) {
  last_submit_ns_.store(NowNanos(), std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    // The most recently idle worker: the others stay idle, and the longest idle ones retire.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->idle = false;
    w->job = std::move(job);
    w->handed.store(true, std::memory_order_release);
    ChangedLocked();
    // Under the lock: once it is released, the worker may take the job, finish, and retire (at
    // Stop) with its condition destroyed before a notify made after the release. A worker still
    // watching sees the hand-over by itself.
    if (w->sleeping) w->wake.notify_one();
    return true;
  }
  if (workers_.size() >= max_workers_) {
    jobs_.push_back(std::move(job));  // the next worker that finishes takes it
    ChangedLocked();
    return true;
  }
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  self->job = std::move(job);
  try {
    // The new thread touches its entry only under mu_, which is held here until it is filled.
    self->thread = std::thread([this, self] { Run(self); });
  } catch (const std::system_error&) {
    std::function<void()> dropped = std::move(self->job);
    workers_.erase(self);
    if (workers_.empty()) return false;
    jobs_.push_back(std::move(dropped));  // a running worker takes it later
    ChangedLocked();
    return true;
  }
  if (workers_.size() > peak_) peak_ = workers_.size();
  ChangedLocked();
  return true;
}

void WorkerPool::Run(WorkerList::iterator self) {
  Worker& me = *self;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    std::function<void()> job;
    if (me.job) {
      job = std::move(me.job);
      me.job = nullptr;
      me.handed.store(false, std::memory_order_relaxed);
    } else if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ChangedLocked();
    }
    if (job) {
      lock.unlock();
      job();
      // Whatever the job holds goes before this worker counts as idle again.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    me.idle = true;
    me.idle_at = idle_.insert(idle_.end(), &me);
    ChangedLocked();
    lock.unlock();
    const int64_t watch = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchBeforeSleep).count();
    const int64_t started = NowNanos();
    if (started - last_submit_ns_.load(std::memory_order_relaxed) < watch) {
      for (int i = 1; !me.handed.load(std::memory_order_acquire); ++i) {
        CpuRelax();
        if (i % 64 == 0 && NowNanos() - started >= watch) break;
      }
    }
    lock.lock();
    me.sleeping = true;
    bool woken = me.wake.wait_for(lock, idle_timeout_, [&] { return me.job != nullptr || stopping_; });
    me.sleeping = false;
    if (me.idle) {
      idle_.erase(me.idle_at);
      me.idle = false;
      ChangedLocked();
    }
    if (!woken) break;
  }
  // Retire: leave this thread to the next one that retires (or to Stop) to join, and join the
  // one that retired before, which holds no lock and has nothing left to do but end.
  std::thread previous = std::move(retired_);
  retired_ = std::move(me.thread);
  workers_.erase(self);
  if (watchers_ > 0 || workers_.empty()) changed_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void WorkerPool::Stop() {
  std::thread last;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      if (w->sleeping) w->wake.notify_one();
    }
    ++watchers_;
    changed_.wait(lock, [&] { return workers_.empty(); });
    --watchers_;
    last = std::move(retired_);
  }
  // The last worker to end joins the one before it, and so on down the chain.
  if (last.joinable()) last.join();
}

WorkerPool::Stats WorkerPool::StatsLocked() const { return Stats{workers_.size(), idle_.size(), jobs_.size(), peak_}; }

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return StatsLocked();
}

bool WorkerPool::WaitUntil(const std::function<bool(const Stats&)>& pred,
                           std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  ++watchers_;
  bool held = changed_.wait_until(lock, deadline, [&] { return pred(StatsLocked()); });
  --watchers_;
  return held;
}

}  // namespace qdbus::server::dbus
