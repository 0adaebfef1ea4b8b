#include "registry/fs/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/signal.h"

namespace qdbus::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for waits on events that should come promptly; only reached when a test fails.
constexpr auto kPatience = 10s;

struct Call {
  std::string op;
  std::string name;
  friend bool operator==(const Call&, const Call&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Call& c) { return os << c.op << "(" << c.name << ")"; }
};

Call Add(std::string name) { return {"Add", std::move(name)}; }
Call Remove(std::string name) { return {"Remove", std::move(name)}; }

// A call that blocks until released.
struct Gate {
  base::Signal entered;
  base::Signal release;
  base::Signal returning;
};

// Records every call, answers with a configured error, and can hold a call until released.
class FakeRecorder final : public registry::Recorder {
 public:
  base::Error Add(const std::string& name) override { return Record({"Add", name}); }
  base::Error Remove(const std::string& name) override { return Record({"Remove", name}); }

  // Makes the call c fail with err.
  void Fail(const Call& c, base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_[c] = std::move(err);
  }
  // Runs fn inside the call c, on the calling thread.
  void During(const Call& c, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_[c] = std::move(fn);
  }
  // Holds the call c (after recording it) until the gate is released.
  Gate& Hold(const Call& c) {
    std::lock_guard<std::mutex> lock(mu_);
    Gate& g = gates_.emplace_back();
    hooks_[c] = [g] {
      g.entered.Raise();
      g.release.Wait();
      g.returning.Raise();
    };
    return g;
  }
  // So that a failing test does not leave the watcher thread blocked forever.
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (Gate& g : gates_) g.release.Raise();
  }

  // The next call not yet returned by Next; a "timeout" call when none comes.
  Call Next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return next_ < calls_.size(); })) return {"timeout", ""};
    return calls_[next_++];
  }
  std::vector<Call> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  struct Less {
    bool operator()(const Call& a, const Call& b) const { return std::tie(a.op, a.name) < std::tie(b.op, b.name); }
  };

  base::Error Record(const Call& c) {
    std::function<void()> hook;
    base::Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(c);
      cv_.notify_all();
      if (auto it = hooks_.find(c); it != hooks_.end()) hook = it->second;
      if (auto it = errors_.find(c); it != errors_.end()) err = it->second;
    }
    if (hook) hook();
    return err;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;                              // guarded by mu_
  size_t next_ = 0;                                      // guarded by mu_
  std::map<Call, std::function<void()>, Less> hooks_;    // guarded by mu_
  std::map<Call, base::Error, Less> errors_;             // guarded by mu_
  std::list<Gate> gates_;                                // guarded by mu_
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "registry-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "clusters";
    outside_ = root_ / "outside";
    stdfs::create_directory(dir_);
    stdfs::create_directory(outside_);
  }
  void TearDown() override {
    rec_->ReleaseAll();
    reg_.reset();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // Starts the registry on the clusters directory; the test fails if that fails.
  void Start(const base::Context& ctx = base::Context::Background(), const std::string& suffix = "") {
    auto r = NewRegistry(ctx, dir_.string() + suffix, rec_);
    ASSERT_TRUE(r.ok()) << r.err.Text();
    reg_ = std::move(r.value);
  }

  stdfs::path In(const std::string& name) const { return dir_ / name; }
  static void WriteFile(const stdfs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::app);
    f << text;
    ASSERT_TRUE(f.good()) << p;
  }
  // Waits for the next error posted by the registry; no error when none comes.
  base::Error NextError() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPatience);
    base::Error err;
    base::Error recv = reg_->Error().Recv(ctx, &err);
    cancel();
    EXPECT_FALSE(recv) << recv.Text();
    return err;
  }
  bool ErrorPosted() {
    base::Error err;
    return !reg_->Error().TryRecv(&err);
  }

  stdfs::path root_, dir_, outside_;
  std::shared_ptr<FakeRecorder> rec_ = std::make_shared<FakeRecorder>();
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, FirstScanAddsRealSubdirectoriesInByteOrder) {
  for (const char* d : {"b", "a", ".hidden", "Z", "\xc3\xa9"}) stdfs::create_directory(In(d));
  WriteFile(In("c"), "not a cluster");
  stdfs::create_directory_symlink(outside_, In("d"));
  stdfs::create_directory_symlink("b", In("e"));
  ASSERT_EQ(::mkfifo(In("f").c_str(), 0600), 0);

  Start();
  // "\xc3\xa9" sorts after every ASCII name: names compare as unsigned bytes.
  EXPECT_EQ(rec_->All(), (std::vector<Call>{Add(".hidden"), Add("Z"), Add("a"), Add("b"), Add("\xc3\xa9")}));
  reg_->Shutdown();
  EXPECT_EQ(rec_->All().size(), 5u);
  EXPECT_FALSE(ErrorPosted());
}

