// The metadata-server client against the stand-in and the simulated metadata server.
#include "juq_io/rpc/mds_client.h"

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "juq_io/boundary.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/log/log.h"
#include "juq_io/profiler/profiler.h"
#include "juq_io/rpc/testing.h"
#include "juq_io/testing/juq_io_testing.h"

namespace qdbus::rpc {
namespace {

using juq_io_testing::Connection;
using juq_io_testing::NoBugReports;
using juq_io_testing::Fill;
using juq_io_testing::GetRequest;
using juq_io_testing::ScriptServer;
using juq_io_testing::SimCluster;
using Clock = std::chrono::steady_clock;
using mdssim::Fault;
using mdssim::OpKind;

juq_stats Stats() {
  juq_stats st{};
  juq_get_stats(&st);
  return st;
}

// Observes the releases made by the threads of given-up waits.
class AbandonedReleases {
 public:
  AbandonedReleases() {
    testing::SetAbandonReleasedHook([this](juq_msg*) {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
      cv_.notify_all();
    });
  }
  ~AbandonedReleases() { testing::SetAbandonReleasedHook(nullptr); }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class MDSClientTest : public juq_io_testing::NoBugReports {
 protected:
  void SetUp() override {
    NoBugReports::SetUp();
    sim.service().Put("k", "value-of-k", std::chrono::milliseconds(0));
    conn.Open("alpha");
  }
  void TearDown() override {
    conn.Close();
    NoBugReports::TearDown();
  }

  ClntReqMsg Get(const std::string& key = "k") {
    auto bytes = GetRequest(key);
    auto r = conn.client->AllocMsg(576, static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(r.ok()) << r.err.Text();
    Fill(r.value, bytes);
    return r.value;
  }

  SimCluster sim{"alpha"};
  Connection conn;
};

TEST_F(MDSClientTest, UnknownClusterFailsToInitialize) {
  auto c = NewMDSClient(conn.eng, "no-such-cluster");
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.err.Text(), "can't initialize MDS client: " + std::to_string(-ENOENT));
  EXPECT_EQ(c.err.As<juqerr::Error>(), nullptr);  // a plain error, not a library code
}

TEST_F(MDSClientTest, RequestSucceedsAndResponseIsReadInPlace) {
  ClntReqMsg req = Get();
  EXPECT_EQ(req.Type(), 576u);
  EXPECT_EQ(req.Size(), GetRequest("k").size());
  EXPECT_EQ(req.PayloadSize(), req.Size() - 24);
  EXPECT_EQ(req.Payload(), req.Body() + 24);
  EXPECT_EQ(req.RefCnt(), 1);
  EXPECT_EQ(conn.client->InFlight(), 1);

  ASSERT_FALSE(conn.client->SubmitMsg(base::Context::Background(), req));
  EXPECT_FALSE(req.IsFailed());
  auto resp = req.GetResponse();
  ASSERT_TRUE(resp.has_value());
  std::vector<uint8_t> bytes(resp->Body(), resp->Body() + resp->Size());
  auto kv = mdssim::testing::ParseKV(bytes);
  ASSERT_EQ(kv.items.size(), 1u);
  EXPECT_EQ(kv.items[0].key, "k");
  EXPECT_EQ(kv.items[0].value, "value-of-k");
  // The request travelled: its peer is the simulator.
  EXPECT_EQ(req.GetPeerAddress(), sim.server->Address());
  EXPECT_EQ(req.GetPeerRole(), Role_t{0});

  req.Release();
  EXPECT_EQ(conn.client->InFlight(), 0);
  EXPECT_EQ(req.RefCnt(), 0);
}

TEST_F(MDSClientTest, SuccessWithoutAResponse) {
  sim.service().InjectFault(OpKind::Get, Fault{Fault::Type::NoResponse, 0, {}, 1});
  ClntReqMsg req = Get();
  ASSERT_FALSE(conn.client->SubmitMsg(base::Context::Background(), req));
  EXPECT_FALSE(req.IsFailed());
  EXPECT_FALSE(req.GetResponse().has_value());
  req.Release();
  EXPECT_EQ(conn.client->InFlight(), 0);
}

TEST_F(MDSClientTest, LocalAddressOnlyWhenConnected) {
  auto before = conn.client->GetLocalAddr();
  EXPECT_EQ(before.value, "");
  EXPECT_TRUE(juqerr::Is(before.err, juq_errno_to_err(ENOTCONN))) << before.err.Text();

  ClntReqMsg req = Get();
  ASSERT_FALSE(conn.client->SubmitMsg(base::Context::Background(), req));
  req.Release();
  auto after = conn.client->GetLocalAddr();
  ASSERT_TRUE(after.ok()) << after.err.Text();
  EXPECT_EQ(after.value.rfind("127.0.0.1:", 0), 0u) << after.value;
  EXPECT_NE(after.value, sim.server->Address());
}

TEST_F(MDSClientTest, CodeFortyThenSuccessIsSubmittedAgainAfterThePause) {
  sim.service().InjectFault(OpKind::Get, Fault{Fault::Type::Error, juqerr::kServerUnreachable, {}, 1});
  ClntReqMsg req = Get();
  const auto start = Clock::now();
  ASSERT_FALSE(conn.client->SubmitMsg(base::Context::Background(), req));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(sim.service().Counters()["get"], 2u);
  ASSERT_TRUE(req.GetResponse().has_value());  // the second attempt's response
  EXPECT_EQ(req.GetResponse()->Type(), 576u);
  req.Release();
}

TEST_F(MDSClientTest, OtherCodesReturnAtOnce) {
  sim.service().InjectFault(OpKind::Get, Fault{Fault::Type::Error, juqerr::kWaitExpired, {}, 1});
  ClntReqMsg req = Get();
  const auto start = Clock::now();
  base::Error err = conn.client->SubmitMsg(base::Context::Background(), req);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(juqerr::Is(err, 13)) << err.Text();
  EXPECT_TRUE(req.IsFailed());
  EXPECT_TRUE(juqerr::Is(req.GetError(), 13));
  EXPECT_EQ(sim.service().Counters()["get"], 1u);
  req.Release();
}

TEST_F(MDSClientTest, PauseEndedByTheContext) {
  AbandonedReleases released;
  sim.service().InjectFault(OpKind::Get, Fault{Fault::Type::Error, juqerr::kServerUnreachable, {}, 1});
  ClntReqMsg req = Get();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  const auto start = Clock::now();
  base::Error err = conn.client->SubmitMsg(ctx, req);
  EXPECT_EQ(err, base::ErrDeadlineExceeded()) << err.Text();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
  // Once the given-up wait's thread has released, the attempt has surely completed.
  released.WaitFor(1);
  EXPECT_EQ(sim.service().Counters()["get"], 1u);
  EXPECT_EQ(req.RefCnt(), 1);
  req.Release();
  cancel();
}

TEST_F(MDSClientTest, ClosedClientRefusesWithCode34) {
  conn.client->Close();
  conn.closed = true;
  auto r = conn.client->AllocMsg(576, 128);
  EXPECT_TRUE(juqerr::Is(r.err, 34)) << r.err.Text();
  EXPECT_FALSE(r.value);
  EXPECT_EQ(conn.client->InFlight(), 0);
  EXPECT_TRUE(juqerr::Is(conn.client->SubmitMsg(base::Context::Background(), ClntReqMsg()), 34));
}

TEST_F(MDSClientTest, CloseDuringTheRetriesEndsThemWithCode34) {
  sim.service().InjectFault(OpKind::Get, Fault{Fault::Type::Error, juqerr::kConnectionLost, {}, 0});
  ClntReqMsg req = Get();
  base::Error err;
  std::thread submitter([&] {
    err = conn.client->SubmitMsg(base::Context::Background(), req);
    req.Release();
  });
  conn.client->Close();  // returns once the submitter has released its message
  conn.closed = true;
  submitter.join();
  EXPECT_TRUE(juqerr::Is(err, 34)) << err.Text();
  EXPECT_EQ(conn.client->InFlight(), 0);
}

TEST_F(MDSClientTest, MaxMsgSizeFollowsTheConnection) {
  EXPECT_EQ(conn.client->MaxMsgSize(), kDefaultMaxMsgSize);
  SimCluster small("small", 4096);
  Connection c2;
  c2.Open("small");
  EXPECT_EQ(c2.client->MaxMsgSize(), 4096u);
  // Read afresh from the connection on every call.
  auto* mds = static_cast<mds_client*>(c2.client->CPtr());
  __atomic_store_n(&mds->rpc->params.max_msg_size, 8192u, __ATOMIC_RELAXED);
  EXPECT_EQ(c2.client->MaxMsgSize(), 8192u);
  __atomic_store_n(&mds->rpc->params.max_msg_size, 4096u, __ATOMIC_RELAXED);
}

TEST_F(MDSClientTest, SetTargetParsesTheAddress) {
  base::Error bad = conn.client->SetTarget("not an address");
  EXPECT_EQ(bad.Text(), "can't parse network address: " + std::to_string(-EINVAL));
  ASSERT_FALSE(conn.client->SetTarget(sim.server->Address()));
  conn.client->SetConnectionTimeout(std::chrono::milliseconds(1500));
  ClntReqMsg req = Get();
  EXPECT_FALSE(conn.client->SubmitMsg(base::Context::Background(), req));
  req.Release();
}

TEST_F(MDSClientTest, LibraryLinesFromLoopThreadsReachTheHandlerWhole) {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
  std::vector<bool> from_loop;
  const int level = log::CurrentLevel();
  log::SetLevel(7);
  log::SetHandler([&](int lvl, std::string text) {
    bool loop = juq_current_process() != nullptr;
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(lvl, std::move(text));
    from_loop.push_back(loop);
  });
  profiler::Enable(true);  // each completion logs its round trip at level 7
  ClntReqMsg req = Get();
  ASSERT_FALSE(conn.client->SubmitMsg(base::Context::Background(), req));
  req.Release();
  profiler::Enable(false);
  log::SetHandler(nullptr);
  log::SetLevel(level);

  std::lock_guard<std::mutex> lock(mu);
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [lvl, text] = lines[i];
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\0');
    if (text.rfind("request type 576 ", 0) == 0) {
      found = true;
      EXPECT_EQ(lvl, 7);
      EXPECT_TRUE(from_loop[i]);
      EXPECT_NE(text.find(" completed with code 0 after "), std::string::npos) << text;
      EXPECT_EQ(text.substr(text.size() - 3), " us") << text;
    }
  }
  EXPECT_TRUE(found);
}

// ---- Given-up waits, against a server whose answers the test holds ---------------------------

class HeldRequestTest : public juq_io_testing::NoBugReports {
 protected:
  void SetUp() override {
    NoBugReports::SetUp();
    conn.Open("held");
  }
  void TearDown() override {
    conn.Close();
    NoBugReports::TearDown();
  }
  ClntReqMsg Alloc() {
    auto r = conn.client->AllocMsg(576, 64);
    EXPECT_TRUE(r.ok()) << r.err.Text();
    return r.value;
  }
  // Submits under a context that is cancelled once `until` is raised.
  base::Error SubmitUntil(const ClntReqMsg& req, base::Signal until) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([until = std::move(until), cancel = cancel] {
      until.Wait();
      cancel();
    });
    base::Error err = conn.client->SubmitMsg(ctx, req);
    canceller.join();
    return err;
  }
  // Submits under a context that is cancelled once the server holds the request.
  base::Error SubmitUntilHeld(const ClntReqMsg& req) { return SubmitUntil(req, server.Held()); }

