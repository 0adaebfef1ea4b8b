// The simulator end to end over the stand-in transport: a metadata-server client of the
// stand-in finds the server through the cluster map and sends raw messages; the control
// interface acts as the other parties.
#include "juq_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/testing/child_process.h"
#include "test_messages.h"

namespace qdbus::mdssim {
namespace {

using namespace std::chrono_literals;
using testing::KVRequest;
using testing::MonitorRequest;
using testing::ParseKV;
using testing::ParseMonitor;
using testing::RawItem;

// The outcome of one submitted request.
struct Outcome {
  uint32_t code = 0;  // bits 0-30 of the error word
  bool remote = false;
  std::vector<uint8_t> response;
};

// A metadata-server client of the stand-in in a library process of its own.
class Client {
 public:
  explicit Client(const std::string& cluster) {
    EXPECT_EQ(juq_process_alloc(&proc_), 0);
    EXPECT_EQ(juq_process_start(proc_, "mds-sim-test"), 0);
    eng_ = juq_rpc_engine_alloc();
    EXPECT_EQ(juq_rpc_engine_init(proc_, eng_, JUQ_ROLE_TOOL), 0);
    mds_ = mds_client_alloc();
    init_rc_ = juq_init_client_env(cluster.c_str(), eng_, mds_, nullptr);
  }
  ~Client() {
    // Finalised in a job, as the library requires, and awaited.
    struct Fini {
      mds_client* mds;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } fini{mds_, {}, {}, false};
    EXPECT_EQ(juq_call_in_job(
                  proc_,
                  [](void* f) {
                    auto* fini = static_cast<Fini*>(f);
                    mds_client_fini(fini->mds);
                    std::lock_guard<std::mutex> lock(fini->mu);
                    fini->done = true;
                    fini->cv.notify_all();
                  },
                  &fini),
              0);
    {
      std::unique_lock<std::mutex> lock(fini.mu);
      fini.cv.wait(lock, [&fini] { return fini.done; });
    }
    __juq_free(mds_);
    juq_process_terminate(proc_);
    juq_process_wait(proc_);
    juq_process_free(proc_);
  }
  int InitResult() const { return init_rc_; }

  // Submits again after codes 9 and 40 (connection lost, no server reachable), as the binding
  // does, up to `tries` times.
  Outcome CallRetrying(const std::vector<uint8_t>& msg, int tries = 100) {
    Outcome out;
    for (int i = 0; i < tries; ++i) {
      out = Call(msg);
      if (out.code != 9 && out.code != 40) break;
    }
    return out;
  }

  // Sends the message (its header is replaced by the library's) and waits for the outcome.
  Outcome Call(const std::vector<uint8_t>& msg) {
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Outcome out;
    } w;
    juq_move_to_coroutine(proc_);
    juq_msg* req = mds_client_alloc_msg(mds_, juq_msg_head_type(msg), static_cast<uint32_t>(msg.size()));
    juq_move_from_coroutine();
    if (!req) {
      ADD_FAILURE() << "no message";
      return {};
    }
    auto* head = reinterpret_cast<uint8_t*>(juq_msg_head(req));
    std::copy(msg.begin() + JUQ_RPC_HDR_SIZE, msg.end(), head + JUQ_RPC_HDR_SIZE);
    req->private1 = &w;
    req->done = [](juq_msg* m) {
      auto* w = static_cast<Waiter*>(m->private1);
      std::lock_guard<std::mutex> lock(w->mu);
      w->out.code = m->error & JUQ_MSG_ERR_CODE_MASK;
      w->out.remote = (m->error & JUQ_MSG_ERR_REMOTE) != 0;
      if (m->response) {
        uint32_t cap = 0;
        auto* p = static_cast<const uint8_t*>(m->response->get_chunk(m->response, 0, &cap));
        w->out.response.assign(p, p + std::min(cap, juq_msg_head(m->response)->len));
      }
      w->done = true;
      w->cv.notify_all();
    };
    EXPECT_EQ(juq_call_in_job2(
                  proc_, [](void* c, void* m) { mds_submit(static_cast<mds_client*>(c), static_cast<juq_msg*>(m)); },
                  mds_, req),
              0);
    std::unique_lock<std::mutex> lock(w.mu);
    // A guard against a hang, not a wait for the answer: the answer wakes the wait.
    EXPECT_TRUE(w.cv.wait_for(lock, 20s, [&w] { return w.done; }));
    lock.unlock();
    juq_move_to_coroutine(proc_);
    juq_free_msg(req);
    juq_move_from_coroutine();
    return std::move(w.out);
  }

