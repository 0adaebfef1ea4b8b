/*
 * Tests the retrying key-value wrapper against a scripted fake store and a fake clock. Each case
 * scripts one outcome per attempt (an error or success, and how long the attempt takes), runs one
 * call, then checks four things: the number of attempts, the returned error and results, the waits
 * slept on the clock, and the error-level log lines. The fake store stamps each result with its
 * call count, so a test can tell that the last attempt's results came back. The first test varies
 * outcomes on a single Get; the second runs every retrying operation on one wrapper and checks the
 * arguments each attempt received.
 */
#include "quarnel/internal/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/testing/capture_log.h"
#include "base/testing/fake_clock.h"
#include "juq_io/juqerr/error.h"

namespace qdbus::quarnel::internal {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// One scripted outcome of an attempt: its error, and how long the attempt takes on the clock.
struct Outcome {
  // A default-constructed error means the attempt succeeds.
  base::Error err;
  // Added to the fake clock during the attempt, so scripted durations count toward the elapsed
  // time the wrapper measures.
  Clock::Duration takes{0};
};

// A key-value store whose operations follow a script, one outcome per call; each call's results
// carry the call's number (StorageGeneration) so that a test can tell which attempt's results
// came back. It records the arguments of every call.
class ScriptedKV final : public kvstore::KVStoreExtended {
 public:
  // The script is copied into a deque so that Next can pop outcomes from the front in call order.
  ScriptedKV(base::testing::FakeClock& clock, std::vector<Outcome> script)
      : clock_(clock), script_(script.begin(), script.end()) {}

  struct Call {
    std::string op, key, val;
    // Only the number of options is recorded; options are callables and cannot be compared.
    size_t options = 0;
    // False when the caller passes a derived context such as one from WithCancel, which lets a
    // test check that the caller's own context is forwarded.
    bool background = true;
  };
  std::vector<Call> calls;

  // Operations the wrapper has no retrying form for fail the test if they are reached at all.
  base::Error Close(const base::Context&) override { return Unexpected("Close"); }
  base::Result<kvstore::PutResponse> Create(const base::Context&, const std::string&, const std::string&,
                                            const kvstore::OpOpts&) override {
    return {{}, Unexpected("Create")};
  }
  base::Result<kvstore::DeleteResponse> Delete(const base::Context& ctx, const std::string& key,
                                               const kvstore::OpOpts& options) override {
    base::Error err = Next(ctx, "Delete", key, "", options);
    // StorageGeneration is the call's ordinal, so after a retry it names the attempt whose results
    // were returned.
    return {kvstore::DeleteResponse{calls.size(), 7}, err};
  }
  base::Result<kvstore::GetResponse> Get(const base::Context& ctx, const std::string& key,
                                         const kvstore::OpOpts& options) override {
    base::Error err = Next(ctx, "Get", key, "", options);
    return {kvstore::GetResponse{calls.size(), {}, false}, err};
  }
  base::Result<kvstore::GetResponse> GetFull(const base::Context& ctx, const std::string& key,
                                             const kvstore::OpOpts& options) override {
    base::Error err = Next(ctx, "GetFull", key, "", options);
    return {kvstore::GetResponse{calls.size(), {}, false}, err};
  }
  base::Result<kvstore::GetFullAndWatchResponse> GetFullAndWatch(const base::Context& ctx, const std::string& key,
                                                                 const kvstore::OpOpts& options) override {
    base::Error err = Next(ctx, "GetFullAndWatch", key, "", options);
    kvstore::GetFullAndWatchResponse r;
    r.Response.StorageGeneration = calls.size();
    size_t n = calls.size();
    // Stop captures this call's ordinal, so kv.stopped shows which attempt's stop function the
    // caller received and ran.
    r.Stop = [this, n] { stopped.push_back(n); };
    return {std::move(r), err};
  }
  base::Result<kvstore::KeepAliveResponse> KeepAlive(const base::Context&, const std::string&,
                                                     const kvstore::OpOpts&) override {
    return {{}, Unexpected("KeepAlive")};
  }
  base::Result<kvstore::MultiDeleteResponse> MultiDelete(const base::Context&, const std::vector<kvstore::KV>&,
                                                         const kvstore::OpOpts&) override {
    return {{}, Unexpected("MultiDelete")};
  }
  base::Result<kvstore::MultiPutResponse> MultiPut(const base::Context&, const std::vector<kvstore::KV>&,
                                                   const kvstore::OpOpts&) override {
    return {{}, Unexpected("MultiPut")};
  }
  base::Result<kvstore::PutResponse> Put(const base::Context& ctx, const std::string& key, const std::string& val,
                                         const kvstore::OpOpts& options) override {
    base::Error err = Next(ctx, "Put", key, val, options);
    return {kvstore::PutResponse{calls.size(), 9}, err};
  }
  kvstore::WatchStream Watch(const base::Context&, const std::string&, const kvstore::OpOpts&) override {
    Unexpected("Watch");
    return {};
  }

