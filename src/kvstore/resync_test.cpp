// Watches and paged reads across resyncs, against the simulated metadata server: after the store's
// history has moved past a watch or a read, what it delivers and returns is still every change once,
// in generation order, and the store's content.
#include <gtest/gtest.h>
#include <juq_contract.h>
#include <juq_harness.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/testing/sim_cluster.h"
#include "kvstore/testing/watch_testing.h"
#include "kvstore/watch_internal.h"
#include "scheduler.h"

namespace qdbus::kvstore {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Final;
using testing::Next;
using testing::Show;
using testing::SimCluster;
using testing::SimClusterOptions;
using testing::WaitFor;

class ResyncTest : public juq_contract::Test {
 protected:
  // A simulator whose time moves only when the test says so (expiries, held-back requests).
  SimClusterOptions ManualTime(uint32_t maxMsgSize = 0) {
    SimClusterOptions o;
    o.service.scheduler = sched;
    o.max_msg_size = maxMsgSize;
    return o;
  }
  std::shared_ptr<mdssim::ManualScheduler> sched = std::make_shared<mdssim::ManualScheduler>();
};

OpOpt IgnoreErrors() {
  return WithWatchHandleError([](base::Error) { return base::Error(); });
}

std::string At(const std::string& key, uint64_t gen, ItemFlag flags = 0) {
  return key + '@' + std::to_string(gen) + (flags != 0 ? '/' + std::to_string(flags) : "");
}

// Writes key, expects the watch's next batch to hold that change alone, then stops the watch.
void ExpectOnlyTheNextChange(SimCluster& c, const WatchChan& ch, const StopFunc& stop, const std::string& key,
                             const char* why) {
  const uint64_t g = c.sim().Put(key, "new", 0ms);
  auto b = Next(ch);
  ASSERT_TRUE(b && !b->Closed);
  EXPECT_EQ(Show(b->KVs), At(key, g)) << why;
  stop();
  EXPECT_FALSE(Final(ch).Error);
}

// A watch that resyncs goes on from the storage generation its resync read: the deletion of /s/b
// is delivered once, in the resync batch, and not again by the request after it.
TEST_F(ResyncTest, NoChangeAtOrBelowTheResyncIsDeliveredAgain) {
  SimCluster c(ManualTime());
  for (const char* k : {"/s/a", "/s/b", "/s/c"}) c.sim().Put(k, "0", 0ms);
  ASSERT_EQ(c.sim().Generation(), 4u);
  // The watch's first request reaches the store only once the changes below have been made.
  c.sim().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Delay, 0, 1000ms, 1});
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/s/", {WithPrefix()});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.Response.StorageGeneration, 4u);
  WaitFor([&] { return Counter(c, "watch") >= 1; }, "the watch's first request");

  const uint64_t x = c.sim().Put("/s/x", "1", 0ms);
  c.sim().Compact(std::nullopt);
  const uint64_t d = c.sim().Put("/s/d", "1", 0ms);
  const uint64_t b = c.sim().Delete("/s/b");
  sched->Advance(1s);  // the held request asks from 4, below the compacted history: resync

  auto first = Next(r.value.Chan);
  ASSERT_TRUE(first && !first->Closed);
  EXPECT_EQ(first->StorageGeneration, b);
  EXPECT_EQ(Show(first->KVs), At("/s/x", x) + ' ' + At("/s/d", d) + ' ' + At("/s/b", b, ItemFlagDeleted));

  ExpectOnlyTheNextChange(c, r.value.Chan, r.value.Stop, "/s/e", "nothing of the resync comes again");
}