 private:
  static uint32_t juq_msg_head_type(const std::vector<uint8_t>& msg) { return Load32(msg.data() + 4); }

  juq_process* proc_ = nullptr;
  juq_rpc_engine* eng_ = nullptr;
  mds_client* mds_ = nullptr;
  int init_rc_ = 0;
};

class JuqServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mds-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv(JUQ_CLUSTER_MAP_ENV, dir_.c_str(), 1);
    JuqServerOptions o;
    o.cluster = "simtest";
    o.service.watch_timeout = 200ms;
    o.service.monitor.server_states = {2, 1};
    auto s = JuqServer::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.err.Text();
    server_ = std::move(s.value);
    auto c = ControlClient::Connect(server_->ControlAddress());
    ASSERT_TRUE(c.ok()) << c.err.Text();
    control_ = std::make_unique<ControlClient>(std::move(c.value));
    client_ = std::make_unique<Client>("simtest");
    ASSERT_EQ(client_->InitResult(), 0);
  }
  void TearDown() override {
    client_.reset();
    control_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
    // Every request the server took was answered and freed, and nothing misused the library.
    juq_stats stats{};
    juq_get_stats(&stats);
    EXPECT_EQ(stats.msgs_live, 0);
    EXPECT_EQ(stats.rpcs_live, 0);
    EXPECT_EQ(stats.bug_reports, 0u);
  }

  std::string dir_;
  std::unique_ptr<JuqServer> server_;
  std::unique_ptr<ControlClient> control_;
  std::unique_ptr<Client> client_;
};

TEST_F(JuqServerTest, RegistersAndServesKeyValueRequests) {
  std::ifstream in(dir_ + "/simtest");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, server_->Address() + "\n");
  EXPECT_EQ(server_->ClusterFile(), dir_ + "/simtest");

  Outcome put = client_->Call(KVRequest(OpPut, 0, 0, 1 << 20, {{"/a", "v"}}));
  ASSERT_EQ(put.code, 0u);
  auto r = ParseKV(put.response);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].generation, 2u);

  Outcome create = client_->Call(KVRequest(OpPut, 0, 0, 1 << 20, {{"/a", "w", 1}}));
  ASSERT_EQ(create.code, 0u);
  EXPECT_EQ(ParseKV(create.response).items.at(0).generation, 0u);

  Outcome get = client_->Call(KVRequest(OpGet, 0, 0, 1 << 20, {{"/a", ""}}));
  ASSERT_EQ(get.code, 0u);
  EXPECT_EQ(ParseKV(get.response).items, (std::vector<RawItem>{{"/a", "v", 2, 0, 0}}));

  Outcome monitor = client_->Call(MonitorRequest());
  ASSERT_EQ(monitor.code, 0u);
  auto m = ParseMonitor(monitor.response);
  EXPECT_EQ(m.status, 1u);
  EXPECT_EQ(m.server_states, (std::vector<uint32_t>{2, 1}));
}

TEST_F(JuqServerTest, HeldWatchIsAnsweredByAnotherPartysChangeOrTimesOut) {
  auto gen = control_->Put("/ha/client/h/c/heartbeat", "1");
  ASSERT_TRUE(gen.ok());

  Outcome timeout = client_->Call(KVRequest(OpWatch, 0, gen.value, 1 << 20, {{"/ha/client/", "/ha/client0"}}));
  EXPECT_EQ(timeout.code, kCodeWatchTimeout);
  EXPECT_TRUE(timeout.remote);

  ASSERT_FALSE(control_->SetWatchTimeout(20s));
  std::thread writer([this] {
    // Waits on the simulator's own count of held watches, then writes as another party.
    auto c = ControlClient::Connect(server_->ControlAddress());
    ASSERT_TRUE(c.ok());
    for (;;) {
      auto counters = c.value.Counters();
      ASSERT_TRUE(counters.ok());
      if (counters.value["watches_pending"] == 1) break;
      std::this_thread::yield();
    }
    ASSERT_TRUE(c.value.Put("/ha/client/h/c/heartbeat", "2", 1s).ok());
  });
  Outcome changed = client_->Call(KVRequest(OpWatch, 0, gen.value, 1 << 20, {{"/ha/client/", "/ha/client0"}}));
  writer.join();
  ASSERT_EQ(changed.code, 0u);
  auto r = ParseKV(changed.response);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0], (RawItem{"/ha/client/h/c/heartbeat", "2", gen.value + 1, 1, 0}));

  // The key expires on its own; the watch from the put learns it with flags 5.
  Outcome expired = client_->Call(KVRequest(OpWatch, 0, gen.value + 1, 1 << 20, {{"/ha/client/", "/ha/client0"}}));
  ASSERT_EQ(expired.code, 0u);
  EXPECT_EQ(ParseKV(expired.response).items.at(0).flags, ItemFlagDeleted | ItemFlagExpired);
}

