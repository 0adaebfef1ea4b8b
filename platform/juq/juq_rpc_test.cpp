// libjuq_rpc: requests over loopback TCP between a metadata-server client and a server
// endpoint, error responses, reconnection, finalisation, framing limits, honest counts.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/juq_harness.h"

namespace {

using juq_harness::Client;
using juq_harness::ClusterMap;
using juq_harness::Code;
using juq_harness::Event;
using juq_harness::Server;

void Fill(juq_msg* msg, uint8_t seed) {
  auto* p = reinterpret_cast<uint8_t*>(juq_msg_head(msg));
  for (uint32_t i = JUQ_RPC_HDR_SIZE; i < juq_msg_head(msg)->len; ++i) p[i] = static_cast<uint8_t>(seed + i);
}

bool EchoedBy(juq_msg* req) {
  juq_msg* resp = req->response;
  if (resp == nullptr) return false;
  const juq_rpc_hdr* q = juq_msg_head(req);
  const juq_rpc_hdr* r = juq_msg_head(resp);
  return r->len == q->len && r->type == q->type && r->xid.origin == q->xid.origin && r->xid.val == q->xid.val &&
         memcmp(reinterpret_cast<const char*>(q) + 24, reinterpret_cast<const char*>(r) + 24, q->len - 24) == 0;
}

void PutWord(juq_msg* msg, uint32_t w) { memcpy(reinterpret_cast<char*>(juq_msg_head(msg)) + 24, &w, 4); }

// The libraries' sockets are non-blocking: which loop thread sends when is the scheduler's
// choice. This program's `send` comes before the C library's, so that a test can hold a loop
// thread inside a send, or make a socket look full, at the moment it chooses. Unarmed, or for
// other messages, it passes the call on. A send acted on is one whose bytes start with a header
// of the armed type.
class Sends {
 public:
  using Fn = ssize_t (*)(int, const void*, size_t, int);

  // The next send of a message of `type` holds its thread before it sends.
  void HoldNext(uint32_t type) { hold_type_ = type; }
  // Sends of a message of `type` fail as on a full socket.
  void LookFull(uint32_t type) { full_type_ = type; }
  // Until `n` such sends have failed; false after the failure bound.
  bool WaitFull(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return full_sends_ >= n; });
  }
  // The next of those holds its thread once it has failed.
  void HoldWhenFull() {
    std::lock_guard lock(mu_);
    hold_when_full_ = true;
  }
  // A thread holds.
  juq_harness::Event held;
  // Lets the held thread go on; the socket no longer looks full.
  void Release() {
    full_type_ = 0;
    release_.Raise();
  }
  // Disarms and releases, for the next test.
  void Reset() {
    hold_type_ = 0;
    Release();
    std::lock_guard lock(mu_);
    hold_when_full_ = false;
    full_sends_ = 0;
  }

  ssize_t Send(int fd, const void* buf, size_t len, int flags, Fn next) {
    juq_rpc_hdr hdr{};
    if (len >= sizeof(hdr)) memcpy(&hdr, buf, sizeof(hdr));
    if (hdr.type != 0) {
      uint32_t hold = hold_type_.load();
      if (hold == hdr.type && hold_type_.compare_exchange_strong(hold, 0)) Hold();
      if (full_type_.load() == hdr.type) {
        bool hold = false;
        {
          std::lock_guard lock(mu_);
          ++full_sends_;
          std::swap(hold, hold_when_full_);
        }
        cv_.notify_all();
        if (hold) Hold();
        errno = EAGAIN;
        return -1;
      }
    }
    return next(fd, buf, len, flags);
  }

 private:
  void Hold() {
    release_.Reset();
    held.Raise();
    release_.Wait();
  }

  std::atomic<uint32_t> hold_type_{0};
  std::atomic<uint32_t> full_type_{0};
  juq_harness::Event release_;
  std::mutex mu_;
  std::condition_variable cv_;
  int full_sends_ = 0;  // guarded by mu_
  bool hold_when_full_ = false;  // guarded by mu_
};

Sends sends;

// Arms `sends` for one test; disarmed and released when it ends, however it ends.
struct SendsArmed {
  SendsArmed() { sends.held.Reset(); }
  ~SendsArmed() { sends.Reset(); }
};

// Posts a job that does nothing: a loop thread asleep while the other is at work wakes for it,
// and takes the socket events that came meanwhile.
void WakeALoopThread(juq_process* proc) { juq_call_in_job(proc, [](void*) {}, nullptr); }

// The bytes a peer sends, up to `want` of them; fewer when none come for a few seconds.
std::string ReadUpTo(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A plain TCP socket speaking the framing by hand.
int RawConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  return fd;
}

