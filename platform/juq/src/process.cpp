// Library processes: loop threads on one shared epoll set, the job queue, timers, sections.
#include <errno.h>
#include <stdint.h>
#include <pthread.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "internal.h"

namespace juq::detail {
namespace {

constexpr int kLoopThreads = 2;
constexpr uint64_t kStopId = 1;
constexpr uint64_t kJobId = 2;
constexpr uint64_t kTimerId = 3;

// How long the loop thread that waits for events watches, on the processor and without a
// system call, for a job handed over to it before it sleeps in epoll_wait. The program's next
// job often comes within microseconds of the completion that woke its caller; catching it awake
// saves the poster's write of the job fd and this thread's wake-up. Socket events are not
// watched for meanwhile (that takes a system call each time): epoll_wait returns at once for
// any that came. Kept short, and made only while jobs come densely (the last one was posted
// less than kDenseNs ago): when nothing comes, the watch is CPU time spent for nothing.
constexpr int64_t kWatchNs = 20'000;
constexpr int64_t kDenseNs = 50'000;

// How many times a thread waiting at the section gate looks at it, on the processor, before it
// sleeps: some ten microseconds, about a piece of loop work on a request's path (a send, a
// receive with its completions), which most waits are. A longer wait is cheaper asleep.
constexpr int kGateSpins = 600;
// Of those, how many before the thread counts as waiting.
constexpr int kGateOpenSpins = 150;

// polling_: twice the number of polling threads (one at most), plus kJobsHandedOver.
constexpr uint32_t kOnePoller = 2;
constexpr uint32_t kJobsHandedOver = 1;  // a poster left the job queue to the polling thread

// Longest piece of loop work (a job, one socket's events with the completions they run, due
// timers) before it is reported, unless JUQ_JOB_LIMIT_MS says otherwise. Generous, so that
// sanitizer builds on a loaded machine never reach it; a job that blocks does.
constexpr int64_t kDefaultWorkLimitMs = 500;

int64_t WorkLimitNs() {
  const char* env = getenv(JUQ_JOB_LIMIT_ENV);
  if (env == nullptr || env[0] == '\0') return kDefaultWorkLimitMs * 1000000;
  char* end = nullptr;
  long long ms = strtoll(env, &end, 10);
  if (*end != '\0' || ms < 0) return kDefaultWorkLimitMs * 1000000;
  return static_cast<int64_t>(ms) * 1000000;
}

// Sleeps while *word holds `seen` (returns at once when it does not, or on a spurious wake).
void FutexWait(std::atomic<uint32_t>* word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

thread_local Process* tls_loop_process = nullptr;

// The section the calling thread is in, if any.
thread_local Process* tls_section_process = nullptr;
thread_local int tls_section_depth = 0;
thread_local bool tls_section_locked = false;

// The loop thread's slot in its process's Gate::loop_cpu_ (-1 off the loop threads).
thread_local int tls_gate_slot = -1;

// Loop work in progress on this thread (RunAsLoopWork levels), and the handlers whose work it put
// off until its end.
thread_local int tls_work_depth = 0;
thread_local std::vector<std::shared_ptr<IoHandler>> tls_deferred;
// Set while a run of jobs goes on: what they put off runs after a few of them, together.
thread_local bool tls_batching_jobs = false;

// Runs what loop work put off, outside the gate. What runs may put off more (a send that fails
// completes requests at once, whose completions submit again): taken until none is left.
void RunPutOff() {
  while (!tls_deferred.empty()) {
    std::shared_ptr<IoHandler> h = std::move(tls_deferred.back());
    tls_deferred.pop_back();
    h->OnWorkEnd();
  }
}

// Jobs run one after another before what they put off runs (the sends of the requests they
// submitted go out in one go), at most.
constexpr int kJobsPerBatch = 8;

// One read resets an eventfd's counter and a timerfd's expiry count.
void DrainFd(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t r = read(fd, &value, sizeof(value));
}

}  // namespace

// ---- Gate ---------------------------------------------------------------------------------

bool Gate::TryEnter(int side, bool waiting) {
  // Sequentially consistent, not merely acquire: a sleeper's look at the state pairs with an
  // exit's look at the sleepers (SleepUntilEntered). On x86 the two compile alike.
  uint64_t s = state_.load(std::memory_order_seq_cst);
  const uint64_t change = waiting ? ActiveUnit(side) - WaitingUnit(side) : ActiveUnit(side);
  while (CanEnter(s, side)) {
    if (state_.compare_exchange_weak(s, s + change, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void Gate::LockShared() {
  Enter(kLoop);
  if (tls_gate_slot >= 0) loop_cpu_[tls_gate_slot].store(sched_getcpu(), std::memory_order_relaxed);
}

void Gate::UnlockShared() {
  if (tls_gate_slot >= 0) loop_cpu_[tls_gate_slot].store(-1, std::memory_order_relaxed);
  Exit(kLoop);
}

bool Gate::LoopWorkOnThisCpu() const {
  const int cpu = sched_getcpu();
  for (const auto& c : loop_cpu_) {
    if (cpu >= 0 && c.load(std::memory_order_relaxed) == cpu) return true;
  }
  return false;
}

void Gate::Enter(int side) {
  // A piece of loop work or a section lasts microseconds: watch that long on the processor,
  // without a system call. A piece of loop work whose thread was last seen on this processor
  // cannot make progress while this thread watches (typically, this thread was woken by a
  // completion of that piece and took its processor): hand the processor over to it once.
  bool yielded = false;
  auto watch = [&](int from, int to, bool waiting) {
    for (int spin = from; spin < to; ++spin) {
      if (TryEnter(side, waiting)) return true;
      if (side == kSection && !yielded && spin % 16 == 0 && LoopWorkOnThisCpu()) {
        yielded = true;
        sched_yield();
        continue;
      }
      CpuRelax();
    }
    return false;
  };
  if (watch(0, kGateOpenSpins, false)) return;
  // Busy as the other side is, its pieces follow each other without a gap: count as waiting,
  // which keeps its newcomers out, so that this thread gets in once the pieces in progress end
  // instead of going to sleep behind their successors.
  if (EnterOrWait(side)) return;
  if (watch(kGateOpenSpins, kGateSpins, true)) return;
  // A sleeper takes a while to wake and to run: meanwhile it holds up nobody.
  if (StopWaitingOrEnter(side)) return;
  // Sleep until the other side has nothing in progress. Meanwhile this thread does not count
  // as waiting: newcomers of the other side still come in.
  if (SleepUntilEntered(side, false)) return;
  // Awake and running: from now on this thread counts as waiting, which keeps newcomers of the
  // other side out, so that it waits for the pieces in progress only and cannot starve.
  if (EnterOrWait(side)) return;
  if (watch(0, kGateSpins, true)) return;
  while (!SleepUntilEntered(side, true)) {
  }
}

bool Gate::EnterOrWait(int side) {
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (CanEnter(s, side)) {
      if (state_.compare_exchange_weak(s, s + ActiveUnit(side), std::memory_order_seq_cst)) return true;
    } else if (state_.compare_exchange_weak(s, s + WaitingUnit(side), std::memory_order_seq_cst)) {
      return false;
    }
  }
}

bool Gate::StopWaitingOrEnter(int side) {
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (CanEnter(s, side)) {
      if (state_.compare_exchange_weak(s, s + ActiveUnit(side) - WaitingUnit(side), std::memory_order_seq_cst)) {
        return true;
      }
    } else if (state_.compare_exchange_weak(s, s - WaitingUnit(side), std::memory_order_seq_cst)) {
      break;
    }
  }
  // Newcomers of the other side that this mark kept out may be asleep: unless another thread of
  // this side still waits, they may come in now, rather than sleep on until this side's next
  // exit.
  if (Waiting(s - WaitingUnit(side), side) == 0) WakeSleepers(1 - side);
  return false;
}

void Gate::WakeSleepers(int side) {
  if (sleepers_[side].load(std::memory_order_seq_cst) > 0 &&
      !wake_pending_[side].exchange(true, std::memory_order_seq_cst)) {
    wakes_[side].fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&wakes_[side], INT32_MAX);
  }
}

bool Gate::SleepUntilEntered(int side, bool waiting) {
  // The wake-up count is read, then the thread counts as sleeping, then it looks at the state
  // (TryEnter's load); an exit changes the state, then looks at the sleepers, then bumps the count
  // and wakes. Each side writes one word, then reads the other's: only when all four steps are
  // sequentially consistent do they fall in one order, in which the later of the two reads sees the
  // other side's write. An acquire load of the state would not do: it may take the state as it was
  // before this thread's count reached the exit (hardware that lets a load pass an earlier store
  // does so) while the exit reads the sleepers as they were before, and then the thread sleeps and
  // the exit wakes nobody. So either this thread sees the exit's state, or the exit sees it
  // sleeping and bumps the count, and the futex wait then returns at once. The pending mark is
  // cleared before the look at the state, the same way round (this thread writes the mark, then
  // reads the state; an exit writes the state, then reads and sets the mark): an exit that still
  // finds it set (and wakes nobody) came before that look in the order, so the look sees what the
  // exit changed; one that set it since has bumped the count after this thread read it, so the
  // futex wait returns at once.
  std::atomic<uint32_t>& wakes = wakes_[side];
  const uint32_t seen = wakes.load(std::memory_order_seq_cst);
  sleepers_[side].fetch_add(1, std::memory_order_seq_cst);
  wake_pending_[side].store(false, std::memory_order_seq_cst);
  bool entered = TryEnter(side, waiting);
  if (!entered) {
    FutexWait(&wakes, seen);
    entered = TryEnter(side, waiting);
  }
  sleepers_[side].fetch_sub(1, std::memory_order_seq_cst);
  return entered;
}

void Gate::Exit(int side) {
  const int other = 1 - side;
  uint64_t s = state_.load(std::memory_order_acquire);
  uint64_t next;
  do {
    next = s - ActiveUnit(side);
    if (Active(next, side) == 0 && Waiting(next, other) > 0) next = WithTurn(next, other);
  } while (!state_.compare_exchange_weak(s, next, std::memory_order_seq_cst));
  // Sleepers of the other side, waiting or not, may come in now.
  if (Active(next, side) == 0) WakeSleepers(other);
}

// ---- Process ------------------------------------------------------------------------------

Process::Process(juq_process* rec) : rec_(rec) {}

Process::~Process() {
  for (int fd : {epfd_, jobfd_, stopfd_, timerfd_}) {
    if (fd >= 0) close(fd);
  }
  for (Job& job : jobs_) DropJob(job);
}

int Process::Init() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  jobfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stopfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epfd_ < 0 || jobfd_ < 0 || stopfd_ < 0 || timerfd_ < 0) return -errno;
  // The stop fd stays readable once written, so every loop thread sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, stopfd_, &ev) != 0) return -errno;
  // The job fd is edge-triggered: every write is an edge that wakes one loop thread, so it
  // needs neither draining nor re-arming (its counter cannot realistically overflow), which
  // keeps two system calls off every job's path.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kJobId;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, jobfd_, &ev) != 0) return -errno;
  // The timer fd is one-shot: one thread drains it, then re-arms it.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kTimerId;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev) != 0) return -errno;
  return 0;
}

int Process::SetStackSize(uint64_t size) {
  std::lock_guard lock(life_mu_);
  stack_size_ = size;
  return 0;
}

void* Process::ThreadMain(void* self) {
  static_cast<Process*>(self)->LoopMain();
  return nullptr;
}

int Process::Start(const char* name) {
  std::lock_guard lock(life_mu_);
  if (started_ || shut_down_) return -EALREADY;
  memset(rec_->name, 0, sizeof(rec_->name));
  if (name != nullptr) strncpy(rec_->name, name, sizeof(rec_->name) - 1);
  work_limit_ns_ = WorkLimitNs();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size_ != 0) {
    int r = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_size_));
    if (r != 0) {
      pthread_attr_destroy(&attr);
      return -r;
    }
  }
  // loop_enter goes up before the threads exist: a caller that sees the start succeed also
  // sees the loop running.
  __atomic_store_n(&rec_->loop_enter, 1, __ATOMIC_RELEASE);
  started_ = true;
  for (int i = 0; i < kLoopThreads; ++i) {
    pthread_t tid;
    int r = pthread_create(&tid, &attr, &Process::ThreadMain, this);
    if (r != 0) {
      pthread_attr_destroy(&attr);
      Log(3, "process \"%s\": cannot start a loop thread: %s", rec_->name, strerror(r));
      accepting_jobs_ = false;
      __atomic_store_n(&rec_->loop_enter, 0, __ATOMIC_RELEASE);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = write(stopfd_, &one, sizeof(one));
      StopParked();
      for (pthread_t t : threads_) pthread_join(t, nullptr);
      threads_.clear();
      return -r;
    }
    if (rec_->name[0] != '\0') pthread_setname_np(tid, rec_->name);
    threads_.push_back(tid);
  }
  pthread_attr_destroy(&attr);
  Log(6, "process \"%s\" started with %d loop threads", rec_->name, kLoopThreads);
  return 0;
}

