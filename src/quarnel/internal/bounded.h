// Contexts for the waits that a D-Bus caller's operation makes on a cluster.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/signal.h"

namespace qdbus::quarnel::internal {

// Calls `cancel` when `by` ends, until Release: for what must end with a caller's wait only for
// as long as the caller waits (the start of a watch that outlives the call). With
// ignore_deadline, `by` ending because its deadline passed does not count.
//
// Thread-safety: construct, Release and destroy on one thread; `cancel` may run on the thread
// that ends `by`.
class cancelWhile {
 public:
  cancelWhile(const base::Context& by, base::CancelFunc cancel, bool ignore_deadline = false);
  ~cancelWhile() { Release(); }
  cancelWhile(const cancelWhile&) = delete;
  cancelWhile& operator=(const cancelWhile&) = delete;

  // From its return on, `by` no longer cancels (a cancel already under way has finished).
  void Release();

 private:
  struct armed {
    std::mutex mu;
    bool on = true;  // guarded by mu
    base::CancelFunc cancel;
  };

  std::shared_ptr<armed> armed_;
  base::Subscription sub_;
};

// A context that ends with its parent, when `also` ends, or when the optional bound has passed,
// whichever comes first. Its error is the parent's or the bound's, or "context canceled" when
// `also` ended it. Everything it registered is released when it is destroyed.
//
// Thread-safety: ctx() may be used from any thread; construct and destroy on one.
class boundedContext {
 public:
  boundedContext(const base::Context& parent, const base::Context& also,
                 std::optional<std::chrono::steady_clock::duration> bound = std::nullopt);
  ~boundedContext();
  boundedContext(const boundedContext&) = delete;
  boundedContext& operator=(const boundedContext&) = delete;

  const base::Context& ctx() const { return ctx_.ctx(); }

 private:
  base::ScopedContext ctx_;
  base::Subscription also_;
};

}  // namespace qdbus::quarnel::internal