// A plain TCP socket listening on a loopback port of the system's choice, put in *port; -1 on
// failure.
int RawListen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof(sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

std::string Frame(uint32_t len_field, uint32_t type, uint64_t xid, size_t bytes) {
  std::string f(std::max<size_t>(bytes, 24), '\x5a');
  juq_rpc_hdr h{len_field, type, {0, xid}};
  memcpy(f.data(), &h, sizeof(h));
  return f;
}

// Reads until the peer closes; returns what came before.
std::string ReadToClose(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static const Sends::Fn next = reinterpret_cast<Sends::Fn>(dlsym(RTLD_NEXT, "send"));
  return sends.Send(fd, buf, len, flags, next);
}

namespace {

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    juq_get_stats(&before_);
    Client::completions_off_loop = 0;
  }
  void TearDown() override {
    juq_stats after;
    juq_get_stats(&after);
    EXPECT_EQ(after.msgs_live, before_.msgs_live) << "messages left";
    EXPECT_EQ(after.responses_live, before_.responses_live) << "responses left";
    EXPECT_EQ(after.rpcs_live, before_.rpcs_live) << "connection records left";
    EXPECT_EQ(after.bug_reports - before_.bug_reports, expected_bugs_) << "misuse reports";
    EXPECT_EQ(Client::completions_off_loop.load(), 0) << "completions off the loop threads";
  }

  // A server registered as cluster "c1" in a fresh cluster map, and a client opened on it.
  struct Cluster {
    ClusterMap map;
    Server server;
    Client client;
  };
  static void OpenCluster(Cluster& c) {
    ASSERT_TRUE(c.server.Start());
    c.map.Servers("c1", {c.server.port()});
    ASSERT_EQ(c.client.Open("c1"), 0);
  }

  // A cluster "c1" whose server a test stops and starts again on the same port, with a client
  // and a request that has made one round trip.
  struct RestartableCluster {
    ClusterMap map;
    std::unique_ptr<Server> server = std::make_unique<Server>();
    uint16_t port = 0;
    Client client;
    juq_msg* msg = nullptr;
  };
  static void OpenRestartable(RestartableCluster& c) {
    ASSERT_TRUE(c.server->Start());
    c.port = c.server->port();
    c.map.Servers("c1", {c.port});
    ASSERT_EQ(c.client.Open("c1"), 0);
    c.msg = c.client.Alloc(576, 64);
    ASSERT_EQ(c.client.Call(c.msg), 0u);
  }

  juq_stats before_{};
  uint64_t expected_bugs_ = 0;
};

TEST_F(RpcTest, RequestsMakeTheRoundTripOverTcp) {
  ClusterMap map;
  {
    Server server;
    ASSERT_TRUE(server.Start());
    map.Servers("c1", {server.port()});
    Client client;
    ASSERT_EQ(client.Open("c1"), 0);
    juq_rpc* conn = client.client()->rpc;
    EXPECT_EQ(__atomic_load_n(&conn->refcnt, __ATOMIC_ACQUIRE), 2);  // the client's and the binding's
    EXPECT_EQ(conn->params.max_msg_size, JUQ_DEFAULT_MAX_MSG_SIZE);

    for (uint32_t size : {24u, 64u, 70000u}) {
      juq_msg* msg = client.Alloc(576, size);
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(juq_msg_head(msg)->len, size);
      EXPECT_EQ(juq_msg_head(msg)->type, 576u);
      Fill(msg, static_cast<uint8_t>(size));
      ASSERT_EQ(client.Call(msg), 0u) << size;
      EXPECT_EQ(msg->error, 0u);
      EXPECT_TRUE(EchoedBy(msg)) << size;
      EXPECT_EQ(msg->rpc, conn);
      EXPECT_EQ(__atomic_load_n(&conn->state, __ATOMIC_ACQUIRE), static_cast<uint32_t>(JUQ_EP_WORK));
      EXPECT_EQ(__atomic_load_n(&conn->refcnt, __ATOMIC_ACQUIRE), 3);  // plus the message's
      client.Release(msg);
      EXPECT_EQ(__atomic_load_n(&conn->refcnt, __ATOMIC_ACQUIRE), 2);
    }
    juq_netaddr local;
    EXPECT_EQ(juq_rpc_get_local_addr(conn, &local), 0);
    EXPECT_EQ(local.family, AF_INET);
    char peer[128];
    juq_format_netaddr(peer, sizeof(peer), &conn->addr);
    EXPECT_EQ(std::string(peer), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.hooks_off_loop(), 0);
  }
}