// A deletion that was delivered is not delivered again at a later resync, and a key with a time
// to live does not come back as expired: the watch keeps no deleted keys in its state.
TEST_F(ResyncTest, DeliveredDeletionIsNotReportedAgainAtAResync) {
  SimCluster c(ManualTime());
  struct Key {
    const char* key;
    std::chrono::milliseconds ttl;
  } keys[] = {{"/t/ttl1", 60s}, {"/t/ttl2", 5s}, {"/t/plain", 0ms}};
  for (const auto& k : keys) c.sim().Put(k.key, "alive", k.ttl);
  c.sim().Put("/t/stays", "alive", 0ms);
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/t/", {WithPrefix()});
  ASSERT_FALSE(r.err) << r.err.Text();

  std::string want;
  for (const auto& k : keys) {
    const uint64_t g = c.sim().Delete(k.key);
    want += (want.empty() ? "" : " ") + At(k.key, g, ItemFlagDeleted);
  }
  std::string got;
  while (got.size() < want.size()) {
    auto b = Next(r.value.Chan);
    ASSERT_TRUE(b && !b->Closed);
    got += (got.empty() ? "" : " ") + Show(b->KVs);
  }
  EXPECT_EQ(got, want);

  // Push the held watch below the history: it resyncs.
  WaitFor([&] { return Counter(c, "watches_pending") == 1; }, "the watch to be held");
  const uint64_t reads = Counter(c, "getrange");
  c.sim().Put("/z/outside", "x", 0ms);
  c.sim().Compact(std::nullopt);
  WaitFor([&] { return Counter(c, "getrange") > reads; }, "the resync read");
  ExpectOnlyTheNextChange(c, r.value.Chan, r.value.Stop, "/t/marker", "the resync reports nothing already delivered");
}

// A paged read: after its first page /p/a is deleted, the history compacted and /p/b written
// again. The catch-up must resync, and the result holds /p/a as a live key neither from GetFull
// nor from GetFullAndWatch; the watch then sends only what comes later.
TEST_F(ResyncTest, KeyDeletedWhilePagedReadCatchesUpIsNotReturnedLive) {
  for (bool watchToo : {false, true}) {
    SCOPED_TRACE(watchToo ? "GetFullAndWatch" : "GetFull");
    SimCluster c(ManualTime(300));  // three items a page
    for (const char* k : {"/p/a", "/p/b", "/p/c", "/p/d", "/p/e", "/p/f"}) c.sim().Put(k, "v", 0ms);
    std::atomic<bool> changed{false};
    OpOpt afterFirstPage = [&](opCtx& oc) {
      oc.getFullBeforeNewIterFn = [&](const base::Context&) {
        if (!changed.exchange(true)) {
          c.sim().Delete("/p/a");
          c.sim().Compact(std::nullopt);
          c.sim().Put("/p/b", "w", 0ms);
        }
        return base::Error();
      };
    };
    const OpOpts opts{WithPrefix(), afterFirstPage};
    GetResponse got;
    std::optional<GetFullAndWatchResponse> watching;
    if (watchToo) {
      auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/p/", opts);
      ASSERT_FALSE(r.err) << r.err.Text();
      got = r.value.Response;
      watching = std::move(r.value);
    } else {
      auto r = c.kv().GetFull(base::Context::Background(), "/p/", opts);
      ASSERT_FALSE(r.err) << r.err.Text();
      got = std::move(r.value);
    }
    ASSERT_TRUE(changed.load());
    EXPECT_GE(Counter(c, "getrange"), 4u) << "the first read and the resync's each over two pages";

    std::string live;
    for (const auto& kv : got.KVs) {
      if (kv->Flags & ItemFlagDeleted) continue;
      auto item = c.sim().Get(kv->Key);
      ASSERT_TRUE(item) << kv->Key << " is returned live but is not in the store";
      EXPECT_EQ(kv->Generation, item->generation) << kv->Key;
      EXPECT_EQ(kv->Value, item->value) << kv->Key;
      live += kv->Key + ' ';
    }
    EXPECT_EQ(live, "/p/b /p/c /p/d /p/e /p/f ");
    EXPECT_EQ(got.StorageGeneration, c.sim().Generation());

    if (watching) {
      ExpectOnlyTheNextChange(c, watching->Chan, watching->Stop, "/p/g", "the watch goes on from the result");
    }
  }
}

