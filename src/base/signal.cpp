#include "base/signal.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace qdbus::base {
namespace detail {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;                            // guarded by mu
  uint64_t next_id = 1;                           // guarded by mu
  std::map<uint64_t, std::function<void()>> subs;  // guarded by mu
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
    s->subs.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

bool Signal::Raise() const {
  std::map<uint64_t, std::function<void()>> subs;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->raised) return false;
    state_->raised = true;
    subs.swap(state_->subs);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : subs) fn();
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
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Only looks: ending the context here would run its subscribers, this one among them, under
    // this lock.
    auto over = [&] { return state_->raised || ctx_done.Raised(); };
    if (deadline) {
      state_->cv.wait_until(lock, *deadline, over);
    } else {
      state_->cv.wait(lock, over);
    }
    if (state_->raised) return Error();
  }
  // The context ended, or its deadline passed (Err ends it then).
  return ctx.Err();
}

Subscription Signal::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->raised) {
      uint64_t id = state_->next_id++;
      state_->subs.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace qdbus::base
