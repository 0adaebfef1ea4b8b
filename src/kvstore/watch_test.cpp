// Paged reads and watches against the simulated metadata server over the stand-in transport.
#include <gtest/gtest.h>
#include <juq_contract.h>
#include <juq_harness.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "juq_io/juqerr/error.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/testing/sim_cluster.h"
#include "kvstore/testing/watch_testing.h"
#include "kvstore/watch_internal.h"
#include "base/testing/fake_clock.h"
#include "scheduler.h"

namespace qdbus::kvstore {
namespace {

using namespace std::chrono_literals;
using testing::SimCluster;
using testing::SimClusterOptions;
using testing::Counter;
using testing::Final;
using testing::Next;
using testing::Show;
using testing::WaitFor;

// The pauses of watches, taken on a fake clock (no time passes), and a wait for them.
struct PauseLog {
  base::testing::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::nanoseconds> pauses;  // guarded by mu

  pauseFn fn() {
    return [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      clock.Sleep(d);
      {
        std::lock_guard<std::mutex> lock(mu);
        pauses.push_back(d);
      }
      cv.notify_all();
      return ctx.Err();
    };
  }
  std::vector<std::chrono::nanoseconds> WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return pauses.size() >= n; })) << "pauses: " << pauses.size();
    return pauses;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return pauses.size();
  }
};

// Every test fails on any report of a broken library contract.
class GetFullTest : public juq_contract::Test {};
class WatchTest : public juq_contract::Test {};
class CloseTest : public juq_contract::Test {};

OpOpt IgnoreErrors() {
  return WithWatchHandleError([](base::Error) { return base::Error(); });
}

// A full read over many pages while another thread writes and deletes under the prefix: the
// result is the store's content at the returned storage generation, keys deleted meanwhile
// marked.
TEST_F(GetFullTest, ManyPagesWhileWriting) {
  SimClusterOptions o;
  o.max_msg_size = 600;  // a handful of items per page
  SimCluster c(o);
  std::map<std::string, std::pair<std::string, uint64_t>> want;  // the store as it evolves
  for (int i = 0; i < 400; ++i) {
    char key[32];
    snprintf(key, sizeof key, "/p/key%04d", i);
    std::string v = "value" + std::to_string(i);
    want[key] = {v, c.sim().Put(key, v, 0ms)};
  }
  c.sim().Put("/q/outside", "x", 0ms);

  struct Change {
    uint64_t gen;
    std::string key;
    std::optional<std::string> value;
  };
  std::vector<Change> log;  // the writer's, read after it has ended

  // After every page the reader lets the writer thread make a few more changes, so that the
  // pages are read while the store changes under them.
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0, made = 0;  // guarded by mu
  bool stop = false;          // guarded by mu
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int n = 0;; ++n) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || made < allowed; });
        if (stop) return;
      }
      char key[32];
      snprintf(key, sizeof key, "/p/key%04d", static_cast<int>(rng() % 420));
      if (rng() % 3 == 0) {
        uint64_t g = c.sim().Delete(key);
        if (g != 0) log.push_back({g, key, std::nullopt});
      } else {
        std::string v = "w" + std::to_string(n);
        log.push_back({c.sim().Put(key, v, 0ms), key, v});
      }
      std::lock_guard<std::mutex> lock(mu);
      ++made;
      cv.notify_all();
    }
  });
  OpOpt afterEachPage = [&](opCtx& oc) {
    oc.getFullBeforeNewIterFn = [&](const base::Context&) {
      std::unique_lock<std::mutex> lock(mu);
      allowed += 3;
      cv.notify_all();
      cv.wait(lock, [&] { return made >= allowed; });
      return base::Error();
    };
  };
  const uint64_t pagesBefore = Counter(c, "getrange");
  auto r = c.kv().GetFull(base::Context::Background(), "/p/", {WithPrefix(), afterEachPage});
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    cv.notify_all();
  }
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_GE(Counter(c, "getrange") - pagesBefore, 50u);
  EXPECT_FALSE(r.value.More);
  ASSERT_GE(log.size(), 100u);

  // The store at the result's generation, from what the simulator answered the writer.
  for (const auto& ch : log) {
    if (ch.gen > r.value.StorageGeneration) continue;
    if (ch.value) {
      want[ch.key] = {*ch.value, ch.gen};
    } else {
      want.erase(ch.key);
    }
  }
  std::map<std::string, std::pair<std::string, uint64_t>> got;
  std::string prev;
  int marked = 0;
  for (const auto& kv : r.value.KVs) {
    EXPECT_LT(prev, kv->Key) << "ascending key order";
    prev = kv->Key;
    if (kv->Flags & ItemFlagDeleted) {
      ++marked;
      EXPECT_EQ(want.count(kv->Key), 0u) << kv->Key << " is marked deleted but present";
      EXPECT_LE(kv->Generation, r.value.StorageGeneration);
      continue;
    }
    got[kv->Key] = {kv->Value, kv->Generation};
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(marked, 0) << "keys deleted during the read stay, marked";
}

