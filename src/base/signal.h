// One-shot signal: raised once, waited on by any number of threads.
//
// A Signal is a handle on shared state: copies refer to the same signal. All operations are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace qdbus::base {

class Context;

namespace detail {
struct SignalState;
}

// Keeps a callback registered with a Signal; unregisters it on destruction. The callback may
// still be running on the raising thread when Reset() returns, so it must own (for instance by
// shared_ptr) whatever it touches.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::SignalState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset();

 private:
  std::weak_ptr<detail::SignalState> state_;
  uint64_t id_ = 0;
};

class Signal {
 public:
  Signal();

  // Raises the signal and wakes every waiter. Returns true for the call that raised it, false
  // when it was raised already.
  bool Raise() const;
  bool Raised() const;

  // Blocks until the signal is raised; returns at once if it already was.
  void Wait() const;
  // Blocks until raised or until the time point; returns whether it was raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Blocks until raised (no error) or until ctx ends (the context's error). When both hold, the
  // signal wins.
  Error Wait(const Context& ctx) const;

  // Runs fn once when the signal is raised: on the raising thread, outside any lock, or at once
  // on this thread when it already was raised.
  Subscription Subscribe(std::function<void()> fn) const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace qdbus::base
