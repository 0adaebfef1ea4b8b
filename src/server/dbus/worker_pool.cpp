#include "server/dbus/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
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

// Sleeps while *word holds `seen`, at most `timeout_ns`; returns at once when it no longer does.
void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, int64_t timeout_ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// An idle worker waits for its bell to ring (a futex word bumped, under mu_, by a hand-over or by
// Stop), and takes a job handed over to it without mu_: the hand-over took it off the idle list,
// so nobody else touches its job until it is idle again. The worker thus never meets the handing
// thread on mu_ as it wakes.
struct WorkerPool::Worker {
  std::thread thread;
  std::atomic<uint32_t> bell{0};         // bumped (under mu_) by a hand-over or Stop, then woken
  std::function<void()> job;             // handed over (under mu_, before handed), taken by the worker
  std::atomic<bool> handed{false};       // a job was handed over and not yet taken
  std::atomic<bool> asleep{false};       // waits (or is about to) on the bell: a hand-over wakes it
  std::list<Worker*>::iterator idle_at;  // guarded by mu_: valid while idle
  bool idle = false;                     // guarded by mu_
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
    w->handed.store(true, std::memory_order_seq_cst);
    ChangedLocked();
    // Under the lock: once it is released, the worker may take the job, finish, and retire (at
    // Stop) with its bell gone before a wake made after the release. The woken worker does not
    // need the lock to take the job.
    w->bell.fetch_add(1, std::memory_order_seq_cst);
    // A worker still watching sees the hand-over by itself: no system call.
    if (w->asleep.load(std::memory_order_seq_cst)) FutexWake(&w->bell);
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
    if (me.job) {  // a new worker's first job, or one handed over as it stopped waiting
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
    const bool handed = WaitForJob(me);
    if (handed) {
      // Off the idle list since the hand-over: the job is this worker's alone.
      job = std::move(me.job);
      me.job = nullptr;
      me.handed.store(false, std::memory_order_relaxed);
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    lock.lock();
    if (me.idle) {
      idle_.erase(me.idle_at);
      me.idle = false;
      ChangedLocked();
    }
    // A job handed over meanwhile, or Stop (the queued jobs first): back to the top. Otherwise
    // the idle time-out has passed.
    if (!me.handed.load(std::memory_order_acquire) && !stopping_) break;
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

bool WorkerPool::WaitForJob(Worker& me) {
  const int64_t watch = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchBeforeSleep).count();
  const int64_t started = NowNanos();
  if (started - last_submit_ns_.load(std::memory_order_relaxed) < watch) {
    for (int i = 1; !me.handed.load(std::memory_order_acquire); ++i) {
      CpuRelax();
      if (i % 64 == 0 && NowNanos() - started >= watch) break;
    }
  }
  const int64_t deadline =
      started + std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout_).count();
  // Marked asleep, then the bell is read, then the conditions (all sequentially consistent): a
  // hand-over or Stop sets its condition, bumps the bell, then looks at the mark. So either this
  // thread sees the condition, or the waker sees the mark and wakes it, or the bell has moved
  // and the wait returns at once.
  me.asleep.store(true, std::memory_order_seq_cst);
  bool handed = false;
  for (;;) {
    const uint32_t seen = me.bell.load(std::memory_order_seq_cst);
    if (me.handed.load(std::memory_order_seq_cst)) {
      handed = true;
      break;
    }
    if (stopping_.load(std::memory_order_seq_cst)) break;
    const int64_t left = deadline - NowNanos();
    if (left <= 0) break;
    FutexWait(&me.bell, seen, left);
  }
  me.asleep.store(false, std::memory_order_relaxed);
  return handed;
}

void WorkerPool::Stop() {
  std::thread last;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_.store(true, std::memory_order_seq_cst);
    for (Worker* w : idle_) {
      w->bell.fetch_add(1, std::memory_order_seq_cst);
      FutexWake(&w->bell);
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