TEST_F(GetFullTest, OnePageStartsNoWatch) {
  SimCluster c;
  c.sim().Put("/a/1", "one", 0ms);
  c.sim().Put("/a/2", "two", 0ms);
  auto r = c.kv().GetFull(base::Context::Background(), "/a/", {WithPrefix()});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Show(r.value.KVs), "/a/1@2 /a/2@3");
  EXPECT_EQ(r.value.StorageGeneration, 3u);
  EXPECT_EQ(Counter(c, "watch"), 0u);
}

TEST_F(GetFullTest, FailedPageFailsTheRead) {
  SimCluster c;
  c.sim().Put("/a/1", "one", 0ms);
  c.sim().InjectFault(mdssim::OpKind::GetRange, {mdssim::Fault::Type::Error, 4, {}, 1});
  auto r = c.kv().GetFull(base::Context::Background(), "/a/", {WithPrefix()});
  EXPECT_TRUE(juqerr::Is(r.err, 4)) << r.err.Text();
  EXPECT_TRUE(r.value.KVs.empty());
}

// The caller's context ends while a read over several pages catches up: the read fails with
// that context's error, never returns a result that is not caught up.
TEST_F(GetFullTest, ContextEndsDuringCatchUp) {
  SimClusterOptions o;
  o.max_msg_size = 600;
  SimCluster c(o);
  for (int i = 0; i < 30; ++i) c.sim().Put("/u/key" + std::to_string(100 + i), "value", 0ms);
  c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Delay, 0, 10000ms, 1});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    WaitFor([&] { return Counter(c, "watch") >= 1; }, "the catch-up request");
    cancel();
  });
  auto r = c.kv().GetFull(ctx, "/u/", {WithPrefix()});
  canceller.join();
  EXPECT_EQ(r.err, base::ErrCanceled()) << r.err.Text();
  EXPECT_TRUE(r.value.KVs.empty());
  c.sim().ClearFaults();
}

