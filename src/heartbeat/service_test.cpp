#include "heartbeat/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/testing/capture_log.h"

namespace qdbus::heartbeat {
namespace {

using journal::Record;
using journal::Status;
using ::testing::ElementsAre;

State S(std::string host, std::string client, uint64_t generation, Status status = Status::kExists) {
  return State{status, generation, std::move(host), std::move(client)};
}

// Keeps the JSON of every stored journal; fails the stores it is told to fail.
class FakeStorage final : public Storage {
 public:
  journal::Instance loaded = journal::New();
  base::Error load_error;
  // Errors for the next stores, in order; no error once this is used up.
  std::deque<base::Error> store_errors;
  // When set, each Store raises entered and then waits for release (or gives up with its
  // context's error when its context ends first).
  bool block = false;
  base::Signal entered;
  base::Signal release;
  std::atomic<bool>* flag_at_store_end = nullptr;
  bool flag_seen_at_store_end = false;

  base::Result<journal::Instance> Load(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++loads_;
    return {loaded, load_error};
  }

  base::Error Store(const base::Context& ctx, const journal::Instance& instance) override {
    if (block) {
      entered.Raise();
      if (base::Error err = release.Wait(ctx)) return err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    stored_.push_back(journal::ToJson(instance));
    cv_.notify_all();
    if (flag_at_store_end) flag_seen_at_store_end = flag_at_store_end->load();
    if (store_errors.empty()) return base::Error();
    base::Error err = store_errors.front();
    store_errors.pop_front();
    return err;
  }

  std::vector<std::string> Stored() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
  }
  // Waits until n stores have been made (fails the test after 30 s instead of hanging it).
  void WaitStores(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stored_.size() >= n; })) << n << " stores";
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int loads_ = 0;
  std::vector<std::string> stored_;
};

class FakeObserver final : public Observer {
 public:
  std::vector<State> current;
  base::Error watch_error;
  base::Channel<std::vector<State>> events{0};
  int watches = 0;
  std::atomic<int> stops{0};
  // Called inside the watch's stop function (from the thread that stops the service).
  std::function<void()> on_stop;

  base::Result<Watching> Watch(const base::Context&) override {
    ++watches;
    return {Watching{current, events,
                     [this] {
                       ++stops;
                       if (on_stop) on_stop();
                     }},
            watch_error};
  }

  // Hands a batch over; returns once the service has taken it.
  void Send(std::vector<State> batch) { ASSERT_FALSE(events.Send(base::Context::Background(), std::move(batch))); }
};

class ServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Start(std::vector<std::any> extra = {}) {
    std::vector<std::any> options{log.logger};
    options.insert(options.end(), extra.begin(), extra.end());
    auto r = NewService(base::Context::Background(), observer, storage, std::move(options));
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_NE(r.value, nullptr);
    return std::move(r.value);
  }

  base::Error StartFails() {
    auto r = NewService(base::Context::Background(), observer, storage, {log.logger});
    EXPECT_EQ(r.value, nullptr);
    return r.err;
  }

  // The key/values of every "gave up updating stored journal at shutdown" line, as JSON.
  std::vector<std::string> GivenUpLines() const {
    std::vector<std::string> out;
    for (const auto& e : log.sink->Entries()) {
      if (e.message == "gave up updating stored journal at shutdown") out.push_back(base::FormatLogValues(e.values, e.err));
    }
    return out;
  }

  base::testing::CaptureLog log;
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeObserver> observer = std::make_shared<FakeObserver>();
};

TEST_F(ServiceTest, FailedLoadNeverWatches) {
  const base::Error err = base::NewError("load failed");
  storage->load_error = err;
  EXPECT_EQ(StartFails(), err);
  EXPECT_EQ(observer->watches, 0);
  EXPECT_EQ(observer->stops, 0);
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started"));
}

TEST_F(ServiceTest, FailedWatchStoresNothing) {
  const base::Error err = base::NewError("watch failed");
  observer->watch_error = err;
  observer->current = {S("h", "c", 1)};
  EXPECT_EQ(StartFails(), err);
  EXPECT_THAT(storage->Stored(), ElementsAre());
  EXPECT_EQ(observer->stops, 0);  // a failed Watch leaves no watch to end
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started"));
}

