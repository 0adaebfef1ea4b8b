// Channels: a queue between threads with room for `room` values (0 or more).
//
// With room 0 a Send returns only once a receiver has taken the value; with room n a Send
// returns once the value is queued. Send and Recv take a context and report, as their error:
// no error (value sent / received), ErrChannelClosed(), or the context's error. Close wakes
// every waiting sender and receiver; values queued before Close can still be received, values
// offered by senders still waiting at Close are not.
//
// A Channel is a handle on shared state: copies refer to the same channel. Every operation is
// thread-safe.
//
// Select() waits for the first of several channels to deliver, or for a context to end, without
// polling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qdbus::base {

// The error of a Send or Recv on a closed (and, for Recv, drained) channel.
const Error& ErrChannelClosed();
// The error of a TryRecv that found nothing ready.
const Error& ErrWouldBlock();

namespace detail {

// Wakes one Select() when any of the channels it watches changes.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu

  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_all();
  }
};

// The part of a channel's state that Select() needs without knowing the value type.
class ChannelBase {
 public:
  virtual ~ChannelBase() = default;

  void AddWaker(const std::shared_ptr<Waker>& w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(const std::shared_ptr<Waker>& w) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = wakers_.begin(); it != wakers_.end(); ++it) {
      if (*it == w) {
        wakers_.erase(it);
        break;
      }
    }
  }

 protected:
  // Call with mu_ held after any change a waiter may be waiting for.
  void NotifyLocked() {
    cv_.notify_all();
    for (auto& w : wakers_) w->Wake();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Waker>> wakers_;  // guarded by mu_
};

}  // namespace detail

template <class T>
class Channel {
 public:
  explicit Channel(size_t room = 0) : s_(std::make_shared<State>(room)) {}

  Error Send(const Context& ctx, T value) const { return s_->Send(ctx, std::move(value)); }
  // Queues the value if there is a free place; never waits. (Always false for room 0.)
  bool TrySend(T value) const { return s_->TrySend(std::move(value)); }

  Error Recv(const Context& ctx, T* out) const { return s_->Recv(ctx, out); }
  // Receives a value that is ready (queued, or offered by a waiting sender): no error;
  // ErrChannelClosed() when closed and drained; ErrWouldBlock() otherwise.
  Error TryRecv(T* out) const { return s_->TryRecv(out); }

  // Closes the channel; later calls do nothing.
  void Close() const { s_->Close(); }

  std::shared_ptr<detail::ChannelBase> base() const { return s_; }

 private:
  struct Pending {
    T value;
    bool taken = false;
  };

  class State : public detail::ChannelBase, public std::enable_shared_from_this<State> {
   public:
    explicit State(size_t room) : room_(room) {}

    Error Send(const Context& ctx, T value) {
      Subscription sub = WakeOn(ctx);
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) return ErrChannelClosed();
      if (buf_.size() < room_) {
        buf_.push_back(std::move(value));
        NotifyLocked();
        return Error();
      }
      if (ctx.Done()) return ctx.Err();
      senders_.push_back(Pending{std::move(value)});
      auto me = std::prev(senders_.end());
      NotifyLocked();
      cv_.wait(lock, [&] { return me->taken || closed_ || ctx.Done(); });
      bool taken = me->taken;
      senders_.erase(me);
      if (taken) return Error();
      return closed_ ? ErrChannelClosed() : ctx.Err();
    }

    bool TrySend(T value) {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || buf_.size() >= room_) return false;
      buf_.push_back(std::move(value));
      NotifyLocked();
      return true;
    }

    Error Recv(const Context& ctx, T* out) {
      Subscription sub = WakeOn(ctx);
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (TakeLocked(out)) return Error();
        if (closed_) return ErrChannelClosed();
        if (ctx.Done()) return ctx.Err();
        cv_.wait(lock);
      }
    }

    Error TryRecv(T* out) {
      std::lock_guard<std::mutex> lock(mu_);
      if (TakeLocked(out)) return Error();
      if (closed_) return ErrChannelClosed();
      return ErrWouldBlock();
    }

    void Close() {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      NotifyLocked();
    }

   private:
    // Takes the next value: the queue's head (then refilling the queue from the first waiting
    // sender), or straight from a waiting sender when the queue is empty.
    bool TakeLocked(T* out) {
      if (!buf_.empty()) {
        *out = std::move(buf_.front());
        buf_.pop_front();
        for (auto& p : senders_) {
          if (!p.taken) {
            buf_.push_back(std::move(p.value));
            p.taken = true;
            break;
          }
        }
        NotifyLocked();
        return true;
      }
      for (auto& p : senders_) {
        if (!p.taken) {
          *out = std::move(p.value);
          p.taken = true;
          NotifyLocked();
          return true;
        }
      }
      return false;
    }

    // Wakes this channel's waiters when ctx ends. Called without mu_ held (the callback runs
    // at once when ctx has already ended).
    Subscription WakeOn(const Context& ctx) {
      if (ctx.IsBackground()) return Subscription();
      std::weak_ptr<State> weak = this->weak_from_this();
      return ctx.DoneSignal().Subscribe([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> lock(s->mu_);
          s->cv_.notify_all();
        }
      });
    }

    const size_t room_;
    std::deque<T> buf_;           // guarded by mu_
    std::list<Pending> senders_;  // guarded by mu_; senders waiting for a receiver
    bool closed_ = false;         // guarded by mu_
  };

  std::shared_ptr<State> s_;
};

// One receive case of Select().
template <class T>
struct RecvCase {
  const Channel<T>& ch;
  T* out;
};

struct SelectResult {
  // The case that completed, or -1 when the context ended first.
  int index = -1;
  // No error: a value was received into that case's out. ErrChannelClosed(): that case's
  // channel is closed and drained. A context error: the context ended (index -1).
  Error err;
};

// Waits for the first of the cases to receive a value or find its channel closed, or for ctx to
// end. When several are ready, the first ready case in argument order wins.
template <class... T>
SelectResult Select(const Context& ctx, RecvCase<T>... cases) {
  auto waker = std::make_shared<detail::Waker>();
  std::shared_ptr<detail::ChannelBase> bases[] = {cases.ch.base()...};
  for (auto& b : bases) b->AddWaker(waker);
  Subscription sub;
  if (!ctx.IsBackground()) sub = ctx.DoneSignal().Subscribe([waker] { waker->Wake(); });

  SelectResult result;
  for (;;) {
    int i = 0;
    bool done = false;
    auto try_one = [&](auto& c) {
      if (done) {
        ++i;
        return;
      }
      Error e = c.ch.TryRecv(c.out);
      if (!e || e == ErrChannelClosed()) {
        result.index = i;
        result.err = e;
        done = true;
      }
      ++i;
    };
    (try_one(cases), ...);
    if (done) break;
    if (ctx.Done()) {
      result.index = -1;
      result.err = ctx.Err();
      break;
    }
    std::unique_lock<std::mutex> lock(waker->mu);
    waker->cv.wait(lock, [&] { return waker->woken; });
    waker->woken = false;
  }
  for (auto& b : bases) b->RemoveWaker(waker);
  return result;
}

}  // namespace qdbus::base