TEST_F(RegistryTest, CreationsAreAddedWhateverTheirTypeAndDeletionsRemoved) {
  Start();
  EXPECT_TRUE(rec_->All().empty());

  stdfs::create_directory(In("x"));
  EXPECT_EQ(rec_->Next(), Add("x"));
  WriteFile(In("y"), "a regular file");
  EXPECT_EQ(rec_->Next(), Add("y"));
  stdfs::create_directory_symlink(outside_, In("l"));
  EXPECT_EQ(rec_->Next(), Add("l"));

  // Writes and changes of attributes, of entries and of the directory itself, give nothing.
  WriteFile(In("y"), " written again");
  stdfs::permissions(In("y"), stdfs::perms::owner_read);
  stdfs::permissions(In("x"), stdfs::perms::owner_all);
  stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_read);
  stdfs::last_write_time(In("x"), stdfs::file_time_type::clock::now() - 1h);
  stdfs::create_directory(In("marker"));
  EXPECT_EQ(rec_->Next(), Add("marker"));

  stdfs::remove(In("x"));
  EXPECT_EQ(rec_->Next(), Remove("x"));
  stdfs::remove(In("y"));
  EXPECT_EQ(rec_->Next(), Remove("y"));
  stdfs::remove(In("l"));
  EXPECT_EQ(rec_->Next(), Remove("l"));
  EXPECT_FALSE(ErrorPosted());
}

TEST_F(RegistryTest, RenamedOrMovedOutEntriesStayUnderTheirOldName) {
  Start();
  stdfs::create_directory(In("x"));
  EXPECT_EQ(rec_->Next(), Add("x"));

  stdfs::rename(In("x"), In("z"));
  EXPECT_EQ(rec_->Next(), Add("z"));
  stdfs::rename(In("z"), In("x"));  // x is added a second time while still published
  EXPECT_EQ(rec_->Next(), Add("x"));

  stdfs::create_directory(outside_ / "w");
  stdfs::rename(outside_ / "w", In("w"));
  EXPECT_EQ(rec_->Next(), Add("w"));
  WriteFile(outside_ / "f", "");
  stdfs::rename(outside_ / "f", In("f"));
  EXPECT_EQ(rec_->Next(), Add("f"));

  stdfs::rename(In("w"), outside_ / "w");
  stdfs::rename(In("f"), outside_ / "f");
  stdfs::create_directory(In("marker"));
  EXPECT_EQ(rec_->Next(), Add("marker"));

  EXPECT_FALSE(ErrorPosted());

  // Moving the watched directory itself away removes nothing, but ends the registry with an
  // error: the watch would follow the directory to its new place and see nothing at the old.
  stdfs::rename(dir_, root_ / "moved");
  base::Error err = NextError();
  EXPECT_NE(err.Text().find("is no longer watched"), std::string::npos) << err.Text();
  stdfs::create_directory(dir_);
  stdfs::create_directory(In("after-move"));
  reg_->Shutdown();
  EXPECT_EQ(rec_->All().size(), 6u);
}