TEST_F(ServiceTest, FailedFirstStore) {
  const base::Error err = base::NewError("store failed");
  storage->store_errors = {err};
  observer->current = {S("h", "c", 1)};
  std::vector<std::string> at_stop;
  observer->on_stop = [&] { at_stop = log.sink->Messages(); };
  EXPECT_EQ(StartFails(), err);
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "E:failed to update stored journal", "started"));
  EXPECT_EQ(log.sink->Entries()[1].err, err);
  // The watch that nobody will read is ended before NewService returns.
  EXPECT_EQ(observer->stops, 1);
  EXPECT_THAT(at_stop, ElementsAre("starting", "E:failed to update stored journal"));
}

TEST_F(ServiceTest, ShutdownEndsTheWatchOnceAfterTheMergeThread) {
  std::vector<std::string> at_stop;
  observer->on_stop = [&] { at_stop = log.sink->Messages(); };
  auto service = Start();
  observer->Send({S("h", "a", 1)});
  EXPECT_EQ(observer->stops, 0);
  service->Shutdown();
  service->Shutdown();
  service.reset();
  EXPECT_EQ(observer->stops, 1);
  // The merge thread had ended (and logged its last line) before the watch was stopped.
  EXPECT_THAT(at_stop,
              ElementsAre("starting", "started", "got an event from observer", "updated stored journal", "stopped"));
}

TEST_F(ServiceTest, ServiceWithoutStopFunction) {
  // An observer whose watch has nothing to end hands over an empty stop function.
  class NoStop final : public Observer {
   public:
    base::Result<Watching> Watch(const base::Context&) override { return {Watching{}, base::Error()}; }
  };
  auto r = NewService(base::Context::Background(), std::make_shared<NoStop>(), storage, {log.logger});
  ASSERT_FALSE(r.err);
  r.value->Shutdown();
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "stopped"));
}

