#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <functional>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/timers.h"

namespace qdbus::base {
namespace {

using namespace std::chrono_literals;

class CodeError final : public ErrorKind {
 public:
  explicit CodeError(uint32_t code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  uint32_t code;
};

TEST(ErrorTest, KindTestIsExactAndWrappingKeepsTheInnerErrorReachable) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");

  Error inner = MakeError<CodeError>(8);
  ASSERT_NE(inner.As<CodeError>(), nullptr);
  EXPECT_EQ(inner.As<CodeError>()->code, 8u);

  Error outer = Wrap(inner, "reading journal");
  EXPECT_EQ(outer.Text(), "reading journal: code 8");
  EXPECT_EQ(outer.As<CodeError>(), nullptr) << "a wrapping error is not of the inner kind";
  ASSERT_NE(outer.Find<CodeError>(), nullptr);
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_FALSE(Wrap(Error(), "x")) << "wrapping no error gives no error";

  Error ctx = Wrap(ErrCanceled(), "op");
  EXPECT_TRUE(ctx.Is(ErrCanceled()));
  EXPECT_FALSE(ctx.Is(ErrDeadlineExceeded()));
  EXPECT_NE(ErrCanceled().Text(), ErrDeadlineExceeded().Text());
}

TEST(SignalTest, RaisedBeforeWaitPassesAtOnceAndRaisesOnce) {
  Signal s;
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  s.Wait();
  EXPECT_FALSE(s.Wait(Context::Background()));
  int calls = 0;
  auto sub = s.Subscribe([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "subscribing to a raised signal runs the callback at once";
}

// Subscriptions dropped in any position, among few (kept in place) or many: the raise runs the
// others once each, in the order they subscribed, and releases what every callback held.
TEST(SignalTest, RaiseRunsTheSubscriptionsLeftInTheirOrder) {
  struct Case {
    int subscribers;
    std::vector<int> dropped;
  } cases[] = {
      {1, {}}, {1, {0}}, {2, {0}}, {2, {1}}, {3, {0}}, {3, {2}}, {5, {1, 3}}, {5, {0, 1, 2}}, {6, {4, 0}},
  };
  for (const Case& c : cases) {
    Signal s;
    std::vector<int> ran;
    auto held = std::make_shared<int>(0);
    std::vector<Subscription> subs;
    for (int i = 0; i < c.subscribers; ++i) {
      // A capture too big to be kept in place, now and then.
      std::array<char, 64> big{};
      subs.push_back(i % 2 == 0 ? s.Subscribe([&ran, i, held] { ran.push_back(i); })
                                : s.Subscribe([&ran, i, held, big] { ran.push_back(i + big[0]); }));
    }
    std::vector<int> want;
    for (int i = 0; i < c.subscribers; ++i) {
      if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end()) want.push_back(i);
    }
    for (int i : c.dropped) subs[static_cast<size_t>(i)].Reset();
    EXPECT_EQ(held.use_count(), 1 + static_cast<long>(want.size())) << c.subscribers << " subscribers";
    s.Raise();
    EXPECT_EQ(ran, want) << c.subscribers << " subscribers";
    EXPECT_EQ(held.use_count(), 1) << c.subscribers << " subscribers: the callbacks are gone after the raise";
  }
}

TEST(SignalTest, WaitEndsWithContextOrSignal) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] { c(); });
  EXPECT_EQ(s.Wait(ctx), ErrCanceled());
  t.join();

  Signal s2;
  std::thread r([&] { s2.Raise(); });
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  EXPECT_FALSE(s2.Wait(ctx2));
  r.join();
  cancel2();
}

