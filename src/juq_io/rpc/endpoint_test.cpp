// Client and server endpoints against the stand-in, both ends in this process over loopback: a
// server endpoint on one engine, a client endpoint on another. Every test of the fixture ends
// with everything closed and checks that no thread, socket, message or connection record is
// left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "juq_contract.h"
#include "juq_io/boundary.h"
#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/endpoint.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/internal.h"

namespace qdbus {
namespace {

using namespace std::chrono_literals;

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// What this process holds: threads, descriptors (sockets among them), library messages and
// connection records.
struct Holdings {
  int tasks = 0;
  int fds = 0;
  int sockets = 0;
  int64_t msgs = 0;
  int64_t rpcs = 0;
};

int CountEntries(const char* dir, int* sockets) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
    if (sockets != nullptr) {
      char target[64] = {};
      const std::string path = std::string(dir) + "/" + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++*sockets;
    }
  }
  closedir(d);
  return n;
}

Holdings Now() {
  Holdings h;
  h.tasks = CountEntries("/proc/self/task", nullptr);
  h.fds = CountEntries("/proc/self/fd", &h.sockets);
  juq_stats s{};
  juq_get_stats(&s);
  h.msgs = s.msgs_live;
  h.rpcs = s.rpcs_live;
  return h;
}

// Request types the fixture's handlers tell apart.
constexpr uint32_t kEcho = 0x1234;  // answered with the payload's first word plus one
constexpr uint32_t kFail = 0x4321;  // answered with an error response carrying the payload's first word

class EndpointTest : public juq_contract::Test {
 protected:
  // Sanitizers may start a thread of their own with the first thread a test makes: start it
  // before the count is taken.
  static void SetUpTestSuite() { std::thread([] {}).join(); }

  void SetUp() override { base_ = Now(); }

  void TearDown() override {
    CloseAll();
    ExpectNothingLeft();
    juq_contract::Test::TearDown();
  }

  // A server endpoint that listens on loopback before its engine's loop starts, and a client
  // endpoint, attached through its running loop, aimed at it.
  void Open(rpc::SrvMsgHandler_t handler) {
    params_.Init(1000, 5, 30, 3);
    srvLoop_ = event_loop::New();
    ASSERT_NE(srvLoop_, nullptr);
    srvEng_ = rpc::NewEngine(*srvLoop_, rpc::Role_t{3});
    srv_ = srvEng_.NewSrvEp(std::move(handler), &params_);
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    juq_netaddr local{};
    ASSERT_EQ(juq_rpc_get_local_addr(srv_->CPtr(), &local), 0);
    ASSERT_TRUE(srvLoop_->Start("srv"));

    clntLoop_ = event_loop::New();
    ASSERT_NE(clntLoop_, nullptr);
    clntEng_ = rpc::NewEngine(*clntLoop_, rpc::Role_t{4});
    ASSERT_TRUE(clntLoop_->Start("clnt"));
    clnt_ = clntEng_.NewClntEp(&params_);
    ASSERT_TRUE(clnt_->SetPeerAddress("127.0.0.1:" + std::to_string(local.port)));
  }

  // Closes the endpoints still open, then stops, awaits and frees the loops.
  void CloseAll() {
    if (clnt_ && clnt_->CPtr() != nullptr) clnt_->Close();
    if (srv_ && srv_->CPtr() != nullptr) srv_->Close();
    for (auto* loop : {&clntLoop_, &srvLoop_}) {
      if (!*loop) continue;
      if ((*loop)->IsRunning()) {
        (*loop)->Stop();
        (*loop)->Wait();
      }
      (*loop)->Free();
      loop->reset();
    }
    clnt_.reset();
    srv_.reset();
  }