TEST_F(RegistryTest, NamesComeThroughByteForByte) {
  // Control bytes, a line feed, bytes that are not UTF-8, separators of other systems.
  const std::vector<std::string> odd = {"\x01ctl", "line\nfeed", " sp ace ", "a_b-c.d", "back\\slash", "\xff\xfe"};
  for (const std::string& n : odd) stdfs::create_directory(In(n));
  Start();
  std::vector<std::string> sorted = odd;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& n : sorted) EXPECT_EQ(rec_->Next(), Add(n));

  for (const std::string& n : odd) {
    stdfs::remove(In(n));
    EXPECT_EQ(rec_->Next(), Remove(n));
    WriteFile(In(n), "");
    EXPECT_EQ(rec_->Next(), Add(n));
  }
  EXPECT_FALSE(ErrorPosted());
}

TEST_F(RegistryTest, EntryGoneBeforeItsCreationIsReadIsOnlyRemoved) {
  Start();
  Gate& gate = rec_->Hold(Add("gate"));
  stdfs::create_directory(In("gate"));
  ASSERT_TRUE(gate.entered.WaitUntil(std::chrono::steady_clock::now() + kPatience));
  // The watcher thread is busy in Add("gate"), so these wait in the kernel's queue together.
  stdfs::create_directory(In("t"));
  stdfs::remove(In("t"));
  WriteFile(In("u"), "short-lived");
  stdfs::remove(In("u"));
  gate.release.Raise();

  EXPECT_EQ(rec_->Next(), Add("gate"));
  EXPECT_EQ(rec_->Next(), Remove("t"));
  EXPECT_EQ(rec_->Next(), Remove("u"));
  stdfs::create_directory(In("marker"));
  EXPECT_EQ(rec_->Next(), Add("marker"));
}

TEST_F(RegistryTest, EntryCreatedDuringTheFirstScanIsNotSeen) {
  stdfs::create_directory(In("a"));
  rec_->During(Add("a"), [this] { stdfs::create_directory(In("late")); });
  Start();
  stdfs::create_directory(In("marker"));
  EXPECT_EQ(rec_->Next(), Add("a"));
  EXPECT_EQ(rec_->Next(), Add("marker"));
}

TEST_F(RegistryTest, DeletingTheWatchedDirectoryRemovesItsOwnName) {
  stdfs::create_directory(In("a"));
  Start(base::Context::Background(), "/");  // the name comes from the last element, trailing slash or not
  EXPECT_EQ(rec_->Next(), Add("a"));
  WriteFile(In("f"), "");
  EXPECT_EQ(rec_->Next(), Add("f"));

  stdfs::remove(In("a"));
  stdfs::remove(In("f"));
  stdfs::remove(dir_);
  EXPECT_EQ(rec_->Next(), Remove("a"));
  EXPECT_EQ(rec_->Next(), Remove("f"));
  EXPECT_EQ(rec_->Next(), Remove("clusters"));

  // Then the watch is gone, which ends the registry with an error; a new directory of the same
  // name is not followed.
  base::Error err = NextError();
  EXPECT_NE(err.Text().find("is no longer watched"), std::string::npos) << err.Text();
  stdfs::create_directory(dir_);
  stdfs::create_directory(In("b"));
  reg_->Shutdown();
  EXPECT_EQ(rec_->All().size(), 5u);
}

TEST_F(RegistryTest, RecorderFailureIsPostedAndEndsTheWatcher) {
  struct Case {
    Call failing;
    std::function<void(const stdfs::path& dir)> cause;
  };
  const Case cases[] = {
      {Add("bad"), [](const stdfs::path& dir) { stdfs::create_directory(dir / "bad"); }},
      {Remove("old"), [](const stdfs::path& dir) { stdfs::remove(dir / "old"); }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failing);
    reg_.reset();
    rec_ = std::make_shared<FakeRecorder>();
    dir_ = root_ / ("clusters" + std::to_string(i++));
    stdfs::create_directory(dir_);
    stdfs::create_directory(In("old"));
    base::Error want = base::NewError("publication failed");
    rec_->Fail(c.failing, want);
    Start();
    EXPECT_EQ(rec_->Next(), Add("old"));

    c.cause(dir_);
    EXPECT_EQ(rec_->Next(), c.failing);
    EXPECT_EQ(NextError(), want);

    // The thread has ended: later changes are not seen, and Shutdown has nothing to wait for.
    stdfs::create_directory(In("later"));
    reg_->Shutdown();
    EXPECT_EQ(rec_->All(), (std::vector<Call>{Add("old"), c.failing}));
    EXPECT_FALSE(ErrorPosted());
  }
}