// Waiters of every form, on threads of their own, racing the raise (or the end of the context
// they wait with) round after round: each one returns, with the outcome it was woken for. A
// wake-up lost between a waiter's look and its sleep hangs a round.
TEST(SignalTest, EveryWaiterWakesHoweverTheWakeRacesItsSleep) {
  constexpr int kRounds = 300;
  constexpr int kWaitersPerForm = 2;
  struct Form {
    const char* name;
    bool ends_by_context;  // else the signal is raised
    std::function<bool(const Signal&, const Context&)> wait;  // whether the outcome was right
  } forms[] = {
      {"Wait()", false, [](const Signal& s, const Context&) { s.Wait(); return true; }},
      {"WaitUntil(far)", false, [](const Signal& s, const Context&) { return s.WaitUntil(Context::Clock::now() + 1h); }},
      {"Wait(ctx), raised", false, [](const Signal& s, const Context& c) { return !s.Wait(c); }},
      {"Wait(ctx), context ends", true,
       [](const Signal& s, const Context& c) { return s.Wait(c) == ErrCanceled(); }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
      Signal s;
      // With a far deadline, so that the waits watching a deadline are among them.
      ScopedContext scope(Context::Background(), Context::Clock::now() + 1h);
      std::atomic<int> bad{0};
      std::vector<std::thread> waiters;
      for (int w = 0; w < kWaitersPerForm; ++w) {
        waiters.emplace_back([&] {
          if (!f.wait(s, scope.ctx())) bad.fetch_add(1);
        });
      }
      if (f.ends_by_context) {
        scope.Cancel();
      } else {
        s.Raise();
      }
      for (auto& t : waiters) t.join();
      wrong += bad.load();
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(ContextTest, CancelAndDeadlineGiveDifferentErrors) {
  auto [c, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Err());
  cancel();
  cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err(), ErrCanceled());

  auto [d, dcancel] = WithTimeout(Context::Background(), 1ms);
  d.Wait();
  EXPECT_EQ(d.Err(), ErrDeadlineExceeded());
  dcancel();
  EXPECT_EQ(d.Err(), ErrDeadlineExceeded()) << "the first reason to end stays";

  auto [past, pcancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());
  pcancel();
}

TEST(ContextTest, ChildEndsWithItsParentAndTakesItsError) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithTimeout(child, 1h);
  cancel();
  grandchild.Wait();
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_EQ(grandchild.Err(), ErrCanceled());

  // A child made from an ended parent is ended from the start.
  auto [late, late_cancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());

  // Cancelling a child leaves its parent running.
  auto [p2, p2_cancel] = WithCancel(Context::Background());
  auto [c2, c2_cancel] = WithCancel(p2);
  c2_cancel();
  EXPECT_TRUE(c2.Done());
  EXPECT_FALSE(p2.Done());

  auto [dl_parent, dl_cancel] = WithTimeout(Context::Background(), 1ms);
  auto [dl_child, dlc_cancel] = WithCancel(dl_parent);
  dl_child.Wait();
  EXPECT_EQ(dl_child.Err(), ErrDeadlineExceeded());
  for (auto* f : {&child_cancel, &gc_cancel, &late_cancel, &p2_cancel, &dl_cancel, &dlc_cancel}) (*f)();
}

// A deadline ends the context whichever way it is watched: by a wait on a signal with the
// context (which sets no timer), by its done signal, through a child, or by asking Done()/Err()
// once it has passed (nobody watching at all).
TEST(ContextTest, DeadlineEndsTheContextHoweverItIsWatched) {
  struct Case {
    const char* how;
    std::function<Error(const Context&)> watch;
  };
  const Case cases[] = {
      {"Signal::Wait(ctx)", [](const Context& ctx) { return Signal().Wait(ctx); }},
      {"Signal::Wait(child), the deadline inherited",
       [](const Context& ctx) {
         auto [child, cancel] = WithCancel(ctx);
         Error err = Signal().Wait(child);
         cancel();
         return err;
       }},
      {"DoneSignal().Wait()",
       [](const Context& ctx) {
         ctx.DoneSignal().Wait();
         return ctx.Err();
       }},
      {"a child's Wait()",
       [](const Context& ctx) {
         auto [child, cancel] = WithCancel(ctx);
         child.Wait();
         Error err = child.Err();
         cancel();
         return err;
       }},
      {"Done() after the deadline",
       [](const Context& ctx) {
         // Sleeps until a fixed time: the context must have ended by then.
         Signal().WaitUntil(*ctx.Deadline() + 1ms);
         EXPECT_TRUE(ctx.Done());
         return ctx.Err();
       }},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    EXPECT_EQ(c.watch(ctx), ErrDeadlineExceeded()) << c.how;
    // Not before the deadline, which was fixed when the context was made.
    EXPECT_GE(Context::Clock::now(), *ctx.Deadline()) << c.how;
    EXPECT_TRUE(ctx.Done()) << c.how;
    cancel();
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded()) << c.how << ": the first reason to end stays";
  }

  // A signal raised before the deadline ends the wait without an error; a cancelled context
  // ends it with its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  Signal raised;
  std::thread raiser([&] { raised.Raise(); });
  EXPECT_FALSE(raised.Wait(ctx));
  raiser.join();
  std::thread canceller([&cancel = cancel] { cancel(); });
  EXPECT_EQ(Signal().Wait(ctx), ErrCanceled());
  canceller.join();
}

