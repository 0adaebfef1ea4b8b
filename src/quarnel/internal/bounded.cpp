#include "quarnel/internal/bounded.h"

namespace qdbus::quarnel::internal {

cancelWhile::cancelWhile(const base::Context& by, base::CancelFunc cancel, bool ignore_deadline)
    : armed_(std::make_shared<armed>()) {
  armed_->cancel = std::move(cancel);
  if (by.IsBackground()) return;
  // The callback may still run after the subscription is dropped: it owns what it touches.
  sub_ = by.DoneSignal().Subscribe([a = armed_, by, ignore_deadline] {
    if (ignore_deadline && by.Err().Is(base::ErrDeadlineExceeded())) return;
    std::lock_guard<std::mutex> lock(a->mu);
    if (a->on) a->cancel();
  });
}

void cancelWhile::Release() {
  sub_.Reset();
  std::lock_guard<std::mutex> lock(armed_->mu);
  armed_->on = false;
}

namespace {

// The deadline of a bounded context: that of `also`, or the bound from now when it is earlier.
std::optional<base::Context::Clock::time_point> boundedDeadline(
    const base::Context& also, std::optional<std::chrono::steady_clock::duration> bound) {
  // A deadline of `also` is taken over as the context's own, so that a caller's wait that ran
  // out reads as a deadline passed, not as a cancellation.
  std::optional<base::Context::Clock::time_point> deadline = also.Deadline();
  if (bound) {
    auto at = base::Context::Clock::now() + *bound;
    if (!deadline || at < *deadline) deadline = at;
  }
  return deadline;
}

}  // namespace

boundedContext::boundedContext(const base::Context& parent, const base::Context& also,
                               std::optional<std::chrono::steady_clock::duration> bound)
    : ctx_(parent, boundedDeadline(also, bound)),
      // The context's own deadline, no later than that of `also`, ends it in that case.
      also_(ctx_.CancelWhen(also, /*ignore_deadline=*/true)) {}

boundedContext::~boundedContext() {
  also_.Reset();
  ctx_.Cancel();
}

}  // namespace qdbus::quarnel::internal