  std::vector<size_t> stopped;

 private:
  base::Error Next(const base::Context& ctx, const char* op, const std::string& key, const std::string& val,
                   const kvstore::OpOpts& options) {
    // The call is recorded before the script is checked, so an extra attempt still shows up in
    // calls and fails the attempt count.
    calls.push_back({op, key, val, options.size(), ctx.IsBackground()});
    if (script_.empty()) {
      // ADD_FAILURE does not end the test; the returned error lets the wrapper finish normally.
      ADD_FAILURE() << "more attempts than scripted";
      return base::NewError("unscripted");
    }
    Outcome o = script_.front();
    script_.pop_front();
    // Advances the clock before returning, so the attempt's duration precedes any wait that
    // follows it.
    clock_.Advance(o.takes);
    return o.err;
  }
  base::Error Unexpected(const char* op) {
    ADD_FAILURE() << op << " has no retrying form and must not be called";
    return base::NewError("unexpected");
  }

  base::testing::FakeClock& clock_;
  std::deque<Outcome> script_;
};

// Builds an unwrapped library error carrying code c.
base::Error Code(uint32_t c) { return juqerr::New(c); }

TEST(RetryTest, Table) {
  // The same code 12 as a retryable case, but wrapped; the table expects it to be returned after a
  // single attempt.
  const base::Error wrapped12 = base::Wrap(Code(12), "while reading");
  // The context is cancelled at once, so cancelled.Err() is the context's own error, which the
  // wrapper must not retry.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    std::string name;
    std::vector<Outcome> script;
    std::vector<Clock::Duration> waits;
    int log_lines;
  } cases[] = {
      {"success at once", {{}}, {}, 0},
      {"10 then success", {{Code(10)}, {}}, {100ms}, 1},
      {"12 then success", {{Code(12)}, {}}, {100ms}, 1},
      {"4 on every attempt", {{Code(4)}, {Code(4)}, {Code(4)}, {Code(4)}}, {100ms, 200ms, 400ms}, 3},
      {"200 then 8", {{Code(200)}, {Code(8)}}, {100ms}, 1},
      {"8", {{Code(8)}}, {}, 0},
      {"203", {{Code(203)}}, {}, 0},
      {"34", {{Code(34)}}, {}, 0},
      {"1", {{Code(1)}}, {}, 0},
      {"9 (resubmitted below, not here)", {{Code(9)}}, {}, 0},
      {"context error", {{cancelled.Err()}}, {}, 0},
      {"10 then the context's error", {{Code(10)}, {base::ErrDeadlineExceeded()}}, {100ms}, 1},
      {"plain error", {{base::NewError("connection is already closed")}}, {}, 0},
      {"attempt longer than 15 minutes", {{Code(10), 15min + 1ms}}, {}, 0},
      {"second attempt passes 15 minutes", {{Code(10), 14min}, {Code(10), 59s + 900ms + 1ms}}, {100ms}, 1},
      {"wrapped 12", {{wrapped12}}, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::FakeClock clock;
    base::testing::CaptureLog log;
    ScriptedKV kv(clock, c.script);
    // The call must return whatever error the final scripted attempt gave, including success.
    base::Error want_err = c.script.back().err;  // the last attempt's

    auto got = WithRetry(kv, log.logger, clock).Get(base::Context::Background(), "_/cluster/master");

    EXPECT_EQ(kv.calls.size(), c.script.size()) << "attempts";
    EXPECT_TRUE(got.err == want_err) << "got " << got.err.Text() << ", want " << want_err.Text();
    // One attempt per scripted outcome, so the results of the last attempt carry the script's
    // length.
    EXPECT_EQ(got.value.StorageGeneration, c.script.size()) << "the last attempt's results";
    EXPECT_EQ(clock.Sleeps(), c.waits);
    auto entries = log.sink->Entries();
    // ASSERT rather than EXPECT, because the loop below indexes the script by log line.
    ASSERT_EQ(static_cast<int>(entries.size()), c.log_lines);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_TRUE(entries[i].is_error);
      EXPECT_EQ(entries[i].message, "will retry key-value operation after failure");
      EXPECT_TRUE(entries[i].values.empty());
      // Log line i belongs to the failure of attempt i, which is always followed by a retry.
      EXPECT_TRUE(entries[i].err == c.script[i].err) << "each line carries its attempt's error";
    }
  }
}