void Process::Terminate() {
  // No life_mu_: a loop thread may terminate its own process.
  accepting_jobs_ = false;
  __atomic_store_n(&rec_->loop_enter, 0, __ATOMIC_RELEASE);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(stopfd_, &one, sizeof(one));
  StopParked();
}

void Process::Wait() {
  std::vector<pthread_t> threads;
  {
    std::unique_lock lock(life_mu_);
    if (joining_) {
      life_cv_.wait(lock, [&] { return !joining_; });
      return;
    }
    threads.swap(threads_);
    joining_ = true;
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  std::lock_guard lock(life_mu_);
  joining_ = false;
  life_cv_.notify_all();
}

void Process::Shutdown() {
  {
    std::lock_guard lock(life_mu_);
    if (shut_down_) return;
  }
  Terminate();
  Wait();
  std::unordered_map<uint64_t, std::shared_ptr<IoHandler>> handlers;
  {
    std::lock_guard lock(life_mu_);
    shut_down_ = true;
  }
  {
    std::lock_guard lock(handlers_mu_);
    handlers.swap(handlers_);
  }
  for (auto& [id, handler] : handlers) {
    (void)id;
    handler->OnProcessShutdown();
  }
  std::deque<Job> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    jobs.swap(jobs_);
  }
  if (!jobs.empty()) Log(4, "process \"%s\": dropping %zu jobs that never ran", rec_->name, jobs.size());
  for (Job& job : jobs) DropJob(job);
  std::lock_guard lock(timers_mu_);
  timers_.clear();
  timer_order_.clear();
}

