// The threads that run method handlers.
//
// A job goes to an idle worker (the one idle for the shortest time, whose stack is still warm),
// or to a new worker while fewer than the cap exist; beyond the cap it waits in a queue for the
// next worker that finishes its job. A worker that stays idle for the idle time-out ends. Nothing
// scans the workers: each idle worker waits on its own futex word, and a worker that ends hands
// its own thread over to be joined by the next worker that ends (or by Stop).
//
// Thread-safety: every operation may be called from any thread but a worker's (Stop waits for
// every worker).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  struct Worker;
  using WorkerList = std::list<Worker>;
  void Run(WorkerList::iterator self);
  // Watches, then sleeps, until a job is handed over to the idle worker (true), or Stop or the
  // idle time-out (false).
  bool WaitForJob(Worker& me);
  Stats StatsLocked() const;
  void ChangedLocked();

  const size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;     // guarded by mu_: waiting for a worker
  std::list<Worker> workers_;                 // guarded by mu_: the workers that have not ended
  std::list<Worker*> idle_;                   // guarded by mu_: most recently idle last
  std::thread retired_;                       // guarded by mu_: the last worker that ended, not yet joined
  size_t peak_ = 0;                           // guarded by mu_
  // Set under mu_ (read there too); idle workers that wait without mu_ read it as well.
  std::atomic<bool> stopping_{false};
  mutable std::condition_variable changed_;   // the stats changed, for WaitUntil and Stop
  mutable int watchers_ = 0;                  // guarded by mu_: threads waiting on changed_
  std::atomic<int64_t> last_submit_ns_{0};    // when the last job came (steady clock)
};

}  // namespace qdbus::server::dbus