TEST_F(RpcTest, ErrorResponsesCarryTheServersCode) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;
  const struct {
    uint32_t type;
    uint32_t code;
  } cases[] = {
      {juq_harness::kTypeError, 13},  {juq_harness::kTypeError, 203},  {juq_harness::kTypeError, 0x7fffffff},
      {juq_harness::kTypeRefuse, 10}, {juq_harness::kTypeRefuse, 4},
  };
  for (const auto& c : cases) {
    juq_msg* msg = client.Alloc(c.type, 64);
    PutWord(msg, c.code);
    EXPECT_EQ(client.Call(msg), c.code) << c.type << " " << c.code;
    EXPECT_NE(msg->error & JUQ_MSG_ERR_REMOTE, 0u);
    ASSERT_NE(msg->response, nullptr);
    EXPECT_EQ(juq_msg_head(msg->response)->type, JUQ_RPC_TYPE_ERROR);
    EXPECT_EQ(juq_msg_head(msg->response)->len, JUQ_RPC_ERROR_RESP_SIZE);
    // Submitted again: the previous response is dropped, a fresh transaction id is used and
    // the flag bit stays until the library rewrites the word.
    const uint64_t old_xid = juq_msg_head(msg)->xid.val;
    PutWord(msg, 0);
    *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(juq_msg_head(msg)) + 4) = 576;
    EXPECT_EQ(client.Call(msg), 0u);
    EXPECT_NE(juq_msg_head(msg)->xid.val, old_xid);
    EXPECT_EQ(msg->error, 0u);
    EXPECT_TRUE(EchoedBy(msg));
    client.Release(msg);
  }
}

TEST_F(RpcTest, ARequestCanBeAnsweredLaterFromAnotherThread) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;
  juq_msg* msg = client.Alloc(juq_harness::kTypeLater, 100);
  Fill(msg, 3);
  EXPECT_EQ(client.Call(msg), 0u);
  EXPECT_TRUE(EchoedBy(msg));
  client.Release(msg);
}

TEST_F(RpcTest, ClientEnvironmentNeedsAClusterInTheMap) {
  ClusterMap map;
  map.Write("garbage", "not-an-address\n");
  map.Write("comments", "# nothing here\n\n");
  map.Write("tiny", "127.0.0.1:1\nmax_msg_size=10\n");
  map.Write("ok", "# comment\n  127.0.0.1:1  \n[::1]:2\nmax_msg_size=4096\n");
  const struct {
    const char* cluster;
    int result;
  } cases[] = {
      {"missing", -ENOENT}, {"../etc", -EINVAL}, {"", -EINVAL},      {".", -EINVAL},
      {"garbage", -EINVAL}, {"comments", -EINVAL}, {"tiny", -EINVAL}, {"ok", 0},
  };
  for (const auto& c : cases) {
    Client client;
    EXPECT_EQ(client.Open(c.cluster), c.result) << c.cluster;
    if (c.result == 0) {
      EXPECT_EQ(client.client()->rpc->params.max_msg_size, 4096u);
    }
  }
}

TEST_F(RpcTest, UnreachableServersFailWithAResubmittableCode) {
  ClusterMap map;
  Server server;
  ASSERT_TRUE(server.Start());
  const uint16_t dead = juq_harness::UnusedPort();
  map.Servers("down", {dead});
  map.Servers("second", {dead, server.port()});
  {
    Client client;
    ASSERT_EQ(client.Open("down"), 0);
    for (int i = 0; i < 2; ++i) {
      juq_msg* msg = client.Alloc(576, 64);
      EXPECT_EQ(client.Call(msg), 40u);
      EXPECT_EQ(msg->rpc, nullptr) << "a request that never left was given a connection";
      EXPECT_EQ(msg->response, nullptr);
      client.Release(msg);
    }
    EXPECT_EQ(__atomic_load_n(&client.client()->rpc->state, __ATOMIC_ACQUIRE), static_cast<uint32_t>(JUQ_EP_UNCONN));
    juq_netaddr local;
    EXPECT_EQ(juq_rpc_get_local_addr(client.client()->rpc, &local), -ENOTCONN);
  }
  {
    Client client;
    ASSERT_EQ(client.Open("second"), 0);
    juq_msg* msg = client.Alloc(576, 64);
    EXPECT_EQ(client.Call(msg), 0u);  // the first listed server is down, the second answers
    client.Release(msg);
  }
}

TEST_F(RpcTest, RequestsSucceedAgainWhenTheServerComesBack) {
  RestartableCluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenRestartable(cluster));
  auto& [map, server, port, client, msg] = cluster;

  server.reset();
  const uint32_t code = client.Call(msg);
  EXPECT_TRUE(code == 9 || code == 40) << code;
  EXPECT_EQ(client.Call(msg), 40u);  // nothing listens now

  server = std::make_unique<Server>();
  ASSERT_TRUE(server->Start(port));
  Fill(msg, 9);
  EXPECT_EQ(client.CallRetrying(msg), 0u);
  EXPECT_TRUE(EchoedBy(msg));

  // Back on another address: the client reads the cluster map again when it reconnects.
  auto moved = std::make_unique<Server>();
  ASSERT_TRUE(moved->Start());  // while the first still holds its port
  server = std::move(moved);
  map.Servers("c1", {server->port()});
  EXPECT_EQ(client.CallRetrying(msg), 0u);
  EXPECT_EQ(server->requests(), 1);
  EXPECT_EQ(client.client()->rpc->addr.port, server->port());
  client.Release(msg);
}

