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
  uint32_t reserved;
  juq_msg* answers;   // kReply: the request it answers (freed with the reply)
  int64_t submit_ns;  // when it was last handed over (profiler)
};

constexpr uint64_t kMsgMagic = 0x6a7571'6d7367'01ull;

juq_msg* NewMsg(uint32_t capacity, MsgKind kind);
// The block of a record made by NewMsg, or nullptr (reported) when it is not one.
MsgBlock* BlockOf(juq_msg* msg);
// The block whose buffer starts at `hdr`, or nullptr (reported) when it is not one.
MsgBlock* BlockOfHead(const juq_rpc_hdr* hdr);
inline char* Data(MsgBlock* b) { return reinterpret_cast<char*>(b) + sizeof(MsgBlock); }
// Frees the record without the checks of juq_free_msg; gives back its hold on `rpc`.
void FreeMsgUnchecked(juq_msg* msg);

// Destroys a connection record once its last reference is gone; set by libjuq_rpc.
using RpcDestroyFn = void (*)(juq_rpc*);
void SetRpcDestroy(RpcDestroyFn fn);
// Gives back one reference on a connection record (reporting a non-positive count).
void RpcPut(juq_rpc* rpc, const char* site);

// ---- Event loop ---------------------------------------------------------------------------

// Something with a socket in a process's epoll set. Events arrive edge-triggered, possibly on
// two loop threads at once: a handler serialises itself.
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void OnEvents(uint32_t events) = 0;
  // The process is being finalised: give up the socket (it is no longer in the epoll set).
  virtual void OnProcessShutdown() = 0;
};

// Sections exclude loop work: loop threads hold it shared around each batch of work, a section
// holds it exclusively. A waiting section keeps new batches from starting, so sections are not
// starved by busy loop threads.
class Gate {
 public:
  void LockShared();
  void UnlockShared();
  void Lock();
  void Unlock();
  // Sections waiting to start (for tests).
  int WritersWaiting() {
    std::lock_guard lock(mu_);
    return writers_waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;        // guarded by mu_
  int writers_waiting_ = 0;  // guarded by mu_
  bool writer_ = false;    // guarded by mu_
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

  // Timers: fn runs once on a loop thread after `ms` milliseconds unless cancelled first.
  uint64_t AddTimer(uint32_t ms, std::function<void()> fn);
  void CancelTimer(uint64_t id);

  Gate& gate() { return gate_; }
  juq_process* rec() const { return rec_; }
  bool IsLoopThread() const;

 private:
  struct Job {
    void (*fn)(void*, void*);
    void* a;
    void* b;
    std::function<void()>* closure;  // owned; used when fn is null
  };
  struct Timer {
    std::multimap<int64_t, uint64_t>::iterator at;
    std::function<void()> fn;
  };

  static void* ThreadMain(void* self);
  void LoopMain();
  void RunJobs();
  void RunTimers();
  void ArmTimerLocked();
  bool Enqueue(Job job);
  static void DropJob(Job& job);

  juq_process* const rec_;
  int epfd_ = -1;
  int jobfd_ = -1;
  int stopfd_ = -1;
  int timerfd_ = -1;
  uint64_t stack_size_ = 0;  // set before Start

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

  std::mutex handlers_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<IoHandler>> handlers_;  // guarded by handlers_mu_
  uint64_t next_id_ = 16;  // guarded by handlers_mu_; ids below 16 name the loop's own fds

  std::mutex timers_mu_;
  std::multimap<int64_t, uint64_t> timer_order_;  // guarded by timers_mu_
  std::unordered_map<uint64_t, Timer> timers_;    // guarded by timers_mu_
  uint64_t next_timer_ = 1;                       // guarded by timers_mu_

  Gate gate_;
};

// The Process behind a record (nullptr for a record without one).
std::shared_ptr<Process> ProcessOf(const juq_process* rec);

}  // namespace juq::detail
