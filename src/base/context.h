// Cancellation contexts.
//
// A Context is a cheap shared handle. Background() never ends. A child made by WithCancel,
// WithDeadline or WithTimeout ends when its cancel function is called, when its deadline passes,
// or when its parent ends, whichever comes first; its Err() then tells why: ErrCanceled() or
// ErrDeadlineExceeded() (a child that ends with its parent takes the parent's error).
//
// Every operation is thread-safe. Calling a cancel function more than once is harmless; a
// context should be cancelled when it is no longer needed so that its parent's registration and
// its timer are released early.
//
// Cost: a deadline needs the process's timer thread only once somebody subscribes to or waits
// on DoneSignal() (a child context, a channel operation, a subscription); Done(), Err() and
// Signal::Wait(ctx) look at the clock themselves. So a context that only bounds the waits of one
// call sets no timer at all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace qdbus::base {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The context that never ends; a default-constructed Context is the same.
  Context() = default;
  static Context Background();

  bool IsBackground() const { return state_ == nullptr; }
  // Whether the context has ended.
  bool Done() const;
  // No error while the context runs; afterwards ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  // Raised when the context ends (from then on, at its deadline). Never raised for Background().
  const Signal& DoneSignal() const;
  // Blocks until the context ends. (Never returns for Background().)
  void Wait() const;
  // The deadline, if this context or one of its ancestors has one.
  std::optional<Clock::time_point> Deadline() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend class Signal;
  friend class ScopedContext;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  // The done signal without a timer for the deadline: for a wait that watches the deadline
  // itself (Signal::Wait).
  const Signal& DoneSignalUntimed() const;

  std::shared_ptr<detail::ContextState> state_;  // null for Background()
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A child context owned by one scope, as WithDeadline (or WithCancel, without a deadline) makes,
// cancelled by Cancel or at the latest when the owner is destroyed; for a context that bounds one
// call, it spares the cancel function.
//
// Thread-safety: ctx() may be used from any thread, Cancel too; construct and destroy on one.
class ScopedContext {
 public:
  ScopedContext(const Context& parent, std::optional<Context::Clock::time_point> deadline);
  ~ScopedContext() { Cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  const Context& ctx() const { return ctx_; }
  void Cancel() const;
  // Cancels the context when `other` ends, for as long as the returned subscription is kept;
  // with ignore_deadline, not when `other` ends because its deadline passed. The cancel may still
  // come, harmlessly, just after the subscription is dropped.
  Subscription CancelWhen(const Context& other, bool ignore_deadline) const;

 private:
  Context ctx_;
};

}  // namespace qdbus::base
