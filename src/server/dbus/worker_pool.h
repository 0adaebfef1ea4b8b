// The threads that run method handlers.
//
// A job goes to an idle worker, or to a new worker while fewer than the cap exist; beyond the cap
// it waits in a queue for the next worker that finishes its job. A worker that stays idle for the
// idle time-out ends. Nothing scans the workers: a worker that ends hands its own thread over to
// be joined by the next worker that ends (or by Stop).
//
// Thread-safety: every operation may be called from any thread but a worker's (Stop waits for
// every worker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qdbus::server::dbus {

class WorkerPool {
 public:
  struct Stats {
    size_t workers = 0;
    size_t idle = 0;
    size_t queued = 0;
    size_t peak_workers = 0;
  };

  WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker, at once when one is idle or can be started, else once one is free.
  // False (and job is dropped) when there is no worker at all and none can be started, or after
  // Stop.
  bool Submit(std::function<void()> job);

  // Runs the jobs still queued, waits for every worker to end and joins it. Later Submits fail.
  void Stop();

  Stats stats() const;

  // Waits until pred holds for the stats or the deadline passes; whether it holds. For tests.
  bool WaitUntil(const std::function<bool(const Stats&)>& pred, std::chrono::steady_clock::time_point deadline) const;

 private:
  using Slot = std::list<std::thread>::iterator;
  void Run(Slot self);

  const size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or Stop
  mutable std::condition_variable changed_;  // the stats changed
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<std::thread> threads_;          // guarded by mu_: the workers that have not ended
  std::thread retired_;                     // guarded by mu_: the last worker that ended, not yet joined
  size_t workers_ = 0;                      // guarded by mu_: threads_.size()
  size_t idle_ = 0;                         // guarded by mu_
  size_t peak_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace qdbus::server::dbus
