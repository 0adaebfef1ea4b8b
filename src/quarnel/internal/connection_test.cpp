// The lazily opened cluster connection against the stand-in and the simulated metadata server.
#include "quarnel/internal/connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/testing/capture_log.h"
#include "base/testing/child_process.h"
#include "juq_contract.h"
#include "juq_io/testing/juq_io_testing.h"
#include "quarnel/cluster.h"

namespace qdbus::quarnel::internal {
namespace {

using juq_io_testing::SimCluster;

// Counts the openings and lets a test hold the first one until it says so.
struct CountingOpener {
  std::atomic<int> openings{0};
  base::Signal first_opening;  // raised inside the first opening
  base::Signal proceed;        // the first opening goes on once raised
  bool hold_first = false;

  LazyConnection::Opener Fn() {
    return [this](const std::string& name) {
      if (openings.fetch_add(1) == 0 && hold_first) {
        first_opening.Raise();
        proceed.Wait();
      }
      return NewConnection(name);
    };
  }
};

// One monitor request on an acquired connection: the connection really works.
void ExpectUsable(Connection& conn) {
  auto msg = conn.MDSClient().AllocMsg(532, 64);
  ASSERT_TRUE(msg.ok()) << msg.err.Text();
  std::memset(msg.value.Body() + 24, 0, 40);
  base::Error err = conn.MDSClient().SubmitMsg(base::Context::Background(), msg.value);
  msg.value.Release();
  EXPECT_TRUE(err.ok()) << err.Text();
}

class LazyConnectionTest : public juq_contract::Test {
 protected:
  SimCluster sim{"alpha"};
};

TEST_F(LazyConnectionTest, ConcurrentAcquiresOpenOnce) {
  CountingOpener opener;
  opener.hold_first = true;
  LazyConnection lc("alpha", opener.Fn());

  constexpr int kThreads = 8;
  std::vector<Connection*> got(kThreads, nullptr);
  std::atomic<int> started{0};
  base::Signal all_started;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (i > 0) opener.first_opening.Wait();  // the others arrive while the opening runs
      if (started.fetch_add(1) + 1 == kThreads) all_started.Raise();
      auto a = lc.Acquire();
      ASSERT_TRUE(a.ok()) << a.err.Text();
      got[i] = a.value.conn;
      a.value.release();
    });
  }
  all_started.Wait();
  opener.proceed.Raise();
  for (auto& t : threads) t.join();

  EXPECT_EQ(opener.openings.load(), 1);
  for (Connection* c : got) EXPECT_EQ(c, got[0]);
  auto a = lc.Acquire();
  ASSERT_TRUE(a.ok());
  ExpectUsable(*a.value.conn);
  a.value.release();
  lc.Close(base::Context::Background());
}

TEST_F(LazyConnectionTest, AFailedOpeningIsTriedAgainByTheNextAcquire) {
  CountingOpener opener;
  LazyConnection lc("beta", opener.Fn());

  auto first = lc.Acquire();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.err.Text(), "can't initialize MDS client: -2");
  EXPECT_EQ(first.value.conn, nullptr);

  // The cluster appears in the map: the next Acquire opens it.
  sim.map.Write("beta", sim.server->Address() + "\n");
  auto second = lc.Acquire();
  ASSERT_TRUE(second.ok()) << second.err.Text();
  ExpectUsable(*second.value.conn);
  second.value.release();
  EXPECT_EQ(opener.openings.load(), 2);
  lc.Close(base::Context::Background());
}

TEST_F(LazyConnectionTest, CloseWithoutAcquireAndTwice) {
  CountingOpener opener;
  LazyConnection lc("alpha", opener.Fn());
  lc.Close(base::Context::Background());
  lc.Close(base::Context::Background());
  auto a = lc.Acquire();
  EXPECT_TRUE(a.err == ErrConnectionClosed()) << a.err.Text();
  EXPECT_EQ(opener.openings.load(), 0) << "nothing was opened";
}

TEST_F(LazyConnectionTest, CloseWaitsForAHeldShareWhileNewAcquiresFailAtOnce) {
  CountingOpener opener;
  auto lc = std::make_shared<LazyConnection>("alpha", opener.Fn());
  auto held = lc->Acquire();
  ASSERT_TRUE(held.ok()) << held.err.Text();

  base::Signal closed;
  std::thread closer([&] {
    lc->Close(base::Context::Background());
    closed.Raise();
  });
  // Once Close has begun, an Acquire fails at once although the share above is still held.
  for (;;) {
    auto a = lc->Acquire();
    if (!a.ok()) {
      EXPECT_TRUE(a.err == ErrConnectionClosed()) << a.err.Text();
      break;
    }
    a.value.release();
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed.Raised()) << "Close returned while a share was held";
  ExpectUsable(*held.value.conn);  // still open for the holder
  EXPECT_FALSE(closed.Raised());

  held.value.release();
  closed.Wait();
  closer.join();
  auto after = lc->Acquire();
  EXPECT_TRUE(after.err == ErrConnectionClosed());
  lc->Close(base::Context::Background());  // a second Close does nothing more
  EXPECT_EQ(opener.openings.load(), 1);
}