bool Process::IsLoopThread() const { return tls_loop_process == this; }

bool DeferToWorkEnd(std::shared_ptr<IoHandler> h) {
  if (tls_work_depth == 0) return false;
  if (tls_deferred.empty() || tls_deferred.back() != h) tls_deferred.push_back(std::move(h));
  return true;
}

int64_t Process::BeginLoopWork() {
  // Within loop work the gate is held already: taking it again could wait for a section that
  // waits for this very work.
  if (tls_work_depth++ == 0) gate_.LockShared();
  return NowNs();
}

int64_t Process::EndLoopWork(int64_t started_ns, const char* what, int64_t before_ns) {
  const int64_t took = NowNs() - started_ns;
  if (what != nullptr) ReportOverBound(before_ns + took, what);
  if (--tls_work_depth == 0) {
    gate_.UnlockShared();
    if (!tls_batching_jobs) RunPutOff();
  }
  return took;
}

// ---- Loop ---------------------------------------------------------------------------------

int Process::WaitForEvents(epoll_event* events, int room, bool* run_jobs) {
  *run_jobs = false;
  polling_.fetch_add(kOnePoller, std::memory_order_acq_rel);
  const int64_t started = NowNs();
  if (started - last_post_ns_.load(std::memory_order_relaxed) < kDenseNs) {
    for (int i = 1; (polling_.load(std::memory_order_acquire) & kJobsHandedOver) == 0; ++i) {
      CpuRelax();
      if (i % 64 == 0 && NowNs() - started >= kWatchNs) break;
    }
  }
  // A poster that found this thread watching wrote no job fd: the jobs are this thread's to run.
  // The mark is only ever set while a thread watches and cleared when it stops, so a poster that
  // finds no watcher writes the job fd instead.
  uint32_t s = polling_.load(std::memory_order_acquire);
  while (!polling_.compare_exchange_weak(s, (s - kOnePoller) & ~kJobsHandedOver, std::memory_order_acq_rel)) {
  }
  if ((s & kJobsHandedOver) != 0) {
    *run_jobs = true;
    // Socket events that are already there come along; none are waited for.
    int n = epoll_wait(epfd_, events, room, 0);
    return n < 0 ? 0 : n;
  }
  return epoll_wait(epfd_, events, room, -1);
}