  juq_harness::ClusterMap map;
  ScriptServer server{map, "held"};
  Connection conn;
  AbandonedReleases released;
};

TEST_F(HeldRequestTest, ResubmissionGetsAFreshTransactionIdAndKeepsBit31) {
  server.Script({{ScriptServer::Action::Echo, juqerr::kServerUnreachable}, {ScriptServer::Action::Hold, 0}});
  ClntReqMsg req = Alloc();
  base::Error err;
  const auto start = Clock::now();
  std::thread submitter([&] { err = conn.client->SubmitMsg(base::Context::Background(), req); });
  server.Held().Wait();
  // The second attempt is in the library's hands: the code was cleared, the flag in bit 31 of
  // the first attempt's error response kept. Read in a section, which excludes the loop.
  juq_move_to_coroutine(static_cast<juq_process*>(conn.loop->CPtr()));
  const uint32_t word = req.CPtr()->error;
  juq_move_from_coroutine();
  EXPECT_EQ(word, JUQ_MSG_ERR_REMOTE);
  server.AnswerHeld();
  submitter.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  auto xids = server.Xids();
  ASSERT_EQ(xids.size(), 2u);
  EXPECT_NE(xids[0].val, xids[1].val);
  EXPECT_EQ(msg_inline_head(req.CPtr())->xid.val, xids[1].val);
  req.Release();
  EXPECT_EQ(Stats().responses_live, 0);
}

TEST_F(HeldRequestTest, RetriableCodeOnEveryAttemptUnderAContextThatEndsGivesTheContextsError) {
  server.Script(std::vector<ScriptServer::Step>(16, ScriptServer::Step{ScriptServer::Action::Echo, juqerr::kConnectionLost}));
  base::Signal second = server.SignalAtRequest(2);
  ClntReqMsg req = Alloc();
  const auto start = Clock::now();
  // The context ends once the request has been submitted again after a failure with code 9.
  base::Error err = SubmitUntil(req, second);
  EXPECT_EQ(err, base::ErrCanceled()) << err.Text();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  released.WaitFor(1);
  EXPECT_EQ(req.RefCnt(), 1);
  EXPECT_GE(server.Xids().size(), 2u);
  req.Release();
  EXPECT_EQ(conn.client->InFlight(), 0);
}

TEST_F(HeldRequestTest, CallerReleasesFirstThenTheCompletionFreesIt) {
  server.Script({{ScriptServer::Action::Hold, 0}});
  ClntReqMsg req = Alloc();
  EXPECT_EQ(SubmitUntilHeld(req), base::ErrCanceled());
  EXPECT_EQ(req.RefCnt(), 2);
  EXPECT_EQ(conn.client->InFlight(), 1);
  req.Release();
  EXPECT_EQ(req.RefCnt(), 1);  // not freed: the library still holds the request
  EXPECT_NE(req.CPtr(), nullptr);
  EXPECT_EQ(conn.client->InFlight(), 1);
  server.AnswerHeld();
  released.WaitFor(1);
  EXPECT_EQ(req.RefCnt(), 0);
  EXPECT_EQ(req.CPtr(), nullptr);
  EXPECT_EQ(conn.client->InFlight(), 0);
}

TEST_F(HeldRequestTest, CompletionFirstThenTheCallerFreesIt) {
  server.Script({{ScriptServer::Action::Hold, 0}});
  ClntReqMsg req = Alloc();
  EXPECT_EQ(SubmitUntilHeld(req), base::ErrCanceled());
  EXPECT_EQ(req.RefCnt(), 2);
  server.AnswerHeld();
  released.WaitFor(1);
  EXPECT_EQ(req.RefCnt(), 1);
  EXPECT_EQ(conn.client->InFlight(), 1);
  EXPECT_FALSE(req.IsFailed());  // the outcome is there for the caller
  req.Release();
  EXPECT_EQ(conn.client->InFlight(), 0);
}

TEST_F(HeldRequestTest, CloseReturnsOnlyAfterTheGivenUpRequestIsReleased) {
  server.Script({{ScriptServer::Action::Hold, 0}});
  ClntReqMsg req = Alloc();
  EXPECT_EQ(SubmitUntilHeld(req), base::ErrCanceled());
  req.Release();
  EXPECT_EQ(req.RefCnt(), 1);
  // The finalisation completes the held request; its thread releases it; then the free.
  conn.client->Close();
  conn.closed = true;
  EXPECT_EQ(req.RefCnt(), 0);
  EXPECT_EQ(conn.client->InFlight(), 0);
  released.WaitFor(1);
}

// A request whose wait was given up tells its outcome once the library has completed it, and
// before it lets go of its hold: the answer, the code of a failed attempt whose retry pause the
// wait was given up in, or the close's code 34. A request whose submission returned its outcome
// tells nothing.
TEST_F(HeldRequestTest, AGivenUpRequestTellsItsOutcomeBeforeItsHoldIsDropped) {
  enum class End { Answered, RetryPause, Closed, NotGivenUp };
  struct Case {
    const char* name;
    End end;
    std::optional<uint32_t> code;  // none: told nothing; 0: told no error
  };
  // The close comes last: it ends the fixture's client.
  const Case cases[] = {{"answered", End::Answered, 0},
                        {"given up in the retry pause", End::RetryPause, juqerr::kConnectionLost},
                        {"not given up", End::NotGivenUp, std::nullopt},
                        {"completed by the close", End::Closed, juqerr::kClientClosing}};
  int given_up = 0;  // releases made by the threads of given-up waits so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script(c.end == End::RetryPause
                      ? std::vector<ScriptServer::Step>(16, {ScriptServer::Action::Echo, juqerr::kConnectionLost})
                      : std::vector<ScriptServer::Step>{{c.end == End::NotGivenUp ? ScriptServer::Action::Echo
                                                                                 : ScriptServer::Action::Hold,
                                                         0}});
    std::mutex mu;
    std::optional<base::Error> told;
    bool held_when_told = false;
    base::Signal told_signal;
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> watched = hold;
    ClntReqMsg req = Alloc();
    req.HoldUntilFreed(std::move(hold));
    req.OnGivenUpEnd([&](base::Error err) {
      std::lock_guard<std::mutex> lock(mu);
      told = std::move(err);
      held_when_told = !watched.expired();
      told_signal.Raise();
    });
    if (c.end == End::NotGivenUp) {
      base::Error err = conn.client->SubmitMsg(base::Context::Background(), req);
      EXPECT_FALSE(err) << err.Text();
    } else {
      // Given up once the request is held, or once it has been sent again after a failure.
      EXPECT_EQ(SubmitUntil(req, c.end == End::RetryPause ? server.SignalAtRequest(2) : server.Held()),
                base::ErrCanceled());
    }
    req.Release();
    if (c.end == End::Answered) server.AnswerHeld();
    if (c.end == End::Closed) conn.Close();
    if (c.code) {
      told_signal.Wait();
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_TRUE(told.has_value());
      if (*c.code == 0) {
        EXPECT_FALSE(*told) << told->Text();
      } else {
        EXPECT_TRUE(juqerr::Is(*told, *c.code)) << told->Text();
      }
      EXPECT_TRUE(held_when_told);
    }
    // Freed (by the thread of the given-up wait, which has made its release): the hold is gone,
    // and nothing was told that should not have been.
    if (c.end != End::NotGivenUp) released.WaitFor(++given_up);
    EXPECT_TRUE(watched.expired());
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(told.has_value(), c.code.has_value());
  }
}