// The last work on a connection given up runs later, on a thread of its own: from the refusal on
// every Acquire fails, while that thread takes and releases its own share of the still open
// connection; an AcquireLast of a connection never opened fails.
TEST_F(LazyConnectionTest, RefusedAcquiresLeaveTheConnectionToTheLastShare) {
  CountingOpener opener;
  auto lc = std::make_shared<LazyConnection>("alpha", opener.Fn());
  auto first = lc->Acquire();
  ASSERT_TRUE(first.ok()) << first.err.Text();
  first.value.release();

  lc->RefuseAcquires();
  EXPECT_TRUE(lc->Acquire().err == ErrConnectionClosed());
  std::thread later([&] {
    auto last = lc->AcquireLast();
    ASSERT_TRUE(last.ok()) << last.err.Text();
    ExpectUsable(*last.value.conn);
    last.value.release();
  });
  later.join();
  lc->Close(base::Context::Background());
  EXPECT_EQ(opener.openings.load(), 1);

  LazyConnection never("alpha", opener.Fn());
  never.RefuseAcquires();
  EXPECT_TRUE(never.AcquireLast().err == ErrConnectionClosed());
  EXPECT_EQ(opener.openings.load(), 1) << "nothing more was opened";
}

TEST_F(LazyConnectionTest, AfterCloseEveryOperationFailsAtOnce) {
  auto lc = NewLazyConnection("alpha");
  cluster c("alpha", lc, base::Discard());
  auto before = c.Stat(base::Context::Background());
  ASSERT_TRUE(before.ok()) << before.err.Text();
  lc->Close(base::Context::Background());

  auto stat = c.Stat(base::Context::Background());
  EXPECT_TRUE(stat.err == ErrConnectionClosed()) << "a plain error, not a library code: " << stat.err.Text();
  EXPECT_EQ(stat.err.Text(), "connection is already closed");
  EXPECT_TRUE(lc->Acquire().err == ErrConnectionClosed());
}

// A watch that an operation left running (as a journal service's does) is stopped and awaited
// by Close, also when Close's context has already ended; the key-value client outlives it.
TEST_F(LazyConnectionTest, CloseEndsRunningWatchesEvenWithAnEndedContext) {
  auto lc = NewLazyConnection("alpha");
  auto a = lc->Acquire();
  ASSERT_TRUE(a.ok()) << a.err.Text();
  auto w = a.value.conn->KeyValue().GetFullAndWatch(base::Context::Background(), "/ha/client/",
                                                    {kvstore::WithPrefix()});
  a.value.release();
  ASSERT_TRUE(w.ok()) << w.err.Text();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  lc->Close(ctx);

  // The queue ends: a final batch, then the close.
  bool final_seen = false;
  for (;;) {
    kvstore::WatchResponse r;
    base::Error err = w.value.Chan.Recv(base::Context::Background(), &r);
    if (err) {
      EXPECT_TRUE(err == base::ErrChannelClosed()) << err.Text();
      break;
    }
    if (r.Closed) final_seen = true;
  }
  EXPECT_TRUE(final_seen);
}

TEST_F(LazyConnectionTest, ReleasingTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LazyConnection lc("alpha");
        auto a = lc.Acquire();
        if (!a.ok()) std::_Exit(1);
        a.value.release();
        a.value.release();
      },
      ::testing::ExitedWithCode(2), "^cluster connection: release function of one Acquire called twice\n$");
  EXPECT_EXIT(
      {
        LazyConnection lc("alpha");
        auto a = lc.Acquire();
        if (!a.ok()) std::_Exit(1);
        ReleaseFunc forgotten = std::move(a.value.release);
      },
      ::testing::ExitedWithCode(2), "^cluster connection: the read share of an Acquire was never released\n$");
}

// ---- Nothing grows per opening ------------------------------------------------------------

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  ADD_FAILURE() << "no thread count in /proc/self/status";
  return -1;
}

int FdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

struct Usage {
  int threads, fds;
  int64_t allocs, rpcs, msgs;
};

Usage Measure() {
  juq_stats st{};
  juq_get_stats(&st);
  return {ThreadCount(), FdCount(), st.allocs_live, st.rpcs_live, st.msgs_live};
}

