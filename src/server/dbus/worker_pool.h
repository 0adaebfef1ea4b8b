// The threads that read a connection and run its method handlers, in a leader/follower form.
//
// Every thread that has nothing to run waits in one epoll set, which holds the pool's wake
// eventfd and the fds its owner registers (the bus socket, armed one-shot, so that one thread
// reads at a time). The kernel wakes one waiter per event, the most recent one first, whose stack
// is still warm. The thread that wakes leads: it runs the owner's lead function, which reads and
// dispatches. A call for a handler is Dispatch()ed from there: while another thread waits in the
// set, the leading thread keeps the call and runs it itself once the lead function returns. So
// the thread that read a call runs it, and no thread is woken to take it over. Else a new thread
// is started for the call while fewer than the cap run handlers; at the cap the call waits in a
// queue for the next thread that finishes its handler. Either way the leading thread reads on.
//
// The reading role never lapses: a thread leaves the set of waiting and leading threads (to run
// a handler, or to end after the idle time-out) only while another thread stays in it. So a
// handler that blocks never stops the reading, and the pool always keeps one thread beyond the
// ones running handlers. A thread that has waited for the idle time-out ends unless it is the
// last one in the set. Nothing scans the threads: a thread that ends hands its own thread over to
// be joined by the next one that ends (or by Stop).
//
// Thread-safety: every operation may be called from any thread but a pool thread's, except
// Dispatch and Wake, which are for the lead function (and Wake for any thread).
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qdbus::server::dbus {

class WorkerPool {
 public:
  // The counts leave out the one thread that keeps the reading role: `workers` are the threads
  // beyond it, `idle` those of them that wait (or lead) rather than run a handler. At rest all
  // but one thread wait, so idle == workers.
  struct Stats {
    size_t workers = 0;
    size_t idle = 0;
    size_t queued = 0;
    size_t peak_workers = 0;
  };

  // Runs on a thread that woke from the wait, with the events of the owner's fds (none when the
  // pool's own wake rang).
  using Lead = std::function<void(const epoll_event* events, int n)>;

  enum class Dispatched {
    kHere,      // the leading thread runs the job once the lead function returns
    kStarted,   // a new thread runs the job; the leading thread goes on
    kQueued,    // the job waits for a thread that finishes its handler
    kNoThread,  // no thread for it, and none can be started: the job is dropped
  };

  // The tag of the pool's own wake in epoll_event::data.u64; owners use other tags.
  static constexpr uint64_t kWakeTag = 0;

  WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the epoll set (register fds with epoll_fd() before Start). Empty, or what failed.
  std::string Init();
  int epoll_fd() const { return epoll_fd_; }
  // Starts the first thread, which waits in the set. Empty, or what failed.
  std::string Start(Lead lead);

  // From the lead function: the job runs on this thread when the reading role can be left to
  // another, else it is queued. A thread leads until the lead function returns; once it holds a
  // job (Claimed()), its lead function should return soon.
  Dispatched Dispatch(std::function<void()> job);
  // Whether the calling thread leads and holds a job it runs next.
  bool Claimed() const;

  // One waiting thread leads (the lead function sees no event of the owner's).
  void Wake();

  // Runs the jobs still queued, waits for every thread to end and joins it. Threads stop waking
  // to lead; a lead function already running finishes.
  void Stop();

  Stats stats() const;

  // Waits until pred holds for the stats or the deadline passes; whether it holds. For tests.
  bool WaitUntil(const std::function<bool(const Stats&)>& pred, std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Worker;
  using WorkerList = std::list<Worker>;
  void Run(WorkerList::iterator self);
  // A thread that runs the job (when there is one) and then waits. False, with the job left in
  // place, when no thread can be started.
  bool StartThreadLocked(std::function<void()>& job);
  Stats StatsLocked() const;
  void ChangedLocked();

  static thread_local Worker* current_;  // the pool thread running here, if any

  const size_t max_workers_;  // handlers that may run at once
  const std::chrono::milliseconds idle_timeout_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd, edge-triggered in the set: each write wakes one waiter
  Lead lead_;         // set before the first thread starts

  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_: waiting for a thread
  WorkerList workers_;                      // guarded by mu_: the threads that have not ended
  size_t waiting_ = 0;                      // guarded by mu_: threads waiting (or starting to)
  size_t leading_ = 0;                      // guarded by mu_: threads in the lead function
  size_t busy_ = 0;                         // guarded by mu_: threads running a job
  std::thread retired_;                     // guarded by mu_: the last thread that ended, not yet joined
  size_t peak_ = 0;                         // guarded by mu_: the most threads at once
  bool stopping_ = false;                   // guarded by mu_
  mutable std::condition_variable changed_;  // the stats changed, for WaitUntil and Stop
  mutable int watchers_ = 0;                 // guarded by mu_: threads waiting on changed_
};

}  // namespace qdbus::server::dbus