  void ExpectNothingLeft() {
    // The kernel drops a joined thread's entry a moment after the join has returned, and tells
    // nobody: look again until it has (a bounded wait, failing past the bound).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Holdings now = Now();
    while (now.tasks > base_.tasks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      now = Now();
    }
    EXPECT_LE(now.tasks, base_.tasks) << "threads left";
    EXPECT_EQ(now.fds, base_.fds) << "descriptors left";
    EXPECT_EQ(now.sockets, base_.sockets) << "sockets left";
    EXPECT_EQ(now.msgs, base_.msgs) << "library messages left";
    EXPECT_EQ(now.rpcs, base_.rpcs) << "connection records left";
  }

  Holdings base_;
  rpc::Params params_;
  std::unique_ptr<event_loop::EvtLoop> srvLoop_, clntLoop_;
  rpc::Engine srvEng_, clntEng_;
  std::unique_ptr<rpc::SrvEp> srv_;
  std::unique_ptr<rpc::ClntEp> clnt_;
};

TEST(ParamsTest, InitFillsTheRecord) {
  const struct {
    uint64_t payload, connect, response, retries;
    rpc::Params want;
  } cases[] = {
      {0, 0, 0, 0, {24, 24, 0, 1000, 0, 0, 0}},
      {1000, 5, 30, 3, {24, 1024, 5000, 1000, 30000, 3, 0}},
      // Each value truncated to 32 bits.
      {0xffffffffu, 4294968, 4294969, 0x100000005u, {24, 23, 704, 1000, 1704, 5, 0}},
  };
  for (const auto& c : cases) {
    rpc::Params p;
    p.flags = 9;
    p.Init(c.payload, c.connect, c.response, c.retries);
    const auto fields = [](const rpc::Params& x) {
      return std::vector<uint32_t>{x.alloc_hdr_size,   x.max_msg_size,   x.connect_timeout, x.holddown_timeout,
                                   x.response_timeout, x.max_conn_retry, x.flags};
    };
    EXPECT_EQ(fields(p), fields(c.want)) << c.payload << " " << c.connect << " " << c.response << " " << c.retries;
  }
}

