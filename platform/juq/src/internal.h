// Internal interface between libjuq_io and the libraries built on it (libjuq_rpc,
// libbrindle_auth). Nothing here is part of the C API.
#pragma once

#include <juq/juq.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace juq::detail {

// ---- Counters and logging ---------------------------------------------------------------

struct Counters {
  std::atomic<int64_t> msgs{0};
  std::atomic<int64_t> responses{0};
  std::atomic<int64_t> rpcs{0};
  std::atomic<int64_t> allocs{0};
  std::atomic<uint64_t> bugs{0};
  std::atomic<uint64_t> refused{0};
};
Counters& Stats();

bool LogEnabled(int level);
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int64_t NowNs();

// ---- Locks --------------------------------------------------------------------------------

// A mutex that, found locked, watches it briefly on the processor before it sleeps: for locks
// held a few hundred nanoseconds by many threads at once (the message pool), where a sleep and
// its wake-up would cost far more than the wait.
class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(&mu_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

// ---- Node reuse ---------------------------------------------------------------------------

// Maps whose entries come and go with every request keep the nodes of entries taken out (up to
// a few dozen) and put the next entries into them, so that they allocate nothing once warm.
// Map is a std::multimap or std::unordered_map; the caller guards map and spare alike.
template <class Map>
typename Map::iterator InsertReusing(Map& map, std::vector<typename Map::node_type>& spare,
                                     const typename Map::key_type& key, typename Map::mapped_type value) {
  if (spare.empty()) {
    auto r = map.emplace(key, std::move(value));
    if constexpr (std::is_same_v<decltype(r), typename Map::iterator>) {
      return r;
    } else {
      return r.first;
    }
  }
  typename Map::node_type node = std::move(spare.back());
  spare.pop_back();
  node.key() = key;
  node.mapped() = std::move(value);
  auto r = map.insert(std::move(node));
  if constexpr (std::is_same_v<decltype(r), typename Map::iterator>) {
    return r;
  } else {
    return r.position;
  }
}

// Takes an entry out of the map, keeping its node for InsertReusing.
template <class Map>
void EraseKeeping(Map& map, std::vector<typename Map::node_type>& spare, typename Map::iterator it) {
  constexpr size_t kSpareNodes = 64;
  typename Map::node_type node = map.extract(it);
  if (spare.size() < kSpareNodes) spare.push_back(std::move(node));
}

// ---- Messages -----------------------------------------------------------------------------

enum class MsgKind : uint32_t {
  kOutput = 1,    // juq_rpc_alloc_output_msg
  kRequest = 2,   // mds_client_alloc_msg
  kResponse = 3,  // a response received by a client; freed through its `done`
  kInput = 4,     // a request received by a listening endpoint
  kReply = 5,     // a response or error response made by a server for an input request
};

// The message record, library fields and buffer are one allocation: the record first, the
// message's bytes right after this block. Standard layout, so the record's address is the
// block's and a header address leads back to its block.
struct alignas(16) MsgBlock {
  juq_msg msg;
  uint64_t magic;
  uint32_t capacity;
  MsgKind kind;
  std::atomic<uint32_t> in_library;  // 1 while submitted and not yet completed
  uint32_t block_size;  // bytes allocated for the block (a pool size class or the exact size)
  juq_msg* answers;   // kReply: the request it answers (freed with the reply)
  int64_t submit_ns;  // when it was last handed over (profiler)
};

constexpr uint64_t kMsgMagic = 0x6a7571'6d7367'01ull;
constexpr uint64_t kFreedMsgMagic = 0x6a7571'6d7367'dfull;
// The bytes of a freed message (new ones hold JUQ_MSG_POISON).
constexpr uint8_t kFreedPoison = 0xdd;

juq_msg* NewMsg(uint32_t capacity, MsgKind kind);
// The block of a record made by NewMsg, or nullptr (reported) when it is not one.
MsgBlock* BlockOf(juq_msg* msg);
// The block whose buffer starts at `hdr`, or nullptr (reported) when it is not one.
MsgBlock* BlockOfHead(const juq_rpc_hdr* hdr);
inline char* Data(MsgBlock* b) { return reinterpret_cast<char*>(b) + sizeof(MsgBlock); }
// Frees the record without the checks of juq_free_msg; gives back its hold on `rpc`. The
// block is kept a while in a quarantine, marked freed and its bytes poisoned, so that a second
// free or a later use of the record is reported instead of touching memory given back.
void FreeMsgUnchecked(juq_msg* msg);
// juq_free_msg without the section check, for the library's own frees on any thread.
void FreeMsg(juq_msg* msg);
// Whether a record is one that was freed and is still in the quarantine.
bool IsFreedMsg(const juq_msg* msg);

// Destroys a connection record once its last reference is gone; set by libjuq_rpc.
using RpcDestroyFn = void (*)(juq_rpc*);
void SetRpcDestroy(RpcDestroyFn fn);
// Gives back one reference on a connection record (reporting a non-positive count).
void RpcPut(juq_rpc* rpc, const char* site);

// ---- Event loop ---------------------------------------------------------------------------

// Something with a socket in a process's epoll set. Events arrive edge-triggered, possibly on
// two loop threads at once: a handler serialises itself. OnEvents runs without the gate: the
// handler's own socket work (reading, writing) is no loop work of the program's, and keeps no
// section waiting; whatever calls into the program (completions, request hooks) it runs through
// Process::RunAsLoopWork.
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void OnEvents(uint32_t events) = 0;
  // The process is being finalised: give up the socket (it is no longer in the epoll set).
  virtual void OnProcessShutdown() = 0;
  // What DeferToWorkEnd put off: runs on the same loop thread once the loop work that deferred
  // it has ended, outside the gate.
  virtual void OnWorkEnd() {}
};