TEST_F(ServiceTest, FirstMergeStoresOnlyWhatIsNew) {
  struct Case {
    const char* name;
    std::vector<State> current;
    std::vector<std::string> want_stored;
  } cases[] = {
      {"no current states", {}, {}},
      {"every current state is known", {S("h", "a", 1), S("h", "b", 2)}, {}},
      // Every state is offered, also after one was accepted.
      {"two new states on two hosts",
       {S("h", "a", 1), S("h", "c", 3), S("g", "d", 4, Status::kExpired)},
       {R"({"records":{"g":[{"status":3,"generation":4,"client_id":"d"}],)"
        R"("h":[{"status":1,"generation":1,"client_id":"a"},{"status":1,"generation":2,"client_id":"b"},)"
        R"({"status":1,"generation":3,"client_id":"c"}]}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = {};
    storage = std::make_shared<FakeStorage>();
    storage->loaded.records["h"] = {Record{Status::kExists, 1, "a"}, Record{Status::kExists, 2, "b"}};
    observer = std::make_shared<FakeObserver>();
    observer->current = c.current;
    auto service = Start();
    service->Shutdown();
    EXPECT_EQ(storage->Stored(), c.want_stored);
    std::vector<std::string> want_log = {"starting"};
    if (!c.want_stored.empty()) want_log.push_back("updated stored journal");
    want_log.insert(want_log.end(), {"started", "stopped"});
    EXPECT_EQ(log.sink->Messages(), want_log);
  }
}

TEST_F(ServiceTest, PerHostLimit) {
  struct Case {
    const char* name;
    std::vector<std::any> options;
    size_t want_kept;
  } cases[] = {
      {"default", {}, 10},
      {"no limit", {PerHostRecordsLimitOption{0}}, 12},
      {"the last option wins", {PerHostRecordsLimitOption{3}, PerHostRecordsLimitOption{5}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage = std::make_shared<FakeStorage>();
    observer = std::make_shared<FakeObserver>();
    for (uint64_t g = 1; g <= 12; ++g) observer->current.push_back(S("h", "c", g));
    auto r = NewService(base::Context::Background(), observer, storage, c.options);
    ASSERT_FALSE(r.err);
    r.value->Shutdown();
    journal::Instance want = journal::New();
    for (uint64_t g = 12 - c.want_kept + 1; g <= 12; ++g) want.records["h"].push_back(Record{Status::kExists, g, "c"});
    EXPECT_THAT(storage->Stored(), ElementsAre(journal::ToJson(want)));
  }
}

TEST_F(ServiceTest, LoggerOptionInstallsChildHeartbeat) {
  base::testing::CaptureLog first;
  auto r = NewService(base::Context::Background(), observer, storage, {first.logger, log.logger->WithName("dbus-service")});
  ASSERT_FALSE(r.err);
  r.value->Shutdown();
  EXPECT_THAT(first.sink->Messages(), ElementsAre());
  auto entries = log.sink->Entries();
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(e.name, "dbus-service.heartbeat") << e.message;
}

TEST_F(ServiceTest, MergesBatches) {
  storage->loaded.records["h"] = {Record{Status::kExists, 1, "a"}};
  storage->loaded.records["g"] = {Record{Status::kExists, 2, "b"}};
  auto service = Start();

  // Known states only: the debug line and nothing else.
  const std::vector<State> known = {S("h", "a", 1), S("g", "b", 2)};
  observer->Send(known);
  // One new state among known ones: one store of the whole journal.
  observer->Send({S("h", "a", 1), S("h", "a", 3, Status::kDeleted), S("g", "b", 2)});
  service->Shutdown();

  EXPECT_THAT(storage->Stored(), ElementsAre(R"({"records":{"g":[{"status":1,"generation":2,"client_id":"b"}],)"
                                             R"("h":[{"status":1,"generation":1,"client_id":"a"},)"
                                             R"({"status":2,"generation":3,"client_id":"a"}]}})"));
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "got an event from observer",
                                                "got an event from observer", "updated stored journal", "stopped"));
  const base::LogEntry debug = log.sink->Entries()[2];
  EXPECT_EQ(debug.verbosity, 1);
  ASSERT_EQ(debug.values.size(), 1u);
  EXPECT_EQ(debug.values[0].key, "items");
  const auto* items = std::get_if<base::RawJson>(&debug.values[0].value);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->text, R"([{"status":1,"generation":1,"host_id":"h","client_id":"a"},)"
                         R"({"status":1,"generation":2,"host_id":"g","client_id":"b"}])");
}

TEST_F(ServiceTest, FailedStoresAreTriedAgainWithWhatWasMergedMeanwhile) {
  const base::Error err = base::NewError("store failed");
  storage->store_errors = {err, err, err, err};
  auto service = Start();

  observer->Send({S("h", "a", 1)});
  storage->WaitStores(1);
  // The merge thread goes on taking batches while the storage fails; they go out with the next
  // try.
  observer->Send({S("h", "b", 2)});
  storage->WaitStores(5);
  base::Error posted;
  ASSERT_FALSE(service->Error().Recv(base::Context::Background(), &posted));
  EXPECT_EQ(posted, err);  // the first failure

  service->Shutdown();
  const std::vector<std::string> stored = storage->Stored();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.back(), R"({"records":{"h":[{"status":1,"generation":1,"client_id":"a"},)"
                           R"({"status":1,"generation":2,"client_id":"b"}]}})");
  std::vector<std::string> failures, rest;
  for (const auto& m : log.sink->Messages()) (m == "E:failed to update stored journal" ? failures : rest).push_back(m);
  EXPECT_EQ(failures.size(), 4u);
  EXPECT_THAT(rest, ElementsAre("starting", "started", "got an event from observer", "got an event from observer",
                                "updated stored journal", "stopped"));
}

TEST_F(ServiceTest, ShutdownGivesUpTheStoreUnderWay) {
  storage->block = true;
  auto service = Start();

  observer->Send({S("h", "a", 1)});
  storage->entered.Wait();
  // The storage never answers: the shutdown ends the store instead of waiting for it, and that
  // is no failure: one info line says so.
  service->Shutdown();
  EXPECT_TRUE(service->Ended());
  EXPECT_TRUE(storage->Stored().empty());
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "got an event from observer",
                                                "gave up updating stored journal at shutdown", "stopped"));
  EXPECT_THAT(GivenUpLines(), ElementsAre(R"({"error":"context canceled"})"));
}

