// The binding's small packages against the stand-in: the event loop, the wake-up registries,
// the engine, roles and states, identifiers, library errors, the log bridge and the profiler.
#include <gtest/gtest.h>
#include <juq/juq.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "juq_io/boundary.h"
#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/log/log.h"
#include "juq_io/profiler/profiler.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/internal.h"
#include "juq_io/rpc/roles.h"
#include "juq_io/testing/juq_io_testing.h"
#include "juq_io/types/ids.h"
#include "juq_io/utils/wait_cluster.h"

namespace qdbus {
namespace {

using juq_io_testing::NoBugReports;

// ---- Event loop -----------------------------------------------------------------------------

class EvtLoopTest : public NoBugReports {};

// Walks the whole life: allocated but not running, started, a job observed on the loop, then
// stopped, awaited and freed.
TEST_F(EvtLoopTest, LifeRunsJobsAndEndsNotRunning) {
  auto loop = event_loop::New();
  ASSERT_NE(loop, nullptr);
  EXPECT_FALSE(loop->IsRunning());
  EXPECT_NE(loop->CPtr(), nullptr);
  ASSERT_TRUE(loop->Start("a-rather-long-cluster-name"));
  EXPECT_TRUE(loop->IsRunning());

  // A job posted to the started loop runs on one of its threads.
  struct Ran {
    base::Signal done;
    std::atomic<void*> on{nullptr};
  } ran;
  // The job records the process it ran on, which must equal the loop's handle, showing it ran on
  // one of that loop's threads.
  juq_call_in_job(
      static_cast<juq_process*>(loop->CPtr()),
      [](void* p) {
        auto* r = static_cast<Ran*>(p);
        r->on.store(juq_current_process());
        r->done.Raise();
      },
      &ran);
  // Blocks until the job raises the signal, so the load below sees the store made on the loop
  // thread.
  ran.done.Wait();
  EXPECT_EQ(ran.on.load(), loop->CPtr());

  loop->Stop();
  EXPECT_FALSE(loop->IsRunning());
  loop->Wait();
  loop->Free();
  EXPECT_EQ(loop->CPtr(), nullptr);
  EXPECT_FALSE(loop->IsRunning());  // does not ask the library
}

TEST_F(EvtLoopTest, FailedStartIsFreedStraightAway) {
  auto loop = event_loop::New();
  ASSERT_NE(loop, nullptr);
  // The stack size is set before Start so that it applies to the loop threads started next.
  loop->SetStackSize(1 << 20);
  ASSERT_TRUE(loop->Start("first"));
  // The library refuses a second start.
  EXPECT_FALSE(loop->Start("second"));
  loop->Stop();
  loop->Wait();
  loop->Free();

  auto never = event_loop::New();
  ASSERT_NE(never, nullptr);
  never->Free();  // allocated, never started
  EXPECT_FALSE(never->IsRunning());
}

TEST_F(EvtLoopTest, TerminateReleasesInOneCall) {
  auto loop = event_loop::New();
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(loop->Start("t"));
  // Terminate is called on a running loop, with no Stop or Wait before it.
  loop->Terminate();
  EXPECT_EQ(loop->CPtr(), nullptr);
  EXPECT_FALSE(loop->IsRunning());
}

// ---- Wake-up registries -----------------------------------------------------------------------

TEST(WaitClusterTest, WakeBeforeWaitPassesAtOnceAndKeyCanBeRegisteredAgain) {
  auto reg = utils::NewWaitCluster();
  int obj = 0;
  utils::WaitEvent ev = reg->NewEvent(&obj);
  EXPECT_EQ(ev.Key(), &obj);
  reg->Wakeup(&obj);
  // A Wakeup before Wait leaves the signal raised, so Wait returns at once.
  ev.Wait();  // already woken
  EXPECT_TRUE(ev.WaitChan().Raised());

  // The woken event no longer occupies the key, so registering the same address again succeeds and
  // starts unraised.
  utils::WaitEvent again = reg->NewEvent(&obj);
  EXPECT_FALSE(again.WaitChan().Raised());
  std::thread waker([&] { reg->Wakeup(&obj); });
  again.Wait();
  waker.join();
}

TEST(WaitClusterTest, SameAddressInTheTwoRegistriesIsTwoEvents) {
  int obj = 0;
  // The request and endpoint registries are separate, so one address can be registered in each and
  // woken independently.
  utils::WaitEvent req = rpc::reqWaitCluster().NewEvent(&obj);
  utils::WaitEvent ep = rpc::epWaitCluster().NewEvent(&obj);
  notifyEpAttached(&obj);
  EXPECT_TRUE(ep.WaitChan().Raised());
  EXPECT_FALSE(req.WaitChan().Raised());
  reqProcessed(&obj);
  EXPECT_TRUE(req.WaitChan().Raised());

  // The other two exported callbacks wake their own registries as well.
  utils::WaitEvent req2 = rpc::reqWaitCluster().NewEvent(&obj);
  utils::WaitEvent ep2 = rpc::epWaitCluster().NewEvent(&obj);
  clntHandleMsgResp(&obj);
  notifyEpClosed(&obj);
  req2.Wait();
  ep2.Wait();
}

TEST(WaitClusterTest, ManyKeysWokenInAnyOrderResumeOnlyTheirOwnWaiter) {
  // Each of 64 waiter threads blocks on its own key, then four waker threads wake all the keys,
  // and every waiter must resume.
  constexpr int kKeys = 64;
  auto reg = utils::NewWaitCluster();
  std::vector<char> objs(kKeys);
  std::vector<utils::WaitEvent> events;
  for (auto& o : objs) events.push_back(reg->NewEvent(&o));
  std::vector<std::atomic<bool>> resumed(kKeys);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kKeys; ++i) {
    waiters.emplace_back([&, i] {
      events[i].Wait();
      resumed[i].store(true);
    });
  }
  std::vector<int> order(kKeys);
  for (int i = 0; i < kKeys; ++i) order[i] = i;
  // A fixed seed keeps the shuffled wake order the same on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Woken from several threads at once, in a shuffled order.
  std::vector<std::thread> wakers;
  for (int t = 0; t < 4; ++t) {
    wakers.emplace_back([&, t] {
      // Waker t takes every fourth slot of the shuffled order, starting at t, so the four wakers
      // cover all 64 keys between them with no overlap.
      for (int k = t; k < kKeys; k += 4) reg->Wakeup(&objs[order[k]]);
    });
  }
  for (auto& w : wakers) w.join();
  for (auto& w : waiters) w.join();
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(resumed[i].load()) << i;
  // Every key is free again.
  for (auto& o : objs) {
    // Registering and waking each key again would end the process if any earlier event still held
    // its key.
    reg->NewEvent(&o);
    reg->Wakeup(&o);
  }
}

TEST(WaitClusterTest, WakingAGivenUpWaitOnlyRaisesTheSignal) {
  auto reg = utils::NewWaitCluster();
  int obj = 0;
  {
    utils::WaitEvent ev = reg->NewEvent(&obj);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // The cancelled context makes the wait return ErrCanceled without the key having been woken.
    EXPECT_EQ(ev.WaitChan().Wait(ctx), base::ErrCanceled());  // the waiter gives up
  }
  // Waking after the waiter gave up and the event went out of scope still finds the key, and it
  // frees the key for the next NewEvent.
  reg->Wakeup(&obj);
  reg->NewEvent(&obj);
  reg->Wakeup(&obj);
}

TEST(WaitClusterDeathTest, MisuseEndsTheProcessWithStatus2) {
  // The threadsafe style re-runs the test binary for each death check, so the registries start
  // fresh in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int obj = 0;
  // Registering one key twice, and waking a key never registered, each exit with status 2 and a
  // single fixed line on stderr.
  EXPECT_EXIT(
      {
        auto reg = utils::NewWaitCluster();
        reg->NewEvent(&obj);
        reg->NewEvent(&obj);
      },
      ::testing::ExitedWithCode(2), "^Wait event already exists\n$");
  EXPECT_EXIT(
      {
        auto reg = utils::NewWaitCluster();
        reg->Wakeup(&obj);
      },
      ::testing::ExitedWithCode(2), "^Wait event not found\n$");
  // The same from the exported callback, as a loop thread would hit it.
  EXPECT_EXIT(reqProcessed(&obj), ::testing::ExitedWithCode(2), "^Wait event not found\n$");
}

// ---- Engine, roles, states --------------------------------------------------------------------

class EngineTest : public NoBugReports {};

TEST_F(EngineTest, FollowsItsLoopAndSetsItsIdentity) {
  auto loop = event_loop::New();
  ASSERT_NE(loop, nullptr);
  // Role 4 is passed raw and must land unchanged in the library's engine record.
  rpc::Engine eng = rpc::NewEngine(*loop, rpc::Role_t{4});
  auto* rec = static_cast<juq_rpc_engine*>(eng.CPtr());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->role, 4);
  EXPECT_EQ(eng.evtLoopCPtr(), loop->CPtr());
  // The engine reports its loop's state, not its own: false before Start and true after.
  EXPECT_FALSE(eng.evtLoopRunning());
  ASSERT_TRUE(loop->Start("eng"));
  EXPECT_TRUE(eng.evtLoopRunning());