bool Process::Park() {
  parked_.fetch_add(1);
  // Counted as parked before looking at waiter_: a waker that finds no thread waiting for events
  // then finds this one parked (both sequentially consistent), so it cannot miss it. The bell is
  // read before the conditions: a wake after that bumps it, and the futex wait returns at once.
  for (;;) {
    const uint32_t seen = park_bell_.load();
    if (unpark_.load() || park_stop_.load() || !waiter_.load()) break;
    FutexWait(&park_bell_, seen);
  }
  parked_.fetch_sub(1);
  unpark_.store(false);
  return !park_stop_.load();
}

void Process::WakeParked() {
  if (parked_.load() == 0) return;
  unpark_.store(true);
  // The bell lives as long as the process, whose loop threads are joined before it ends.
  park_bell_.fetch_add(1);
  FutexWake(&park_bell_, 1);
}

void Process::StopParked() {
  park_stop_.store(true);
  park_bell_.fetch_add(1);
  FutexWake(&park_bell_, INT32_MAX);
}

void Process::SignalJobs() {
  // A polling loop thread takes the queue without a wake-up through the job fd.
  uint32_t s = polling_.load(std::memory_order_acquire);
  while (s >= kOnePoller) {
    if (polling_.compare_exchange_weak(s, s | kJobsHandedOver, std::memory_order_acq_rel)) return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(jobfd_, &one, sizeof(one));
  // Nobody waits for events (the thread that did is at work): the parked thread takes over, so
  // that a job never waits for a piece of work in progress.
  if (!waiter_.load()) WakeParked();
}

// One loop thread at a time waits for events; the other parks until there is work for two.
// Were both in epoll_wait, every event would wake the second as well (a wasted wake-up, paid by
// whoever makes the event, sending thread included), only for it to find nothing.
void Process::LoopMain() {
  tls_loop_process = this;
  tls_gate_slot = next_gate_slot_.fetch_add(1, std::memory_order_relaxed) % Gate::kLoopSlots;
  epoll_event events[64];
  for (;;) {
    bool expected = false;
    if (!waiter_.compare_exchange_strong(expected, true)) {
      if (!Park()) break;
      continue;
    }
    bool run_jobs = false;
    int n = WaitForEvents(events, 64, &run_jobs);
    const int err = errno;
    waiter_.store(false);
    if (n < 0) {
      if (err == EINTR) continue;
      Log(2, "process \"%s\": epoll_wait failed: %s", rec_->name, strerror(err));
      break;
    }
    // More than one piece of work: the parked thread waits for events meanwhile and takes
    // its share of them.
    if (n + (run_jobs ? 1 : 0) > 1) WakeParked();
    if (run_jobs) RunJobs();
    bool stop = false;
    // Each piece of loop work holds the gate on its own, so a section waits for one job or
    // one socket's events, not for a whole batch.
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kStopId) {
        stop = true;
      } else if (id == kJobId) {
        RunJobs();
      } else if (id == kTimerId) {
        RunAsLoopWork("timer", [&] { RunTimers(); });
      } else {
        std::shared_ptr<IoHandler> handler;
        {
          std::lock_guard lock(handlers_mu_);
          auto it = handlers_.find(id);
          if (it != handlers_.end()) handler = it->second;
        }
        // A handler removed after the event was queued: the event is stale. The handler takes
        // the gate itself, for what it runs of the program's.
        if (handler) handler->OnEvents(events[i].events);
      }
    }
    if (stop) break;
  }
  // The other thread may be parked: it has to see the stop too.
  StopParked();
  tls_loop_process = nullptr;
}