// A scoped context ends with its parent, at its deadline (or its parent's, when earlier), with
// its scope, and when a context it follows ends: not, if so asked, when that one's deadline
// passed, and no longer once the subscription is dropped.
TEST(ContextTest, ScopedContextEndsWithItsScopeParentDeadlineOrWhatItFollows) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  Context kept;
  {
    ScopedContext scoped(parent, std::nullopt);
    kept = scoped.ctx();
    EXPECT_EQ(kept.Deadline(), parent.Deadline()) << "the parent's deadline is inherited";
    EXPECT_FALSE(kept.Done());
  }
  EXPECT_EQ(kept.Err(), ErrCanceled()) << "ended with its scope";

  {
    ScopedContext later(parent, *parent.Deadline() + 1h);
    EXPECT_EQ(later.ctx().Deadline(), parent.Deadline()) << "the parent's earlier deadline holds";
    ScopedContext soon(parent, Context::Clock::now() + 20ms);
    EXPECT_EQ(Signal().Wait(soon.ctx()), ErrDeadlineExceeded());
  }

  {
    auto [followed, cancel_followed] = WithCancel(Context::Background());
    ScopedContext scoped(parent, std::nullopt);
    Subscription sub = scoped.CancelWhen(followed, /*ignore_deadline=*/true);
    cancel_followed();
    EXPECT_EQ(scoped.ctx().Err(), ErrCanceled());
  }

  {
    auto [followed, cancel_followed] = WithTimeout(Context::Background(), 1ms);
    ScopedContext scoped(parent, std::nullopt);
    Subscription sub = scoped.CancelWhen(followed, /*ignore_deadline=*/true);
    // Subscribed after the scoped context's callback, so raised once that has run.
    Signal after;
    Subscription last = followed.DoneSignal().Subscribe([after] { after.Raise(); });
    after.Wait();
    EXPECT_EQ(followed.Err(), ErrDeadlineExceeded());
    EXPECT_FALSE(scoped.ctx().Done()) << "the followed context's deadline does not count";
    cancel_followed();
  }

  {
    auto [followed, cancel_followed] = WithCancel(Context::Background());
    ScopedContext scoped(parent, std::nullopt);
    scoped.CancelWhen(followed, /*ignore_deadline=*/false).Reset();
    cancel_followed();
    EXPECT_FALSE(scoped.ctx().Done()) << "followed only while subscribed";
  }

  ScopedContext child(parent, std::nullopt);
  cancel_parent();
  EXPECT_EQ(child.ctx().Err(), ErrCanceled()) << "ended with its parent";
}

// A callback due earlier than the one the timer thread sleeps until runs at its own time.
TEST(TimersTest, EarlierCallbackRunsAtItsTimeLaterOneDoesNot) {
  // The callbacks hold the signals (handles): a raise may still be ending when the wait has.
  Signal far_ran, near_ran;
  const auto now = Timers::Clock::now();
  const uint64_t far = Timers::Get().Schedule(now + 1h, [far_ran] { far_ran.Raise(); });
  Timers::Get().Schedule(now + 20ms, [near_ran] { near_ran.Raise(); });
  EXPECT_TRUE(near_ran.WaitUntil(now + 10s));
  EXPECT_GE(Timers::Clock::now() - now, 20ms);
  EXPECT_FALSE(far_ran.Raised());
  EXPECT_TRUE(Timers::Get().Cancel(far));
  EXPECT_FALSE(Timers::Get().Cancel(far));

  // Scheduled while the thread sleeps until a later time, the later one first: they run in the
  // order of their times.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto first_at = std::make_shared<int>(0), second_at = std::make_shared<int>(0);
  Signal second;
  const auto t = Timers::Clock::now();
  const uint64_t later = Timers::Get().Schedule(t + 1h, [] {});
  Timers::Get().Schedule(t + 40ms, [ran, second_at, second] {
    *second_at = ++*ran;
    second.Raise();
  });
  Timers::Get().Schedule(t + 20ms, [ran, first_at] { *first_at = ++*ran; });
  EXPECT_TRUE(second.WaitUntil(t + 10s));
  EXPECT_GE(Timers::Clock::now() - t, 40ms);
  EXPECT_EQ(*first_at, 1);
  EXPECT_EQ(*second_at, 2);
  Timers::Get().Cancel(later);
}