// A store on the merge thread that fails, by the storage's error: one that the storage's own
// shutdown gave up (its cluster went away) is no failure and is not tried again, since that
// storage stores nothing any more; every other error is a failure, logged and tried again.
TEST_F(ServiceTest, StoreErrorsOnTheMergeThread) {
  struct Case {
    const char* name;
    base::Error err;
    bool given_up;
  } cases[] = {
      {"the storage shut down", base::ErrCanceled(), true},
      {"the storage shut down, the error wrapped", base::Wrap(base::ErrCanceled(), "put"), true},
      {"the server failed", base::NewError("juq error 22: unknown error"), false},
      {"the storage's deadline passed", base::ErrDeadlineExceeded(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = {};
    storage = std::make_shared<FakeStorage>();
    observer = std::make_shared<FakeObserver>();
    storage->store_errors = {c.err};
    auto service = Start();
    observer->Send({S("h", "a", 1)});
    if (c.given_up) {
      // The merge thread ends on its own.
      EXPECT_TRUE(service->WaitEnded(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
          << "the store is tried again";
    } else {
      storage->WaitStores(2);
    }
    service->Shutdown();
    base::Error posted;
    const base::Error nothing_posted = service->Error().TryRecv(&posted);
    if (c.given_up) {
      EXPECT_EQ(storage->Stored().size(), 1u);
      EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "got an event from observer",
                                                    "gave up updating stored journal at shutdown", "stopped"));
      EXPECT_THAT(GivenUpLines(), ElementsAre(R"({"error":")" + c.err.Text() + R"("})"));
      EXPECT_TRUE(nothing_posted) << "a store given up is no failure: " << posted.Text();
    } else {
      EXPECT_EQ(storage->Stored().size(), 2u);
      EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "got an event from observer",
                                                    "E:failed to update stored journal", "updated stored journal",
                                                    "stopped"));
      for (const auto& e : log.sink->Entries()) {
        if (e.is_error) {
          EXPECT_EQ(e.err, c.err) << e.message;
        }
      }
      EXPECT_FALSE(nothing_posted);
      EXPECT_EQ(posted, c.err);
    }
  }
}

TEST_F(ServiceTest, ShutdownTwiceAndFromManyThreads) {
  auto service = Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { service->Shutdown(); });
  for (auto& t : threads) t.join();
  service->Shutdown();
  service.reset();  // the destructor shuts down again: nothing more happens
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "stopped"));
}

TEST_F(ServiceTest, DestructorStopsTheMergeThread) {
  { auto service = Start(); }
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "stopped"));
}

TEST_F(ServiceTest, ClosedEventChannelEndsTheServiceOnceEverythingIsStored) {
  // The observer's watch has ended: the service ends too (the next Start replaces it), once what
  // it merged has been tried once more.
  storage->store_errors = {base::NewError("store failed")};
  storage->block = true;
  auto service = Start();
  observer->Send({S("h", "a", 1)});
  observer->events.Close();
  storage->release.Raise();
  storage->WaitStores(2);
  EXPECT_TRUE(service->WaitEnded(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  service->Shutdown();
  EXPECT_THAT(log.sink->Messages(), ElementsAre("starting", "started", "got an event from observer",
                                                "E:failed to update stored journal", "updated stored journal",
                                                "stopped"));
}

TEST(ServiceDeathTest, UnknownOptionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::any option;
    const char* want;
  } cases[] = {
      {"int", std::any(42), "^unknown option int\n$"},
      {"empty", std::any(), "^unknown option <nil>\n$"},
      {"limit by value", std::any(uint64_t{10}), "^unknown option unsigned long\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<FakeStorage>();
    auto observer = std::make_shared<FakeObserver>();
    EXPECT_EXIT((void)NewService(base::Context::Background(), observer, storage, {c.option}), ::testing::ExitedWithCode(2), c.want);
  }
}

}  // namespace
}  // namespace qdbus::heartbeat