// The library's lines while a test runs (every level), for tests that count them.
class LogLines {
 public:
  LogLines() : saved_level_(__juq_log_level) {
    Clear();
    __juq_log_level = 7;
    juq_set_log_handler([](uint8_t, const char* text, int32_t len) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(text, static_cast<size_t>(len));
      }
      cv_.notify_all();
    });
  }
  ~LogLines() {
    juq_set_log_handler(nullptr);
    __juq_log_level = saved_level_;
  }
  // The lines so far (the server endpoints' own among them), taken off.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> got;
    got.swap(lines_);
    return got;
  }
  // Until a line not yet taken holds `part`; false after the failure bound.
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return Count(lines_, part) > 0; });
  }
  static int Count(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline std::vector<std::string> lines_;
  const int saved_level_;
};

// A caller that retries an unreachable cluster every few hundred milliseconds must not fill the
// log: its trouble is told once when it begins and once when it ends, naming the cluster.
TEST_F(RpcTest, ConnectionTroubleIsLoggedOncePerChangeOfState) {
  RestartableCluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenRestartable(cluster));
  auto& [map, server, port, client, msg] = cluster;
  LogLines log;

  // Requests left unanswered: the first time-out is told, the next one when responses come again.
  mds_client_set_response_timeout(client.client(), 50);
  for (int i = 0; i < 3; ++i) {
    juq_msg* held = client.Alloc(juq_harness::kTypeHold, 64);
    ASSERT_EQ(client.Call(held), 12u);
    client.Release(held);
  }
  ASSERT_EQ(client.Call(msg), 0u);
  std::vector<std::string> late = log.Take();
  EXPECT_EQ(LogLines::Count(late, " timed out"), 1);
  EXPECT_EQ(LogLines::Count(late, "responses from 127.0.0.1:" + std::to_string(port) + " arrive again"), 1);
  EXPECT_EQ(LogLines::Count(late, "cluster \"c1\": "), 2) << ::testing::PrintToString(late);
  mds_client_set_response_timeout(client.client(), 0);

  server.reset();
  std::remove((map.dir() + "/c1").c_str());  // a stopped server takes its map entry along
  for (int i = 0; i < 10; ++i) {
    const uint32_t code = client.Call(msg);
    ASSERT_TRUE(code == 9 || code == 40) << code;
  }
  std::vector<std::string> down = log.Take();
  EXPECT_EQ(LogLines::Count(down, "connection with 127.0.0.1:" + std::to_string(port) + " closed"), 1);
  EXPECT_EQ(LogLines::Count(down, "keeping the 1 server(s) known before: no cluster map file "), 1);
  EXPECT_EQ(LogLines::Count(down, "no server of 1 reachable (connecting to 127.0.0.1:" + std::to_string(port) +
                                      " failed: Connection refused)"),
            1);
  EXPECT_EQ(LogLines::Count(down, "cluster \"c1\": "), 3) << ::testing::PrintToString(down);

  server = std::make_unique<Server>();
  ASSERT_TRUE(server->Start(port));
  map.Servers("c1", {port});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.CallRetrying(msg), 0u);
  std::vector<std::string> up = log.Take();
  EXPECT_EQ(LogLines::Count(up, "cluster \"c1\": the cluster map can be read again"), 1);
  EXPECT_EQ(LogLines::Count(up, "cluster \"c1\": connected to 127.0.0.1:" + std::to_string(port) +
                                    ": a server is reachable again"),
            1);
  EXPECT_EQ(LogLines::Count(up, "cluster \"c1\": "), 2) << ::testing::PrintToString(up);

  // A second outage is a new change of state, told again.
  server.reset();
  for (int i = 0; i < 3; ++i) (void)client.Call(msg);
  EXPECT_EQ(LogLines::Count(log.Take(), "no server of 1 reachable"), 1);
  client.Release(msg);
}

// A loop thread sends outside the connection's lock when the socket closes; the request that
// failed with it is submitted again and waits for a new connection, made while that send is
// still out. The new connection's bytes go out once the send is back, not with a later request.
TEST_F(RpcTest, ARequestForANewConnectionIsSentAfterASendOnTheOldOne) {
  LogLines log;  // first: it outlives the loop threads, which log until they end
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;
  Server next;
  ASSERT_TRUE(next.Start());
  constexpr uint32_t kType = 577;
  juq_msg* msg = client.Alloc(kType, 64);
  ASSERT_EQ(client.Call(msg), 0u);
  mds_client_set_response_timeout(client.client(), 5000);  // a request left unsent fails
  SendsArmed armed;

  sends.HoldNext(kType);
  Event first;
  client.Submit(msg, &first);
  ASSERT_TRUE(sends.held.Wait());  // in its send, outside the lock, after its job
  server.Stop();
  map.Servers("c1", {next.port()});
  WakeALoopThread(client.proc());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(Code(msg), 9u);
  Event second;
  client.Submit(msg, &second);
  // Logged by the connect edge under the connection's lock, where it also queues the request.
  ASSERT_TRUE(log.WaitFor("connected to 127.0.0.1:" + std::to_string(next.port())));
  sends.Release();
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(Code(msg), 0u);
  EXPECT_TRUE(EchoedBy(msg));
  EXPECT_EQ(next.requests(), 1);
  client.Release(msg);
}

