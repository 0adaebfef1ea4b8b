// One-shot signal: raised once, waited on by any number of threads.
//
// A Signal is a handle on shared state: copies refer to the same signal. All operations are
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace qdbus::base {

class Context;

namespace detail {
struct SignalState;

// A callable run once, kept in place when it is small (what subscriptions capture: a few
// handles), so that subscribing allocates nothing; larger ones go to the heap. Move-only.
class Callback {
  static constexpr size_t kRoom = 48;

 public:
  Callback() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback>>>
  Callback(F&& f) {  // NOLINT: implicit, as std::function's
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kRoom && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (buf_) T(std::forward<F>(f));
      ops_ = &InPlace<T>::ops;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      ops_ = &OnHeap<T>::ops;
    }
  }
  Callback(Callback&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  Callback& operator=(Callback&& o) noexcept {
    if (this != &o) {
      Reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }

 private:
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to);  // leaves from destroyed
    void (*destroy)(void*);
  };
  template <class T>
  struct InPlace {
    static constexpr Ops ops = {
        [](void* p) { (*static_cast<T*>(p))(); },
        [](void* from, void* to) {
          new (to) T(std::move(*static_cast<T*>(from)));
          static_cast<T*>(from)->~T();
        },
        [](void* p) { static_cast<T*>(p)->~T(); }};
  };
  template <class T>
  struct OnHeap {
    static constexpr Ops ops = {[](void* p) { (**static_cast<T**>(p))(); },
                                [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
                                [](void* p) { delete *static_cast<T**>(p); }};
  };
  void Reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kRoom];
  const Ops* ops_ = nullptr;
};
}  // namespace detail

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
  Subscription Subscribe(detail::Callback fn) const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace qdbus::base
