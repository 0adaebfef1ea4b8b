// The heartbeat objects against the simulated metadata server (in-process, over the stand-in
// transport), with the real journal service on top of them.
#include "quarnel/heartbeat.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/capture_log.h"
#include "heartbeat/service.h"
#include "juq_io/juqerr/error.h"
#include "quarnel/internal/connection.h"
#include "quarnel/internal/host.h"
#include "quarnel/internal/stored_journal.h"
#include "server/servererror.h"
#include "juq_server.h"

namespace qdbus::quarnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kCluster = "hbtest";

// Keeps every log entry and wakes those who wait for one.
class WaitSink final : public base::LogSink {
 public:
  int MaxVerbosity() const override { return 1; }
  void Write(const base::LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(entry);
    cv_.notify_all();
  }
  // Waits until n entries with this message have been written (fails the test after 30 s, so a
  // missing line does not hang it).
  void WaitCount(const std::string& message, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = cv_.wait_for(lock, 30s, [&] { return countLocked(message) >= n; });
    EXPECT_TRUE(ok) << "no " << n << " x \"" << message << "\"";
  }
  size_t Count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(message);
  }
  std::vector<base::LogEntry> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  size_t countLocked(const std::string& message) const {
    size_t n = 0;
    for (const auto& e : entries_) n += e.message == message;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::LogEntry> entries_;
};

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class HeartbeatTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/quarnel-hb-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv(JUQ_CLUSTER_MAP_ENV, dir_.c_str(), 1);
    mdssim::JuqServerOptions o;
    o.cluster = kCluster;
    o.service.watch_timeout = watch_timeout;
    auto s = mdssim::JuqServer::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.err.Text();
    server = std::move(s.value);
    conn = std::make_shared<internal::LazyConnection>(kCluster, [this](const std::string& name) {
      ++openings;
      return internal::NewConnection(name);
    });
    hb = newHeartbeatService(conn, journal_key, logger);
    juq_stats st;
    juq_get_stats(&st);
    bugs_before_ = st.bug_reports;
  }

  void TearDown() override {
    service.reset();
    if (hb) hb->shutdown(base::Context::Background());
    hb.reset();
    if (conn) conn->Close(base::Context::Background());
    conn.reset();
    server.reset();
    std::filesystem::remove_all(dir_);
    juq_stats st;
    juq_get_stats(&st);
    EXPECT_EQ(st.bug_reports, bugs_before_);
  }

  // The journal service over the heartbeat object, as Start on D-Bus makes it.
  base::Result<std::unique_ptr<heartbeat::Service>> NewService() {
    return heartbeat::NewService(base::Context::Background(), hb, hb, {std::any(logger)});
  }
  void Start() {
    auto r = NewService();
    ASSERT_FALSE(r.err) << r.err.Text();
    service = std::move(r.value);
  }

  std::string Stored() {
    auto item = server->service().Get(journal_key);
    return item ? item->value : "<absent>";
  }
  uint64_t Put(const std::string& key, std::chrono::milliseconds ttl = 0ms) {
    return server->service().Put(key, "alive", ttl);
  }
  uint64_t Counter(const std::string& name) { return server->service().Counters()[name]; }
  void WaitStores(size_t n) { sink->WaitCount("updated stored journal", n); }
  // Waits, store after store, until the stored journal holds text.
  void WaitStoredWith(const std::string& text) {
    for (;;) {
      const size_t n = sink->Count("updated stored journal");
      if (Stored().find(text) != std::string::npos) return;
      sink->WaitCount("updated stored journal", n + 1);
      if (::testing::Test::HasFailure()) return;
    }
  }

  std::chrono::milliseconds watch_timeout = 10s;
  const std::string journal_key = internal::MakeJournalKeyFor("hostA");
  std::shared_ptr<WaitSink> sink = std::make_shared<WaitSink>();
  base::LoggerPtr logger = base::NewLogger(sink);
  std::unique_ptr<mdssim::JuqServer> server;
  std::atomic<int> openings{0};
  std::shared_ptr<internal::LazyConnection> conn;
  std::shared_ptr<heartbeatService> hb;
  std::unique_ptr<heartbeat::Service> service;

 private:
  std::string dir_;
  uint64_t bugs_before_ = 0;
};