void Process::RunJobs() {
  // One job at a time, waking the other loop thread while more are queued, so that the
  // threads share the queue instead of one of them taking it all.
  bool woke_other = false;
  tls_batching_jobs = true;
  for (int ran = 0;; ++ran) {
    if (ran == kJobsPerBatch) {
      ran = 0;
      RunPutOff();
    }
    Job job;
    bool got = false;
    bool more = false;
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty()) {
        job_signalled_ = false;
      } else {
        got = true;
        job = jobs_.front();
        jobs_.pop_front();
        more = !jobs_.empty();
        // While this thread runs the job nobody watches the queue: a job posted meanwhile has
        // to reach the other loop thread, since this job may be waiting for it.
        if (!more) job_signalled_ = false;
      }
    }
    if (!got) {
      tls_batching_jobs = false;
      RunPutOff();
      return;
    }
    if (more && !woke_other) {
      woke_other = true;
      SignalJobs();
    }
    RunAsLoopWork("juq_call_in_job", [&] {
      if (job.fn != nullptr) {
        job.fn(job.a, job.b);
      } else {
        (*job.closure)();
        delete job.closure;
      }
    });
  }
}

void Process::ReportOverBound(int64_t took_ns, const char* what) {
  if (work_limit_ns_ == 0 || took_ns <= work_limit_ns_) return;
  Log(3, "process \"%s\": loop work (%s) held its loop thread for %lld ms (bound %lld ms, %s)", rec_->name, what,
      static_cast<long long>(took_ns / 1000000), static_cast<long long>(work_limit_ns_ / 1000000), JUQ_JOB_LIMIT_ENV);
  juq_bug_at(__FILE__, what, __LINE__);
}