// A send outside the connection's lock finds the socket full; while it is out, the other loop
// thread takes an event that reports the socket writable, and leaves the bytes to the sender.
// The sender, back, sends them: an idle connection gets no other event.
TEST_F(RpcTest, AWritableEdgeDuringASendOutsideTheLockIsNotLost) {
  LogLines log;  // first: it outlives the loop threads, which log until they end
  uint16_t port = 0;
  int lfd = RawListen(&port);  // a server by hand: the test says when bytes come
  ASSERT_GE(lfd, 0);
  ClusterMap map;
  map.Servers("c1", {port});
  Client client;
  ASSERT_EQ(client.Open("c1"), 0);
  // Answers each request in `got` with an empty response.
  auto answer = [](int fd, const std::string& got) {
    juq_rpc_hdr h;
    for (size_t off = 0; off + sizeof(h) <= got.size(); off += JUQ_RPC_HDR_SIZE) {
      memcpy(&h, got.data() + off, sizeof(h));
      ASSERT_EQ(h.len, JUQ_RPC_HDR_SIZE);
      h.type = JUQ_RPC_TYPE_EMPTY;
      ASSERT_EQ(write(fd, &h, sizeof(h)), static_cast<ssize_t>(sizeof(h)));
    }
  };
  constexpr uint32_t kType = 578;
  constexpr uint32_t kSize = 24;
  juq_msg* msgs[] = {client.Alloc(kType, kSize), client.Alloc(kType, kSize), client.Alloc(kType, kSize)};
  Event done[3];
  client.Submit(msgs[0], &done[0]);
  int fd = accept(lfd, nullptr, nullptr);
  answer(fd, ReadUpTo(fd, kSize));
  ASSERT_TRUE(done[0].Wait());
  ASSERT_EQ(Code(msgs[0]), 0u);
  SendsArmed armed;

  // Left in the library by the send after its job, then by the send of the writable edge that
  // asking for one brings: the connection wants writable edges, and none is due.
  sends.LookFull(kType);
  client.Submit(msgs[1], &done[1]);
  ASSERT_TRUE(sends.WaitFull(2));
  sends.HoldWhenFull();
  client.Submit(msgs[2], &done[2]);
  ASSERT_TRUE(sends.held.Wait());  // found the socket full, outside the lock, after its job
  // A frame no request waits for: its event, which reports the socket writable as well, goes to
  // the other loop thread while the sender is out.
  const std::string stray = Frame(JUQ_RPC_HDR_SIZE, JUQ_RPC_TYPE_EMPTY, 1u << 30, JUQ_RPC_HDR_SIZE);
  ASSERT_EQ(write(fd, stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
  WakeALoopThread(client.proc());
  ASSERT_TRUE(log.WaitFor("which is not pending"));
  sends.Release();
  const std::string got = ReadUpTo(fd, 2 * kSize);
  EXPECT_EQ(got.size(), 2 * kSize) << "requests left in the library";
  answer(fd, got);
  if (got.size() < 2 * kSize) shutdown(fd, SHUT_RDWR);  // the requests complete with 9
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(done[i].Wait());
    EXPECT_EQ(Code(msgs[i]), got.size() == 2 * kSize ? 0u : 9u);
  }
  for (juq_msg* m : msgs) client.Release(m);
  close(fd);
  close(lfd);
}

TEST_F(RpcTest, FinalisingTheClientCompletesPendingRequests) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;
  juq_msg* held = client.Alloc(juq_harness::kTypeHold, 64);
  Event done;
  client.Submit(held, &done);
  ASSERT_TRUE(server.held_event.Wait());
  EXPECT_FALSE(done.Raised());

  client.Finalize();
  ASSERT_TRUE(done.Wait(std::chrono::milliseconds(0))) << "finalisation returned before the completion";
  EXPECT_EQ(Code(held), 34u);
  EXPECT_EQ(held->rpc, client.client()->rpc);  // it had been sent
  EXPECT_EQ(held->response, nullptr);
  EXPECT_EQ(client.Alloc(576, 64), nullptr);

  // Submitted after the finalisation: completes with 34 as well.
  juq_msg* late = juq_rpc_alloc_output_msg(64);
  EXPECT_EQ(client.Call(late), 34u);
  client.Release(late);
  client.Release(held);
  // What remains is the binding's own hold, which the free job gives back.
  EXPECT_EQ(__atomic_load_n(&client.client()->rpc->refcnt, __ATOMIC_ACQUIRE), 1);
}