// Waits until cond holds, checking every few milliseconds (neither a thread's end nor the
// simulator's count of held watches gives an event to wait on); fails after 30 s.
void WaitUntil(const std::function<bool()>& cond, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::string Rec(int status, uint64_t generation, const std::string& client) {
  return R"({"status":)" + std::to_string(status) + R"(,"generation":)" + std::to_string(generation) +
         R"(,"client_id":")" + client + R"("})";
}

TEST_F(HeartbeatTest, JournalStoredAfterTheFirstHeartbeat) {
  // Keys present before the start are current states (status exists) and stored at once.
  const uint64_t g0 = Put("/ha/client/h0/c0/heartbeat");
  Put("/ha/client/host-1/c/heartbeat");  // not a heartbeat key
  Start();
  EXPECT_EQ(Stored(), R"({"records":{"h0":[)" + Rec(1, g0, "c0") + "]}}");
  EXPECT_TRUE(hb->stored());

  const uint64_t g1 = Put("/ha/client/h1/c1/heartbeat");
  WaitStores(2);
  EXPECT_EQ(Stored(), R"({"records":{"h0":[)" + Rec(1, g0, "c0") + R"(],"h1":[)" + Rec(1, g1, "c1") + "]}}");
}

TEST_F(HeartbeatTest, PutsDeletesAndExpiriesBecomeRecordsInGenerationOrder) {
  Start();
  EXPECT_EQ(Stored(), "<absent>");  // nothing to store yet
  EXPECT_FALSE(hb->stored());

  const uint64_t g1 = Put("/ha/client/h1/c1/heartbeat");
  const uint64_t g2 = Put("/ha/client/h1/c2/heartbeat", 1000ms);
  // Keys that are no heartbeat keys change nothing, however they change.
  Put("/ha/client/h1/c1/heartbeat/x");
  Put("/ha/client//c1/heartbeat");
  Put("/ha/client/h1/heartbeat");
  server->service().Delete("/ha/client/h1/heartbeat");
  const uint64_t g3 = server->service().Delete("/ha/client/h1/c1/heartbeat");
  // The key of c2 runs out of time (the simulator's own timer) and is removed as expired.
  WaitStoredWith(R"({"status":3,)");

  // Changes may have come in one batch or several; the records are the same.
  const std::string stored = Stored();
  const std::string head =
      R"({"records":{"h1":[)" + Rec(1, g1, "c1") + "," + Rec(1, g2, "c2") + "," + Rec(2, g3, "c1") + ",";
  ASSERT_EQ(stored.substr(0, head.size()), head) << stored;
  const std::string tail = stored.substr(head.size());
  unsigned long long g4 = 0;
  char client[8] = {};
  ASSERT_EQ(std::sscanf(tail.c_str(), R"({"status":3,"generation":%llu,"client_id":"%2[^"]"}]}})", &g4, client), 2)
      << tail;
  EXPECT_EQ(std::string(client), "c2");
  EXPECT_GT(g4, g3);
  EXPECT_EQ(tail, Rec(3, g4, "c2") + "]}}");
  EXPECT_FALSE(server->service().Get("/ha/client/h1/c2/heartbeat").has_value());
  EXPECT_EQ(sink->Count("failed to update stored journal"), 0u);
}

TEST_F(HeartbeatTest, Load) {
  struct Case {
    const char* name;
    std::function<void(HeartbeatTest*)> prepare;
    const char* want;  // the loaded journal's JSON, or null for a failure
    int64_t code;      // of the service error, or -1 for a plain error
  } cases[] = {
      {"absent key", [](HeartbeatTest*) {}, "{}", 0},
      {"empty object", [](HeartbeatTest* t) { t->server->service().Put(t->journal_key, "{}", 0ms); }, "{}", 0},
      {"null", [](HeartbeatTest* t) { t->server->service().Put(t->journal_key, "null", 0ms); }, "{}", 0},
      {"code 8",
       [](HeartbeatTest* t) {
         t->server->service().Put(t->journal_key, R"({"records":{"x":[]}})", 0ms);
         t->server->service().InjectFault(mdssim::OpKind::Get, {mdssim::Fault::Type::Error, juqerr::kNotFound});
       },
       "{}", 0},
      {"stored journal",
       [](HeartbeatTest* t) { t->server->service().Put(t->journal_key, R"({"records":{"h":[{"status":2}]}})", 0ms); },
       R"({"records":{"h":[{"status":2}]}})", 0},
      {"code 34",
       [](HeartbeatTest* t) {
         t->server->service().InjectFault(mdssim::OpKind::Get, {mdssim::Fault::Type::Error, juqerr::kClientClosing});
       },
       nullptr, 34},
      {"damaged value", [](HeartbeatTest* t) { t->server->service().Put(t->journal_key, "{\"records\":", 0ms); },
       nullptr, -1},
      {"empty value", [](HeartbeatTest* t) { t->server->service().Put(t->journal_key, "", 0ms); }, nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->service().Delete(journal_key);
    server->service().ClearFaults();
    c.prepare(this);
    auto r = hb->Load(base::Context::Background());
    if (c.want) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(journal::ToJson(r.value), c.want);
    } else {
      ASSERT_TRUE(r.err);
      const auto* qe = r.err.As<servererror::QuarnelError>();
      if (c.code < 0) {
        EXPECT_EQ(qe, nullptr) << r.err.Text();  // the decoding error, unconverted
      } else {
        ASSERT_NE(qe, nullptr) << r.err.Text();
        EXPECT_EQ(qe->Code, c.code);
      }
    }
  }
}