// Called in loop work on a loop thread: queues h->OnWorkEnd() for the end of that work (true), so
// that a system call it needs (a send) keeps no section waiting. Elsewhere false: the caller
// does the work at once.
bool DeferToWorkEnd(std::shared_ptr<IoHandler> h);

// Sections exclude loop work: each piece of loop work (a job, a completion, the request hooks of
// one socket's events, due timers) holds the gate as the loop side, each section as the section
// side. The two sides exclude each other; pieces of the same side run together (two loop
// threads, any number of sections).
// A thread that cannot come in watches the gate for a few microseconds, then sleeps until the
// other side has nothing in progress; meanwhile it keeps nobody out, so that a thread that is
// slow to wake or to run holds up no one. Once awake it counts as waiting, and a side that
// waits keeps newcomers of the other side out, so neither starves the other, and the sections
// that waited meanwhile all start together once the loop work in progress ends.
class Gate {
 public:
  // Loop work; on a loop thread, the processor it runs on is noted while it holds the gate.
  void LockShared();
  void UnlockShared();
  void Lock() { Enter(kSection); }
  void Unlock() { Exit(kSection); }
  // Sections waiting to start (for tests).
  int WritersWaiting() const {
    return static_cast<int>(Waiting(state_.load(std::memory_order_acquire), kSection)) +
           sleepers_[kSection].load(std::memory_order_acquire);
  }

  static constexpr int kLoopSlots = 2;  // one per loop thread

 private:
  static constexpr int kLoop = 0;
  static constexpr int kSection = 1;
  // state_: bits 0-15 and 16-31 the active loop pieces and sections, bits 32-47 and 48-62
  // the waiting ones, bit 63 the side that goes first when both wait.
  static uint64_t ActiveUnit(int side) { return 1ull << (16 * side); }
  static uint64_t WaitingUnit(int side) { return 1ull << (32 + 16 * side); }
  static uint64_t Active(uint64_t s, int side) { return (s >> (16 * side)) & 0xffff; }
  static uint64_t Waiting(uint64_t s, int side) { return (s >> (32 + 16 * side)) & 0x7fff; }
  static int Turn(uint64_t s) { return static_cast<int>(s >> 63); }
  static uint64_t WithTurn(uint64_t s, int side) {
    return (s & ~(1ull << 63)) | (static_cast<uint64_t>(side) << 63);
  }
  static bool CanEnter(uint64_t s, int side) {
    const int other = 1 - side;
    return Active(s, other) == 0 && (Waiting(s, other) == 0 || (Active(s, side) == 0 && Turn(s) == side));
  }
  void Enter(int side);
  void Exit(int side);
  // Enters when the state lets this side in now; `waiting`: the caller counts as waiting.
  bool TryEnter(int side, bool waiting);
  // Enters, or else counts the caller as waiting; whether it entered.
  bool EnterOrWait(int side);
  // A waiting caller: enters, or else no longer counts as waiting; whether it entered.
  bool StopWaitingOrEnter(int side);
  void WakeSleepers(int side);

