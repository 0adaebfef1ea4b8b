// Contexts for the waits that a D-Bus caller's operation makes on a cluster.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/signal.h"

namespace qdbus::quarnel::internal {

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

  const base::Context& ctx() const { return ctx_; }

  // Lets the context outlive this object: from now on `also` no longer ends it and the
  // destructor does not cancel it (the parent and the bound still end it). Returns its cancel
  // function. Whether `also` ended it before is then told by ctx().Done() (or the parent did).
  base::CancelFunc Keep();

 private:
  struct armed {
    std::mutex mu;
    bool on = true;  // guarded by mu
    base::CancelFunc cancel;
  };

  base::Context ctx_;
  bool kept_ = false;
  std::shared_ptr<armed> armed_;
  base::Subscription sub_;
};

}  // namespace qdbus::quarnel::internal
