/*
 * Drives a Service only through encoded request messages built by the test_messages helpers, on a
 * ManualScheduler clock, so watch timeouts, time-to-live expiries and delay faults fire only when
 * a test calls Advance. Each request's reply callback fills a shared slot in a Call, which lets a
 * test tell a request answered during Handle from one still parked. Ok and Code insist on an
 * immediate answer or error; Put, Del and Watch wrap KVRequest for the common cases. The last test
 * instead runs on the Service's own timer with several writer and watcher threads, checking that
 * every watcher sees every change once and in order.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "test_messages.h"

namespace qdbus::mdssim {
namespace {

using namespace std::chrono_literals;
using testing::KVRequest;
using testing::MonitorRequest;
using testing::ParseKV;
using testing::ParseMonitor;
using testing::RawItem;
using testing::RawKV;

// One request's answer slot; the manual scheduler runs everything on the test thread.
struct Call {
  // Shared so that the callback, which may run long after Send returns its copy of the Call or
  // after the Call is copied into a vector, writes where the test later reads; Get may be called
  // only once Done is true.
  std::shared_ptr<std::optional<Reply>> slot = std::make_shared<std::optional<Reply>>();
  bool Done() const { return slot->has_value(); }
  const Reply& Get() const { return **slot; }
};

class ServiceTest : public ::testing::Test {
 protected:
  // Each test starts with a history limit of 1000 events, far more than any single test writes.
  void SetUp() override { svc = Make(1000); }

  // Every Service made here shares the fixture's manual clock and times out idle watches after 100
  // ms.
  std::unique_ptr<Service> Make(size_t history) {
    ServiceOptions o;
    o.scheduler = clock;
    o.watch_timeout = 100ms;
    o.history_limit = history;
    o.monitor.server_states = {2};
    return std::make_unique<Service>(o);
  }

  Call Send(const std::vector<uint8_t>& msg) {
    Call c;
    // The slot is captured by value, so an answer delivered later, for example to a parked watch,
    // still reaches every copy of the Call.
    svc->Handle(msg, [slot = c.slot](Reply r) { *slot = std::move(r); });
    return c;
  }

  // The answer of a request that must be answered at once with a response.
  RawKV Ok(const std::vector<uint8_t>& msg) {
    Call c = Send(msg);
    // With the manual scheduler, "immediate" means the callback already ran inside Handle.
    if (!c.Done() || c.Get().kind != Reply::Kind::Answer) {
      ADD_FAILURE() << "no immediate answer";
      // An empty RawKV has no items, so a caller's size or index check fails next instead of
      // crashing.
      return {};
    }
    return ParseKV(c.Get().message);
  }

  // The error code of a request that must fail at once.
  uint32_t Code(const std::vector<uint8_t>& msg) {
    Call c = Send(msg);
    if (!c.Done() || c.Get().kind != Reply::Kind::Error) {
      ADD_FAILURE() << "no immediate error";
      return 0;
    }
    return c.Get().code;
  }

  // gen is the expected generation (0 unconditional, 1 create-only, otherwise compare) and ttl is
  // in seconds; ~0 marks a missing item so it stays distinct from a refusal's generation 0.
  uint64_t Put(const std::string& key, const std::string& value, uint64_t gen = 0, uint64_t ttl = 0) {
    RawKV r = Ok(KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{key, value, gen, ttl}}));
    return r.items.empty() ? ~0ull : r.items[0].generation;
  }
  // Uses the delete-one flag, which allows exactly one item per request.
  uint64_t Del(const std::string& key) {
    RawKV r = Ok(KVRequest(OpDelete, FlagDeleteOne, 0, testing::kMaxMsg, {{key, ""}}));
    return r.items.empty() ? ~0ull : r.items[0].generation;
  }
  // Watches for changes with a generation above `from` whose key lies in [start, end); an empty
  // end means no upper bound.
  std::vector<uint8_t> Watch(uint64_t from, const std::string& start, const std::string& end, uint32_t flags = 0) {
    return KVRequest(OpWatch, flags, from, testing::kMaxMsg, {{start, end}});
  }

  // Shared with each Service through ServiceOptions, so Advance here fires the Service's timers.
  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  std::unique_ptr<Service> svc;
};

TEST_F(ServiceTest, PutThenGetAnswersValueAndGenerations) {
  // 0xBEEF is the request's xid, which the answer must echo.
  RawKV put = Ok(KVRequest(OpPut, 0, 0, 4096, {{"/a", "hello"}}, 0xBEEF));
  EXPECT_EQ(put.type, 576u);
  EXPECT_EQ(put.xid, 0xBEEFu);
  ASSERT_EQ(put.items.size(), 1u);
  EXPECT_EQ(put.items[0].key, "/a");
  // A written key's generation exceeds 1, so it never collides with 0 and 1, which
  // expected-generation fields use for "unconditional" and "create".
  EXPECT_GT(put.items[0].generation, 1u);
  EXPECT_EQ(put.storage_generation, put.items[0].generation);

  RawKV get = Ok(KVRequest(OpGet, 0, 0, 4096, {{"/a", ""}}));
  ASSERT_EQ(get.items.size(), 1u);
  EXPECT_EQ(get.items[0], (RawItem{"/a", "hello", put.items[0].generation, 0, 0}));
  EXPECT_EQ(get.storage_generation, put.storage_generation);
  EXPECT_EQ(get.flags & FlagMore, 0u);

  // An absent key is an empty answer, not a failure.
  RawKV missing = Ok(KVRequest(OpGet, 0, 0, 4096, {{"/nope", ""}}));
  EXPECT_TRUE(missing.items.empty());
  EXPECT_EQ(missing.storage_generation, put.storage_generation);
}

TEST_F(ServiceTest, ConditionalPutsRefuseWithGenerationZero) {
  // Expected generation 1 means create only; the key is absent, so this succeeds.
  const uint64_t g1 = Put("/k", "v1", 1);  // create: key absent
  ASSERT_GT(g1, 1u);
  struct Case {
    const char* what;
    uint64_t expected_generation;
    bool accepted;
  } cases[] = {
      {"create on an existing key", 1, false},
      {"compare with a stale generation", g1 + 7, false},
      {"compare with the current generation", g1, true},
      {"unconditional", 0, true},
  };
  // The order of the cases matters: the compare with g1 still matches only because the two
  // refusals before it changed nothing, and each accepted write moves the generation up by exactly
  // one.
  for (const Case& c : cases) {
    const uint64_t before = svc->Generation();
    RawKV r = Ok(KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/k", c.what, c.expected_generation}}));
    ASSERT_EQ(r.items.size(), 1u) << c.what;
    if (c.accepted) {
      EXPECT_EQ(r.items[0].generation, before + 1) << c.what;
      EXPECT_EQ(svc->Get("/k")->value, c.what);
    } else {
      EXPECT_EQ(r.items[0].generation, 0u) << c.what;
      EXPECT_EQ(svc->Generation(), before) << c.what;
      EXPECT_EQ(r.storage_generation, before) << c.what;
    }
  }
}

TEST_F(ServiceTest, DeleteAnswersRemovalGenerationOrZero) {
  Put("/k", "v");
  const uint64_t g = Del("/k");
  EXPECT_EQ(g, svc->Generation());
  EXPECT_FALSE(svc->Get("/k"));
  const uint64_t before = svc->Generation();
  EXPECT_EQ(Del("/k"), 0u);
  EXPECT_EQ(svc->Generation(), before);

  // Without the delete-one flag every item is one key; absent ones answer 0.
  Put("/x", "1");
  Put("/y", "2");
  // Items are applied in order and an absent key consumes no generation: /x takes G, /gone answers
  // 0, /y takes G+1.
  RawKV multi = Ok(KVRequest(OpDelete, 0, 0, testing::kMaxMsg, {{"/x", ""}, {"/gone", ""}, {"/y", ""}}));
  ASSERT_EQ(multi.items.size(), 3u);
  EXPECT_GT(multi.items[0].generation, 0u);
  EXPECT_EQ(multi.items[1].generation, 0u);
  EXPECT_EQ(multi.items[2].generation, multi.items[0].generation + 1);
  EXPECT_EQ(multi.storage_generation, multi.items[2].generation);
}

TEST_F(ServiceTest, MultiPutGivesEachItemItsOwnGeneration) {
  // The third item is a create of /a, which the first item of the same request wrote, so it is
  // refused and /a keeps "1".
  RawKV r = Ok(KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/a", "1"}, {"/b", "2"}, {"/a", "3", 1}}));
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[1].generation, r.items[0].generation + 1);
  EXPECT_EQ(r.items[2].generation, 0u);  // create of a key written just before
  EXPECT_EQ(svc->Get("/a")->value, "1");
}

TEST_F(ServiceTest, KeepAliveRestartsTimeToLiveWithoutNewGeneration) {
  // A time to live of 2 s puts the deadline at 2 s; the keep-alive at 1.5 s moves it to 3.5 s
  // without a new generation.
  const uint64_t g = Put("/lease", "v", 0, 2);
  clock->Advance(1500ms);
  RawKV ka = Ok(KVRequest(OpKeepAlive, 0, 0, testing::kMaxMsg, {{"/lease", ""}}));
  ASSERT_EQ(ka.items.size(), 1u);
  EXPECT_EQ(ka.items[0].generation, g);
  EXPECT_EQ(ka.storage_generation, g);
  clock->Advance(1500ms);  // 3 s after the put, 1.5 s after the keep-alive
  EXPECT_TRUE(svc->Get("/lease"));
  // At 3.6 s the deadline of 3.5 s has passed.
  clock->Advance(600ms);
  EXPECT_FALSE(svc->Get("/lease"));

  // A keep-alive of an absent key still answers one item, with generation 0.
  RawKV missing = Ok(KVRequest(OpKeepAlive, 0, 0, testing::kMaxMsg, {{"/lease", ""}}));
  ASSERT_EQ(missing.items.size(), 1u);
  EXPECT_EQ(missing.items[0].generation, 0u);
}

// Keys sort lexicographically, so the expected order is the sorted list; /h and /i lie just
// outside the range and must never appear.
TEST_F(ServiceTest, RangeReadPagesEveryKeyOnceInOrder) {
  Put("/h", "before the range");
  Put("/i", "after the range");
  std::vector<std::string> want;
  for (int i = 0; i < 23; ++i) {
    std::string key = "/ha/client/" + std::string(1, static_cast<char>('a' + (i * 7) % 23)) + std::to_string(i);
    Put(key, std::string(static_cast<size_t>(i % 5) * 9, 'v'));
    want.push_back(key);
  }
  std::sort(want.begin(), want.end());

  // The smaller limits force several pages, and the smallest leaves room for little more than a
  // header, so most pages carry a single item.
  for (uint32_t max : {testing::kMaxMsg, 104u + 2 * 80u, 104u + 1u}) {
    std::vector<std::string> got;
    std::vector<uint8_t> req = KVRequest(OpGetRange, 0, 0, max, {{"/ha/client/", "/ha/client0"}});
    // The cap of 100 pages stops the loop if the more flag never clears.
    for (int page = 0; page < 100; ++page) {
      Call c = Send(req);
      ASSERT_TRUE(c.Done());
      RawKV r = ParseKV(c.Get().message);
      ASSERT_FALSE(r.items.empty()) << "max " << max;
      // A page may exceed the limit only when it carries a single item, which must be sent
      // regardless.
      if (r.items.size() > 1) {
        EXPECT_LE(r.len, max);
      }
      for (const RawItem& it : r.items) got.push_back(it.key);
      if (!(r.flags & FlagMore)) break;
      // The next page starts after the last key returned; with the continue flag clear that key
      // would be repeated and got would differ from want.
      req = KVRequest(OpGetRange, FlagContinue, 0, max, {{r.items.back().key, "/ha/client0"}});
    }
    EXPECT_EQ(got, want) << "max " << max;
  }

  // An empty range end reaches to the last key.
  RawKV tail = Ok(KVRequest(OpGetRange, 0, 0, testing::kMaxMsg, {{"/i", ""}}));
  ASSERT_EQ(tail.items.size(), 1u);
  EXPECT_EQ(tail.items[0].key, "/i");
}

// Only changes after g count: the earlier puts of /w/a and /w/b are left out, /other is outside
// the range, and the deletion appears with an empty value and ItemFlagDeleted, all in generation
// order.
TEST_F(ServiceTest, WatchFromGenerationAnswersExactlyTheLaterChanges) {
  Put("/w/a", "1");
  Put("/w/b", "2");
  const uint64_t g = svc->Generation();
  const uint64_t gc = Put("/w/c", "3");
  Put("/other", "x");
  const uint64_t gd = Del("/w/a");
  const uint64_t gb = Put("/w/b", "22");

  RawKV r = Ok(Watch(g, "/w/", "/w0"));
  EXPECT_EQ(r.items, (std::vector<RawItem>{{"/w/c", "3", gc, 0, 0},
                                            {"/w/a", "", gd, 0, ItemFlagDeleted},
                                            {"/w/b", "22", gb, 0, 0}}));
  EXPECT_EQ(r.storage_generation, svc->Generation());

  // A single key is watched as the range from the key to the key and a zero byte.
  RawKV one = Ok(Watch(g, "/w/b", std::string("/w/b\0", 5)));
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.items[0].generation, gb);

  // Parked until a change in the range arrives; changes elsewhere do not answer it.
  Call parked = Send(Watch(svc->Generation(), "/w/", "/w0"));
  EXPECT_FALSE(parked.Done());
  Put("/other", "y");
  EXPECT_FALSE(parked.Done());
  const uint64_t ge = Put("/w/e", "5");
  ASSERT_TRUE(parked.Done());
  RawKV pr = ParseKV(parked.Get().message);
  EXPECT_EQ(pr.items, (std::vector<RawItem>{{"/w/e", "5", ge, 0, 0}}));
  // An answered watch leaves the pending set.
  EXPECT_EQ(svc->Counters()["watches_pending"], 0u);
}

TEST_F(ServiceTest, IdleWatchTimesOutWithCode13OrReportsEmptyAtOnce) {
  Put("/w/a", "1");
  const uint64_t g = svc->Generation();

  Call parked = Send(Watch(g, "/w/", "/w0"));
  // The fixture's timeout is 100 ms, so the watch is still parked at 99 ms and fails at exactly
  // 100 ms.
  clock->Advance(99ms);
  EXPECT_FALSE(parked.Done());
  clock->Advance(1ms);
  ASSERT_TRUE(parked.Done());
  EXPECT_EQ(parked.Get().kind, Reply::Kind::Error);
  EXPECT_EQ(parked.Get().code, kCodeWatchTimeout);

  // With FlagReportEmpty the same empty watch answers at once and schedules no timer; Pending 0
  // also shows that the first watch's timer is gone.
  RawKV empty = Ok(Watch(g, "/w/", "/w0", FlagReportEmpty));
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.storage_generation, g);
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST_F(ServiceTest, WatchFromBeforeTheKeptHistoryAnswers203) {
  const uint64_t g0 = svc->Generation();
  Put("/w/a", "1");
  const uint64_t g1 = Put("/w/b", "2");
  Call parked = Send(Watch(g1, "/w/", "/w0"));  // nothing after g1 yet

  // Compact with no bound compacts up to the current generation g1 and returns the new floor.
  EXPECT_EQ(svc->Compact(std::nullopt), g1);
  EXPECT_EQ(Code(Watch(g0, "/w/", "/w0")), kCodeCompacted);
  EXPECT_FALSE(parked.Done());  // from the floor itself nothing is lost
  Put("/w/c", "3");
  ASSERT_TRUE(parked.Done());
  EXPECT_EQ(parked.Get().kind, Reply::Kind::Answer);

  // A parked watch whose start is compacted away learns it at once.
  Call older = Send(Watch(svc->Generation(), "/w/", "/w0"));
  Put("/z", "outside");
  EXPECT_FALSE(older.Done());
  svc->Compact(std::nullopt);
  ASSERT_TRUE(older.Done());
  EXPECT_EQ(older.Get().code, kCodeCompacted);

  // The bounded history drops old events by itself.
  svc = Make(3);
  const uint64_t start = svc->Generation();
  for (int i = 0; i < 4; ++i) Put("/w/" + std::to_string(i), "v");
  EXPECT_EQ(Code(Watch(start, "/w/", "/w0")), kCodeCompacted);
  EXPECT_EQ(Ok(Watch(start + 1, "/w/", "/w0")).items.size(), 3u);
}

TEST_F(ServiceTest, WatchFromBeyondTheStoreAnswers203AtOnce) {
  const uint64_t g = Put("/w/a", "1");
  // A start beyond the current generation is refused as compacted, even with FlagReportEmpty.
  EXPECT_EQ(Code(Watch(g + 1, "/w/", "/w0")), kCodeCompacted);
  EXPECT_EQ(Code(Watch(g + 1000, "/w/", "/w0", FlagReportEmpty)), kCodeCompacted);
  EXPECT_EQ(svc->Counters()["watches_pending"], 0u);
  Call parked = Send(Watch(g, "/w/", "/w0"));  // the current generation itself is held
  EXPECT_FALSE(parked.Done());
}

// Parked watches are found by range: a change answers exactly the watches whose range holds its
// key, each with every change after its generation, and leaves the others parked.
TEST_F(ServiceTest, AChangeAnswersOnlyTheWatchesOfItsRange) {
  // A long timeout keeps every watch parked until a change answers it.
  svc->SetWatchTimeout(60s);
  Put("/other", "x");
  const uint64_t old = svc->Generation();
  // Fifty changes outside every watched range, so the b watches from old+i all start before any /b
  // change.
  for (int i = 0; i < 50; ++i) Put("/noise/" + std::to_string(i), "n");
  std::vector<Call> a;
  std::vector<Call> b;
  for (int i = 0; i < 5; ++i) a.push_back(Send(Watch(old, "/a/", "/a0")));
  for (int i = 0; i < 5; ++i) b.push_back(Send(Watch(old + static_cast<uint64_t>(i), "/b/", "/b0")));
  Call single = Send(Watch(old, "/b/k", std::string("/b/k\0", 5)));
  Call open_end = Send(Watch(svc->Generation(), "/c", ""));  // the noise is in its range
  // Pending watches: 5 in /a/, 5 in /b/, the single key and the open range, 12 in all.
  EXPECT_EQ(svc->Counters()["watches_pending"], 12u);

  // This put falls in every b range and the single key, so six watches are answered, each with
  // only this change.
  const uint64_t gb = Put("/b/k", "1");
  for (Call& c : a) EXPECT_FALSE(c.Done());
  EXPECT_FALSE(open_end.Done());
  for (Call* c : {&b[0], &b[4], &single}) {
    ASSERT_TRUE(c->Done());
    RawKV r = ParseKV(c->Get().message);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0], (RawItem{"/b/k", "1", gb, 0, 0}));
  }
  // "/z" sorts after "/c", so it lies in the open-ended range.
  Put("/z", "2");  // beyond "/c" with no end
  ASSERT_TRUE(open_end.Done());
  EXPECT_EQ(ParseKV(open_end.Get().message).items.at(0).key, "/z");
  // Only the five /a/ watches remain.
  EXPECT_EQ(svc->Counters()["watches_pending"], 5u);
  // Deleting an absent key records no event, so no watch is answered.
  Del("/a/none");  // nothing removed: no change
  EXPECT_EQ(svc->Counters()["watches_pending"], 5u);
}

TEST_F(ServiceTest, SavedStateRestoresKeysGenerationsHistoryAndTimesToLive) {
  const uint64_t g0 = svc->Generation();
  Put("/s/a", "1");
  Put("/s/lease", "l", 0, 10);
  Put("/s/bin", std::string("\0 %\n\xff", 5));
  // The floor becomes g0+1, so the kept history holds the lease, the binary value and the later
  // deletion.
  const uint64_t floor = svc->Compact(g0 + 1);
  Del("/s/a");
  const uint64_t gen = svc->Generation();

  char tmpl[] = "/tmp/mds-sim-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/state";
  // SaveState and LoadState report an error as a true value; a missing file counts as a first
  // start and is no error.
  ASSERT_FALSE(svc->SaveState(path));
  // Time passing between save and restore must not use up the lease.
  clock->Advance(4s);

  svc = Make(1000);
  ASSERT_FALSE(svc->LoadState(std::string(tmpl) + "/missing"));  // a first start
  ASSERT_FALSE(svc->LoadState(path));
  EXPECT_EQ(svc->Generation(), gen);
  auto counters = svc->Counters();
  EXPECT_EQ(counters["history_floor"], floor);
  EXPECT_EQ(counters["keys"], 2u);
  EXPECT_EQ(svc->Get("/s/bin")->value, std::string("\0 %\n\xff", 5));
  // g0 is below the restored floor, so the watch is compacted.
  EXPECT_EQ(Code(Watch(g0, "/s/", "/s0")), kCodeCompacted);
  RawKV changes = Ok(Watch(floor, "/s/", "/s0"));
  ASSERT_EQ(changes.items.size(), 3u);
  EXPECT_EQ(changes.items[2], (RawItem{"/s/a", "", gen, 0, ItemFlagDeleted}));

  // The lease had 10 s left when saved; they run from the restore on.
  svc->SetWatchTimeout(60s);
  // The lease's remaining 10 s count from the restore, so its expiry comes at 10 s, not 6 s.
  Call parked = Send(Watch(gen, "/s/lease", "/s/lease0"));
  clock->Advance(9s);
  EXPECT_FALSE(parked.Done());
  clock->Advance(1s);
  ASSERT_TRUE(parked.Done());
  EXPECT_EQ(ParseKV(parked.Get().message).items.at(0).flags, ItemFlagDeleted | ItemFlagExpired);

  // No floor and no end line, so the load must fail.
  std::ofstream(path) << "mds-sim-state 1\ngeneration 5\n";
  EXPECT_TRUE(Make(10)->LoadState(path));  // cut short
  std::filesystem::remove_all(tmpl);
}

TEST_F(ServiceTest, ExpiredKeyReachesWatchWithFlags5) {
  svc->SetWatchTimeout(5s);
  // A time to live of 1 s; the second, unleased put then gives g.
  Put("/ha/client/h/c/heartbeat", "x", 0, 1);
  const uint64_t g = Put("/ha/client/h/d/heartbeat", "y", 0, 0);
  Call parked = Send(Watch(g, "/ha/client/", "/ha/client0"));
  clock->Advance(999ms);
  EXPECT_FALSE(parked.Done());
  clock->Advance(1ms);
  ASSERT_TRUE(parked.Done());
  RawKV r = ParseKV(parked.Get().message);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].key, "/ha/client/h/c/heartbeat");
  EXPECT_EQ(r.items[0].flags, ItemFlagDeleted | ItemFlagExpired);
  // The expiry is a change of its own, one generation after g, and keeps the key's time to live of
  // 1 s.
  EXPECT_EQ(r.items[0].generation, g + 1);
  EXPECT_EQ(r.items[0].ttl, 1u);

  // Explicit deletion of a key with a time to live is not an expiry.
  Put("/t", "v", 0, 5);
  uint64_t gd = Del("/t");
  // Watching from gd-1 yields just the deletion.
  RawKV d = Ok(Watch(gd - 1, "/t", std::string("/t\0", 3)));
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].flags, ItemFlagDeleted);
}

// Whoever times a change at the server learns of every change, and before the watch that the
// change answers: a change told only after its watch was answered could not be timed there.
TEST_F(ServiceTest, ChangeObserverIsToldEveryChangeBeforeAnyWatch) {
  // 5 s keeps every watch from timing out during the steps, including the 1 s expiry.
  svc->SetWatchTimeout(5s);
  const uint64_t from = svc->Generation();
  Call parked;
  std::vector<std::pair<std::string, uint64_t>> told;
  // The observer checks that the watch the change answers has not yet been answered when the
  // change is reported.
  svc->SetChangeObserver([&](std::string_view key, uint64_t generation) {
    EXPECT_FALSE(parked.Done()) << key;
    told.emplace_back(key, generation);
  });
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"puts of a request, one refused",
       [&] { Ok(KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/a", "1"}, {"/b", "2"}, {"/a", "3", 1}})); }},
      {"a control write", [&] { svc->Put("/t", "v", 1s); }},
      {"a deletion of a request", [&] { Del("/b"); }},
      {"an expiry", [&] { clock->Advance(1s); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A fresh watch over every key parks before each step, so each step's change answers it.
    parked = Send(Watch(svc->Generation(), "/", ""));
    step.change();
    EXPECT_TRUE(parked.Done());
  }
  std::vector<std::pair<std::string, uint64_t>> want;
  for (const Item& change : svc->ChangesAfter(from)) want.emplace_back(change.key, change.generation);
  // Five changes: two accepted puts (the third is refused), the control write, the deletion, and
  // the expiry of /t.
  EXPECT_EQ(want.size(), 5u);
  EXPECT_EQ(told, want);
  // The observer captures parked and told by reference, so it is cleared before they go out of
  // scope.
  svc->SetChangeObserver({});
}

TEST_F(ServiceTest, MonitorResponseDecodesByItsRecordLayout) {
  svc->SetClusterStatus(2);
  // Overrides the server states given in the fixture's options.
  svc->SetServerStates({2, 1, 0, 7});
  Call c = Send(MonitorRequest(0x77));
  ASSERT_TRUE(c.Done());
  ASSERT_EQ(c.Get().kind, Reply::Kind::Answer);
  testing::RawMonitor m = ParseMonitor(c.Get().message);
  EXPECT_TRUE(m.has_status);
  EXPECT_EQ(m.status, 2u);
  EXPECT_EQ(m.server_states, (std::vector<uint32_t>{2, 1, 0, 7}));
  EXPECT_GE(m.other_records, 1);

  svc->SetServerStates({});
  m = ParseMonitor(Send(MonitorRequest()).Get().message);
  EXPECT_TRUE(m.server_states.empty());
  // Both monitor requests count.
  EXPECT_EQ(svc->Counters()["monitor"], 2u);
}

TEST_F(ServiceTest, InjectedFaultsHitTheNextRequestsOfTheirKind) {
  Put("/k", "v");
  // Fails the next two Get requests; other kinds of request leave the count untouched.
  svc->InjectFault(OpKind::Get, Fault{Fault::Type::Error, 200, {}, 2});
  svc->InjectFault(OpKind::Put, Fault{Fault::Type::Drop, 0, {}, 1});
  auto get = KVRequest(OpGet, 0, 0, testing::kMaxMsg, {{"/k", ""}});
  EXPECT_EQ(Code(get), 200u);
  EXPECT_EQ(Ok(KVRequest(OpGetRange, 0, 0, testing::kMaxMsg, {{"/", ""}})).items.size(), 1u);  // another kind
  EXPECT_EQ(Code(get), 200u);
  EXPECT_EQ(Ok(get).items.size(), 1u);  // the count is used up

  Call dropped = Send(KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/k", "lost"}}));
  ASSERT_TRUE(dropped.Done());
  EXPECT_EQ(dropped.Get().kind, Reply::Kind::Drop);
  EXPECT_EQ(svc->Get("/k")->value, "v");

  svc->InjectFault(OpKind::Get, Fault{Fault::Type::NoResponse, 0, {}, 1});
  Call empty = Send(get);
  ASSERT_TRUE(empty.Done());
  EXPECT_EQ(empty.Get().kind, Reply::Kind::Empty);

  // The delayed request is handled when the timer fires, so it reads the store as it is then.
  svc->InjectFault(OpKind::Any, Fault{Fault::Type::Delay, 0, 50ms, 1});
  Call slow = Send(get);
  EXPECT_FALSE(slow.Done());
  Put("/k", "newer");  // the delayed read sees what happened meanwhile
  clock->Advance(50ms);
  ASSERT_TRUE(slow.Done());
  EXPECT_EQ(ParseKV(slow.Get().message).items.at(0).value, "newer");

  // A count of 0 keeps hitting every request until ClearFaults.
  svc->InjectFault(OpKind::Any, Fault{Fault::Type::Error, 4, {}, 0});
  EXPECT_EQ(Code(get), 4u);
  EXPECT_EQ(Code(MonitorRequest()), 4u);
  svc->ClearFaults();
  EXPECT_EQ(Ok(get).items.size(), 1u);
  // Seven hits: two Get errors, the drop, the no-response, the delay and two errors from the Any
  // fault.
  EXPECT_EQ(svc->Counters()["faults"], 7u);
}

// Sets one 32-bit word of a message.
std::vector<uint8_t> With32(std::vector<uint8_t> m, size_t at, uint32_t v) {
  Store32(m.data() + at, v);
  return m;
}

// The message with `extra` bytes appended, its length word covering them.
std::vector<uint8_t> LongerBy(std::vector<uint8_t> m, uint32_t extra) {
  m.resize(m.size() + extra, 0);
  return With32(m, 0, static_cast<uint32_t>(m.size()));
}

TEST_F(ServiceTest, MalformedRequestsAnswerCode2AndServingGoesOn) {
  const auto good = KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/key", "value"}});
  auto truncated = good;
  truncated.resize(good.size() - 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"header only", With32(std::vector<uint8_t>(good.begin(), good.begin() + 24), 0, 24)},
      {"length beyond the bytes", truncated},
      {"length below the head", With32(good, 0, 100)},
      {"items size beyond the message", With32(good, 100, 56 + 4 + 5 + 1)},
      {"item size beyond the items", With32(good, 104 + 36, 56 + 4 + 5 + 1)},
      {"item size below its header", With32(good, 104 + 36, 8)},
      {"key beyond the item", With32(good, 104 + 40, 0xFFFFFFF0)},
      {"value beyond the item", With32(good, 104 + 48, 6)},
      {"value offset beyond the item", With32(good, 104 + 44, 0xFFFFFFFF)},
      {"trailing bytes short of an item", With32(With32(good, 100, 56 + 9 + 4), 0, 104 + 56 + 9 + 4)},
      {"unknown operation", With32(good, 48, 9)},
      {"unknown type", With32(good, 4, 577)},
      {"get without an item", KVRequest(OpGet, 0, 0, testing::kMaxMsg, {})},
      {"watch of two ranges", KVRequest(OpWatch, 0, 0, testing::kMaxMsg, {{"/a", "/b"}, {"/c", "/d"}})},
      {"delete-one of two keys", KVRequest(OpDelete, FlagDeleteOne, 0, testing::kMaxMsg, {{"/a", ""}, {"/b", ""}})},
      {"short monitor request", With32(MonitorRequest(), 0, 40)},
      // Words a client forgot to write.
      {"maximum message size 0", With32(good, 96, 0)},
      {"maximum message size never written", With32(good, 96, 0xFFFFFFFF)},
      {"maximum message size of the poison pattern", With32(good, 96, 0xA5A5A5A5)},
      {"100 bytes past the items", LongerBy(good, 100)},
      {"monitor word 52 not 0", With32(MonitorRequest(), 52, 0xA5A5A5A5)},
  };
  // Index 16 is "short monitor request": its bytes must shrink to the 40 its length word claims;
  // reordering the cases breaks this and the next line.
  cases[16].msg.resize(40);
  // "trailing bytes" needs the 4 extra bytes to exist.
  cases[10].msg.resize(104 + 56 + 9 + 4, 0);

  uint64_t malformed = 0;
  // Each bad message must fail alone: the malformed counter rises by one, and a good put still
  // works afterwards.
  for (const Case& c : cases) {
    EXPECT_EQ(Code(c.msg), kCodeBadMessage) << c.what;
    EXPECT_EQ(svc->Counters()["malformed"], ++malformed) << c.what;
    EXPECT_EQ(Ok(good).items.size(), 1u) << "after " << c.what;
  }
  EXPECT_EQ(svc->Get("/key")->value, "value");
}

TEST_F(ServiceTest, ShutdownAnswersParkedWatchesAndDropsLaterRequests) {
  // Parks a watch and holds a delayed Get on a timer, so Shutdown has both kinds of outstanding
  // work.
  Call parked = Send(Watch(svc->Generation(), "/", ""));
  svc->InjectFault(OpKind::Get, Fault{Fault::Type::Delay, 0, 1s, 1});
  Call delayed = Send(KVRequest(OpGet, 0, 0, testing::kMaxMsg, {{"/k", ""}}));
  svc->Shutdown();
  ASSERT_TRUE(parked.Done());
  EXPECT_EQ(parked.Get().code, kCodeWatchTimeout);
  ASSERT_TRUE(delayed.Done());
  EXPECT_EQ(delayed.Get().kind, Reply::Kind::Drop);
  EXPECT_EQ(Send(KVRequest(OpGet, 0, 0, testing::kMaxMsg, {{"/k", ""}})).Get().kind, Reply::Kind::Drop);
  EXPECT_EQ(clock->Pending(), 0u);
}

// Writers on several threads while watchers follow the range on the real timer thread: every
// watcher sees every change exactly once, in generation order.
TEST(ServiceConcurrencyTest, WatchersSeeEveryChangeOfConcurrentWriters) {
  ServiceOptions o;
  o.watch_timeout = 20ms;
  Service svc(o);
  constexpr int kWriters = 4, kPerWriter = 50, kWatchers = 3;
  const uint64_t start = svc.Generation();

  struct Watcher {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;
  };
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> seen(kWatchers);
  for (int w = 0; w < kWatchers; ++w) {
    threads.emplace_back([&, w] {
      uint64_t from = start;
      // Each round resumes from the last generation received; a timed-out round is retried from
      // the same place.
      while (seen[w].size() < static_cast<size_t>(kWriters * kPerWriter)) {
        auto state = std::make_shared<Watcher>();
        // The small maximum message size keeps answers short; changes not yet received come in the
        // next round from the last generation seen.
        svc.Handle(KVRequest(OpWatch, 0, from, 512, {{"/c/", "/c0"}}), [state](Reply r) {
          std::lock_guard<std::mutex> lock(state->mu);
          state->reply = std::move(r);
          state->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(state->mu);
        // The predicate covers a callback that ran inside Handle, before the lock here was taken.
        state->cv.wait(lock, [&] { return state->reply.has_value(); });
        if (state->reply->kind == Reply::Kind::Error) {
          ASSERT_EQ(state->reply->code, kCodeWatchTimeout);
          continue;
        }
        RawKV r = ParseKV(state->reply->message);
        for (const RawItem& it : r.items) seen[w].push_back(it.generation);
        if (!r.items.empty()) from = r.items.back().generation;
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::vector<uint8_t> req = KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/c/" + std::to_string(t), std::to_string(i)}});
        svc.Handle(req, [](Reply r) { ASSERT_EQ(r.kind, Reply::Kind::Answer); });
        // Writes outside the watched range, so watched generations are not consecutive.
        svc.Put("/unwatched", std::to_string(i), 0ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w = 0; w < kWatchers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<size_t>(kWriters * kPerWriter));
    EXPECT_TRUE(std::is_sorted(seen[w].begin(), seen[w].end()));
    EXPECT_EQ(std::set<uint64_t>(seen[w].begin(), seen[w].end()).size(), seen[w].size());
  }
}

}  // namespace
}  // namespace qdbus::mdssim
