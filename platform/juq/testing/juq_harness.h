// Test and benchmark harness over the stand-in's C API: a client that drives requests the way
// the service's binding does (allocation and release in sections, submission and finalisation
// as jobs, a hold on each response), a scriptable server endpoint, temporary directories that
// death tests leave none of, and a cluster map in one. Include as <juq_harness.h> (link juq::testing); <juq_contract.h> has
// the fixture that fails a test on any juq_bug_at report.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <juq/juq.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace juq_harness {

// One-shot event, raised on a loop thread and awaited by the caller.
struct Event {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  void Raise() {
    std::lock_guard lock(mu);
    raised = true;
    cv.notify_all();
  }
  // false when `limit` passed first (a failure bound, not a pacing device).
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return raised; });
  }
  bool Raised() {
    std::lock_guard lock(mu);
    return raised;
  }
  void Reset() {
    std::lock_guard lock(mu);
    raised = false;
  }
};

// A directory /tmp/<prefix>-XXXXXX, removed with what it holds by the process that made it.
//
// A death test's child never runs this destructor: it ends with _exit, whether forked or this
// program started again ("threadsafe" style, which builds the static objects and the test's
// fixture anew, directories included). So a directory made in another process than the one that
// exported kOuterEnv goes inside that process's first directory, which takes it along. (A child
// whose parent holds none when the death test starts makes its own in /tmp and leaves it.)
class TempDir {
 public:
  // "<pid> <directory>": the first live TempDir of the process that set it.
  static constexpr const char* kOuterEnv = "JUQ_HARNESS_OUTER_DIR";

  explicit TempDir(const std::string& prefix) {
    std::string parent = "/tmp";
    const char* outer = getenv(kOuterEnv);
    if (outer != nullptr) {
      char* rest = nullptr;
      const long pid = strtol(outer, &rest, 10);
      if (pid != getpid() && *rest == ' ') parent = rest + 1;
    }
    std::string tmpl = parent + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      fprintf(stderr, "juq_harness: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
      abort();
    }
    dir_ = tmpl;
    if (outer == nullptr) {
      setenv(kOuterEnv, (std::to_string(getpid()) + " " + dir_).c_str(), 1);
      outermost_ = true;
    }
  }
  ~TempDir() {
    // A forked child that runs destructors (exit rather than _exit) leaves it to its maker.
    if (getpid() != owner_) return;
    if (outermost_) unsetenv(kOuterEnv);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  // Whether this process made it (false in a forked child).
  bool Mine() const { return getpid() == owner_; }

 private:
  const pid_t owner_ = getpid();
  bool outermost_ = false;
  std::string dir_;
};

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A cluster map directory (a TempDir), installed in JUQ_CLUSTER_MAP_DIR for the object's life.
class ClusterMap {
 public:
  ClusterMap() { setenv(JUQ_CLUSTER_MAP_ENV, dir_.dir().c_str(), 1); }
  ~ClusterMap() {
    if (dir_.Mine()) unsetenv(JUQ_CLUSTER_MAP_ENV);
  }
  ClusterMap(const ClusterMap&) = delete;
  ClusterMap& operator=(const ClusterMap&) = delete;

  void Write(const std::string& cluster, const std::string& content) {
    std::ofstream(dir() + "/" + cluster) << content;
  }
  void Servers(const std::string& cluster, std::initializer_list<uint16_t> ports, uint32_t max_msg_size = 0) {
    std::string content;
    for (uint16_t p : ports) content += "127.0.0.1:" + std::to_string(p) + "\n";
    if (max_msg_size != 0) content += "max_msg_size=" + std::to_string(max_msg_size) + "\n";
    Write(cluster, content);
  }
  const std::string& dir() const { return dir_.dir(); }

 private:
  TempDir dir_{"juq-map"};
};

// A port on which nothing listens (bound and released at once).
inline uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t sl = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  close(fd);
  return ntohs(sa.sin_port);
}

inline uint32_t Code(const juq_msg* msg) { return msg->error & JUQ_MSG_ERR_CODE_MASK; }

// ---- Client, shaped like the service's binding ----------------------------------------------

class Client {
 public:
  // Set up for `cluster`; the loop is started only when the client environment is ready.
  int Open(const char* cluster) {
    if (juq_process_alloc(&proc_) != 0) return -1;
    eng_ = juq_rpc_engine_alloc();
    juq_rpc_engine_init(proc_, eng_, JUQ_ROLE_TOOL);
    juq_rpc_set_auth_domain(eng_, juq_auth_create_domain());
    client_ = mds_client_alloc();
    int r = juq_init_client_env(cluster, eng_, client_, nullptr);
    if (r != 0) return r;
    juq_rpc_get(client_->rpc);  // the binding's own hold on the connection
    open_ = true;
    return juq_process_start(proc_, cluster);
  }