TEST_F(HeartbeatTest, DamagedStoredJournalFailsTheStartAndLeavesNoWatch) {
  server->service().Put(journal_key, "not json", 0ms);
  Put("/ha/client/h/c/heartbeat");
  auto r = NewService();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(Counter("getrange"), 0u);  // never watched
  EXPECT_EQ(Stored(), "not json");
}

TEST_F(HeartbeatTest, FailedStoreIsTriedAgain) {
  Start();
  // Code 2 is not retried by the back-end: the first store fails at once, and the journal service
  // tries again after its back-off.
  server->service().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Error, juqerr::kMalformed});
  const uint64_t g = Put("/ha/client/h/c/heartbeat");
  base::Error err;
  ASSERT_FALSE(service->Error().Recv(base::Context::Background(), &err));
  const auto* qe = err.As<servererror::QuarnelError>();
  ASSERT_NE(qe, nullptr) << err.Text();
  EXPECT_EQ(qe->Code, 2);
  WaitStores(1);
  EXPECT_EQ(sink->Count("failed to update stored journal"), 1u);
  EXPECT_EQ(Stored(), R"({"records":{"h":[)" + Rec(1, g, "c") + "]}}");
  EXPECT_FALSE(service->Ended());
}

TEST_F(HeartbeatTest, AnEndedWatchEndsTheJournalService) {
  Start();
  // Code 1 ends the key-value watch; the journal service then ends too (and the next Start makes
  // a new one instead of answering over a service that records nothing).
  server->service().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, juqerr::kNoMessage});
  Put("/ha/client/h/c/heartbeat");
  sink->WaitCount("stopped", 1);
  WaitUntil([&] { return service->Ended(); }, "the end of the journal service");
}

TEST_F(HeartbeatTest, ShutdownDeletesTheJournalKeyOnlyAfterASuccessfulStore) {
  // Stored once, then a store fails: the key is still deleted.
  Start();
  Put("/ha/client/h/c/heartbeat");
  WaitStores(1);
  server->service().InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Error, juqerr::kMalformed});
  Put("/ha/client/h/c2/heartbeat");
  sink->WaitCount("failed to update stored journal", 1);
  ASSERT_NE(Stored(), "<absent>");
  service.reset();

  const uint64_t deletes = Counter("delete");
  hb->shutdown(base::Context::Background());
  EXPECT_EQ(Stored(), "<absent>");
  EXPECT_EQ(Counter("delete"), deletes + 1);

  // A second shutdown does nothing.
  server->service().Put(journal_key, "{}", 0ms);
  hb->shutdown(base::Context::Background());
  EXPECT_EQ(Counter("delete"), deletes + 1);
  EXPECT_EQ(Stored(), "{}");
}

TEST_F(HeartbeatTest, ShutdownWithoutStoreOpensNoConnection) {
  hb->shutdown(base::Context::Background());
  hb->shutdown(base::Context::Background());
  EXPECT_EQ(openings, 0);
  EXPECT_EQ(Counter("delete"), 0u);
}

// A store after the cluster's shutdown, also once its connection has closed, is one given up by
// the shutdown (not a failure of the server); a load is refused as before.
TEST_F(HeartbeatTest, AStoreAfterTheShutdownIsGivenUpByIt) {
  Start();
  service.reset();
  hb->shutdown(base::Context::Background());
  EXPECT_TRUE(hb->Store(base::Context::Background(), journal::New()).Is(base::ErrCanceled()));
  conn->Close(base::Context::Background());
  base::Error err = hb->Store(base::Context::Background(), journal::New());
  EXPECT_TRUE(err.Is(base::ErrCanceled())) << err.Text();
  EXPECT_TRUE(hb->Load(base::Context::Background()).err) << "a load after the shutdown";
}