TEST_F(JuqServerTest, FaultsAndMalformedRequestsOverTheTransport) {
  ASSERT_FALSE(control_->InjectError("get", 12));
  auto get = KVRequest(OpGet, 0, 0, 1 << 20, {{"/k", ""}});
  EXPECT_EQ(client_->Call(get).code, 12u);
  EXPECT_EQ(client_->Call(get).code, 0u);

  ASSERT_FALSE(control_->InjectDrop("get"));
  EXPECT_EQ(client_->Call(get).code, 9u);  // the connection went away under the request
  EXPECT_EQ(client_->Call(get).code, 0u);  // and the client connects again

  auto bad = KVRequest(OpPut, 0, 0, 1 << 20, {{"/k", "v"}});
  Store32(bad.data() + 100, 1000);  // items size beyond the message
  Outcome refused = client_->Call(bad);
  EXPECT_EQ(refused.code, kCodeBadMessage);
  EXPECT_TRUE(refused.remote);
  EXPECT_EQ(client_->Call(KVRequest(OpPut, 0, 0, 1 << 20, {{"/k", "v"}})).code, 0u);

  auto counters = control_->Counters();
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters.value["malformed"], 1u);
  EXPECT_EQ(counters.value["faults"], 2u);
  EXPECT_EQ(counters.value["get"], 4u);
}

TEST_F(JuqServerTest, RangeReadPagesWithinTheConnectionsMaximumMessageSize) {
  client_.reset();
  control_.reset();
  server_.reset();
  JuqServerOptions o;
  o.cluster = "small";
  o.max_msg_size = 512;
  auto s = JuqServer::Start(std::move(o));
  ASSERT_TRUE(s.ok()) << s.err.Text();
  server_ = std::move(s.value);
  client_ = std::make_unique<Client>("small");
  ASSERT_EQ(client_->InitResult(), 0);

  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    want.push_back("/r/" + std::to_string(10 + i));
    server_->service().Put(want.back(), std::string(100, 'v'), 0ms);
  }
  std::vector<std::string> got;
  int pages = 0;
  auto req = KVRequest(OpGetRange, 0, 0, 512, {{"/r/", "/r0"}});
  for (;;) {
    Outcome page = client_->Call(req);
    ASSERT_EQ(page.code, 0u);
    ++pages;
    auto r = ParseKV(page.response);
    ASSERT_FALSE(r.items.empty());
    for (const RawItem& it : r.items) got.push_back(it.key);
    if (!(r.flags & FlagMore)) break;
    req = KVRequest(OpGetRange, FlagContinue, 0, 512, {{r.items.back().key, "/r0"}});
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pages, 6);  // two 161-byte items a page within 512

  // A key too large for any answer on this connection fails the read instead of leaving it
  // without an answer.
  server_->service().Put("/big", std::string(600, 'x'), 0ms);
  Outcome big = client_->Call(KVRequest(OpGet, 0, 0, 512, {{"/big", ""}}));
  EXPECT_EQ(big.code, juq_errno_to_err(EMSGSIZE));
  EXPECT_EQ(client_->Call(KVRequest(OpGet, 0, 0, 512, {{"/r/10", ""}})).code, 0u);
}

TEST_F(JuqServerTest, StopAnswersHeldWatchesAndRemovesTheClusterFile) {
  ASSERT_FALSE(control_->SetWatchTimeout(60s));
  Outcome held;
  std::thread watcher([&] { held = client_->Call(KVRequest(OpWatch, 0, 1, 1 << 20, {{"/", ""}})); });
  for (;;) {
    auto counters = control_->Counters();
    ASSERT_TRUE(counters.ok());
    if (counters.value["watches_pending"] == 1) break;
    std::this_thread::yield();
  }
  const std::string file = server_->ClusterFile();
  server_->Stop();
  watcher.join();
  EXPECT_EQ(held.code, kCodeWatchTimeout);
  EXPECT_FALSE(std::filesystem::exists(file));
}