  ~Client() { Close(); }

  juq_msg* Alloc(uint32_t type, uint32_t size) {
    juq_move_to_coroutine(proc_);
    juq_msg* msg = mds_client_alloc_msg(client_, type, size);
    juq_move_from_coroutine();
    return msg;
  }

  // Submits without waiting; `done` is raised on completion.
  void Submit(juq_msg* msg, Event* done) {
    msg->private1 = done;
    juq_call_in_job2(proc_, &SubmitJob, client_, msg);
  }

  // Submits and waits; returns the request's code (0 = success).
  uint32_t Call(juq_msg* msg) {
    Event ev;
    Submit(msg, &ev);
    if (!ev.Wait()) return 0xdead;
    return Code(msg);
  }

  // Submits again after codes 9 and 40, like the binding (without its pause), up to `tries`.
  uint32_t CallRetrying(juq_msg* msg, int tries = 50) {
    uint32_t code = 0;
    for (int i = 0; i < tries; ++i) {
      code = Call(msg);
      if (code != 9 && code != 40) break;
    }
    return code;
  }

  void Release(juq_msg* msg) {
    juq_move_to_coroutine(proc_);
    if (msg->response != nullptr) juq_msg_io_end(msg->response);
    msg->response = nullptr;
    juq_free_msg(msg);
    juq_move_from_coroutine();
  }

  // Finalises and frees the client (as jobs), then ends and frees the process.
  void Close() {
    if (proc_ == nullptr) return;
    if (open_) {
      if (!finalized_) Finalize();
      Event freed;
      juq_call_in_job2(proc_, &FreeJob, client_, &freed);
      freed.Wait();
      client_ = nullptr;
      open_ = false;
    }
    __juq_free(client_);
    client_ = nullptr;
    juq_process_terminate(proc_);
    juq_process_wait(proc_);
    juq_process_fini(proc_);
    __juq_free(proc_);
    proc_ = nullptr;
  }

  // Finalises the library client only (pending requests complete), keeping the rest.
  void Finalize() {
    Event fini;
    juq_call_in_job2(proc_, &FiniJob, client_, &fini);
    fini.Wait();
    finalized_ = true;
  }
  // The test finalised the library client itself (mds_client_fini in a job of its own).
  void MarkFinalized() { finalized_ = true; }

  juq_process* proc() const { return proc_; }
  mds_client* client() const { return client_; }
  juq_rpc_engine* eng() const { return eng_; }

  // Where the completion callbacks ran.
  static std::atomic<int> completions_off_loop;

 private:
  static void Done(juq_msg* msg) {
    if (juq_current_process() == nullptr) completions_off_loop.fetch_add(1);
    if (msg->response != nullptr) juq_msg_io_sched(msg->response);
    static_cast<Event*>(msg->private1)->Raise();
  }

  static void SubmitJob(void* c, void* m) {
    auto* client = static_cast<mds_client*>(c);
    auto* msg = static_cast<juq_msg*>(m);
    msg->done = &Done;
    if (msg->response != nullptr) {
      juq_msg_io_end(msg->response);
      msg->response = nullptr;
    }
    if (msg->rpc != nullptr) {
      juq_rpc* old = msg->rpc;
      juq_rpc_get_new_xid(old->eng, &juq_msg_head(msg)->xid);
      msg->error &= ~JUQ_MSG_ERR_CODE_MASK;
      msg->rpc = nullptr;
      mds_submit(client, msg);
      juq_rpc_put(old);
    } else {
      mds_submit(client, msg);
    }
  }

  static void FiniJob(void* c, void* ev) {
    mds_client_fini(static_cast<mds_client*>(c));
    static_cast<Event*>(ev)->Raise();
  }

  static void FreeJob(void* c, void* ev) {
    auto* client = static_cast<mds_client*>(c);
    juq_rpc* rpc = client->rpc;
    if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) == 1) {
      __atomic_store_n(&rpc->refcnt, 0, __ATOMIC_RELEASE);
      juq_rpc_destroy(rpc);
    } else {
      juq_bug_at(__FILE__, "FreeJob", __LINE__);
      juq_rpc_put(rpc);
    }
    __juq_free(client);
    static_cast<Event*>(ev)->Raise();
  }

  juq_process* proc_ = nullptr;
  juq_rpc_engine* eng_ = nullptr;
  mds_client* client_ = nullptr;
  bool open_ = false;
  bool finalized_ = false;
};