  // Preset high bits show that SetNodeId ORs in the bit of value 1 rather than overwriting flags,
  // so 0xf0 becomes 0xf1.
  rec->flags = 0xf0;
  eng.SetNodeId(types::NodeId{0xabcdef});
  EXPECT_EQ(rec->flags, 0xf1u);  // only the bit of value 1 is added
  EXPECT_EQ(rec->local_id, 0xabcdefu);
  eng.SetHostId(types::NodeId{42});
  EXPECT_EQ(rec->host_id.id, 42u);
  types::ClusterId cid;
  // Init fills the two words in order, and SetClusterId copies them into the record's val[0] and
  // val[1].
  cid.Init(7, 9);
  eng.SetClusterId(&cid);
  EXPECT_EQ(rec->cluster_id.val[0], 7u);
  EXPECT_EQ(rec->cluster_id.val[1], 9u);

  loop->Stop();
  loop->Wait();
  loop->Free();
}

TEST(RolesTest, NamesAndUnknownValues) {
  const struct {
    unsigned value;
    const char* role;
  } roles[] = {{0, "TEST"}, {1, "CLNT"}, {2, "CS"},  {3, "MDS"}, {4, "TOOL"},
               {5, "SVC"},  {6, "<unknown role 6>"}, {255, "<unknown role 255>"}};
  // Values past the named roles print as <unknown role N>, up to 255, the largest uint8_t.
  for (const auto& c : roles) EXPECT_EQ(rpc::Role_t{static_cast<uint8_t>(c.value)}.String(), c.role) << c.value;
  const struct {
    uint64_t value;
    const char* state;
  } states[] = {{0, "UNCONN"}, {1, "CONNECT"},  {2, "AUTH"},  {3, "AUTHWAIT"}, {4, "APPWAIT"},
                {5, "WORK"},   {6, "HOLDDOWN"}, {7, "ABORT"}, {8, "DESTROY"},  {9, "<unknown state 9>"}};
  for (const auto& c : states) EXPECT_EQ(rpc::EpState_t{c.value}.String(), c.state) << c.value;
}

