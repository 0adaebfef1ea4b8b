// The watcher thread on its own, fed through a watch queue of the test's (the way the key-value
// client feeds it); the whole object against the simulator is in heartbeat_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing/capture_log.h"
#include "quarnel/heartbeat.h"

namespace qdbus::quarnel {
namespace {

using heartbeat::State;
using journal::Status;
using ::testing::ElementsAre;

std::shared_ptr<kvstore::KV> Item(std::string key, uint64_t generation, kvstore::ItemFlag flags = 0) {
  auto kv = std::make_shared<kvstore::KV>();
  kv->Key = std::move(key);
  kv->Generation = generation;
  kv->Flags = flags;
  return kv;
}

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    watcher = std::make_shared<heartbeatWatcher>(ctx, [this] { stops++; }, watch_events, log.logger);
  }
  ~WatcherTest() override {
    cancel();
    if (thread.joinable()) thread.join();
  }

  void Run() {
    thread = std::thread([w = watcher] { w->watch(); });
  }
  void Feed(kvstore::WatchResponse r) { ASSERT_FALSE(watch_events.Send(base::Context::Background(), std::move(r))); }
  std::vector<State> Take() {
    std::vector<State> batch;
    EXPECT_FALSE(watcher->events().Recv(base::Context::Background(), &batch));
    return batch;
  }
  void Join() { thread.join(); }

  // The watcher's own lines (the "watcher" child of the given logger).
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : log.sink->Entries()) {
      EXPECT_EQ(e.name, "watcher");
      out.push_back((e.is_error ? "E:" : "") + e.message + (e.verbosity ? "@v1" : ""));
    }
    return out;
  }

  base::testing::CaptureLog log;
  base::Context ctx;
  base::CancelFunc cancel;
  kvstore::WatchChan watch_events{1};
  std::atomic<int> stops{0};
  std::shared_ptr<heartbeatWatcher> watcher;
  std::thread thread;
};

TEST_F(WatcherTest, BatchesInItemOrderWithStatusFromFlags) {
  Run();
  kvstore::WatchResponse r;
  r.KVs = {Item("/ha/client/h1/c1/heartbeat", 10, 5), Item("/ha/client/h1/c2/heartbeat", 11, 1),
           Item("/ha/client/host-1/c/heartbeat", 12), Item("/ha/client/h2/c1/heartbeat", 13, 4),
           Item("/ha/client/h2/c2/heartbeat", 14, 0), Item("/ha/client/h2/heartbeat", 15)};
  Feed(r);
  EXPECT_THAT(Take(), ElementsAre(State{Status::kExpired, 10, "h1", "c1"}, State{Status::kExpired, 11, "h1", "c2"},
                                  State{Status::kDeleted, 13, "h2", "c1"}, State{Status::kExists, 14, "h2", "c2"}));
  // A response without a heartbeat key hands nothing over: the next batch is the next one.
  kvstore::WatchResponse none;
  none.KVs = {Item("/ha/client/x/y/heartbeat/z", 16), Item("/ha/client//y/heartbeat", 17)};
  Feed(none);
  kvstore::WatchResponse empty;
  Feed(empty);
  kvstore::WatchResponse next;
  next.KVs = {Item("/ha/client/a/b/heartbeat", 18)};
  Feed(next);
  EXPECT_THAT(Take(), ElementsAre(State{Status::kExists, 18, "a", "b"}));
  cancel();
  Join();
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(Lines(), ElementsAre("started@v1", "stopped@v1"));
}