TEST_F(RpcTest, ResponseCountsReturnToZeroAfterRelease) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;
  std::vector<juq_msg*> msgs;
  for (int i = 0; i < 5; ++i) {
    msgs.push_back(client.Alloc(576, 64));
    ASSERT_EQ(client.Call(msgs.back()), 0u);
  }
  juq_stats s;
  juq_get_stats(&s);
  EXPECT_EQ(s.responses_live - before_.responses_live, 5);
  for (juq_msg* m : msgs) client.Release(m);
  juq_get_stats(&s);
  EXPECT_EQ(s.responses_live, before_.responses_live);
  // Every message of both sides (the server's may still be on their way out until it stops)
  // is checked when the test ends.
}

TEST_F(RpcTest, MaximumMessageSizeIsPerConnection) {
  ClusterMap map;
  Server server;
  ASSERT_TRUE(server.Start(0, 512));
  map.Servers("small", {server.port()}, 256);
  map.Servers("large", {server.port()});
  {
    Client client;
    ASSERT_EQ(client.Open("small"), 0);
    EXPECT_EQ(client.client()->rpc->params.max_msg_size, 256u);
    juq_msg* msg = client.Alloc(576, 257);  // allocated, but too large to send on this connection
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(client.Call(msg), 2u);
    client.Release(msg);
    msg = client.Alloc(576, 256);
    EXPECT_EQ(client.Call(msg), 0u);
    client.Release(msg);
  }
  {
    Client client;  // the server's own limit: a larger frame costs the connection
    ASSERT_EQ(client.Open("large"), 0);
    juq_msg* msg = client.Alloc(576, 600);
    EXPECT_EQ(client.Call(msg), 9u);
    client.Release(msg);
    msg = client.Alloc(576, 512);
    EXPECT_EQ(client.CallRetrying(msg), 0u);
    client.Release(msg);
  }
}

TEST_F(RpcTest, ABadFrameLengthDropsThatConnectionOnly) {
  ClusterMap map;
  Server server;
  ASSERT_TRUE(server.Start(0, 4096));
  map.Servers("c1", {server.port()});
  Client client;
  ASSERT_EQ(client.Open("c1"), 0);
  juq_msg* msg = client.Alloc(576, 64);
  ASSERT_EQ(client.Call(msg), 0u);

  // A well-formed frame by hand is answered in kind.
  int good = RawConnect(server.port());
  std::string f = Frame(40, 576, 77, 40);
  ASSERT_EQ(send(good, f.data(), f.size(), 0), 40);
  char answer[40];
  ASSERT_EQ(recv(good, answer, sizeof(answer), MSG_WAITALL), 40);
  EXPECT_EQ(memcmp(answer, f.data(), 40), 0);

  juq_stats s0;
  juq_get_stats(&s0);
  for (uint32_t bad_len : {0u, 23u, 4097u, 0xffffffffu}) {
    int fd = RawConnect(server.port());
    std::string bad = Frame(bad_len, 576, 1, 24);
    ASSERT_EQ(send(fd, bad.data(), bad.size(), 0), 24);
    EXPECT_EQ(ReadToClose(fd), "") << bad_len;  // closed without an answer
    close(fd);
  }
  juq_stats s1;
  juq_get_stats(&s1);
  EXPECT_EQ(s1.frames_refused - s0.frames_refused, 4u);

  // The others are untouched.
  ASSERT_EQ(send(good, f.data(), f.size(), 0), 40);
  ASSERT_EQ(recv(good, answer, sizeof(answer), MSG_WAITALL), 40);
  close(good);
  Fill(msg, 1);
  EXPECT_EQ(client.Call(msg), 0u);
  EXPECT_TRUE(EchoedBy(msg));
  client.Release(msg);
}

