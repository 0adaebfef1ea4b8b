#include "base/context.h"

#include <mutex>

#include "base/timers.h"

namespace qdbus::base {
namespace detail {

struct ContextState {
  Signal done;
  std::optional<Context::Clock::time_point> deadline;  // constant after construction

  std::mutex mu;
  Error err;                 // guarded by mu; set once
  Subscription parent_sub;   // guarded by mu; dropped when this context ends
  uint64_t timer_id = 0;     // guarded by mu; 0 when no timer is pending
  // Guarded by mu: the deadline is this context's own and no timer has been set for it yet.
  // The timer is set when somebody first subscribes to or waits on the done signal; until then
  // the deadline is checked where the context is looked at (Done, Err, Signal::Wait), which is
  // all that a context that only bounds waits needs, and costs no timer.
  bool timer_due = false;

  bool DeadlinePassed() const { return deadline && Context::Clock::now() >= *deadline; }

  // Ends the context when its own deadline has passed and no timer was set for it; whether it
  // has ended. With a timer set, the timer thread ends it (and runs the subscribers there, as
  // they expect), so this never runs a child's or a channel's callbacks on the caller's thread.
  bool EndIfPast() {
    if (done.Raised()) return true;
    if (!DeadlinePassed()) return false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!timer_due) return false;
    }
    Cancel(ErrDeadlineExceeded());
    return true;
  }

  void ArmTimer(const std::shared_ptr<ContextState>& self) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!timer_due || err) return;
      timer_due = false;
    }
    if (EndIfPast()) return;
    std::weak_ptr<ContextState> weak = self;
    uint64_t id = Timers::Get().Schedule(*deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
    });
    bool ended;
    {
      std::lock_guard<std::mutex> lock(mu);
      ended = static_cast<bool>(err);
      if (!ended) timer_id = id;
    }
    if (ended) Timers::Get().Cancel(id);
  }

  void Cancel(const Error& why) {
    Subscription sub;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      sub = std::move(parent_sub);
      timer = timer_id;
      timer_id = 0;
    }
    if (timer != 0) Timers::Get().Cancel(timer);
    sub.Reset();
    done.Raise();
  }
};

}  // namespace detail

namespace {

Signal& NeverSignal() {
  static Signal* s = new Signal();
  return *s;
}

std::shared_ptr<detail::ContextState> MakeChild(const Context& parent,
                                                std::optional<Context::Clock::time_point> deadline) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = deadline;
  if (!parent.IsBackground()) {
    std::weak_ptr<detail::ContextState> weak = state;
    Context p = parent;
    Subscription sub = parent.DoneSignal().Subscribe([weak, p] {
      if (auto s = weak.lock()) s->Cancel(p.Err());
    });
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->err) state->parent_sub = std::move(sub);
  }
  return state;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  return state_->EndIfPast();
}

Error Context::Err() const {
  if (!state_) return Error();
  state_->EndIfPast();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

const Signal& Context::DoneSignal() const {
  if (!state_) return NeverSignal();
  state_->ArmTimer(state_);
  return state_->done;
}

const Signal& Context::DoneSignalUntimed() const { return state_ ? state_->done : NeverSignal(); }

void Context::Wait() const { DoneSignal().Wait(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

namespace {

// The state of a child that ends with `parent` and, when given, at `deadline`.
std::shared_ptr<detail::ContextState> MakeChildUntil(const Context& parent,
                                                     std::optional<Context::Clock::time_point> deadline) {
  auto inherited = parent.Deadline();
  // Without a deadline of its own, or when the parent's comes first, the child keeps the parent's.
  if (!deadline || (inherited && *inherited <= *deadline)) return MakeChild(parent, inherited);
  auto state = MakeChild(parent, deadline);
  if (Context::Clock::now() >= *deadline) {
    state->Cancel(ErrDeadlineExceeded());
  } else {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->err) state->timer_due = true;
  }
  return state;
}

CancelFunc CancelOf(const std::shared_ptr<detail::ContextState>& state) {
  std::weak_ptr<detail::ContextState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = MakeChildUntil(parent, std::nullopt);
  return {Context(state), CancelOf(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = MakeChildUntil(parent, deadline);
  return {Context(state), CancelOf(state)};
}

ScopedContext::ScopedContext(const Context& parent, std::optional<Context::Clock::time_point> deadline)
    : ctx_(MakeChildUntil(parent, deadline)) {}

void ScopedContext::Cancel() const { ctx_.state_->Cancel(ErrCanceled()); }

Subscription ScopedContext::CancelWhen(const Context& other, bool ignore_deadline) const {
  if (other.IsBackground()) return Subscription();
  std::weak_ptr<detail::ContextState> weak = ctx_.state_;
  return other.DoneSignal().Subscribe([weak, other, ignore_deadline] {
    if (ignore_deadline && other.Err().Is(ErrDeadlineExceeded())) return;
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  });
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace qdbus::base
