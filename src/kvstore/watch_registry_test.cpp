// The registry of running watches: Close cancels, waits without holding the lock, refuses
// registrations while it runs, and leaves no thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "kvstore/watch_internal.h"

namespace qdbus::kvstore {
namespace {

using namespace std::chrono_literals;

// Starts a watch-like thread: it waits until its context ends, runs then() and ends as a watch
// does (end signal, then removal).
uint64_t StartFake(watchRegistry& reg, const base::Context& parent, std::function<void()> then = {}) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Signal done;
  return reg.Start(cancel, done, [&reg, ctx = ctx, done, then](uint64_t id) {
    ctx.Wait();
    if (then) then();
    done.Raise();
    reg.Remove(id);
  });
}

TEST(WatchRegistry, CloseWithoutWatchesReturnsAtOnce) {
  watchRegistry reg;
  EXPECT_FALSE(reg.Close(base::Context::Background()));
  EXPECT_EQ(reg.Size(), 0u);
}

TEST(WatchRegistry, CloseCancelsAndAwaitsEveryWatch) {
  watchRegistry reg;
  for (int i = 0; i < 5; ++i) EXPECT_NE(StartFake(reg, base::Context::Background()), 0u);
  EXPECT_EQ(reg.Size(), 5u);
  EXPECT_FALSE(reg.Close(base::Context::Background()));
  EXPECT_EQ(reg.Size(), 0u);
  // Watches started afterwards are registered and stopped as usual.
  EXPECT_NE(StartFake(reg, base::Context::Background()), 0u);
  EXPECT_EQ(reg.Size(), 1u);
  EXPECT_FALSE(reg.Close(base::Context::Background()));
  EXPECT_EQ(reg.Size(), 0u);
}

// A watch that registers another one on its way out (a resync that needs a catch-up watch) is
// refused instead of waiting for Close while Close waits for it.
TEST(WatchRegistry, RegistrationDuringCloseIsRefused) {
  watchRegistry reg;
  std::atomic<uint64_t> inner{99};
  StartFake(reg, base::Context::Background(), [&] { inner = StartFake(reg, base::Context::Background()); });
  StartFake(reg, base::Context::Background());
  EXPECT_FALSE(reg.Close(base::Context::Background()));
  EXPECT_EQ(inner.load(), 0u);
  EXPECT_EQ(reg.Size(), 0u);
}

TEST(WatchRegistry, CloseReturnsTheContextErrorWhenItEndsFirst) {
  watchRegistry reg;
  base::Signal release;
  StartFake(reg, base::Context::Background(), [release] { release.Wait(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(reg.Close(ctx), base::ErrCanceled());
  EXPECT_EQ(reg.Size(), 1u) << "a watch not yet ended stays registered";
  // Registrations are accepted again once Close has returned.
  EXPECT_NE(StartFake(reg, base::Context::Background()), 0u);
  release.Raise();
  EXPECT_FALSE(reg.Close(base::Context::Background()));
  EXPECT_EQ(reg.Size(), 0u);
}

TEST(WatchRegistry, DestructorStopsAndJoinsWhatIsLeft) {
  std::atomic<int> ended{0};
  {
    watchRegistry reg;
    for (int i = 0; i < 3; ++i) StartFake(reg, base::Context::Background(), [&] { ++ended; });
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(RealPause, EndsWithTheContext) {
  EXPECT_FALSE(realPause(base::Context::Background(), 1ms));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(realPause(ctx, 1h), base::ErrCanceled());
}

}  // namespace
}  // namespace qdbus::kvstore