TEST_F(HeartbeatTest, ShutdownEndsTheWatchOfARunningService) {
  Start();
  hb->shutdown(base::Context::Background());
  // The journal service no longer gets batches; stopping it afterwards is quiet.
  Put("/ha/client/h/c/heartbeat");
  service->Shutdown();
  EXPECT_EQ(sink->Count("updated stored journal"), 0u);
}

// With no heartbeat traffic the watch hands nothing over: the watcher's "started" is written
// when its watch is set up all the same, and is the first line of that watch.
TEST_F(HeartbeatTest, TheWatchersStartedComesWhenItsWatchIsSetUp) {
  Start();
  auto watcherLines = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink->Entries()) {
      if (e.name == "watcher") out.push_back(e.message);
    }
    return out;
  };
  EXPECT_THAT(watcherLines(), ElementsAre("started"));
  service->Shutdown();
  EXPECT_THAT(watcherLines(), ElementsAre("started", "stopped"));
}

TEST_F(HeartbeatTest, StartStopCyclesLeaveOnlyTheRunningWatch) {
  // A stopped watch's request stays held at the server until its time-out; keep that short so the
  // requests of stopped watches are answered (and their waiting threads end) while the test runs.
  server->service().SetWatchTimeout(20ms);
  Start();
  // Counted once the watch is held at the server, so that the threads every running watch needs
  // (the process's timer thread among them) are there.
  WaitUntil([&] { return Counter("watches_pending") == 1; }, "the first held watch");
  const int threads = ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    service->Shutdown();
    service.reset();
    Start();
    ASSERT_NE(service, nullptr);
  }
  WaitUntil([&] { return ThreadCount() == threads; }, "the thread count after the first start");
  WaitUntil([&] { return Counter("watches_pending") == 1; }, "one held watch");
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(sink->Count("ignoring error in watcher"), 0u);
  // Stopping a watch is no failure of it: no error line, however its end and the cancellation's
  // last response meet.
  EXPECT_EQ(sink->Count("an error occurred during Watch"), 0u);

  // The running service still gets its batches.
  const uint64_t g = Put("/ha/client/h/c/heartbeat");
  WaitStores(1);
  EXPECT_EQ(Stored(), R"({"records":{"h":[)" + Rec(1, g, "c") + "]}}");
}

TEST_F(HeartbeatTest, WatchCarriesOnAfterFailedRequests) {
  Start();
  // The held watch is answered by the next change; its next request fails, and the one after.
  server->service().InjectFault(mdssim::OpKind::Watch, {mdssim::Fault::Type::Error, juqerr::kServerBusy, {}, 2});
  const uint64_t g1 = Put("/ha/client/h/c1/heartbeat");
  WaitStores(1);
  const uint64_t g2 = Put("/ha/client/h/c2/heartbeat");
  WaitStores(2);
  EXPECT_EQ(Stored(), R"({"records":{"h":[)" + Rec(1, g1, "c1") + "," + Rec(1, g2, "c2") + "]}}");
  std::vector<std::string> errors;
  for (const auto& e : sink->Entries()) {
    if (e.is_error) errors.push_back(e.message);
  }
  EXPECT_THAT(errors, ElementsAre("ignoring error in watcher", "ignoring error in watcher"));
}

TEST_F(HeartbeatTest, LoadJournalMergesEveryHostsJournal) {
  auto client = newHeartbeatClient(base::Context::Background(), conn, logger);
  // No journal at all.
  auto empty = client->LoadJournal();
  ASSERT_FALSE(empty.err) << empty.err.Text();
  EXPECT_EQ(journal::ToJson(empty.value), "{}");

  const std::string prefix = "/io.corvane.Quarnel1/Heartbeat/";
  server->service().Put(prefix + "hostA/journal",
                        R"({"records":{"h1":[{"status":1,"generation":9,"client_id":"c1"},)"
                        R"({"status":1,"generation":7,"client_id":"c1"}],"hostA":[]}})",
                        0ms);
  server->service().Put(prefix + "hostB/journal", R"({"records":{"h1":[{"status":1,"generation":3)", 0ms);
  // hostC holds records of host h1 too (one the same as hostA's) and of itself; its key is not
  // of the journal key's form, and counts all the same. A host without records (hostA's own
  // empty list) offers nothing and so does not appear.
  server->service().Put(prefix + "hostC",
                        R"({"records":{"h1":[{"status":1,"generation":7,"client_id":"c1"},)"
                        R"({"status":2,"generation":5,"client_id":"c2"}],"hostC":[{"status":3,"generation":1}]}})",
                        0ms);
  auto r = client->LoadJournal();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(journal::ToJson(r.value),
            R"({"records":{"h1":[{"status":2,"generation":5,"client_id":"c2"},{"status":1,"generation":7,)"
            R"("client_id":"c1"},{"status":1,"generation":9,"client_id":"c1"}],)"
            R"("hostC":[{"status":3,"generation":1}]}})");

  // A read error reaches the caller as the service error.
  server->service().InjectFault(mdssim::OpKind::GetRange, {mdssim::Fault::Type::Error, juqerr::kMalformed});
  auto failed = client->LoadJournal();
  ASSERT_NE(failed.err.As<servererror::QuarnelError>(), nullptr) << failed.err.Text();
}