// A watch delivers puts, deletions and expiries in generation order with their flags; the
// result's own content is never sent.
TEST_F(WatchTest, PutsDeletesAndExpiriesInOrder) {
  auto sched = std::make_shared<mdssim::ManualScheduler>();
  SimClusterOptions o;
  o.service.scheduler = sched;
  SimCluster c(o);
  c.sim().Put("/w/a", "a0", 0ms);
  c.sim().Put("/w/b", "b0", 0ms);
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/w/", {WithPrefix()});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Show(r.value.Response.KVs), "/w/a@2 /w/b@3");

  std::vector<uint64_t> gens;
  gens.push_back(c.sim().Put("/w/c", "c1", 1000ms));
  gens.push_back(c.sim().Put("/w/a", "a1", 0ms));
  c.sim().Put("/x/outside", "x", 0ms);
  gens.push_back(c.sim().Delete("/w/b"));
  sched->Advance(2s);  // /w/c expires
  gens.push_back(c.sim().Generation());

  std::vector<std::shared_ptr<KV>> seen;
  while (seen.size() < 4) {
    auto b = Next(r.value.Chan);
    ASSERT_TRUE(b && !b->Closed);
    ASSERT_FALSE(b->KVs.empty());
    EXPECT_GE(b->StorageGeneration, b->KVs.back()->Generation);
    for (auto& kv : b->KVs) seen.push_back(kv);
  }
  EXPECT_EQ(Show(seen), "/w/c@" + std::to_string(gens[0]) + " /w/a@" + std::to_string(gens[1]) + " /w/b@" +
                            std::to_string(gens[2]) + "/4 /w/c@" + std::to_string(gens[3]) + "/5");
  EXPECT_EQ(seen[0]->Value, "c1");
  EXPECT_EQ(seen[0]->TTL, 1s);
  EXPECT_EQ(seen[1]->Value, "a1");
  // Changing the result does not touch the watch's state.
  r.value.Response.KVs.clear();
  r.value.Stop();
  auto f = Final(r.value.Chan);
  EXPECT_FALSE(f.Error) << f.Error.Text();
  EXPECT_TRUE(f.KVs.empty());
  EXPECT_EQ(f.StorageGeneration, 0u);
}

// With report-empty a watch answers an empty batch at once; code 13 sends nothing and the next
// request goes out at once, from the same generation.
TEST_F(WatchTest, ReportEmptyAndWaitExpired) {
  SimCluster c;
  PauseLog pauses;
  c.kv().watchers().pause = pauses.fn();
  c.sim().Put("/e/a", "a", 0ms);
  const uint64_t g = c.sim().Generation();

  {
    WatchStream w = watch(c.kv(), base::Context::Background(), "/e/", g, GetResponse{g, {}, false}, {},
                          {WithPrefix(), withFlags(FlagReportEmpty)});
    auto b = Next(w.Chan);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->Closed);
    EXPECT_TRUE(b->KVs.empty());
    EXPECT_EQ(b->StorageGeneration, g);
    w.Stop();
    EXPECT_FALSE(Final(w.Chan).Error);
  }

  c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, juqerr::kWaitExpired, {}, 3});
  const uint64_t watchesBefore = Counter(c, "watch");
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/e/", {WithPrefix(), IgnoreErrors()});
  ASSERT_FALSE(r.err);
  WaitFor([&] { return Counter(c, "watch") >= watchesBefore + 4; }, "the request after three code 13 answers");
  uint64_t put = c.sim().Put("/e/b", "b", 0ms);
  auto b = Next(r.value.Chan);
  ASSERT_TRUE(b);
  EXPECT_EQ(Show(b->KVs), "/e/b@" + std::to_string(put));
  EXPECT_EQ(Counter(c, "faults"), 3u);
  EXPECT_EQ(pauses.Count(), 0u) << "code 13 is followed by no pause";
  r.value.Stop();
}

// A held watch overtaken by compaction resyncs; with nothing changed in its range it sends
// nothing and goes on from the newly read generation.
TEST_F(WatchTest, CompactionWhileHeld) {
  SimCluster c;
  c.sim().Put("/h/a", "a", 0ms);
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/h/", {WithPrefix()});
  ASSERT_FALSE(r.err);
  WaitFor([&] { return Counter(c, "watches_pending") == 1; }, "the watch to be held");
  c.sim().Put("/other/1", "x", 0ms);
  c.sim().Put("/other/2", "x", 0ms);
  const uint64_t reads = Counter(c, "getrange");
  c.sim().Compact(std::nullopt);
  WaitFor([&] { return Counter(c, "getrange") > reads; }, "the resync read");
  uint64_t put = c.sim().Put("/h/b", "b", 0ms);
  auto b = Next(r.value.Chan);
  ASSERT_TRUE(b);
  EXPECT_EQ(Show(b->KVs), "/h/b@" + std::to_string(put));
  r.value.Stop();
  EXPECT_FALSE(Final(r.value.Chan).Error);
}