TEST_F(EndpointTest, RequestsAreAnsweredByTheHandlersResponseOrErrorResponse) {
  struct Seen {
    std::mutex mu;
    int calls = 0;
    bool onLoop = false;
    bool emptied = true;
    std::string peer;
  } seen;
  Open([&](rpc::SrvReqMsg req) {
    const uint32_t word = Get32(req.Payload());
    base::Result<rpc::SrvRespMsg> r =
        req.Type() == kFail ? req.AllocErrResp(*srv_, word) : req.AllocResp(sizeof(uint32_t));
    ASSERT_TRUE(r.ok()) << r.err.Text();
    if (req.Type() != kFail) Put32(r.value.Payload(), word + 1);
    const std::string peer = req.GetPeerAddress();
    r.value.Send();
    std::lock_guard<std::mutex> lock(seen.mu);
    ++seen.calls;
    seen.onLoop |= juq_current_process() != nullptr;
    seen.emptied &= req.CPtr() == nullptr && r.value.CPtr() == nullptr && !req && !r.value;
    seen.peer = peer;
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(srv_->State().String(), "WORK");

  // The library took the parameters over.
  const juq_rpc_params& taken = clnt_->CPtr()->params;
  EXPECT_EQ(taken.max_msg_size, 1024u);
  EXPECT_EQ(taken.connect_timeout, 5000u);
  EXPECT_EQ(taken.response_timeout, 30000u);
  EXPECT_EQ(taken.max_conn_retry, 3u);

  // A request of payload n has length n + 24 and no transaction id until it is submitted.
  rpc::ClntReqMsg req = clnt_->NewReqMsg(kEcho, 40);
  EXPECT_EQ(req.Size(), 64u);
  EXPECT_EQ(req.PayloadSize(), 40u);
  EXPECT_EQ(req.Type(), kEcho);
  EXPECT_EQ(req.RefCnt(), 1);
  auto* hdr = reinterpret_cast<juq_rpc_hdr*>(req.Body());
  EXPECT_EQ(hdr->xid.origin, 0u);
  EXPECT_EQ(hdr->xid.val, 0u);
  Put32(req.Payload(), 41);
  clnt_->Submit(req);
  const juq_xid first = hdr->xid;
  EXPECT_NE(first.val, 0u);
  ASSERT_FALSE(req.IsFailed()) << req.GetError().Text();
  std::optional<rpc::Msg> resp = req.GetResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Type(), kEcho);
  EXPECT_EQ(resp->Size(), 28u);
  EXPECT_EQ(Get32(resp->Payload()), 42u);
  EXPECT_EQ(reinterpret_cast<juq_rpc_hdr*>(resp->Body())->xid.val, first.val);
  EXPECT_EQ(clnt_->State().String(), "WORK");

  // Submitted again: a fresh transaction id; the first response is let go (the check that
  // nothing is left at the end would see it).
  Put32(req.Payload(), 99);
  clnt_->Submit(req);
  EXPECT_NE(hdr->xid.val, first.val);
  ASSERT_FALSE(req.IsFailed()) << req.GetError().Text();
  EXPECT_EQ(Get32(req.GetResponse()->Payload()), 100u);
  req.Release();

  // An error response: its code is the request's error word (the peer's flag in bit 31).
  rpc::ClntReqMsg bad = clnt_->NewReqMsg(kFail, 4);
  Put32(bad.Payload(), 77);
  clnt_->Submit(bad);
  EXPECT_TRUE(bad.IsFailed());
  EXPECT_TRUE(juqerr::Is(bad.GetError(), 77)) << bad.GetError().Text();
  EXPECT_EQ(bad.CPtr()->error, 77u | JUQ_MSG_ERR_REMOTE);
  bad.Release();

  // Close waits for the handlers: what they saw is complete.
  srv_->Close();
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_FALSE(seen.onLoop) << "a handler ran on a loop thread";
  EXPECT_TRUE(seen.emptied) << "Send left a handle";
  EXPECT_EQ(seen.peer.rfind("127.0.0.1:", 0), 0u) << seen.peer;
}

TEST_F(EndpointTest, ConcurrentRequestsAreEachAnsweredOnAHandlerThreadOfTheirOwn) {
  constexpr uint32_t kRequests = 32;
  std::mutex mu;
  std::condition_variable cv;
  uint32_t arrived = 0;                 // guarded by mu
  std::set<std::thread::id> threads;    // guarded by mu
  Open([&](rpc::SrvReqMsg req) {
    {
      // Every handler waits for all the others: they all get here only when each runs on a
      // thread of its own, at the same time (the bound only ends a broken run).
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return arrived == kRequests; });
    }
    const uint32_t i = Get32(req.Payload());
    base::Result<rpc::SrvRespMsg> r = req.AllocResp(8);
    ASSERT_TRUE(r.ok()) << r.err.Text();
    Put32(r.value.Payload(), i);
    Put32(r.value.Payload() + 4, i * 7919u);
    r.value.Send();
  });
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<uint32_t> matched{0};
  std::vector<std::thread> clients;
  for (uint32_t i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      rpc::ClntReqMsg req = clnt_->NewReqMsg(kEcho, 4);
      Put32(req.Payload(), i);
      clnt_->Submit(req);
      std::optional<rpc::Msg> resp = req.GetResponse();
      if (!req.IsFailed() && resp && resp->PayloadSize() == 8 && Get32(resp->Payload()) == i &&
          Get32(resp->Payload() + 4) == i * 7919u) {
        matched.fetch_add(1);
      }
      req.Release();
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(matched.load(), kRequests);
  srv_->Close();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(threads.size(), kRequests);
}