TEST(ChannelTest, SendOnRoomZeroBlocksUntilTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  // The value cannot be taken before the sender offers it, and the sender cannot have returned
  // before we take it.
  int v = 0;
  ASSERT_FALSE(ch.Recv(Context::Background(), &v));
  EXPECT_EQ(v, 7);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(ch.TrySend(1)) << "room 0 never queues";
}

TEST(ChannelTest, RoomZeroSenderIsNotReleasedWithoutAReceiver) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Send(ctx, 1), ErrDeadlineExceeded());
  int v = 0;
  EXPECT_EQ(ch.TryRecv(&v), ErrWouldBlock()) << "a value whose send gave up is not delivered";
  cancel();
}

TEST(ChannelTest, RoomOneQueuesOneValue) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.Send(Context::Background(), 1));
  EXPECT_FALSE(ch.TrySend(2));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.Send(ctx, 2), ErrCanceled());
  int v = 0;
  EXPECT_FALSE(ch.Recv(ctx, &v)) << "a ready value is received even under an ended context";
  EXPECT_EQ(v, 1);
}

TEST(ChannelTest, ContextEndsWaitsWithItsOwnError) {
  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(0);
    Context ctx;
    CancelFunc cancel;
    if (c.deadline) {
      std::tie(ctx, cancel) = WithTimeout(Context::Background(), 5ms);
    } else {
      std::tie(ctx, cancel) = WithCancel(Context::Background());
    }
    const Error& want = c.deadline ? ErrDeadlineExceeded() : ErrCanceled();
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([cancel = cancel] { cancel(); });
    int v;
    EXPECT_EQ(ch.Recv(ctx, &v), want);
    EXPECT_EQ(ch.Send(ctx, 1), want);
    if (canceller.joinable()) canceller.join();
    cancel();
  }
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> ch(0);
  Channel<int> started(4);
  std::vector<std::thread> threads;
  std::atomic<int> closed_errors{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      started.TrySend(0);
      int v;
      if (ch.Recv(Context::Background(), &v) == ErrChannelClosed()) ++closed_errors;
    });
  }
  Channel<int> full(0);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      started.TrySend(0);
      if (full.Send(Context::Background(), 1) == ErrChannelClosed()) ++closed_errors;
    });
  }
  for (int i = 0; i < 4; ++i) {
    int v;
    ASSERT_FALSE(started.Recv(Context::Background(), &v));
  }
  ch.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed_errors, 4);
  EXPECT_EQ(ch.Send(Context::Background(), 1), ErrChannelClosed());
}

TEST(ChannelTest, QueuedValueSurvivesClose) {
  Channel<int> ch(1);
  ASSERT_FALSE(ch.Send(Context::Background(), 5));
  ch.Close();
  int v = 0;
  EXPECT_FALSE(ch.Recv(Context::Background(), &v));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ch.Recv(Context::Background(), &v), ErrChannelClosed());
}

TEST(SelectTest, FirstOfTwoChannelsOrContext) {
  Channel<int> a(0);
  Channel<std::string> b(1);
  int av = 0;
  std::string bv;

  std::thread sender([&] { EXPECT_FALSE(a.Send(Context::Background(), 42)); });
  SelectResult r = Select(Context::Background(), RecvCase<int>{a, &av}, RecvCase<std::string>{b, &bv});
  sender.join();
  EXPECT_EQ(r.index, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(av, 42);

  ASSERT_TRUE(b.TrySend("x"));
  r = Select(Context::Background(), RecvCase<int>{a, &av}, RecvCase<std::string>{b, &bv});
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(bv, "x");

  b.Close();
  r = Select(Context::Background(), RecvCase<int>{a, &av}, RecvCase<std::string>{b, &bv});
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.err, ErrChannelClosed());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] { c(); });
  r = Select(ctx, RecvCase<int>{a, &av});
  canceller.join();
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(r.err, ErrCanceled());
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(0);
  constexpr int kProducers = 4, kPerProducer = 500;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_FALSE(ch.Send(Context::Background(), p * kPerProducer + i));
    });
  }
  std::vector<std::thread> consumers;
  std::atomic<int> received{0};
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      int v;
      while (!ch.Recv(Context::Background(), &v)) {
        sum += v;
        ++received;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every send returned, so every value was taken; closing now cannot drop one.
  ch.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(received, n);
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

}  // namespace
}  // namespace qdbus::base