// A watch behind the compacted history resyncs and sends exactly the differences to its state.
TEST_F(WatchTest, CompactionWhileBehind) {
  SimCluster c;
  for (const char* k : {"/b/a", "/b/b", "/b/c", "/b/d"}) c.sim().Put(k, "v0", 0ms);
  auto before = c.kv().GetFull(base::Context::Background(), "/b/", {WithPrefix()});
  ASSERT_FALSE(before.err);
  const uint64_t g0 = before.value.StorageGeneration;

  uint64_t gb = c.sim().Put("/b/b", "v1", 0ms);
  c.sim().Delete("/b/a");
  uint64_t ge = c.sim().Put("/b/e", "v1", 0ms);
  c.sim().Put("/b/c", "v1", 0ms);
  c.sim().Put("/b/c", "v0", 0ms);  // same value, newer generation: a change all the same
  uint64_t gc = c.sim().Generation();
  c.sim().Put("/z/outside", "x", 0ms);
  c.sim().Compact(std::nullopt);
  const uint64_t now = c.sim().Generation();

  WatchStream w = watch(c.kv(), base::Context::Background(), "/b/", g0, before.value.copy(),
                        update(c.kv(), base::Context::Background(), "/b/", {WithPrefix()}), {WithPrefix()});
  auto b = Next(w.Chan);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->StorageGeneration, now);
  // The store kept no record of /b/a's deletion: it carries the newly read storage generation.
  EXPECT_EQ(Show(b->KVs), "/b/b@" + std::to_string(gb) + " /b/e@" + std::to_string(ge) + " /b/c@" +
                              std::to_string(gc) + " /b/a@" + std::to_string(now) + "/4");
  // The watch goes on from the newly read state: a deletion is reported once, then nothing old.
  uint64_t gd = c.sim().Delete("/b/d");
  auto d = Next(w.Chan);
  ASSERT_TRUE(d);
  EXPECT_EQ(Show(d->KVs), "/b/d@" + std::to_string(gd) + "/4");
  w.Stop();
  EXPECT_FALSE(Final(w.Chan).Error);
}

// A resync of a single-key watch reads the key as a range; a key gone meanwhile is reported
// deleted, with the newly read storage generation.
TEST_F(WatchTest, SingleKeyResyncReportsDeletion) {
  SimCluster c;
  c.sim().Put("/k", "v", 0ms);
  c.sim().Put("/k0", "not watched", 0ms);
  auto before = c.kv().GetFull(base::Context::Background(), "/k");
  ASSERT_FALSE(before.err);
  ASSERT_EQ(Show(before.value.KVs), "/k@2");
  c.sim().Delete("/k");
  c.sim().Put("/k1", "not watched", 0ms);
  c.sim().Compact(std::nullopt);
  WatchStream w = watch(c.kv(), base::Context::Background(), "/k", before.value.StorageGeneration,
                        before.value.copy(), update(c.kv(), base::Context::Background(), "/k", {}), {});
  auto b = Next(w.Chan);
  ASSERT_TRUE(b);
  EXPECT_EQ(Show(b->KVs), "/k@" + std::to_string(c.sim().Generation()) + "/4");
  w.Stop();
}

