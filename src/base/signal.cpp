#include "base/signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <optional>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace qdbus::base {
namespace detail {

// The callbacks subscribed to one signal, in the order of subscription. Most signals have one
// or two (a context's waiter, a child), kept in place: subscribing allocates nothing then.
class Subscribers {
 public:
  void Add(uint64_t id, Callback fn) {
    if (n_ < kInPlace) {
      in_place_[n_++] = Entry{id, std::move(fn)};
    } else {
      more_.push_back(Entry{id, std::move(fn)});
    }
  }
  void Remove(uint64_t id) {
    for (size_t i = 0; i < n_; ++i) {
      if (in_place_[i].id != id) continue;
      // Keeps the order: the later ones move up, the first of the others comes in last.
      for (size_t j = i + 1; j < n_; ++j) in_place_[j - 1] = std::move(in_place_[j]);
      in_place_[--n_] = Entry{};
      if (!more_.empty()) {
        in_place_[n_++] = std::move(more_.front());
        more_.erase(more_.begin());
      }
      return;
    }
    for (auto it = more_.begin(); it != more_.end(); ++it) {
      if (it->id == id) {
        more_.erase(it);
        return;
      }
    }
  }
  void Swap(Subscribers& o) {
    std::swap(in_place_, o.in_place_);
    std::swap(n_, o.n_);
    more_.swap(o.more_);
  }
  void RunAll() {
    for (size_t i = 0; i < n_; ++i) in_place_[i].fn();
    for (Entry& e : more_) e.fn();
  }

 private:
  struct Entry {
    uint64_t id = 0;
    Callback fn;
  };
  static constexpr size_t kInPlace = 2;
  Entry in_place_[kInPlace];
  size_t n_ = 0;
  std::vector<Entry> more_;
};

// Waiters sleep on a futex word rather than a condition variable: a condition variable's waiter
// takes its mutex back as contended after the wake, so that its unlock is one more system call,
// and the raiser's broadcast meets the waiter at that mutex. Here a raise costs the raiser one
// wake when somebody sleeps, and the waiter its one sleep.
struct SignalState {
  std::mutex mu;
  std::atomic<bool> raised{false};  // set once, under mu
  // The futex word: bumped by every event a waiter has to look at (the raise, the end of a
  // context it waits with), then the sleepers are woken.
  std::atomic<uint32_t> events{0};
  std::atomic<uint32_t> sleepers{0};
  uint64_t next_id = 1;  // guarded by mu
  Subscribers subs;      // guarded by mu

  // Makes every waiter look again. Sequentially consistent with the waiters' count and read of
  // the word: either this sees a sleeper and wakes it, or the sleeper's later look sees what the
  // caller changed before this.
  void WakeWaiters() {
    events.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&events), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }

  // Sleeps until over() holds or the deadline passes; whether over() held.
  template <class Over>
  bool WaitFor(Over over, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (over()) return true;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool held;
    for (;;) {
      const uint32_t seen = events.load(std::memory_order_seq_cst);
      if ((held = over())) break;
      if (!deadline) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&events), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        continue;
      }
      // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      timespec ts{};
      ts.tv_sec = static_cast<time_t>(at / 1000000000);
      ts.tv_nsec = static_cast<long>(at % 1000000000);
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&events), FUTEX_WAIT_BITSET_PRIVATE, seen, &ts, nullptr,
              FUTEX_BITSET_MATCH_ANY);
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return held;
  }
};

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->subs.Remove(id_);
  }
  state_.reset();
  id_ = 0;
}

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

bool Signal::Raise() const {
  detail::Subscribers subs;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->raised.load(std::memory_order_relaxed)) return false;
    state_->raised.store(true, std::memory_order_seq_cst);
    subs.Swap(state_->subs);
  }
  state_->WakeWaiters();
  subs.RunAll();
  return true;
}

bool Signal::Raised() const { return state_->raised.load(std::memory_order_acquire); }

void Signal::Wait() const {
  state_->WaitFor([&] { return Raised(); }, std::nullopt);
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  return state_->WaitFor([&] { return Raised(); }, deadline);
}

Error Signal::Wait(const Context& ctx) const {
  if (ctx.IsBackground()) {
    Wait();
    return Error();
  }
  // Wake this signal's waiters when the context ends; the callback keeps the state alive. The
  // deadline is watched here, so the context needs no timer for it.
  auto state = state_;
  const Signal& ctx_done = ctx.DoneSignalUntimed();
  Subscription sub = ctx_done.Subscribe([state] { state->WakeWaiters(); });
  const std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
  auto over = [&] { return Raised() || ctx_done.Raised(); };
  if (deadline && !state_->WaitFor(over, deadline)) {
    // The deadline has passed: this ends a context that has no timer for it; one that has (or
    // that inherited the deadline) ends by its timer, waited for below.
    ctx.Done();
  }
  state_->WaitFor(over, std::nullopt);
  if (Raised()) return Error();
  return ctx.Err();
}

Subscription Signal::Subscribe(detail::Callback fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->raised.load(std::memory_order_relaxed)) {
      uint64_t id = state_->next_id++;
      state_->subs.Add(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace qdbus::base