TEST_F(RpcTest, RequestsOfOneConnectionReachTheHookInOrder) {
  Server server;
  ASSERT_TRUE(server.Start());
  int fd = RawConnect(server.port());
  constexpr int kFrames = 200;
  std::string burst;
  for (int i = 1; i <= kFrames; ++i) burst += Frame(24 + static_cast<uint32_t>(i % 5) * 8, 576, i, 24 + (i % 5) * 8);
  ASSERT_EQ(send(fd, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
  std::string answers(burst.size(), '\0');
  ASSERT_EQ(recv(fd, answers.data(), answers.size(), MSG_WAITALL), static_cast<ssize_t>(answers.size()));
  EXPECT_EQ(answers, burst) << "echoes out of order";  // each hook answers at once, in turn
  close(fd);
}

TEST_F(RpcTest, ABadFrameFromTheServerFailsTheRequestWithAResubmittableCode) {
  // A hand-made server that answers every request with one broken frame.
  uint16_t port = 0;
  int lfd = RawListen(&port);
  ASSERT_GE(lfd, 0);
  ClusterMap map;
  map.Servers("c1", {port}, 1024);
  std::thread fake([lfd] {
    for (uint32_t len : {8u, 2000u}) {
      int fd = accept(lfd, nullptr, nullptr);
      char req[64];
      recv(fd, req, sizeof(req), MSG_WAITALL);
      std::string bad = Frame(len, 576, 0, 24);
      send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
      ReadToClose(fd);
      close(fd);
    }
  });
  Client client;
  ASSERT_EQ(client.Open("c1"), 0);
  for (int i = 0; i < 2; ++i) {
    juq_msg* msg = client.Alloc(576, 64);
    EXPECT_EQ(client.Call(msg), 9u);
    client.Release(msg);
  }
  fake.join();
  close(lfd);
  expected_bugs_ = 0;
}

TEST_F(RpcTest, ClientEndpointsCallServerEndpoints) {
  Server server;
  ASSERT_TRUE(server.Start());
  juq_process* proc;
  ASSERT_EQ(juq_process_alloc(&proc), 0);
  juq_rpc_engine* eng = juq_rpc_engine_alloc();
  eng->local_id = 0x1234;
  ASSERT_EQ(juq_rpc_engine_init(proc, eng, JUQ_ROLE_TOOL), 0);
  ASSERT_EQ(juq_process_start(proc, "clnt-ep"), 0);

  juq_rpc_params params{};
  params.max_msg_size = 1024;
  params.response_timeout = 20000;
  juq_rpc* ep = juq_rpc_alloc_ep();
  ASSERT_EQ(juq_rpc_configure_new_ep(ep, &params, nullptr), 0);
  ASSERT_EQ(juq_rpc_attach_new_ep(ep, eng), 0);
  juq_netaddr addr;
  ASSERT_EQ(juq_parse_netaddr(("127.0.0.1:" + std::to_string(server.port())).c_str(), &addr), 0);
  ASSERT_EQ(juq_rpc_set_address(ep, &addr), 0);
  juq_node_id peer{99};
  juq_rpc_set_peer_id(ep, &peer, JUQ_ROLE_MDS);
  EXPECT_EQ(ep->peer_id.id, 99u);
  EXPECT_EQ(ep->peer_role, JUQ_ROLE_MDS);

  juq_msg* msg = juq_rpc_alloc_output_msg(64);
  juq_msg_head(msg)->type = 576;
  juq_rpc_get_new_xid(eng, &juq_msg_head(msg)->xid);
  EXPECT_EQ(juq_msg_head(msg)->xid.origin, 0x1234u);
  Fill(msg, 5);
  Event done;
  msg->private1 = &done;
  msg->done = [](juq_msg* m) {
    if (m->response != nullptr) juq_msg_io_sched(m->response);
    static_cast<Event*>(m->private1)->Raise();
  };
  juq_call_in_job2(
      proc, [](void* e, void* m) { juq_rpc_call(static_cast<juq_rpc*>(e), static_cast<juq_msg*>(m)); }, ep, msg);
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(Code(msg), 0u);
  EXPECT_TRUE(EchoedBy(msg));
  juq_move_to_coroutine(proc);
  juq_msg_io_end(msg->response);
  juq_free_msg(msg);
  juq_move_from_coroutine();

  juq_rpc_close(ep);
  juq_process_free(proc);
}

TEST_F(RpcTest, MisuseIsReportedThroughTheBugHook) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;

  juq_msg* msg = client.Alloc(576, 64);
  ASSERT_EQ(client.Call(msg), 0u);
  juq_stats s0;
  juq_get_stats(&s0);
  juq_move_to_coroutine(client.proc());
  juq_free_msg(msg->response);      // still held: kept
  juq_move_from_coroutine();
  juq_rpc_destroy(client.client()->rpc);  // still referenced: kept
  juq_stats s1;
  juq_get_stats(&s1);
  EXPECT_EQ(s1.bug_reports - s0.bug_reports, 2u);
  EXPECT_EQ(s1.responses_live, s0.responses_live);
  EXPECT_EQ(s1.rpcs_live, s0.rpcs_live);
  client.Release(msg);

  // Submitted twice while the first submission is still pending.
  juq_msg* held = client.Alloc(juq_harness::kTypeHold, 64);
  Event first;
  client.Submit(held, &first);
  ASSERT_TRUE(server.held_event.Wait());
  struct Again {
    mds_client* client;
    juq_msg* msg;
    Event done;
  } again{client.client(), held, {}};
  juq_call_in_job(
      client.proc(),
      [](void* a) {
        auto* again = static_cast<Again*>(a);
        mds_submit(again->client, again->msg);
        again->done.Raise();
      },
      &again);
  ASSERT_TRUE(again.done.Wait());
  client.Finalize();
  EXPECT_TRUE(first.Raised());
  client.Release(held);
  expected_bugs_ = 3;
}

// The two loop threads share the job queue, so a submission posted just before the
// finalisation may run at the same moment as it, each on its own loop thread.
TEST_F(RpcTest, ASubmissionRacingTheFinalisationStillCompletesOnce) {
  ClusterMap map;
  Server server;
  ASSERT_TRUE(server.Start());
  map.Servers("c1", {server.port()});
  struct Race {
    mds_client* client = nullptr;
    juq_msg* msg = nullptr;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    Event done;
    // Holds its loop thread until the other job has started too, so the two calls overlap.
    void Meet() {
      started.fetch_add(1);
      while (started.load() < 2) std::this_thread::yield();
    }
  };
  for (int round = 0; round < 50; ++round) {
    Client client;
    ASSERT_EQ(client.Open("c1"), 0);
    Race race;
    race.client = client.client();
    race.msg = client.Alloc(576, 64);
    race.msg->private1 = &race.done;
    race.msg->done = [](juq_msg* m) {
      if (m->response != nullptr) juq_msg_io_sched(m->response);
      static_cast<Event*>(m->private1)->Raise();
    };
    const juq_job_fn submit = [](void* r) {
      auto* race = static_cast<Race*>(r);
      race->Meet();
      mds_submit(race->client, race->msg);
      race->finished.fetch_add(1);
    };
    const juq_job_fn fini = [](void* r) {
      auto* race = static_cast<Race*>(r);
      race->Meet();
      mds_client_fini(race->client);
      race->finished.fetch_add(1);
    };
    // The job that reaches the meeting last goes on first: alternate which one that is.
    juq_call_in_job(client.proc(), round % 2 == 0 ? submit : fini, &race);
    juq_call_in_job(client.proc(), round % 2 == 0 ? fini : submit, &race);
    ASSERT_TRUE(race.done.Wait());
    const uint32_t code = Code(race.msg);
    EXPECT_TRUE(code == 34 || code == 0) << code;
    client.MarkFinalized();
    client.Release(race.msg);  // a section: both jobs have ended once it is entered
    EXPECT_EQ(race.finished.load(), 2);
  }
}

TEST_F(RpcTest, ManyCallersShareOneConnection) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(OpenCluster(cluster));
  auto& [map, server, client] = cluster;

  static std::atomic<int> lines_off_loop{0};
  static std::atomic<int> lines{0};
  lines_off_loop = 0;
  lines = 0;
  const int saved = __juq_log_level;
  __juq_log_level = 7;
  __juq_profiler_enabled = 1;
  juq_set_log_handler([](uint8_t, const char*, int32_t) {
    lines.fetch_add(1);
    if (juq_current_process() == nullptr) lines_off_loop.fetch_add(1);
  });

  constexpr int kThreads = 16;
  constexpr int kCalls = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        juq_msg* msg = client.Alloc(i % 7 == 0 ? uint32_t{juq_harness::kTypeLater} : 576u, 32 + static_cast<uint32_t>(t * 8 + i));
        Fill(msg, static_cast<uint8_t>(t + i));
        if (client.Call(msg) != 0 || !EchoedBy(msg)) failures.fetch_add(1);
        client.Release(msg);
      }
    });
  }
  for (auto& th : threads) th.join();
  juq_set_log_handler(nullptr);
  __juq_log_level = saved;
  __juq_profiler_enabled = 0;

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests(), kThreads * kCalls);
  EXPECT_GT(lines.load(), kThreads * kCalls);  // one profiler line per completion, plus the connection
  EXPECT_EQ(lines_off_loop.load(), 0) << "log lines from threads other than loop threads";
}

}  // namespace