// The thread count once the threads that were joined last have left it: pthread_join returns
// when the kernel clears the thread's id, a moment before the kernel drops the thread from the
// process's count, and nothing signals that second step. So a count above `want` is read again
// (bounded) until it comes down.
int SettledThreadCount(int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = ThreadCount();
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    n = ThreadCount();
  }
  return n;
}

void ExpectSame(const Usage& before, Usage after) {
  // The start may still count the warm-up's last joined threads, so the end may be below it.
  after.threads = SettledThreadCount(before.threads);
  EXPECT_LE(after.threads, before.threads) << "threads";
  EXPECT_EQ(after.fds, before.fds) << "file descriptors";
  EXPECT_EQ(after.allocs, before.allocs) << "library allocations (engines, domains, clients, processes)";
  EXPECT_EQ(after.rpcs, before.rpcs) << "connection records";
  EXPECT_EQ(after.msgs, before.msgs) << "messages";
}

// The simulator as a process of its own, so that only the client's threads and descriptors are
// in this process.
class SimProcess {
 public:
  SimProcess(const std::string& cluster, const std::string& map_dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const char* argv[] = {MDS_SIM_PATH, "--cluster", cluster.c_str(), "--map-dir", map_dir.c_str(), nullptr};
    int rc = base::testing::SpawnChild(&pid_, const_cast<char**>(argv), nullptr, out[1]);
    ::close(out[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << MDS_SIM_PATH;
      pid_ = 0;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ready_ = line.starts_with("ready cluster=" + cluster + " ");
    if (!ready_) ADD_FAILURE() << "mds-sim did not get ready: " << line;
  }
  ~SimProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

class ConnectionResourcesTest : public juq_contract::Test {};

TEST_F(ConnectionResourcesTest, NothingGrowsPerFailedOpening) {
  juq_harness::ClusterMap map;  // an empty map: every cluster is unknown
  LazyConnection lc("unknown");
  ASSERT_FALSE(lc.Acquire().ok());  // warm-up: the library's and the process's one-time set-up
  const Usage before = Measure();
  for (int i = 0; i < 1000; ++i) {
    auto a = lc.Acquire();
    ASSERT_FALSE(a.ok());
    ASSERT_EQ(a.err.Text(), "can't initialize MDS client: -2");
  }
  ExpectSame(before, Measure());
  lc.Close(base::Context::Background());
}

// Leaves the process exactly `spare` free descriptors while it lives: every free one below a
// lowered limit is taken, then `spare` of them given back.
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(FdCount() + 16);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (; spare > 0 && !taken_.empty(); --spare) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~ScarceDescriptors() {
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Descriptors run out while the library process is made: each of its descriptors in turn is the
// one refused. The caller learns why, the log says which cluster, and nothing is left behind.
TEST_F(ConnectionResourcesTest, OpeningWithoutDescriptorsNamesTheCauseAndLeavesNothing) {
  juq_harness::ClusterMap map;
  base::testing::CaptureLog log;
  LazyConnection lc("unknown", NewConnection, log.logger);
  ASSERT_FALSE(lc.Acquire().ok());  // warm-up
  // UBSan checks a type the first time it meets it with a pipe, which needs two descriptors: the
  // wrapped error is met here first.
  EXPECT_EQ(base::Wrap(base::NewError("cause"), "failure").Text(), "failure: cause");
  const Usage before = Measure();
  for (int spare = 0; spare < 4; ++spare) {
    SCOPED_TRACE(spare);
    base::Result<Acquired> a;
    {
      ScarceDescriptors scarce(spare);
      a = lc.Acquire();
    }
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.err.Text(), "failed to create event loop: Too many open files");
    auto entries = log.sink->Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().is_error);
    EXPECT_EQ(entries.back().message, "failed to open cluster connection");
    EXPECT_EQ(entries.back().err.Text(), a.err.Text());
  }
  ExpectSame(before, Measure());
  lc.Close(base::Context::Background());
}

TEST_F(ConnectionResourcesTest, NothingGrowsPerOpenCloseCycle) {
  juq_harness::ClusterMap map;
  SimProcess sim("gamma", map.dir());
  ASSERT_TRUE(sim.ready());
  auto cycle = [] {
    auto lc = NewLazyConnection("gamma");
    cluster c("gamma", lc, base::Discard());
    auto st = c.Stat(base::Context::Background());
    EXPECT_TRUE(st.ok()) << st.err.Text();
    lc->Close(base::Context::Background());
    return st.ok();
  };
  ASSERT_TRUE(cycle());  // warm-up
  const Usage before = Measure();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(cycle()) << "cycle " << i;
  }
  ExpectSame(before, Measure());
}

}  // namespace
}  // namespace qdbus::quarnel::internal