  // Sleeps (futex wait on wakes_[side]) until the state lets this side in; whether it entered
  // (false: woken, the caller tries again).
  bool SleepUntilEntered(int side, bool waiting);
  bool LoopWorkOnThisCpu() const;

  std::atomic<uint64_t> state_{0};

  // Per side: threads that sleep (or are about to) until the other side has nothing in
  // progress, and the futex word an exit that lets them in bumps before it wakes them.
  std::atomic<int> sleepers_[2] = {};
  std::atomic<uint32_t> wakes_[2] = {};
  // Per side: the sleepers were woken and none has gone to sleep since, so a later exit need not
  // wake them again (the side's pieces end one after another, each would).
  std::atomic<bool> wake_pending_[2] = {};
  // Per loop thread: the processor its piece of loop work in progress was started on, or -1.
  std::atomic<int> loop_cpu_[kLoopSlots] = {-1, -1};
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  explicit Process(juq_process* rec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // 0 or a negative errno.
  int Init();
  int SetStackSize(uint64_t size);
  int Start(const char* name);
  void Terminate();
  void Wait();
  // Terminates, waits, closes every registered socket (OnProcessShutdown) and drops queued
  // jobs and timers. The object stays valid (for handlers that still hold it) but inert.
  void Shutdown();

  // Jobs: run later, once, on a loop thread. false when the process no longer runs jobs.
  bool Post(void (*fn)(void*, void*), void* a, void* b);
  bool PostFn(std::function<void()> fn);

  // Sockets, edge-triggered. Register returns an id (0 when the process is shut down).
  uint64_t Register(int fd, uint32_t events, std::shared_ptr<IoHandler> handler);
  void Unregister(uint64_t id, int fd);
  // Changes the events of a registered socket (the caller keeps fd open meanwhile).
  void Modify(uint64_t id, int fd, uint32_t events);

  // Timers: fn runs once on a loop thread after `ms` milliseconds unless cancelled first.
  uint64_t AddTimer(uint32_t ms, std::function<void()> fn);
  // The same for fn(owner, a, b), run only when `owner` still lives then; allocates nothing
  // once the process has made as many timers before (a request's time-out).
  using OwnedTimerFn = void (*)(void* owner, uint64_t a, uint64_t b);
  uint64_t AddTimer(uint32_t ms, std::weak_ptr<void> owner, OwnedTimerFn fn, uint64_t a, uint64_t b);
  void CancelTimer(uint64_t id);

  // Runs fn as a piece of loop work (holding the gate), then, outside the gate, what it put off
  // with DeferToWorkEnd; how long fn took. On a loop thread of this process. Unless `what` is
  // null, the time, plus `before_ns` of earlier pieces that count with it, is checked against the
  // bound (and reported as `what`) before the gate is released.
  template <class F>
  int64_t RunAsLoopWork(const char* what, F&& fn, int64_t before_ns = 0) {
    const int64_t started = BeginLoopWork();
    fn();
    return EndLoopWork(started, what, before_ns);
  }

  Gate& gate() { return gate_; }
  juq_process* rec() const { return rec_; }
  bool IsLoopThread() const;
  bool Running() const { return __atomic_load_n(&rec_->loop_enter, __ATOMIC_ACQUIRE) != 0; }

 private:
  struct Job {
    void (*fn)(void*, void*);
    void* a;
    void* b;
    std::function<void()>* closure;  // owned; used when fn is null
  };
  // What a timer runs: fn, or owned_fn on what `owner` names.
  struct TimerWork {
    std::function<void()> fn;
    std::weak_ptr<void> owner;
    OwnedTimerFn owned_fn = nullptr;
    uint64_t a = 0;
    uint64_t b = 0;
    void Run();
  };
  struct Timer {
    std::multimap<int64_t, uint64_t>::iterator at;
    TimerWork work;
  };
  using TimerOrder = std::multimap<int64_t, uint64_t>;
  using TimerMap = std::unordered_map<uint64_t, Timer>;

  static void* ThreadMain(void* self);
  // Takes the gate; when the work started.
  int64_t BeginLoopWork();
  int64_t EndLoopWork(int64_t started_ns, const char* what, int64_t before_ns);
  // Reports loop work that held its loop thread for `took_ns`, when that is beyond the bound.
  void ReportOverBound(int64_t took_ns, const char* what);
  // The next events (or the number of them, 0 when only handed jobs are due; negative on
  // failure); polls a while before sleeping. *run_jobs: a poster handed the job queue over.
  int WaitForEvents(struct epoll_event* events, int room, bool* run_jobs);
  // Parks a loop thread while the other waits for events; false once the loop stops.
  bool Park();
  void WakeParked();
  void StopParked();
  // Gets a loop thread to drain the job queue.
  void SignalJobs();
  void LoopMain();
  void RunJobs();
  void RunTimers();
  void ArmTimerLocked();
  uint64_t AddTimerLocked(uint32_t ms, TimerWork work);
  // Takes a timer out, its work moved to `work`, and keeps its nodes for the next timers.
  void RemoveTimerLocked(TimerMap::iterator it, TimerWork* work);
  bool Enqueue(Job job);
  static void DropJob(Job& job);

  juq_process* const rec_;
  int epfd_ = -1;
  int jobfd_ = -1;
  int stopfd_ = -1;
  int timerfd_ = -1;
  uint64_t stack_size_ = 0;  // set before Start
  int64_t work_limit_ns_ = 0;  // set by Start: longest piece of loop work (0: no bound)

  std::mutex life_mu_;  // Start / Wait / Shutdown
  std::condition_variable life_cv_;
  std::vector<pthread_t> threads_;  // guarded by life_mu_; joined by Wait
  bool started_ = false;    // guarded by life_mu_
  bool joining_ = false;    // guarded by life_mu_: a Wait is joining the threads
  bool shut_down_ = false;  // guarded by life_mu_
  std::atomic<bool> accepting_jobs_{true};

  std::mutex jobs_mu_;
  std::deque<Job> jobs_;  // guarded by jobs_mu_
  bool job_signalled_ = false;  // guarded by jobs_mu_: a loop thread is (or will be) draining jobs_
  std::atomic<uint32_t> polling_{0};  // the waiting loop thread watches for jobs; jobs handed to it
  std::atomic<int64_t> last_post_ns_{0};  // when the last job was posted (NowNs)
  std::atomic<bool> waiter_{false};   // a loop thread waits for (or polls) events
  std::atomic<int> parked_{0};        // loop threads parked in Park
  std::atomic<int> next_gate_slot_{0};  // the next loop thread's slot in the gate
  std::atomic<uint32_t> park_bell_{0};  // futex word: bumped, then woken, to wake a parked thread
  std::atomic<bool> unpark_{false};     // a parked thread is wanted
  std::atomic<bool> park_stop_{false};  // the loop stops: parked threads end

  std::mutex handlers_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<IoHandler>> handlers_;  // guarded by handlers_mu_
  uint64_t next_id_ = 16;  // guarded by handlers_mu_; ids below 16 name the loop's own fds

  std::mutex timers_mu_;
  TimerOrder timer_order_;  // guarded by timers_mu_
  TimerMap timers_;         // guarded by timers_mu_
  // Guarded by timers_mu_: the nodes of ended timers, reused by the next ones.
  std::vector<TimerOrder::node_type> spare_order_;
  std::vector<TimerMap::node_type> spare_timers_;
  uint64_t next_timer_ = 1;                       // guarded by timers_mu_
  int64_t armed_ns_ = 0;                          // guarded by timers_mu_: timerfd due (0: off)

  Gate gate_;
};

// The Process behind a record (nullptr for a record without one).
std::shared_ptr<Process> ProcessOf(const juq_process* rec);

// ---- Calling contract ---------------------------------------------------------------------

// The calling thread is in a section of `proc`, or runs loop work of it.
bool InSectionOrLoopOf(const Process* proc);
// The calling thread is in any section or runs loop work of any process.
bool InAnySectionOrLoop();
// Section-only operations: reports (once) a call outside a section or loop work of `proc`.
void CheckSection(const Process* proc, const char* op);
// Job-only operations: reports (once) a call off the loop threads of `proc` while its loop runs.
// Before the start and after the end no job can run, so a direct call is allowed then.
void CheckJob(const Process* proc, const char* op);

}  // namespace juq::detail