bool Process::Enqueue(Job job) {
  if (!accepting_jobs_.load(std::memory_order_acquire)) return false;
  last_post_ns_.store(NowNs(), std::memory_order_relaxed);
  bool signal = false;
  {
    std::lock_guard lock(jobs_mu_);
    jobs_.push_back(job);
    if (!job_signalled_) {
      job_signalled_ = true;
      signal = true;
    }
  }
  if (signal) SignalJobs();
  return true;
}

void Process::DropJob(Job& job) {
  delete job.closure;
  job.closure = nullptr;
}

bool Process::Post(void (*fn)(void*, void*), void* a, void* b) { return Enqueue(Job{fn, a, b, nullptr}); }

bool Process::PostFn(std::function<void()> fn) {
  auto* closure = new std::function<void()>(std::move(fn));
  if (Enqueue(Job{nullptr, nullptr, nullptr, closure})) return true;
  delete closure;
  return false;
}

// ---- Sockets ------------------------------------------------------------------------------

uint64_t Process::Register(int fd, uint32_t events, std::shared_ptr<IoHandler> handler) {
  std::lock_guard lock(handlers_mu_);
  {
    std::lock_guard life(life_mu_);
    if (shut_down_) return 0;
  }
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.u64 = id;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Log(3, "process \"%s\": cannot watch a socket: %s", rec_->name, strerror(errno));
    return 0;
  }
  handlers_.emplace(id, std::move(handler));
  return id;
}