// ---- Close ------------------------------------------------------------------------------------

class CloseTest : public juq_io_testing::NoBugReports {};

TEST_F(CloseTest, NothingInFlightFreesTheLibraryClient) {
  SimCluster sim("c1");
  const int64_t rpcs = Stats().rpcs_live;
  Connection conn;
  conn.Open("c1");
  EXPECT_EQ(Stats().rpcs_live, rpcs + 1);
  conn.client->Close();
  conn.closed = true;
  EXPECT_EQ(Stats().rpcs_live, rpcs);  // the connection record is gone with the client
  conn.Close();
}

TEST_F(CloseTest, OnALoopThatNeverStartedReturns) {
  SimCluster sim("c2");
  const int64_t rpcs = Stats().rpcs_live;
  Connection conn;
  conn.Open("c2", /*start=*/false);
  auto r = conn.client->AllocMsg(576, 64);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // A submission on a loop that does not run would never complete: refused.
  EXPECT_TRUE(juqerr::Is(conn.client->SubmitMsg(base::Context::Background(), r.value), juq_errno_to_err(ESHUTDOWN)));
  r.value.Release();
  conn.client->Close();
  conn.closed = true;
  EXPECT_EQ(Stats().rpcs_live, rpcs);
  conn.Close();
}

TEST_F(CloseTest, OnALoopWhoseStartFailedReturns) {
  SimCluster sim("c3");
  const int64_t rpcs = Stats().rpcs_live;
  Connection conn;
  conn.Open("c3", /*start=*/false);
  conn.loop->SetStackSize(1);  // no loop thread can start with it
  ASSERT_FALSE(conn.loop->Start("c3"));
  auto r = conn.client->AllocMsg(576, 64);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(juqerr::Is(conn.client->SubmitMsg(base::Context::Background(), r.value), juq_errno_to_err(ESHUTDOWN)));
  r.value.Release();
  conn.client->Close();
  conn.closed = true;
  EXPECT_EQ(Stats().rpcs_live, rpcs);
  conn.Close();
}