TEST(WatcherEndTest, EndsOnTheWatchsEnd) {
  struct Case {
    const char* name;
    bool close_only;  // the queue closed without a last response
    bool closed;
    bool with_error;
    std::vector<std::string> want;
  } cases[] = {
      {"queue closed", true, false, false, {"started@v1", "got empty event", "stopped@v1"}},
      {"last response", false, true, false,
       {"started@v1", "got the last response from the event channel", "stopped@v1"}},
      {"last response with error", false, true, true,
       {"started@v1", "E:an error occurred during Watch", "stopped@v1"}},
      {"error without closed", false, false, true, {"started@v1", "E:an error occurred during Watch", "stopped@v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::CaptureLog log;
    kvstore::WatchChan q(1);
    std::atomic<int> stops{0};
    heartbeatWatcher w(base::Context::Background(), [&] { stops++; }, q, log.logger);
    const base::Error err = base::NewError("watch failed");
    if (c.close_only) {
      q.Close();
    } else {
      kvstore::WatchResponse r;
      r.Closed = c.closed;
      if (c.with_error) r.Error = err;
      r.KVs = {Item("/ha/client/h/c/heartbeat", 3)};  // not handed over: the watcher ends first
      ASSERT_TRUE(q.TrySend(r));
    }
    w.watch();  // returns on its own
    EXPECT_EQ(stops, 1);
    std::vector<std::string> got;
    for (const auto& e : log.sink->Entries()) {
      got.push_back((e.is_error ? "E:" : "") + e.message + (e.verbosity ? "@v1" : ""));
      if (e.is_error) {
        EXPECT_EQ(e.err, err);
      }
      EXPECT_TRUE(e.values.empty());
    }
    EXPECT_EQ(got, c.want);
    // Nothing was handed over, and the journal service learns that nothing more will come.
    std::vector<State> batch;
    EXPECT_EQ(w.events().TryRecv(&batch), base::ErrChannelClosed());
  }
}

TEST(WatcherEndTest, EndedContextWinsOverTheCancelledWatchsLastResponse) {
  // Stopping a watch cancels its context, and the key-value watch then ends with the
  // cancellation as its last response: when both are ready, the watcher ends quietly.
  base::testing::CaptureLog log;
  kvstore::WatchChan q(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  heartbeatWatcher w(ctx, [] {}, q, log.logger);
  kvstore::WatchResponse r;
  r.Closed = true;
  r.Error = base::ErrCanceled();
  ASSERT_TRUE(q.TrySend(r));
  cancel();
  w.watch();
  std::vector<std::string> got;
  for (const auto& e : log.sink->Entries()) got.push_back((e.is_error ? "E:" : "") + e.message);
  EXPECT_THAT(got, ElementsAre("started", "stopped"));
}

TEST_F(WatcherTest, CancelledWhileHandingOverDropsTheBatch) {
  Run();
  kvstore::WatchResponse r;
  r.KVs = {Item("/ha/client/h/c/heartbeat", 3)};
  Feed(r);
  // The watcher now waits for the hand-over (nobody takes it); it took the response from the
  // queue, so the queue has room for the next one.
  Feed(r);
  cancel();
  Join();
  EXPECT_EQ(stops, 1);
  std::vector<State> batch;
  EXPECT_EQ(watcher->events().TryRecv(&batch), base::ErrChannelClosed());
  EXPECT_THAT(Lines(), ElementsAre("started@v1", "stopped@v1"));
}

// In place, on the key-value watch's thread: the same batches and lines as on a thread of its
// own. A batch waits in the channel's room; the watch's end leaves it to be taken, the context's
// end drops it. A watcher given up before its first response logs nothing; nothing after the end
// counts.
TEST(WatcherInPlaceTest, BatchesLinesAndEnd) {
  enum class End { kWatch, kContext, kDiscarded };
  struct Case {
    const char* name;
    End end;
    bool batch_left;
    std::vector<std::string> want;
  } cases[] = {
      {"the watch ends", End::kWatch, true, {"started@v1", "E:an error occurred during Watch", "stopped@v1"}},
      {"the context ends", End::kContext, false, {"started@v1", "stopped@v1"}},
      {"given up unused", End::kDiscarded, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::CaptureLog log;
    std::atomic<int> stops{0};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    heartbeatWatcher w(ctx, [&] { stops++; }, log.logger);
    if (c.end == End::kDiscarded) w.discard();
    kvstore::WatchResponse r;
    r.KVs = {Item("/ha/client/h1/c1/heartbeat", 10, 4), Item("/ha/client/x/heartbeat", 11)};
    w.deliver(ctx, r);  // no taker waits: the batch goes into the room
    EXPECT_EQ(w.ended().Raised(), c.end == End::kDiscarded);
    kvstore::WatchResponse last;
    last.Closed = true;
    if (c.end == End::kWatch) last.Error = base::NewError("watch failed");
    if (c.end == End::kContext) {
      cancel();
      last.Error = base::ErrCanceled();
    }
    w.deliver(ctx, last);
    EXPECT_TRUE(w.ended().Raised());
    w.deliver(ctx, r);  // after the end: ignored
    EXPECT_EQ(stops, 1);
    std::vector<State> batch;
    if (c.batch_left) {
      ASSERT_FALSE(w.events().TryRecv(&batch));
      EXPECT_THAT(batch, ElementsAre(State{Status::kDeleted, 10, "h1", "c1"}));
    }
    EXPECT_EQ(w.events().TryRecv(&batch), base::ErrChannelClosed());
    std::vector<std::string> got;
    for (const auto& e : log.sink->Entries()) {
      EXPECT_EQ(e.name, "watcher");
      got.push_back((e.is_error ? "E:" : "") + e.message + (e.verbosity ? "@v1" : ""));
    }
    EXPECT_EQ(got, c.want);
    cancel();
  }
}

}  // namespace
}  // namespace qdbus::quarnel