#ifdef MDS_SIM_PATH
// One mds-sim process: spawned with the given arguments, its readiness line read.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), MDS_SIM_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = base::testing::SpawnChild(&pid_, argv.data(), nullptr, out[1]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(out[0]);
      return;
    }
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') ready_ += c;
    out_ = out[0];
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Ends it with SIGTERM; its exit status.
  int Stop() {
    int status = -1;
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = 0;
    return status;
  }
  pid_t pid() const { return pid_; }
  const std::string& ready() const { return ready_; }
  std::string Field(const std::string& name) const {
    const size_t at = ready_.find(" " + name + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 2;
    return ready_.substr(from, ready_.find(' ', from) - from);
  }
  std::string Address() const { return Field("address"); }
  uint16_t Port() const {
    const std::string a = Address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string ready_;
};

// A cluster map directory of its own, in JUQ_CLUSTER_MAP_DIR for the object's life.
class TempMapDir {
 public:
  TempMapDir() {
    char tmpl[] = "/tmp/mds-sim-proc-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    ::setenv(JUQ_CLUSTER_MAP_ENV, dir_.c_str(), 1);
  }
  ~TempMapDir() {
    ::unsetenv(JUQ_CLUSTER_MAP_ENV);
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

uint64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The executable: readiness line, control, and a clean exit on SIGTERM.
TEST(MdsSimProcessTest, PrintsReadinessAndExitsCleanlyOnSigterm) {
  TempMapDir map;
  const std::string dir = map.dir();
  ASSERT_FALSE(dir.empty());
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const char* argv[] = {MDS_SIM_PATH, "--cluster", "proc", "--map-dir", dir.c_str(), "--watch-timeout", "100ms", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(base::testing::SpawnChild(&pid, const_cast<char**>(argv), nullptr, out[1]), 0);
  ::close(out[1]);

  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ASSERT_TRUE(line.starts_with("ready cluster=proc address=127.0.0.1:")) << line;
  const size_t at = line.find(" control=");
  const size_t end = line.find(" file=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(line.substr(end + 6), dir + "/proc");
  EXPECT_TRUE(std::filesystem::exists(dir + "/proc"));

  auto ctl = ControlClient::Connect(line.substr(at + 9, end - at - 9));
  ASSERT_TRUE(ctl.ok()) << ctl.err.Text();
  EXPECT_TRUE(ctl.value.Put("/x", "y").ok());

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/proc"));
  ::close(out[0]);
}

// A restarted server goes on from its saved store: watches from before the restart resume with
// every change made across it, a watch from beyond the store gets 203, and a client made before
// the restart finds the server at its new address through the cluster map.
TEST(MdsSimProcessTest, RestartWithStateKeepsTheStoreAndClientsFollowIt) {
  TempMapDir map;
  const std::string state = map.dir() + "/state";
  auto start = [&](const std::string& listen) {
    return std::make_unique<SimProcess>(std::vector<std::string>{
        "--cluster", "rs", "--map-dir", map.dir(), "--state", state, "--listen", listen, "--watch-timeout", "100ms"});
  };
  auto sim = start("127.0.0.1:0");
  ASSERT_FALSE(sim->Address().empty()) << sim->ready();
  Client client("rs");
  ASSERT_EQ(client.InitResult(), 0);

  Outcome first = client.Call(KVRequest(OpPut, 0, 0, 1 << 20, {{"/w/a", "1"}}));
  ASSERT_EQ(first.code, 0u);
  const uint64_t from = ParseKV(first.response).storage_generation;  // the watch starts here
  ASSERT_EQ(client.Call(KVRequest(OpPut, 0, 0, 1 << 20, {{"/w/b", "2"}})).code, 0u);
  ASSERT_EQ(sim->Stop(), 0);

  // Another port.
  sim = start("127.0.0.1:0");
  ASSERT_FALSE(sim->Address().empty()) << sim->ready();
  Outcome put = client.CallRetrying(KVRequest(OpPut, 0, 0, 1 << 20, {{"/w/c", "3"}}));
  ASSERT_EQ(put.code, 0u);
  EXPECT_EQ(ParseKV(put.response).storage_generation, from + 2);  // generations go on
  const std::string port = std::to_string(sim->Port());
  ASSERT_EQ(sim->Stop(), 0);

  // The same port.
  sim = start("127.0.0.1:" + port);
  ASSERT_EQ(sim->Address(), "127.0.0.1:" + port) << sim->ready();
  ASSERT_EQ(client.CallRetrying(KVRequest(OpDelete, FlagDeleteOne, 0, 1 << 20, {{"/w/a", ""}})).code, 0u);
  Outcome watch = client.CallRetrying(KVRequest(OpWatch, 0, from, 1 << 20, {{"/w/", "/w0"}}));
  ASSERT_EQ(watch.code, 0u);
  const auto changes = ParseKV(watch.response);
  EXPECT_EQ(changes.items, (std::vector<RawItem>{{"/w/b", "2", from + 1, 0, 0},
                                                 {"/w/c", "3", from + 2, 0, 0},
                                                 {"/w/a", "", from + 3, 0, ItemFlagDeleted}}));
  Outcome ahead = client.Call(KVRequest(OpWatch, 0, from + 10, 1 << 20, {{"/w/", "/w0"}}));
  EXPECT_EQ(ahead.code, kCodeCompacted);
  EXPECT_EQ(sim->Stop(), 0);
}

// A stopped server holds every request: the client's response time-out completes it with
// code 12. An injected "noresponse" completes a request successfully without a response.
TEST(MdsSimProcessTest, AStoppedServerTimesOutAndNoResponseCompletesWithoutOne) {
  TempMapDir map;
  ::setenv(JUQ_MDS_RESPONSE_TIMEOUT_ENV, "300", 1);
  SimProcess sim({"--cluster", "st", "--map-dir", map.dir()});
  ASSERT_FALSE(sim.Address().empty()) << sim.ready();
  Client client("st");
  ::unsetenv(JUQ_MDS_RESPONSE_TIMEOUT_ENV);
  ASSERT_EQ(client.InitResult(), 0);
  const auto get = KVRequest(OpGet, 0, 0, 1 << 20, {{"/k", ""}});
  ASSERT_EQ(client.Call(get).code, 0u);

  ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(sim.pid(), &status, WUNTRACED), sim.pid());  // every thread has stopped
  ASSERT_TRUE(WIFSTOPPED(status));
  const auto before = std::chrono::steady_clock::now();
  Outcome stopped = client.Call(get);
  EXPECT_EQ(stopped.code, 12u);
  EXPECT_FALSE(stopped.remote);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);

  auto ctl = ControlClient::Connect(sim.Field("control"));
  ASSERT_TRUE(ctl.ok()) << ctl.err.Text();
  // The held request is handled once the server runs again (its late answer is dropped by the
  // client): only then is the fault set, so that it meets the next request.
  for (;;) {
    auto counters = ctl.value.Counters();
    ASSERT_TRUE(counters.ok());
    if (counters.value["get"] == 2) break;
    std::this_thread::yield();
  }
  ASSERT_FALSE(ctl.value.InjectNoResponse("get"));
  Outcome empty = client.Call(get);
  EXPECT_EQ(empty.code, 0u);
  EXPECT_TRUE(empty.response.empty());
  EXPECT_EQ(client.Call(get).code, 0u);
  EXPECT_EQ(sim.Stop(), 0);
}

// Headers announcing the largest frame, with nothing behind them, cost the receiver only what
// arrived. Measured on a process of its own, so that nothing else of this test's process counts.
TEST(MdsSimProcessTest, HeadersAnnouncingLargeFramesCostLittleMemory) {
  TempMapDir map;
  SimProcess sim({"--cluster", "mem", "--map-dir", map.dir()});
  ASSERT_FALSE(sim.Address().empty()) << sim.ready();
  Client client("mem");
  ASSERT_EQ(client.InitResult(), 0);
  const auto get = KVRequest(OpGet, 0, 0, 1 << 20, {{"/k", ""}});
  ASSERT_EQ(client.Call(get).code, 0u);
  const uint64_t before = ResidentKiB(sim.pid());
  ASSERT_GT(before, 0u);

  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(sim.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    uint8_t hdr[24] = {};
    Store32(hdr, JUQ_DEFAULT_MAX_MSG_SIZE);  // the largest frame the connection takes
    Store32(hdr + 4, kTypeKV);
    ASSERT_EQ(::send(fd, hdr, sizeof hdr, MSG_NOSIGNAL), 24);
    fds.push_back(fd);
  }
  // The headers were queued before these requests; the loop takes ready sockets in order, so
  // once two later requests are answered the headers have been read.
  ASSERT_EQ(client.Call(get).code, 0u);
  ASSERT_EQ(client.Call(get).code, 0u);
  const uint64_t after = ResidentKiB(sim.pid());
  EXPECT_LT(after, before + 10 * 1024) << "resident KiB before " << before << ", after " << after;
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(sim.Stop(), 0);
}
#endif

}  // namespace
}  // namespace qdbus::mdssim