// ---- Programming errors -----------------------------------------------------------------------

class MDSClientDeathTest : public MDSClientTest {};

TEST_F(MDSClientDeathTest, ReleasedMessagesCannotBeReleasedOrTakenAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ClntReqMsg req = Get();
        req.Release();
        req.Release();
      },
      ::testing::ExitedWithCode(2), "^releasing already released message, refCnt: -1\n$");
  EXPECT_EXIT(
      {
        ClntReqMsg req = Get();
        req.Release();
        req.Get();
      },
      ::testing::ExitedWithCode(2), "^getting already released message, refCnt: 1\n$");
}

TEST_F(MDSClientTest, NoMessageFromTheLibraryGivesCode1AndCountsNothing) {
  for (uint32_t size : {0u, 23u}) {
    auto r = conn.client->AllocMsg(576, size);
    EXPECT_TRUE(juqerr::Is(r.err, juqerr::kNoMessage)) << size << ": " << r.err.Text();
    EXPECT_FALSE(r.value);
    EXPECT_EQ(conn.client->InFlight(), 0);
  }
}

TEST_F(MDSClientTest, ExtraReferencesKeepTheMessage) {
  ClntReqMsg req = Get();
  req.Get();
  EXPECT_EQ(req.RefCnt(), 2);
  req.Release();
  EXPECT_NE(req.CPtr(), nullptr);
  EXPECT_EQ(conn.client->InFlight(), 1);
  req.Release();
  EXPECT_EQ(req.CPtr(), nullptr);
  EXPECT_EQ(conn.client->InFlight(), 0);
}

}  // namespace
}  // namespace qdbus::rpc
