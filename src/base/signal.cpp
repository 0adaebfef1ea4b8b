#include "base/signal.h"

#include <condition_variable>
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

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;   // guarded by mu
  uint64_t next_id = 1;  // guarded by mu
  Subscribers subs;      // guarded by mu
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
    if (state_->raised) return false;
    state_->raised = true;
    subs.Swap(state_->subs);
  }
  state_->cv.notify_all();
  subs.RunAll();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->raised;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->raised; });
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
  Subscription sub = ctx_done.Subscribe([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  const std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
  std::unique_lock<std::mutex> lock(state_->mu);
  // Only looks: ending the context here would run its subscribers, this one among them, under
  // this lock.
  auto over = [&] { return state_->raised || ctx_done.Raised(); };
  if (deadline && !state_->cv.wait_until(lock, *deadline, over)) {
    // The deadline has passed: this ends a context that has no timer for it; one that has (or
    // that inherited the deadline) ends by its timer, waited for below.
    lock.unlock();
    ctx.Done();
    lock.lock();
  }
  state_->cv.wait(lock, over);
  if (state_->raised) return Error();
  lock.unlock();
  return ctx.Err();
}

Subscription Signal::Subscribe(detail::Callback fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->raised) {
      uint64_t id = state_->next_id++;
      state_->subs.Add(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace qdbus::base