// The longest host identifier leaves room for a journal as long as its own key: the store, the
// load, the read of every journal and the delete each fit one message of a cluster at the
// library's default maximum message size. A journal one byte longer no longer fits the store's
// request.
TEST_F(HeartbeatTest, JournalKeyAtTheLimitLeavesRoomForAJournalAsLong) {
  const std::string key = internal::MakeJournalKeyFor(std::string(internal::kMaxHostIdSize, 'h'));
  ASSERT_EQ(key.size(), internal::kMaxJournalKeySize);
  journal::Instance instance = journal::New();
  instance.records["h1"] = {journal::Record{journal::Status::kExists, 1, ""}};
  const size_t fixed = internal::Marshal(instance).value.size();
  instance.records["h1"][0].client_id = std::string(key.size() - fixed - std::string(R"(,"client_id":"")").size(), 'c');
  ASSERT_EQ(internal::Marshal(instance).value.size(), key.size());

  auto at_limit = newHeartbeatService(conn, key, logger);
  base::Error stored = at_limit->Store(base::Context::Background(), instance);
  ASSERT_FALSE(stored) << stored.Text();
  auto loaded = at_limit->Load(base::Context::Background());
  ASSERT_FALSE(loaded.err) << loaded.err.Text();
  EXPECT_EQ(loaded.value, instance);
  auto every = newHeartbeatClient(base::Context::Background(), conn, logger)->LoadJournal();
  ASSERT_FALSE(every.err) << every.err.Text();
  EXPECT_EQ(every.value, instance);

  instance.records["h1"][0].client_id += 'c';
  stored = at_limit->Store(base::Context::Background(), instance);
  const auto* qe = stored.As<servererror::QuarnelError>();
  ASSERT_NE(qe, nullptr) << stored.Text();
  EXPECT_EQ(qe->Code, juqerr::kMalformed);
  // The delete at the end carries the key alone.
  EXPECT_EQ(at_limit->shutdown(base::Context::Background()), nullptr);
  EXPECT_FALSE(server->service().Get(key));
}

// A client's key with a time to live is deleted explicitly; later the history is compacted past
// the watch, which reads every heartbeat key again. The journal holds "exists" and "deleted" for
// that client, and no "expired": every change of a key is one record, however often the watch
// has to read the keys again.
TEST_F(HeartbeatTest, DeletedKeyWithTimeToLiveIsNotRecordedExpiredAtAResync) {
  Start();
  const uint64_t put = Put("/ha/client/h1/c1/heartbeat", 60s);
  WaitStoredWith(Rec(1, put, "c1"));
  const uint64_t del = server->service().Delete("/ha/client/h1/c1/heartbeat");
  WaitStoredWith(Rec(2, del, "c1"));

  WaitUntil([&] { return Counter("watches_pending") == 1; }, "the watch to be held");
  const uint64_t reads = Counter("getrange");
  server->service().Put("/elsewhere", "x", 0ms);
  server->service().Compact(std::nullopt);
  WaitUntil([&] { return Counter("getrange") > reads; }, "the resync read");
  // A later change, so that whatever the resync brought is in the journal before it.
  const uint64_t other = Put("/ha/client/h1/c2/heartbeat");
  WaitStoredWith(Rec(1, other, "c2"));

  EXPECT_EQ(Stored(), R"({"records":{"h1":[)" + Rec(1, put, "c1") + "," + Rec(2, del, "c1") + "," +
                          Rec(1, other, "c2") + "]}}");
}

}  // namespace
}  // namespace qdbus::quarnel