// ---- Identifiers ------------------------------------------------------------------------------

TEST(IdsTest, NodeIdTextAndClusterId) {
  // NodeId prints as 16 zero-padded lower-case hex digits, so 31 reads 000000000000001f.
  EXPECT_EQ(types::NodeId{31}.String(), "000000000000001f");
  EXPECT_EQ(types::NodeId{0}.String(), "0000000000000000");
  EXPECT_EQ(types::NodeId{UINT64_MAX}.String(), "ffffffffffffffff");
  types::ClusterId id;
  id.Init(1, UINT64_MAX);
  EXPECT_EQ(id.Val[0], 1u);
  EXPECT_EQ(id.Val[1], UINT64_MAX);
}

// ---- Library errors ---------------------------------------------------------------------------

TEST(JuqerrTest, EveryCodeCarriesTheLibraryDescription) {
  // The list mixes named codes with the raw values 5, 77 and the largest uint32_t, to show that
  // every code, named or not, gets the same text format.
  const uint32_t codes[] = {juqerr::kNoMessage,       juqerr::kMalformed,     juqerr::kServerBusy,
                            5,                        juqerr::kNotFound,      juqerr::kConnectionLost,
                            juqerr::kServiceUnavailable, juqerr::kTimedOut, juqerr::kWaitExpired,
                            juqerr::kClientClosing,   juqerr::kServerUnreachable, juqerr::kAlreadyExists,
                            juqerr::kTemporarilyUnavailable, juqerr::kGenerationMismatch, 77, 4294967295u};
  for (uint32_t code : codes) {
    base::Error err = juqerr::New(code);
    // The text is always "juq error", the decimal code, a colon and juq_strerror of the code.
    EXPECT_EQ(err.Text(), "juq error " + std::to_string(code) + ": " + juq_strerror(code)) << code;
    EXPECT_TRUE(juqerr::Is(err, code));
    EXPECT_EQ(juqerr::CodeOf(err), code);
  }
  EXPECT_EQ(juqerr::New(34).Text(), "juq error 34: client is closing");
  EXPECT_EQ(juqerr::New(4294967295u).Text().rfind("juq error 4294967295: ", 0), 0u);
  // Only the error itself counts, not one it wraps.
  base::Error wrapped = base::Wrap(juqerr::New(34), "closing");
  EXPECT_FALSE(juqerr::Is(wrapped, 34));
  EXPECT_FALSE(juqerr::CodeOf(wrapped).has_value());
  EXPECT_NE(wrapped.Find<juqerr::Error>(), nullptr);
  EXPECT_FALSE(juqerr::Is(base::NewError("x"), 34));
}