TEST_F(RegistryTest, QueueOverflowIsPostedAsAnError) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "inotify queue limit " << limit;

  Start();
  Gate& gate = rec_->Hold(Add("gate"));
  stdfs::create_directory(In("gate"));
  ASSERT_TRUE(gate.entered.WaitUntil(std::chrono::steady_clock::now() + kPatience));
  WriteFile(In("p"), "");
  WriteFile(In("q"), "");
  // Alternate between two files: the kernel folds an event into an identical one just before it.
  for (long i = 0; i <= limit / 2; ++i) {
    mode_t mode = (i % 2) ? 0600 : 0644;
    ASSERT_EQ(::chmod(In("p").c_str(), mode), 0);
    ASSERT_EQ(::chmod(In("q").c_str(), mode), 0);
  }
  gate.release.Raise();

  base::Error err = NextError();
  EXPECT_NE(err.Text().find("overflow"), std::string::npos) << err.Text();
  reg_->Shutdown();
  // The creations of p and q fit in the queue before it overflowed.
  EXPECT_EQ(rec_->All(), (std::vector<Call>{Add("gate"), Add("p"), Add("q")}));
}

TEST_F(RegistryTest, ShutdownWaitsForARemoveInProgress) {
  stdfs::create_directory(In("x"));
  Start();
  EXPECT_EQ(rec_->Next(), Add("x"));
  Gate& gate = rec_->Hold(Remove("x"));
  stdfs::remove(In("x"));
  ASSERT_TRUE(gate.entered.WaitUntil(std::chrono::steady_clock::now() + kPatience));

  base::Signal shut;
  bool remove_had_returned = false;
  std::thread shutter([&] {
    reg_->Shutdown();
    remove_had_returned = gate.returning.Raised();
    shut.Raise();
  });
  EXPECT_FALSE(shut.Raised());
  gate.release.Raise();
  shutter.join();
  EXPECT_TRUE(remove_had_returned);

  // Nothing reaches the recorder after Shutdown.
  stdfs::create_directory(In("after"));
  reg_->Shutdown();
  EXPECT_EQ(rec_->All(), (std::vector<Call>{Add("x"), Remove("x")}));
  EXPECT_FALSE(ErrorPosted());
}

TEST_F(RegistryTest, EndOfTheCallersContextEndsTheWatcher) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Start(ctx);
  Gate& gate = rec_->Hold(Add("g"));
  stdfs::create_directory(In("g"));
  ASSERT_TRUE(gate.entered.WaitUntil(std::chrono::steady_clock::now() + kPatience));
  cancel();
  stdfs::create_directory(In("h"));  // queued, but the context has ended before the thread looks
  gate.release.Raise();
  reg_->Shutdown();
  EXPECT_EQ(rec_->All(), (std::vector<Call>{Add("g")}));
  EXPECT_FALSE(ErrorPosted());
}

TEST_F(RegistryTest, CreationFails) {
  WriteFile(root_ / "file", "");
  for (const stdfs::path& p : {root_ / "missing", root_ / "file"}) {
    SCOPED_TRACE(p);
    auto r = NewRegistry(base::Context::Background(), p.string(), rec_);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value, nullptr);
    EXPECT_NE(r.err.Text().find(p.string()), std::string::npos) << r.err.Text();
  }

  // A failing Add in the first scan fails creation; what was added stays added.
  for (const char* d : {"a", "b", "c"}) stdfs::create_directory(In(d));
  base::Error want = base::NewError("publication failed");
  rec_->Fail(Add("b"), want);
  auto r = NewRegistry(base::Context::Background(), dir_.string(), rec_);
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(rec_->All(), (std::vector<Call>{Add("a"), Add("b")}));
}

}  // namespace
}  // namespace qdbus::fs