void Process::Unregister(uint64_t id, int fd) {
  std::shared_ptr<IoHandler> handler;  // released after the lock
  std::lock_guard lock(handlers_mu_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return;  // the process was shut down: the fd is no longer watched
  handler = std::move(it->second);
  handlers_.erase(it);
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Process::Modify(uint64_t id, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.u64 = id;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

// ---- Timers -------------------------------------------------------------------------------

void Process::TimerWork::Run() {
  if (owned_fn == nullptr) {
    fn();
  } else if (std::shared_ptr<void> alive = owner.lock()) {
    owned_fn(alive.get(), a, b);
  }
}

uint64_t Process::AddTimer(uint32_t ms, std::function<void()> fn) {
  TimerWork work;
  work.fn = std::move(fn);
  std::lock_guard lock(timers_mu_);
  return AddTimerLocked(ms, std::move(work));
}

uint64_t Process::AddTimer(uint32_t ms, std::weak_ptr<void> owner, OwnedTimerFn fn, uint64_t a, uint64_t b) {
  TimerWork work;
  work.owner = std::move(owner);
  work.owned_fn = fn;
  work.a = a;
  work.b = b;
  std::lock_guard lock(timers_mu_);
  return AddTimerLocked(ms, std::move(work));
}

uint64_t Process::AddTimerLocked(uint32_t ms, TimerWork work) {
  const int64_t due = NowNs() + static_cast<int64_t>(ms) * 1000000;
  const uint64_t id = next_timer_++;
  const TimerOrder::iterator at = InsertReusing(timer_order_, spare_order_, due, id);
  InsertReusing(timers_, spare_timers_, id, Timer{at, std::move(work)});
  // A cancelled timer leaves the timerfd armed for its time; it then fires early, finds nothing
  // due and re-arms. Re-arming only for an earlier time keeps a system call off most requests.
  if (at == timer_order_.begin() && (armed_ns_ == 0 || due < armed_ns_)) ArmTimerLocked();
  return id;
}

void Process::RemoveTimerLocked(TimerMap::iterator it, TimerWork* work) {
  *work = std::move(it->second.work);
  // What the work holds goes with `work`, after the lock; the nodes stay, empty.
  it->second.work = TimerWork();
  EraseKeeping(timer_order_, spare_order_, it->second.at);
  EraseKeeping(timers_, spare_timers_, it);
}

void Process::CancelTimer(uint64_t id) {
  TimerWork work;  // destroyed after the lock
  std::lock_guard lock(timers_mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  RemoveTimerLocked(it, &work);
}

void Process::ArmTimerLocked() {
  itimerspec timer_value{};
  armed_ns_ = 0;
  if (!timer_order_.empty()) {
    int64_t due = timer_order_.begin()->first;
    if (due <= 0) due = 1;
    armed_ns_ = due;
    timer_value.it_value.tv_sec = due / 1000000000;
    timer_value.it_value.tv_nsec = due % 1000000000;
  }
  timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &timer_value, nullptr);
}

void Process::RunTimers() {
  DrainFd(timerfd_);
  std::vector<TimerWork> due;
  {
    std::lock_guard lock(timers_mu_);
    const int64_t now = NowNs();
    while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
      due.emplace_back();
      RemoveTimerLocked(timers_.find(timer_order_.begin()->second), &due.back());
    }
    ArmTimerLocked();
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kTimerId;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, timerfd_, &ev);
  for (TimerWork& work : due) work.Run();
}

// ---- Records ------------------------------------------------------------------------------

std::shared_ptr<Process> ProcessOf(const juq_process* rec) {
  if (rec == nullptr || rec->_impl == nullptr) return nullptr;
  return *static_cast<std::shared_ptr<Process>*>(rec->_impl);
}

// ---- Calling contract ---------------------------------------------------------------------

bool InSectionOrLoopOf(const Process* proc) {
  return tls_loop_process == proc || (tls_section_depth > 0 && tls_section_process == proc);
}

bool InAnySectionOrLoop() { return tls_loop_process != nullptr || tls_section_depth > 0; }

void CheckSection(const Process* proc, const char* op) {
  if (proc == nullptr || InSectionOrLoopOf(proc)) return;
  Log(3, "%s called outside a section of process \"%s\"", op, proc->rec()->name);
  juq_bug_at(__FILE__, op, __LINE__);
}

void CheckJob(const Process* proc, const char* op) {
  if (proc == nullptr || proc->IsLoopThread() || !proc->Running()) return;
  Log(3, "%s called off the loop threads of process \"%s\"", op, proc->rec()->name);
  juq_bug_at(__FILE__, op, __LINE__);
}

}  // namespace juq::detail

using juq::detail::Log;
using juq::detail::Process;
using juq::detail::ProcessOf;

extern "C" {

int juq_process_alloc(juq_process** out) {
  if (out == nullptr) return -EINVAL;
  auto* rec = static_cast<juq_process*>(__juq_malloc(sizeof(juq_process)));
  if (rec == nullptr) return -ENOMEM;
  auto proc = std::make_shared<Process>(rec);
  if (int r = proc->Init(); r != 0) {
    __juq_free(rec);
    return r;
  }
  rec->_impl = new std::shared_ptr<Process>(std::move(proc));
  *out = rec;
  return 0;
}

int juq_process_set_thread_attr(juq_process* rec, const juq_thread_attr* attr) {
  auto proc = ProcessOf(rec);
  if (!proc || attr == nullptr) return -EINVAL;
  return proc->SetStackSize(attr->stack_size);
}

int juq_process_start(juq_process* rec, const char* name) {
  auto proc = ProcessOf(rec);
  if (!proc) return -EINVAL;
  return proc->Start(name);
}

void juq_process_terminate(juq_process* rec) {
  if (auto proc = ProcessOf(rec)) proc->Terminate();
}

int juq_process_wait(juq_process* rec) {
  auto proc = ProcessOf(rec);
  if (!proc) return -EINVAL;
  if (proc->IsLoopThread()) {
    juq_bug_at(__FILE__, __func__, __LINE__);
    return -EDEADLK;
  }
  proc->Wait();
  return 0;
}

void juq_process_fini(juq_process* rec) {
  if (rec == nullptr || rec->_impl == nullptr) return;
  auto* holder = static_cast<std::shared_ptr<Process>*>(rec->_impl);
  if ((*holder)->IsLoopThread()) {
    juq_bug_at(__FILE__, __func__, __LINE__);
    return;
  }
  (*holder)->Shutdown();
  rec->_impl = nullptr;
  delete holder;
}

void juq_process_free(juq_process* rec) {
  juq_process_fini(rec);
  __juq_free(rec);
}

juq_process* juq_current_process(void) {
  Process* p = juq::detail::tls_loop_process;
  return p != nullptr ? p->rec() : nullptr;
}

int juq_call_in_job(juq_process* rec, juq_job_fn fn, void* arg) {
  auto proc = ProcessOf(rec);
  if (!proc || fn == nullptr) return -EINVAL;
  // The one-argument form travels as a closure-free two-argument job: the function pointer
  // rides in the second slot.
  bool ok = proc->Post([](void* a, void* f) { reinterpret_cast<juq_job_fn>(f)(a); }, arg,
                       reinterpret_cast<void*>(fn));
  if (!ok) Log(3, "process \"%s\": job posted after the loop ended is dropped", rec->name);
  return ok ? 0 : -ESHUTDOWN;
}

int juq_call_in_job2(juq_process* rec, juq_job2_fn fn, void* arg1, void* arg2) {
  auto proc = ProcessOf(rec);
  if (!proc || fn == nullptr) return -EINVAL;
  bool ok = proc->Post(fn, arg1, arg2);
  if (!ok) Log(3, "process \"%s\": job posted after the loop ended is dropped", rec->name);
  return ok ? 0 : -ESHUTDOWN;
}

void juq_move_to_coroutine(juq_process* rec) {
  using namespace juq::detail;
  if (tls_section_depth++ > 0) {
    // Nested: the outer section already excludes the loop (if it is the same process).
    juq_bug_at(__FILE__, __func__, __LINE__);
    return;
  }
  auto proc = ProcessOf(rec);
  tls_section_process = proc.get();
  tls_section_locked = false;
  if (!proc) {
    juq_bug_at(__FILE__, __func__, __LINE__);
    return;
  }
  if (proc->IsLoopThread()) {
    // Waiting for loop work to stop from inside loop work would never end.
    juq_bug_at(__FILE__, __func__, __LINE__);
    return;
  }
  proc->gate().Lock();
  tls_section_locked = true;
}

void juq_move_from_coroutine(void) {
  using namespace juq::detail;
  if (tls_section_depth == 0) {
    juq_bug_at(__FILE__, __func__, __LINE__);
    return;
  }
  if (--tls_section_depth > 0) return;
  if (tls_section_locked) tls_section_process->gate().Unlock();
  tls_section_process = nullptr;
  tls_section_locked = false;
}

}  // extern "C"