// The catch-up watch of a paged read merges a change into the result, then resyncs, and the
// read returns while that resync is under way: the resync compares the watch's old state with
// what it reads while the caller moves the keys and values out of the result. The result shares
// no record with the watch.
TEST_F(ResyncTest, ResultSharesNothingWithACatchUpStillResyncing) {
  SimCluster c(ManualTime(300));  // three items a page
  for (const char* k : {"/p/a", "/p/b", "/p/c", "/p/d", "/p/e", "/p/f"}) c.sim().Put(k, "v", 0ms);
  const auto caller = std::this_thread::get_id();
  int pages = 0, watchesSetUp = 0;  // on the caller's thread
  std::atomic<bool> compacted{false}, held{false};
  base::Signal resyncing, release;
  OpOpt script = [&](opCtx& oc) {
    if (std::this_thread::get_id() == caller) {
      // /p/a changes after the first page (the catch-up merges it in), /p/g after the last (above
      // the result: it ends the catch-up). The final watch, set up with these options on this
      // thread, waits until the catch-up's resync holds: the catch-up is stopped only after it.
      oc.getFullBeforeNewIterFn = [&](const base::Context&) {
        c.sim().Put(++pages == 1 ? "/p/a" : "/p/g", "w", 0ms);
        return base::Error();
      };
      if (oc.op == OpWatch && ++watchesSetUp == 2) {
        EXPECT_TRUE(resyncing.WaitUntil(std::chrono::steady_clock::now() + 20s)) << "no resync";
      }
      return;
    }
    // After the catch-up's first batch /p/a goes and the history with it: its next request
    // resyncs, and the resync holds after its first page until the read has returned.
    oc.watchBeforeNewIterFn = [&](const base::Context&) {
      if (!compacted.exchange(true)) {
        c.sim().Delete("/p/a");
        c.sim().Compact(std::nullopt);
      }
      return base::Error();
    };
    oc.getFullBeforeNewIterFn = [&](const base::Context&) {
      if (!held.exchange(true)) {
        resyncing.Raise();
        release.Wait();
      }
      return base::Error();
    };
  };
  auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/p/", {WithPrefix(), script});
  release.Raise();
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string got;
  for (auto& kv : r.value.Response.KVs) {
    const std::string key = std::move(kv->Key), value = std::move(kv->Value);
    got += key + '@' + std::to_string(kv->Generation) + '=' + value + ' ';
  }
  // The end of the catch-up watch is awaited with loads alone: a lock or a queue taken here could
  // order its resync after the moves above.
  WaitFor([&] { return c.kv().watchers().Running() == 1; }, "the catch-up watch to end");
  EXPECT_EQ(got, "/p/a@8=w /p/b@3=v /p/c@4=v /p/d@5=v /p/e@6=v /p/f@7=v ");
  EXPECT_EQ(r.value.Response.StorageGeneration, 8u);
  r.value.Stop();
  EXPECT_FALSE(Final(r.value.Chan).Error);
}

// ---- Random changes -------------------------------------------------------------------------

// What happened to the keys, as the store recorded it, and what a receiver saw of it.
class History {
 public:
  struct Change {
    uint64_t gen = 0;
    std::string value;
    uint32_t flags = 0;  // 0 a put, 4 a deletion, 5 an expiry
  };
  struct View {
    bool live = false;
    std::string value;
    uint64_t gen = 0;
    friend bool operator==(const View&, const View&) = default;
  };

  explicit History(std::vector<std::string> keys) : keys_(std::move(keys)), changes_(keys_.size()) {
    for (size_t i = 0; i < keys_.size(); ++i) index_[keys_[i]] = i;
  }