TEST_F(EndpointTest, ARequestForAServerOutOfTheTableGets10AndStartsNoThread) {
  std::atomic<int> calls{0};
  Open([&](rpc::SrvReqMsg) { calls.fetch_add(1); });
  ASSERT_FALSE(HasFatalFailure());
  {
    // What Close does first: the endpoint leaves the table while its connections are still up.
    std::unique_lock<std::shared_mutex> lock(rpc::serverMapLock());
    ASSERT_EQ(rpc::serverMap().erase(srv_->CPtr()), 1u);
  }
  rpc::ClntReqMsg req = clnt_->NewReqMsg(kEcho, 4);
  Put32(req.Payload(), 1);
  const int tasks = Now().tasks;
  clnt_->Submit(req);
  EXPECT_TRUE(juqerr::Is(req.GetError(), juqerr::kServiceUnavailable)) << req.GetError().Text();
  EXPECT_EQ(Now().tasks, tasks);
  EXPECT_EQ(calls.load(), 0);
  req.Release();
  // Close finds nothing to take out of the table and closes as always.
  srv_->Close();
}

TEST_F(EndpointTest, AbortCompletesWhatIsPendingAndLeavesTheEndpointAborted) {
  base::Signal entered, answer;
  Open([&](rpc::SrvReqMsg req) {
    entered.Raise();
    answer.Wait();
    base::Result<rpc::SrvRespMsg> r = req.AllocResp(0);
    if (r.ok()) r.value.Send();
  });
  ASSERT_FALSE(HasFatalFailure());
  rpc::ClntReqMsg req = clnt_->NewReqMsg(kEcho, 4);
  Put32(req.Payload(), 1);
  std::thread submitter([&] { clnt_->Submit(req); });
  entered.Wait();
  EXPECT_FALSE(clnt_->IsAborted());
  clnt_->Abort();
  submitter.join();  // the abort completed the pending request
  EXPECT_TRUE(juqerr::Is(req.GetError(), juqerr::kConnectionLost)) << req.GetError().Text();
  EXPECT_TRUE(clnt_->IsAborted());
  EXPECT_EQ(clnt_->State().String(), "ABORT");
  EXPECT_FALSE(srv_->IsAborted());
  req.Release();
  // Close waits for the handler still running, which answers a connection that is gone: the
  // library drops the answer.
  answer.Raise();
  srv_->Close();
}

TEST_F(EndpointTest, RequestsLeftWithoutAnAnswerAreReleased) {
  std::mutex mu;
  base::Error allocErr, againErr;  // guarded by mu
  bool emptied = false;            // guarded by mu
  std::atomic<int> handled{0};
  base::Signal bothHandled;
  Open([&](rpc::SrvReqMsg req) {
    if (req.Type() == kFail) {
      // Larger than any message the library makes: no response, and the request goes back.
      base::Result<rpc::SrvRespMsg> r = req.AllocResp(1u << 30);
      base::Result<rpc::SrvRespMsg> again = req.AllocErrResp(*srv_, 5);
      std::lock_guard<std::mutex> lock(mu);
      allocErr = r.err;
      againErr = again.err;
      emptied = !req && !r.value && !again.value;
    }
    // kEcho: the handler returns without an answer.
    if (handled.fetch_add(1) + 1 == 2) bothHandled.Raise();
  });
  ASSERT_FALSE(HasFatalFailure());
  rpc::ClntReqMsg unanswerable = clnt_->NewReqMsg(kFail, 0);
  rpc::ClntReqMsg ignored = clnt_->NewReqMsg(kEcho, 0);
  std::thread a([&] { clnt_->Submit(unanswerable); });
  std::thread b([&] { clnt_->Submit(ignored); });
  bothHandled.Wait();
  // Nothing answers them: closing the client completes both.
  clnt_->Close();
  a.join();
  b.join();
  EXPECT_TRUE(juqerr::Is(unanswerable.GetError(), juqerr::kClientClosing)) << unanswerable.GetError().Text();
  EXPECT_TRUE(juqerr::Is(ignored.GetError(), juqerr::kClientClosing)) << ignored.GetError().Text();
  unanswerable.Release();
  ignored.Release();
  srv_->Close();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(juqerr::Is(allocErr, juqerr::kNoMessage)) << allocErr.Text();
  EXPECT_TRUE(juqerr::Is(againErr, juqerr::kNoMessage)) << againErr.Text();
  EXPECT_TRUE(emptied);
}