// ---- Log bridge and profiler ------------------------------------------------------------------

struct Lines {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;  // guarded by mu
  std::vector<bool> on_loop;                       // guarded by mu

  // The handler records each line under mu, together with whether it arrived on a library loop
  // thread.
  log::Handler Handler() {
    return [this](int level, std::string text) {
      bool loop = juq_current_process() != nullptr;
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(level, std::move(text));
      on_loop.push_back(loop);
    };
  }
};

TEST(LogTest, LevelHandlerAndLinesAsTheLibraryGaveThem) {
  const int initial = log::CurrentLevel();
  EXPECT_EQ(initial, get_level());  // copied from the library before main

  Lines got;
  log::SetHandler(got.Handler());
  log_handler(200, "a\0b\n", 4);  // the level is never sign-extended; zero bytes are kept
  log_handler(3, "", 0);
  // A len of 3 cuts the text, so only its first three bytes are delivered.
  log_handler(5, "cut here", 3);
  {
    std::lock_guard<std::mutex> lock(got.mu);
    ASSERT_EQ(got.lines.size(), 3u);
    EXPECT_EQ(got.lines[0].first, 200);
    EXPECT_EQ(got.lines[0].second, std::string("a\0b\n", 4));
    EXPECT_EQ(got.lines[1], (std::pair<int, std::string>{3, ""}));
    EXPECT_EQ(got.lines[2], (std::pair<int, std::string>{5, "cut"}));
  }

  // SetLevel writes through to the library word, and the initial level is restored so later tests
  // see it unchanged.
  log::SetLevel(7);
  EXPECT_EQ(log::CurrentLevel(), 7);
  EXPECT_EQ(__juq_log_level, 7);
  log::SetLevel(initial);
  EXPECT_EQ(__juq_log_level, initial);
  log::SetHandler(nullptr);
  // With the handler cleared, library lines are discarded, so the count stays at three.
  log_handler(3, "dropped", 7);
  std::lock_guard<std::mutex> lock(got.mu);
  EXPECT_EQ(got.lines.size(), 3u);
}

TEST(ProfilerTest, SwitchesTheLibraryFlag) {
  profiler::Enable(true);
  EXPECT_EQ(__juq_profiler_enabled, 1);
  profiler::Enable(false);
  EXPECT_EQ(__juq_profiler_enabled, 0);
}

}  // namespace
}  // namespace qdbus