  // Changes to keys the history does not follow are left out.
  void Record(const mdssim::Item& ch) {
    auto it = index_.find(ch.key);
    if (it == index_.end()) return;
    changes_[it->second].push_back({ch.generation, ch.value, ch.flags});
    order_.push_back({ch.generation, it->second});
  }
  std::optional<size_t> Index(const std::string& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::string& Key(size_t k) const { return keys_[k]; }
  size_t Size() const { return keys_.size(); }

  // The key's last change at or before gen, or none.
  const Change* At(size_t k, uint64_t gen) const {
    const auto& v = changes_[k];
    auto it = std::upper_bound(v.begin(), v.end(), gen, [](uint64_t g, const Change& c) { return g < c.gen; });
    return it == v.begin() ? nullptr : &*std::prev(it);
  }
  View StateAt(size_t k, uint64_t gen) const {
    const Change* c = At(k, gen);
    if (c == nullptr || c->flags != 0) return View{};
    return View{true, c->value, c->gen};
  }
  // The key's changes in (after, upto].
  size_t CountBetween(size_t k, uint64_t after, uint64_t upto) const {
    size_t n = 0;
    for (const auto& c : changes_[k]) n += c.gen > after && c.gen <= upto;
    return n;
  }
  const Change* Exactly(size_t k, uint64_t gen) const {
    const Change* c = At(k, gen);
    return c != nullptr && c->gen == gen ? c : nullptr;
  }

  // Whether the view equals the store's content at some generation in [from, to].
  bool MatchesBetween(const std::vector<View>& view, uint64_t from, uint64_t to) const {
    std::vector<View> cur(keys_.size());
    int differ = 0;
    for (size_t k = 0; k < keys_.size(); ++k) {
      cur[k] = StateAt(k, from);
      differ += !(cur[k] == view[k]);
    }
    auto it = std::upper_bound(order_.begin(), order_.end(), from,
                               [](uint64_t g, const std::pair<uint64_t, size_t>& o) { return g < o.first; });
    for (; differ != 0 && it != order_.end() && it->first <= to; ++it) {
      const size_t k = it->second;
      differ -= !(cur[k] == view[k]);
      cur[k] = StateAt(k, it->first);
      differ += !(cur[k] == view[k]);
    }
    return differ == 0;
  }

 private:
  std::vector<std::string> keys_;
  std::map<std::string, size_t> index_;
  std::vector<std::vector<Change>> changes_;          // per key, ascending generation
  std::vector<std::pair<uint64_t, size_t>> order_;    // every change: generation, key
};

// Thousands of random puts, deletions and expiring keys under one prefix, with compactions and a
// restart of the metadata server (store kept), on a connection whose small maximum message size
// makes every read page, while a GetFullAndWatch receiver follows. The receiver gets every change
// of every key once, in generation order; only changes that a resync folded together (after a
// compaction) are skipped; nothing is delivered twice; a removal carries the cause the store
// recorded (never "expired" for a deletion); after every batch its view is the store's content at
// a generation the batch reached; and at the end it equals the store.
TEST_F(ResyncTest, RandomChangesDeliveredOnceInOrder) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("QUARNEL_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUARNEL_TEST_SEED to repeat)");
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  juq_harness::TempDir state("kv-resync");
  SimClusterOptions o = ManualTime(2048);
  o.state_file = state.dir() + "/store";
  auto cluster = std::make_unique<SimCluster>(o);
  SimCluster& c = *cluster;

  // Plain keys are written and deleted; keys with a time to live are written and run out.
  const int kPlain = 60, kExpiring = 30, kOps = 4000;
  std::vector<std::string> keys;
  for (int i = 0; i < kPlain; ++i) keys.push_back("/r/plain" + std::to_string(100 + i) + "/with-a-longer-name");
  for (int i = 0; i < kExpiring; ++i) keys.push_back("/r/ttl" + std::to_string(100 + i) + "/with-a-longer-name");
  const std::string sentinel = "/r/~end";
  const std::string tick = "/r/~tick";  // written to find out when the receiver has caught up
  keys.push_back(sentinel);
  keys.push_back(tick);
  History history(keys);
  uint64_t recorded = 0;
  auto record = [&] {
    for (const auto& ch : c.sim().ChangesAfter(recorded)) {
      history.Record(ch);
      recorded = ch.generation;
    }
  };
  for (int i = 0; i < kPlain; i += 2) c.sim().Put(keys[i], "init", 0ms);
  record();