// Failed requests with a handler that lets the watch go on: pauses of 10 ms doubling up to 10 s,
// back to 10 ms after a success.
TEST_F(WatchTest, BackOffAfterFailures) {
  SimCluster c;
  PauseLog pauses;
  c.kv().watchers().pause = pauses.fn();
  std::atomic<int> handled{0};
  OpOpt handler = WithWatchHandleError([&](base::Error e) {
    EXPECT_TRUE(juqerr::Is(e, 4)) << e.Text();
    ++handled;
    return base::Error();
  });
  c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, 4, {}, 13});
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/f/", {WithPrefix(), handler});
  ASSERT_FALSE(r.err);
  auto p = pauses.WaitCount(13);
  std::vector<std::chrono::nanoseconds> want = {10ms,   20ms,   40ms,   80ms, 160ms, 320ms, 640ms,
                                                1280ms, 2560ms, 5120ms, 10s,   10s,   10s};
  EXPECT_EQ(p, want);
  EXPECT_EQ(handled.load(), 13);
  EXPECT_EQ(pauses.clock.Now() - base::Clock::TimePoint{}, 10230ms + 3 * 10s) << "time on the fake clock";

  // A success, then one more failure: the pause is 10 ms again.
  WaitFor([&] { return Counter(c, "watches_pending") == 1; }, "the watch to be held");
  c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, 4, {}, 1});
  uint64_t put = c.sim().Put("/f/a", "a", 0ms);
  auto b = Next(r.value.Chan);
  ASSERT_TRUE(b);
  EXPECT_EQ(Show(b->KVs), "/f/a@" + std::to_string(put));
  p = pauses.WaitCount(14);
  EXPECT_EQ(p.back(), 10ms);
  r.value.Stop();
  EXPECT_FALSE(Final(r.value.Chan).Error);
}

// What ends a watch: code 1 even with a handler, a handler's own error, the first failure
// without a handler.
TEST_F(WatchTest, FailuresThatEndIt) {
  SimCluster c;
  PauseLog pauses;
  c.kv().watchers().pause = pauses.fn();
  const base::Error mine = base::NewError("handler says stop");
  struct Case {
    const char* name;
    uint32_t code;
    OpOpts extra;
    std::function<bool(const base::Error&)> want;
  };
  Case cases[] = {
      {"code 1 with a forgiving handler", 1, {IgnoreErrors()}, [](const base::Error& e) { return juqerr::Is(e, 1); }},
      {"handler's error", 4,
       {WithWatchHandleError([mine](base::Error) { return mine; })},
       [mine](const base::Error& e) { return e == mine; }},
      {"no handler", 4, {}, [](const base::Error& e) { return juqerr::Is(e, 4); }},
  };
  for (auto& cs : cases) {
    c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, cs.code, {}, 1});
    OpOpts opts = {WithPrefix()};
    opts.insert(opts.end(), cs.extra.begin(), cs.extra.end());
    auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/f/", opts);
    ASSERT_FALSE(r.err) << cs.name;
    auto f = Final(r.value.Chan);
    EXPECT_TRUE(f.Closed) << cs.name;
    EXPECT_TRUE(cs.want(f.Error)) << cs.name << ": " << f.Error.Text();
  }
  EXPECT_EQ(pauses.Count(), 0u);
}

// The end of a watch: stopped while the caller's context lives; the caller's context cancelled
// or past its deadline; a receiver that stops reading.
TEST_F(WatchTest, HowItEnds) {
  SimCluster c;
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    WatchStream w = c.kv().Watch(ctx, "/s/", {WithPrefix()});
    cancel();
    for (auto b = Next(w.Chan); b; b = Next(w.Chan)) {
      EXPECT_TRUE(b->Closed);
      EXPECT_EQ(b->Error, base::ErrCanceled()) << b->Error.Text();
    }
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    WatchStream w = c.kv().Watch(ctx, "/s/", {WithPrefix()});
    for (auto b = Next(w.Chan); b; b = Next(w.Chan)) {
      EXPECT_TRUE(b->Closed);
      EXPECT_EQ(b->Error, base::ErrDeadlineExceeded()) << b->Error.Text();
    }
    cancel();
  }
  {
    // The receiver reads nothing: the change batch waits in the queue, the final batch is
    // dropped after its time and the queue is closed.
    const uint64_t requests = Counter(c, "watch");
    WatchStream w = c.kv().Watch(base::Context::Background(), "/s/", {WithPrefix()});
    uint64_t g1 = c.sim().Put("/s/a", "1", 0ms);
    WaitFor([&] { return Counter(c, "watch") >= requests + 2; }, "the request after the first batch");
    auto t0 = std::chrono::steady_clock::now();
    w.Stop();
    ASSERT_FALSE(c.kv().Close(base::Context::Background()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    auto b = Next(w.Chan);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->Closed);
    EXPECT_EQ(Show(b->KVs), "/s/a@" + std::to_string(g1));
    EXPECT_FALSE(Next(w.Chan)) << "the final batch was dropped and the queue closed";
  }
}

