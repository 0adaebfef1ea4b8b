/*
 * Checks ExponentialBackOff and Retry against a FakeClock, so time moves only when a test advances
 * it and every sleep is recorded rather than taken. The first two tests call Next() directly to
 * check how waits grow and when they stop. The third drives Retry through a table of scripted
 * attempt results and compares the attempt count, the recorded sleeps and the notifications.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/backoff.h"
#include "base/testing/fake_clock.h"

namespace qdbus::base {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(BackOffTest, WaitsGrowByTheMultiplierUpToTheMaximum) {
  testing::FakeClock clock;
  BackOffSettings s;
  s.initial_interval = 100ms;
  s.multiplier = 2.0;
  s.max_interval = 1s;
  s.max_elapsed_time = 0s;
  s.max_retries = 6;
  ExponentialBackOff b(s, clock);
  std::vector<Ms> got;
  while (auto w = b.Next()) got.push_back(std::chrono::duration_cast<Ms>(*w));
  // After 800ms the next interval would be 1600ms, which is at least max_interval, so it is capped
  // at 1000ms; max_retries 6 gives six waits.
  EXPECT_EQ(got, (std::vector<Ms>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}));
  b.Reset();
  EXPECT_EQ(b.Next(), Clock::Duration(100ms)) << "Reset starts again";
}

TEST(BackOffTest, StopsWhenTheElapsedTimeWouldPassTheMaximum) {
  testing::FakeClock clock;
  BackOffSettings s;
  // Negative means no retry limit, so only the elapsed-time check can stop Next().
  s.max_retries = -1;
  s.max_elapsed_time = 1s;
  ExponentialBackOff b(s, clock);
  ASSERT_EQ(b.Next(), Clock::Duration(100ms));
  clock.Advance(700ms);
  EXPECT_EQ(b.Next(), Clock::Duration(200ms));  // 700 + 200 <= 1000
  clock.Advance(200ms);
  EXPECT_EQ(b.Next(), std::nullopt);  // 900 + 400 > 1000
}

TEST(RetryTest, RetriesOnlyRetryableErrorsAndStopsAfterTheMostRetries) {
  const Error transient = NewError("transient");
  const Error final_err = NewError("final");
  struct Case {
    const char* name;
    std::vector<Error> results;  // per attempt; the last repeats
    size_t want_attempts;
    std::vector<Ms> want_waits;
    Error want;
  } cases[] = {
      {"success at once", {Error()}, 1, {}, Error()},
      {"one transient", {transient, Error()}, 2, {100ms}, Error()},
      {"always transient", {transient}, 4, {100ms, 200ms, 400ms}, transient},
      {"transient then final", {transient, final_err}, 2, {100ms}, final_err},
      {"final at once", {final_err}, 1, {}, final_err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    // Defaults: 100ms initial wait, doubling, at most three retries, so "always transient" makes
    // four attempts with waits 100, 200 and 400ms.
    ExponentialBackOff b(BackOffSettings{}, clock);
    size_t attempts = 0;
    std::vector<Error> notified;
    Error got = Retry(
        b, [&] { return c.results[std::min(attempts++, c.results.size() - 1)]; },
        [&](const Error& e) { return e == transient; }, [&](const Error& e, Clock::Duration) { notified.push_back(e); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(attempts, c.want_attempts);
    std::vector<Ms> waits;
    for (auto d : clock.Sleeps()) waits.push_back(std::chrono::duration_cast<Ms>(d));
    EXPECT_EQ(waits, c.want_waits);
    // Retry calls notify once before each sleep, so the two counts must match.
    EXPECT_EQ(notified.size(), c.want_waits.size());
  }
}

}  // namespace
}  // namespace qdbus::base