inline std::atomic<int> Client::completions_off_loop{0};

// ---- Server endpoint ------------------------------------------------------------------------

// Request types the server understands; anything else is echoed back.
enum : uint32_t {
  kTypeEcho = 576,
  kTypeError = 900,     // error response with the code in the first payload word
  kTypeLater = 901,     // answered from another thread after the hook returned
  kTypeHold = 902,      // never answered: kept until the server stops
  kTypeRefuse = 903,    // the hook itself returns the code in the first payload word
  kTypeEmpty = 904,     // answered with an empty response: success without a response
};

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: any) and starts the loop. false on failure.
  bool Start(uint16_t port = 0, uint32_t max_msg_size = 0) {
    if (juq_process_alloc(&proc_) != 0) return false;
    eng_ = juq_rpc_engine_alloc();
    juq_rpc_engine_init(proc_, eng_, JUQ_ROLE_MDS);
    ops_ = juq_rpc_ops{};
    ops_.demux_request = &Demux;
    juq_rpc_params params{};
    params.max_msg_size = max_msg_size;
    ep_ = juq_rpc_alloc_ep();
    juq_rpc_configure_new_ep(ep_, &params, &ops_);
    juq_rpc_attach_new_ep(ep_, eng_);
    ep_->private1 = this;
    juq_netaddr addr;
    std::string text = "127.0.0.1:" + std::to_string(port);
    juq_parse_netaddr(text.c_str(), &addr);
    if (juq_rpc_listen_ext(ep_, &addr, 0) != 0) return false;
    juq_netaddr local;
    juq_rpc_get_local_addr(ep_, &local);
    port_ = local.port;
    return juq_process_start(proc_, "server") == 0;
  }

  ~Server() { Stop(); }

  void Stop() {
    if (proc_ == nullptr) return;
    if (ep_ != nullptr) juq_rpc_close(ep_);
    ep_ = nullptr;
    juq_process_terminate(proc_);
    juq_process_wait(proc_);  // no hook runs after this
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::vector<juq_msg*> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    juq_move_to_coroutine(proc_);
    for (juq_msg* m : held) juq_free_msg(m);
    juq_move_from_coroutine();
    juq_process_free(proc_);
    proc_ = nullptr;
  }

  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  int hooks_off_loop() const { return hooks_off_loop_.load(); }
  // Raised when a kTypeHold request has arrived.
  Event held_event;

 private:
  static uint32_t Word(juq_msg* msg) {
    uint32_t w = 0;
    if (juq_msg_head(msg)->len >= JUQ_RPC_HDR_SIZE + 4) memcpy(&w, reinterpret_cast<char*>(juq_msg_head(msg)) + 24, 4);
    return w;
  }

  static void Echo(juq_msg* req) {
    const juq_rpc_hdr* h = juq_msg_head(req);
    juq_msg* resp = juq_alloc_response(h, h->len);
    memcpy(reinterpret_cast<char*>(juq_msg_head(resp)) + 24, reinterpret_cast<const char*>(h) + 24, h->len - 24);
    juq_rpc_send(req->rpc, resp);
  }

  static int32_t Demux(juq_rpc* rpc, juq_msg* msg) {
    auto* self = static_cast<Server*>(rpc->private1);
    self->requests_.fetch_add(1);
    if (juq_current_process() != self->proc_) self->hooks_off_loop_.fetch_add(1);
    switch (juq_msg_head(msg)->type) {
      case kTypeError:
        juq_rpc_send(rpc, juq_rpc_alloc_error_response(rpc, juq_msg_head(msg), Word(msg), JUQ_RPC_ERROR_RESP_SIZE));
        return 0;
      case kTypeRefuse:
        return static_cast<int32_t>(Word(msg));
      case kTypeEmpty:
        juq_rpc_send(rpc, juq_rpc_alloc_empty_response(rpc, juq_msg_head(msg)));
        return 0;
      case kTypeLater: {
        std::lock_guard lock(self->mu_);
        self->threads_.emplace_back([msg] { Echo(msg); });
        return 0;
      }
      case kTypeHold: {
        {
          std::lock_guard lock(self->mu_);
          self->held_.push_back(msg);
        }
        self->held_event.Raise();
        return 0;
      }
      default:
        Echo(msg);
        return 0;
    }
  }

  juq_process* proc_ = nullptr;
  juq_rpc_engine* eng_ = nullptr;
  juq_rpc* ep_ = nullptr;
  juq_rpc_ops ops_{};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> hooks_off_loop_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<juq_msg*> held_;        // guarded by mu_
};

}  // namespace juq_harness