namespace {

// An engine and its authentication domain are given back once the engine's loop has ended;
// misuse is reported and changes nothing.
TEST_F(RpcTest, EnginesAndDomainsAreReleased) {
  juq_stats s0;
  juq_get_stats(&s0);
  juq_process* proc = nullptr;
  ASSERT_EQ(juq_process_alloc(&proc), 0);
  juq_rpc_engine* eng = juq_rpc_engine_alloc();
  ASSERT_EQ(juq_rpc_engine_init(proc, eng, JUQ_ROLE_TOOL), 0);
  juq_auth_domain* domain = juq_auth_create_domain();
  ASSERT_EQ(juq_rpc_set_auth_domain(eng, domain), 0);
  ASSERT_EQ(juq_process_start(proc, "release"), 0);

  juq_rpc_engine_free(eng);  // its loop runs: kept
  juq_stats s1;
  juq_get_stats(&s1);
  EXPECT_EQ(s1.bug_reports - s0.bug_reports, 1u);
  EXPECT_EQ(eng->proc, proc) << "the engine must still be usable";

  juq_process_terminate(proc);
  ASSERT_EQ(juq_process_wait(proc), 0);
  juq_rpc_engine_free(eng);
  juq_auth_destroy_domain(domain);
  juq_process_fini(proc);
  __juq_free(proc);
  juq_stats s2;
  juq_get_stats(&s2);
  EXPECT_EQ(s2.allocs_live, s0.allocs_live) << "process, engine and domain are all given back";

  juq_rpc_engine_free(eng);         // twice: reported, nothing touched
  juq_auth_destroy_domain(domain);  // twice: reported, nothing touched
  juq_rpc_engine_free(nullptr);
  juq_auth_destroy_domain(nullptr);
  juq_stats s3;
  juq_get_stats(&s3);
  EXPECT_EQ(s3.allocs_live, s0.allocs_live);
  expected_bugs_ = 3;
}

}  // namespace