TEST_F(EndpointTest, WithTheLoopNotRunningEndpointsAttachAndCloseDirectly) {
  // A loop that never starts would never run a job: any wait for one would not end.
  auto idle = event_loop::New();
  ASSERT_NE(idle, nullptr);
  rpc::Engine eng = rpc::NewEngine(*idle, rpc::Role_t{4});
  rpc::Params p;
  p.Init(100, 1, 1, 0);
  std::unique_ptr<rpc::ClntEp> clnt = eng.NewClntEp(&p);
  juq_rpc* rec = clnt->CPtr();
  EXPECT_EQ(rec->eng, eng.CPtr());
  EXPECT_EQ(rec->private2, rec);

  ASSERT_TRUE(clnt->SetPeerAddress("127.0.0.1:9"));
  const juq_netaddr peer = rec->addr;
  for (const char* bad : {"", "127.0.0.1", "localhost:80", "127.0.0.1:70000", "[::1]", "1.2.3.4.5:6"}) {
    EXPECT_FALSE(clnt->SetPeerAddress(bad)) << bad;
    EXPECT_EQ(std::memcmp(&peer, &rec->addr, sizeof peer), 0) << "peer changed by " << bad;
  }
  clnt->SetPeerId(types::NodeId{0x77}, rpc::Role_t{3});
  EXPECT_EQ(rec->peer_id.id, 0x77u);
  EXPECT_EQ(rec->peer_role, 3);

  std::unique_ptr<rpc::SrvEp> srv = eng.NewSrvEp([](rpc::SrvReqMsg) {}, &p);
  juq_rpc* srvRec = srv->CPtr();
  EXPECT_FALSE(srv->Listen("no address"));
  EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
  EXPECT_FALSE(srv->Listen("127.0.0.1:0"));  // refused by the library: listening already

  srv->Close();
  clnt->Close();
  // Closed on this thread: the records are gone already.
  EXPECT_EQ(Now().rpcs, base_.rpcs);
  EXPECT_EQ(clnt->CPtr(), nullptr);
  {
    std::shared_lock<std::shared_mutex> lock(rpc::serverMapLock());
    EXPECT_EQ(rpc::serverMap().count(srvRec), 0u);
  }
  idle->Free();

  // A loop that has ended: attached directly, and a request fails at once with the code of a
  // process that has shut down.
  auto ended = event_loop::New();
  ASSERT_NE(ended, nullptr);
  rpc::Engine eng2 = rpc::NewEngine(*ended, rpc::Role_t{4});
  ASSERT_TRUE(ended->Start("ended"));
  ended->Stop();
  ended->Wait();
  std::unique_ptr<rpc::ClntEp> late = eng2.NewClntEp(&p);
  rpc::ClntReqMsg req = late->NewReqMsg(kEcho, 0);
  late->Submit(req);
  EXPECT_TRUE(juqerr::Is(req.GetError(), juqerr::kClientClosing)) << req.GetError().Text();
  req.Release();
  late->Close();
  ended->Free();
}

TEST_F(EndpointTest, SendOfARequestWithoutConnectionIsReportedAndDropsBoth) {
  auto idle = event_loop::New();
  ASSERT_NE(idle, nullptr);
  auto* proc = static_cast<juq_process*>(idle->CPtr());
  bool emptied = false;
  // A request that never travelled: it names no connection to answer on.
  rpc::detail::runHandler(
      [&](rpc::SrvReqMsg req) {
        base::Result<rpc::SrvRespMsg> r = req.AllocResp(8);
        ASSERT_TRUE(r.ok()) << r.err.Text();
        r.value.Send();
        r.value.Send();  // sent already: nothing happens
        emptied = !req && !r.value;
      },
      juq_rpc_alloc_output_msg(32), proc);
  std::vector<juq_contract::Report> reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u) << juq_contract::Describe(reports);
  EXPECT_EQ(reports[0].func, "get_msg_ep");
  EXPECT_TRUE(emptied);
  // A handler that neither answers nor keeps its request: the request is freed.
  rpc::detail::runHandler([](rpc::SrvReqMsg) {}, juq_rpc_alloc_output_msg(32), proc);
  EXPECT_EQ(Now().msgs, base_.msgs);
  idle->Free();
}