  // The receiver: the first read, then every batch, kept for the checks below. It tells the
  // writer the generation of each tick it sees.
  GetResponse initial;
  std::vector<WatchResponse> batches;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t tickSeen = 0;  // guarded by mu
  bool ended = false;     // guarded by mu
  auto seen = [&](uint64_t gen, bool end) {
    std::lock_guard<std::mutex> lock(mu);
    tickSeen = std::max(tickSeen, gen);
    ended = ended || end;
    cv.notify_all();
  };
  auto follow = [&] {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto r = c.kv().GetFullAndWatch(base::Context::Background(), "/r/", {WithPrefix(), IgnoreErrors()});
    ASSERT_FALSE(r.err) << r.err.Text();
    initial = r.value.Response;
    seen(initial.StorageGeneration, false);  // what the first read holds it has seen
    for (bool done = false; !done;) {
      auto b = Next(r.value.Chan);
      if (!b || b->Closed) {
        ADD_FAILURE() << "the watch ended: " << (b ? b->Error.Text() : "closed");
        break;
      }
      for (const auto& kv : b->KVs) {
        done = done || (kv->Key == sentinel && !(kv->Flags & ItemFlagDeleted));
        if (kv->Key == tick) seen(kv->Generation, false);
      }
      batches.push_back(std::move(*b));
    }
    r.value.Stop();
  };
  std::thread receiver([&] {
    follow();
    seen(0, true);
  });
  // Now and then the writer waits until the receiver has caught up, so that changes reach it both
  // one by one and folded by resyncs.
  auto caughtUp = [&](int n) {
    const uint64_t g = c.sim().Put(tick, "t" + std::to_string(n), 0ms);
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return tickSeen >= g || ended; }) && tickSeen >= g;
  };

  std::vector<uint64_t> floors;  // the history floor after each compaction
  uint64_t reads = 0;            // pages read, over both runs of the server
  for (int n = 0; n < kOps; ++n) {
    const uint64_t dice = rng() % 100;
    if (dice < 55) {
      const size_t k = rng() % (kPlain + kExpiring);
      const auto ttl = k < size_t(kPlain) ? 0ms : std::chrono::milliseconds(500 + rng() % 3000);
      c.sim().Put(keys[k], "v" + std::to_string(n), ttl);
    } else if (dice < 85) {
      c.sim().Delete(keys[rng() % kPlain]);
    } else {
      sched->Advance(std::chrono::milliseconds(rng() % 800));  // keys whose time ran out expire
    }
    if (rng() % 100 == 0 && !caughtUp(n)) {
      ADD_FAILURE() << "the receiver did not catch up";
      break;
    }
    record();
    if (rng() % 150 == 0) floors.push_back(c.sim().Compact(std::nullopt));
    if (n == kOps / 2) {
      reads += Counter(c, "getrange");
      c.StopServer();
      c.RestartServer();
    }
    if (n % 20 == 0) std::this_thread::yield();
  }
  // At least one resync near the end: a change outside the range, then the history compacted past
  // it, below wherever the watch stands.
  c.sim().Put("/z/outside", "x", 0ms);
  floors.push_back(c.sim().Compact(std::nullopt));
  c.sim().Put(sentinel, "end", 0ms);
  record();
  receiver.join();
  ASSERT_FALSE(HasFatalFailure());

  // The checks, batch after batch.
  std::vector<History::View> view(history.Size());
  std::vector<uint64_t> last(history.Size(), 0);  // generation of the key's last delivered change
  size_t delivered = 0, folded = 0;
  auto removalCause = [&](size_t k, uint64_t gen) {
    const History::Change* ch = history.At(k, gen);
    return ch == nullptr ? 0u : ch->flags;
  };
  for (const auto& kv : initial.KVs) {
    auto k = history.Index(kv->Key);
    ASSERT_TRUE(k) << kv->Key;
    if (kv->Flags & ItemFlagDeleted) {
      EXPECT_EQ(uint32_t(kv->Flags), removalCause(*k, initial.StorageGeneration)) << kv->Key;
    } else {
      view[*k] = {true, kv->Value, kv->Generation};
    }
  }
  ASSERT_TRUE(history.MatchesBetween(view, initial.StorageGeneration, initial.StorageGeneration))
      << "the first read is the store at its generation " << initial.StorageGeneration;
  std::fill(last.begin(), last.end(), initial.StorageGeneration);

  for (size_t bi = 0; bi < batches.size(); ++bi) {
    const WatchResponse& b = batches[bi];
    ASSERT_FALSE(b.KVs.empty()) << "batch " << bi;
    uint64_t prev = 0;
    for (const auto& kv : b.KVs) {
      const std::string what = "batch " + std::to_string(bi) + ": " + At(kv->Key, kv->Generation, kv->Flags);
      auto k = history.Index(kv->Key);
      ASSERT_TRUE(k) << what;
      ASSERT_GE(kv->Generation, prev) << what << ": changes of a batch in generation order";
      prev = kv->Generation;
      ASSERT_GT(kv->Generation, last[*k]) << what << ": delivered twice, or out of order";
      const bool removal = (kv->Flags & ItemFlagDeleted) != 0;
      if (removal) {
        ASSERT_TRUE(view[*k].live) << what << ": a removal of a key already removed";
        ASSERT_FALSE(history.StateAt(*k, kv->Generation).live) << what << ": the key is there";
        ASSERT_EQ(uint32_t(kv->Flags), removalCause(*k, kv->Generation)) << what << ": not the store's cause";
        view[*k] = History::View{};
      } else {
        const History::Change* ch = history.Exactly(*k, kv->Generation);
        ASSERT_TRUE(ch && ch->flags == 0 && ch->value == kv->Value) << what << ": no such put";
        view[*k] = {true, kv->Value, kv->Generation};
      }
      ++delivered;
      const size_t skipped = history.CountBetween(*k, last[*k], kv->Generation) -
                             (history.Exactly(*k, kv->Generation) != nullptr ? 1 : 0);
      if (skipped > 0) {
        folded += skipped;
        const bool compactedPast = std::any_of(floors.begin(), floors.end(), [&](uint64_t f) { return f > last[*k]; });
        ASSERT_TRUE(compactedPast) << what << ": " << skipped << " changes skipped without a resync";
      }
      last[*k] = kv->Generation;
    }
    ASSERT_TRUE(history.MatchesBetween(view, b.KVs.back()->Generation, b.StorageGeneration))
        << "batch " << bi << ": the view is not the store at any generation the batch reached";
  }
  for (size_t k = 0; k < history.Size(); ++k) {
    auto item = c.sim().Get(history.Key(k));
    History::View want;
    if (item) want = {true, item->value, item->generation};
    EXPECT_EQ(view[k], want) << history.Key(k) << ": the final view is not the store";
  }
  reads += Counter(c, "getrange");
  EXPECT_GT(reads, 3u) << "compactions made the watch read its range again";
  RecordProperty("batches", static_cast<int>(batches.size()));
  RecordProperty("delivered", static_cast<int>(delivered));
  RecordProperty("folded_by_resyncs", static_cast<int>(folded));
  RecordProperty("reads", static_cast<int>(reads));
  cluster.reset();
}

}  // namespace
}  // namespace qdbus::kvstore