// With a delivery function, every batch and then the final one go to it on the watch's own
// thread, and the watch's next request goes out only once it has returned; the queue closes
// without a batch. The read before it still catches up over several pages through its own queue.
TEST_F(WatchTest, DeliveredInPlace) {
  SimClusterOptions o;
  o.max_msg_size = 600;  // the read takes several pages, and a catch-up watch
  SimCluster c(o);
  for (int i = 0; i < 30; ++i) c.sim().Put("/d/key" + std::to_string(100 + i), "value", 0ms);

  WatchChan delivered(16);
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;                    // guarded by mu: the function waits while set
  std::set<std::thread::id> threads;    // guarded by mu
  int calls = 0;                        // guarded by mu
  OpOpt deliver = WithWatchDeliver([&](const base::Context&, WatchResponse b) {
    std::unique_lock<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    EXPECT_TRUE(delivered.TrySend(std::move(b)));
  });
  const uint64_t pages = Counter(c, "getrange");
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/d/", {WithPrefix(), deliver});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_GT(Counter(c, "getrange") - pages, 1u);
  EXPECT_EQ(r.value.Response.KVs.size(), 30u);

  {
    std::lock_guard<std::mutex> lock(mu);
    hold = true;
  }
  const uint64_t g1 = c.sim().Put("/d/a", "1", 0ms);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return calls == 1; }));
  }
  // Held in the function: no request of the watch waits at the server.
  const uint64_t g2 = c.sim().Put("/d/b", "2", 0ms);
  EXPECT_EQ(Counter(c, "watches_pending"), 0u);
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  auto b1 = Next(delivered);
  ASSERT_TRUE(b1);
  EXPECT_EQ(Show(b1->KVs), "/d/a@" + std::to_string(g1));
  auto b2 = Next(delivered);
  ASSERT_TRUE(b2);
  EXPECT_EQ(Show(b2->KVs), "/d/b@" + std::to_string(g2));

  r.value.Stop();
  auto f = Next(delivered);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Closed);
  EXPECT_FALSE(f->Error) << f->Error.Text();
  EXPECT_FALSE(Next(r.value.Chan)) << "the queue closes without a batch";
  ASSERT_FALSE(c.kv().Close(base::Context::Background()));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(WatchTest, FailedInitialReadIsTheFinalBatch) {
  SimCluster c;
  c.sim().InjectFault(mdssim::OpKind::GetRange, {mdssim::Fault::Type::Error, 4, {}, 1});
  WatchStream w = c.kv().Watch(base::Context::Background(), "/i/", {WithPrefix()});
  auto f = Final(w.Chan);
  EXPECT_TRUE(juqerr::Is(f.Error, 4)) << f.Error.Text();
  EXPECT_EQ(Counter(c, "watch"), 0u);
}

TEST(WatchDeathTest, StorageGenerationRefused) {
  EXPECT_EXIT(
      {
        SimCluster c;
        c.kv().Watch(base::Context::Background(), "/k", {WithStorageGeneration(5)});
      },
      ::testing::ExitedWithCode(2), "kv: can't use WithStorageGeneration with Watch\\(\\)");
}