// ---- Programming errors --------------------------------------------------------------------

class EndpointDeathTest : public juq_contract::Test {};

// An engine on a loop that is never started.
struct Idle {
  std::unique_ptr<event_loop::EvtLoop> loop = event_loop::New();
  rpc::Engine eng = rpc::NewEngine(*loop, rpc::Role_t{4});
  rpc::Params params;
};

TEST_F(EndpointDeathTest, MisuseEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* closed = "^RPC endpoint is already closed\n$";

  const auto closeTwice = [] {
    Idle idle;
    auto ep = idle.eng.NewClntEp(&idle.params);
    ep->Close();
    ep->Close();
  };
  EXPECT_EXIT(closeTwice(), ::testing::ExitedWithCode(2), closed);

  // Every other use of a closed endpoint.
  using Use = std::function<void(rpc::ClntEp&, rpc::SrvEp&, const rpc::ClntReqMsg&)>;
  const std::vector<std::pair<const char*, Use>> uses = {
      {"State", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg&) { (void)c.State(); }},
      {"IsAborted", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg&) { (void)c.IsAborted(); }},
      {"Abort", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg&) { c.Abort(); }},
      {"SetPeerAddress", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg&) { c.SetPeerAddress("127.0.0.1:9"); }},
      {"SetPeerId", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg&) { c.SetPeerId({1}, {3}); }},
      {"NewReqMsg", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg&) { c.NewReqMsg(1, 0); }},
      {"Submit", [](rpc::ClntEp& c, rpc::SrvEp&, const rpc::ClntReqMsg& r) { c.Submit(r); }},
      {"Listen", [](rpc::ClntEp&, rpc::SrvEp& s, const rpc::ClntReqMsg&) { s.Listen("127.0.0.1:0"); }},
      {"server Close", [](rpc::ClntEp&, rpc::SrvEp& s, const rpc::ClntReqMsg&) { s.Close(); }},
  };
  for (const auto& [name, use] : uses) {
    const auto useClosed = [&use = use] {
      Idle idle;
      auto c = idle.eng.NewClntEp(&idle.params);
      auto s = idle.eng.NewSrvEp([](rpc::SrvReqMsg) {}, &idle.params);
      rpc::ClntReqMsg req = c->NewReqMsg(1, 0);
      c->Close();
      s->Close();
      use(*c, *s, req);
    };
    EXPECT_EXIT(useClosed(), ::testing::ExitedWithCode(2), closed) << name;
  }

  const auto listenLate = [] {
    Idle idle;
    auto s = idle.eng.NewSrvEp([](rpc::SrvReqMsg) {}, &idle.params);
    if (idle.loop->Start("late")) s->Listen("127.0.0.1:0");
  };
  EXPECT_EXIT(listenLate(), ::testing::ExitedWithCode(2), "^Event loop already running on RPC Listen call\n$");

  // A request on a connection record that no endpoint of the binding made.
  const auto strangeRecord = [] { serveInputMsg(juq_rpc_alloc_ep(), nullptr); };
  EXPECT_EXIT(strangeRecord(), ::testing::ExitedWithCode(2), "^RPC server endpoint not found\n$");

  // A client request the library cannot allocate (the length wraps below the header's).
  const auto noMessage = [] {
    Idle idle;
    auto c = idle.eng.NewClntEp(&idle.params);
    c->NewReqMsg(1, 0xffffffffu);
  };
  EXPECT_DEATH(noMessage(), "allocation failed at .* in alloc_clnt_req_msg");
}

}  // namespace
}  // namespace qdbus
