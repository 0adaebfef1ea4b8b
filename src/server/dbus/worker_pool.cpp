#include "server/dbus/worker_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace qdbus::server::dbus {

namespace {

constexpr int kMaxEvents = 8;

std::string Failed(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

}  // namespace

struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  std::thread thread;
  bool leading = false;       // touched only by the thread itself
  std::function<void()> job;  // set under mu_ at the start, or by Dispatch on the thread itself
};

thread_local WorkerPool::Worker* WorkerPool::current_ = nullptr;

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::string WorkerPool::Init() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return Failed("epoll_create1", errno);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Failed("eventfd", errno);
  // Edge-triggered: a wake reaches one waiter and is not seen again by the next.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) < 0) return Failed("epoll_ctl", errno);
  return {};
}

std::string WorkerPool::Start(Lead lead) {
  lead_ = std::move(lead);
  std::lock_guard<std::mutex> lock(mu_);
  std::function<void()> none;
  if (!StartThreadLocked(none)) return "start a D-Bus thread: no thread";
  return {};
}

void WorkerPool::ChangedLocked() {
  if (watchers_ > 0) changed_.notify_all();
}

bool WorkerPool::StartThreadLocked(std::function<void()>& job) {
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  self->pool = this;
  self->job = std::move(job);
  try {
    // The new thread touches its entry only under mu_, which is held here until it is filled.
    self->thread = std::thread([this, self] { Run(self); });
  } catch (const std::system_error&) {
    job = std::move(self->job);
    workers_.erase(self);
    return false;
  }
  if (self->job) {
    ++busy_;  // it runs its job first
  } else {
    ++waiting_;  // it waits as soon as it runs
  }
  if (workers_.size() > peak_) peak_ = workers_.size();
  ChangedLocked();
  return true;
}

void WorkerPool::Wake() {
  uint64_t one = 1;
  // The counter cannot overflow in practice, and a full one is readable all the same.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool WorkerPool::Claimed() const {
  const Worker* me = current_;
  return me && me->pool == this && me->leading && me->job;
}

WorkerPool::Dispatched WorkerPool::Dispatch(std::function<void()> job) {
  Worker* me = current_;
  const bool leads = me && me->pool == this && me->leading && !me->job;
  std::lock_guard<std::mutex> lock(mu_);
  // The reading role may be left only while another thread waits or leads.
  if (leads && waiting_ + leading_ >= 2) {
    me->job = std::move(job);
    --leading_;
    ++busy_;
    ChangedLocked();
    return Dispatched::kHere;
  }
  // Else a new thread runs it, and this one goes on reading at once rather than wait for the
  // new one to be scheduled (a burst of calls that each need a thread starts them back to back).
  if (workers_.size() < max_workers_ + 1 && StartThreadLocked(job)) return Dispatched::kStarted;
  // At the cap (or out of threads): the next thread to finish its handler takes it.
  if (busy_ == 0) return Dispatched::kNoThread;
  jobs_.push_back(std::move(job));
  ChangedLocked();
  return Dispatched::kQueued;
}

void WorkerPool::Run(WorkerList::iterator self) {
  Worker& me = *self;
  current_ = &me;
  const int idle_ms = static_cast<int>(std::max<int64_t>(1, idle_timeout_.count()));
  epoll_event events[kMaxEvents];
  std::unique_lock<std::mutex> lock(mu_);
  // Runs a job the thread counts as busy for, then counts it as waiting again.
  auto run = [&](std::function<void()>& from) {
    std::function<void()> job = std::move(from);
    from = nullptr;
    lock.unlock();
    job();
    // Whatever the job holds goes before this thread counts as waiting again.
    job = nullptr;
    lock.lock();
    --busy_;
    ++waiting_;
    ChangedLocked();
  };
  if (me.job) run(me.job);  // started for it
  for (;;) {
    // A queued call first, when the reading role stays with another thread (or no longer
    // matters). A thread that has just finished a handler always may: it joined the waiting ones.
    if (!jobs_.empty() && (stopping_ || waiting_ + leading_ >= 2)) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --waiting_;
      ++busy_;
      ChangedLocked();
      run(job);
      continue;
    }
    if (stopping_) break;
    lock.unlock();
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, idle_ms);
    bool rung = false;
    int owner = 0;  // the owner's events, moved to the front
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        rung = true;
      } else {
        events[owner++] = events[i];
      }
    }
    if (rung) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
    }
    lock.lock();
    if (stopping_) {
      // Every waiting thread ends: pass the wake on to the next.
      Wake();
      continue;
    }
    if (n <= 0) {
      // The idle time-out (or a signal): this thread ends, unless the reading role would lapse.
      if (n == 0 && waiting_ + leading_ >= 2) break;
      continue;
    }
    --waiting_;
    ++leading_;
    me.leading = true;
    lock.unlock();
    lead_(events, owner);
    lock.lock();
    me.leading = false;
    if (me.job) {
      run(me.job);  // Dispatch counted this thread busy
      continue;
    }
    --leading_;
    ++waiting_;
  }
  --waiting_;
  current_ = nullptr;
  // End: leave this thread to the next one that ends (or to Stop) to join, and join the one that
  // ended before, which holds no lock and has nothing left to do but end.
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
    if (!workers_.empty()) Wake();
    ++watchers_;
    changed_.wait(lock, [&] { return workers_.empty(); });
    --watchers_;
    last = std::move(retired_);
  }
  // The last thread to end joins the one before it, and so on down the chain.
  if (last.joinable()) last.join();
}

WorkerPool::Stats WorkerPool::StatsLocked() const {
  auto less_one = [](size_t n) { return n > 0 ? n - 1 : 0; };
  return Stats{less_one(workers_.size()), less_one(waiting_ + leading_), jobs_.size(), less_one(peak_)};
}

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