// Over 10,000 random changes with compactions and injected failures in between, the view a
// receiver rebuilds from its batches equals the store, and every key's last change arrived.
TEST_F(WatchTest, ConvergesOverRandomChanges) {
  SimClusterOptions o;
  o.max_msg_size = 4096;
  SimCluster c(o);
  PauseLog pauses;
  c.kv().watchers().pause = pauses.fn();
  const int kKeys = 150;
  auto key = [](int i) {
    char k[32];
    snprintf(k, sizeof k, "/c/key%03d", i);
    return std::string(k);
  };
  for (int i = 0; i < kKeys; i += 2) c.sim().Put(key(i), "init", 0ms);

  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/c/", {WithPrefix(), IgnoreErrors()});
  ASSERT_FALSE(r.err);
  std::map<std::string, std::shared_ptr<KV>> view;
  for (auto& kv : r.value.Response.KVs) view[kv->Key] = kv;

  const std::string sentinel = "/c/~end";
  std::thread writer([&] {
    std::mt19937 rng(42);
    for (int n = 0; n < 10000; ++n) {
      int k = static_cast<int>(rng() % kKeys);
      if (rng() % 4 == 0) {
        c.sim().Delete(key(k));
      } else {
        c.sim().Put(key(k), "v" + std::to_string(n), 0ms);
      }
      if (n % 997 == 500) c.sim().Compact(std::nullopt);
      if (n % 1499 == 700) c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, 4, {}, 2});
      if (n % 2503 == 1200) c.sim().InjectFault(mdssim::OpKind::GetRange, {mdssim::Fault::Type::Error, 4, {}, 1});
      if (n % 50 == 0) std::this_thread::yield();
    }
    c.sim().Put(sentinel, "end", 0ms);
  });

  bool done = false;
  int batches = 0;
  while (!done) {
    auto b = Next(r.value.Chan);
    ASSERT_TRUE(b && !b->Closed) << (b ? b->Error.Text() : "closed");
    ++batches;
    uint64_t prev = 0;
    for (auto& kv : b->KVs) {
      EXPECT_GE(kv->Generation, prev) << "changes in generation order";
      prev = kv->Generation;
      view[kv->Key] = kv;
      if (kv->Key == sentinel) done = true;
    }
  }
  writer.join();
  r.value.Stop();

  for (int i = 0; i < kKeys; ++i) {
    auto item = c.sim().Get(key(i));
    auto it = view.find(key(i));
    bool live = it != view.end() && it->second && !(it->second->Flags & ItemFlagDeleted);
    if (item) {
      ASSERT_TRUE(live) << key(i) << " missing";
      EXPECT_EQ(it->second->Value, item->value) << key(i);
      EXPECT_EQ(it->second->Generation, item->generation) << key(i);
    } else {
      EXPECT_FALSE(live) << key(i) << " deleted in the store but not for the receiver";
    }
  }
  EXPECT_GT(Counter(c, "faults"), 0u);
  EXPECT_GT(pauses.Count(), 0u) << "failures were passed to the handler";
  const uint64_t reads = Counter(c, "getrange");
  EXPECT_GT(reads, 2u) << "compactions made the watch read its range again";
  RecordProperty("batches", batches);
  RecordProperty("reads", static_cast<int>(reads));
}