// Every retrying operation forwards exactly its own arguments on each attempt and returns the
// last attempt's results; a fresh call starts the back-off again.
TEST(RetryTest, OperationsRepeatTheirArguments) {
  base::testing::FakeClock clock;
  base::testing::CaptureLog log;
  // Pairs of failure then success for Put, Delete, GetFull and GetFullAndWatch (calls 1–8), then
  // two failures and a success for Get (calls 9–11).
  ScriptedKV kv(clock, {{Code(10)}, {}, {Code(200)}, {}, {Code(4)}, {}, {Code(12)}, {}, {Code(10)}, {Code(10)}, {}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A single no-op option, recorded as options count 1 on every attempt that receives it.
  kvstore::OpOpts opts{[](kvstore::opCtx&) {}};

  auto r = WithRetry(kv, log.logger, clock);
  auto put = r.Put(ctx, "k1", "v1", opts);
  auto del = r.Delete(ctx, "k2", opts);
  auto full = r.GetFull(ctx, "k3", opts);
  auto watch = r.GetFullAndWatch(ctx, "k4", opts);
  auto get = r.Get(ctx, "k5", {});
  // Cancelled only after all calls have returned, so no attempt sees a cancelled context.
  cancel();

  ASSERT_TRUE(put.ok() && del.ok() && full.ok() && watch.ok() && get.ok());
  EXPECT_EQ(put.value.StorageGeneration, 2u);
  EXPECT_EQ(put.value.Generation, 9u);
  EXPECT_EQ(del.value.StorageGeneration, 4u);
  EXPECT_EQ(full.value.StorageGeneration, 6u);
  EXPECT_EQ(watch.value.Response.StorageGeneration, 8u);
  ASSERT_TRUE(watch.value.Stop);
  watch.value.Stop();
  // Attempt 7's stop function was dropped with its failed response; only attempt 8's is handed to
  // the caller.
  EXPECT_EQ(kv.stopped, std::vector<size_t>{8}) << "the stop function of the last attempt";
  EXPECT_EQ(get.value.StorageGeneration, 11u);

  struct Want {
    const char* op;
    const char* key;
    const char* val;
    size_t options;
  } want[] = {{"Put", "k1", "v1", 1},     {"Put", "k1", "v1", 1},     {"Delete", "k2", "", 1}, {"Delete", "k2", "", 1},
              {"GetFull", "k3", "", 1},   {"GetFull", "k3", "", 1},   {"GetFullAndWatch", "k4", "", 1},
              {"GetFullAndWatch", "k4", "", 1}, {"Get", "k5", "", 0}, {"Get", "k5", "", 0}, {"Get", "k5", "", 0}};
  ASSERT_EQ(kv.calls.size(), std::size(want));
  for (size_t i = 0; i < kv.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kv.calls[i].op, want[i].op);
    EXPECT_EQ(kv.calls[i].key, want[i].key);
    EXPECT_EQ(kv.calls[i].val, want[i].val);
    EXPECT_EQ(kv.calls[i].options, want[i].options);
    EXPECT_FALSE(kv.calls[i].background) << "the caller's own context";
  }
  // Each call starts at 100 ms again.
  EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::Duration>{100ms, 100ms, 100ms, 100ms, 100ms, 200ms}));
  EXPECT_EQ(log.sink->Entries().size(), 6u);
}

}  // namespace
}  // namespace qdbus::quarnel::internal