// The metadata server goes away for about two seconds and comes back on the same address with
// its store: the watch resumes and loses nothing, also of what changed just before it went.
TEST_F(WatchTest, ResumesAfterServerRestart) {
  juq_harness::TempDir state("kv-state");
  SimClusterOptions o;
  o.state_file = state.dir() + "/store";
  SimCluster c(o);
  c.sim().Put("/m/a", "0", 0ms);
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/m/", {WithPrefix(), IgnoreErrors()});
  ASSERT_FALSE(r.err);
  std::map<std::string, std::shared_ptr<KV>> view;
  for (auto& kv : r.value.Response.KVs) view[kv->Key] = kv;
  auto drain = [&](const std::string& until) {
    for (bool seen = false; !seen;) {
      auto b = Next(r.value.Chan);
      ASSERT_TRUE(b && !b->Closed) << (b ? b->Error.Text() : "closed");
      for (auto& kv : b->KVs) {
        view[kv->Key] = kv;
        seen = seen || kv->Key == until;
      }
    }
  };

  c.sim().Put("/m/b", "1", 0ms);
  drain("/m/b");
  // Changes right before it goes away may or may not reach the watch before it does.
  c.sim().Put("/m/c", "1", 0ms);
  c.sim().Delete("/m/a");
  c.StopServer();
  std::this_thread::sleep_for(2s);  // the time the server is away (part of the scenario)
  c.RestartServer();
  c.sim().Put("/m/d", "1", 0ms);
  c.sim().Put("/m/b", "2", 0ms);
  c.sim().Put("/m/~end", "", 0ms);
  drain("/m/~end");

  for (const char* k : {"/m/a", "/m/b", "/m/c", "/m/d"}) {
    auto item = c.sim().Get(k);
    auto it = view.find(k);
    bool live = it != view.end() && !(it->second->Flags & ItemFlagDeleted);
    ASSERT_EQ(live, item.has_value()) << k;
    if (item) {
      EXPECT_EQ(it->second->Value, item->value) << k;
      EXPECT_EQ(it->second->Generation, item->generation) << k;
    }
  }
  r.value.Stop();
}

// Close with several watches running, one of them in a resync over many pages: it returns, every
// watch has ended and no watch thread is left.
TEST_F(CloseTest, EndsEveryWatchEvenDuringMultiPageResync) {
  SimClusterOptions o;
  o.max_msg_size = 600;
  SimCluster c(o);
  for (int i = 0; i < 60; ++i) c.sim().Put("/r/key" + std::to_string(100 + i), "value", 0ms);

  std::vector<WatchStream> streams;
  for (const char* p : {"/a/", "/b/", "/c/"}) streams.push_back(c.kv().Watch(base::Context::Background(), p, {WithPrefix()}));
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/r/", {WithPrefix(), IgnoreErrors()});
  ASSERT_FALSE(r.err);
  streams.push_back(WatchStream{r.value.Chan, r.value.Stop});
  EXPECT_GE(c.kv().watchers().Running(), 4);  // and a catch-up watch on its way out

  // Slow pages, then push the /r/ watch into a resync.
  WaitFor([&] { return Counter(c, "watches_pending") == 4; }, "four held watches");
  // Every held watch is overtaken and resyncs; the empty ranges in one page each, /r/ over ten.
  c.sim().InjectFault(mdssim::OpKind::GetRange, {mdssim::Fault::Type::Delay, 0, 40ms, 0});
  const uint64_t reads = Counter(c, "getrange");
  c.sim().Put("/z/outside", "x", 0ms);
  c.sim().Compact(std::nullopt);
  WaitFor([&] { return Counter(c, "getrange") >= reads + 5; }, "the /r/ resync to be under way");

  ASSERT_FALSE(c.kv().Close(base::Context::Background()));
  EXPECT_EQ(c.kv().watchers().Size(), 0u);
  EXPECT_EQ(c.kv().watchers().Running(), 0) << "every watch thread has finished";
  EXPECT_EQ(c.kv().watchers().Refused(), 1) << "the resync's catch-up watch was refused";
  for (auto& s : streams) {
    auto f = Final(s.Chan);
    EXPECT_FALSE(f.Error) << f.Error.Text();
  }
  c.sim().ClearFaults();
}

TEST_F(CloseTest, ContextEndsFirst) {
  SimCluster c;
  // A receiver that reads nothing keeps its watch in its final offer for a while.
  WatchStream w = c.kv().Watch(base::Context::Background(), "/t/", {WithPrefix()});
  c.sim().Put("/t/a", "1", 0ms);
  WaitFor([&] { return Counter(c, "watch") >= 2; }, "the request after the first batch");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(c.kv().Close(ctx), base::ErrCanceled());
  EXPECT_FALSE(c.kv().Close(base::Context::Background()));
  EXPECT_EQ(c.kv().watchers().Size(), 0u);
}

}  // namespace
}  // namespace qdbus::kvstore
