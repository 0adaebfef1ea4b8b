#include "quarnel/internal/bounded.h"

namespace qdbus::quarnel::internal {

boundedContext::boundedContext(const base::Context& parent, const base::Context& also,
                               std::optional<std::chrono::steady_clock::duration> bound)
    : armed_(std::make_shared<armed>()) {
  // A deadline of `also` is taken over as the context's own, so that a caller's wait that ran
  // out reads as a deadline passed, not as a cancellation.
  std::optional<base::Context::Clock::time_point> deadline = also.Deadline();
  if (bound) {
    auto at = base::Context::Clock::now() + *bound;
    if (!deadline || at < *deadline) deadline = at;
  }
  auto [ctx, cancel] = deadline ? base::WithDeadline(parent, *deadline) : base::WithCancel(parent);
  ctx_ = std::move(ctx);
  armed_->cancel = std::move(cancel);
  if (!also.IsBackground()) {
    // The callback may still run after the subscription is dropped: it owns what it touches.
    sub_ = also.DoneSignal().Subscribe([a = armed_, also] {
      // The context's own deadline, no later than that of `also`, ends it in that case.
      if (also.Err().Is(base::ErrDeadlineExceeded())) return;
      std::lock_guard<std::mutex> lock(a->mu);
      if (a->on) a->cancel();
    });
  }
}

boundedContext::~boundedContext() {
  sub_.Reset();
  if (!kept_) armed_->cancel();
}

base::CancelFunc boundedContext::Keep() {
  std::lock_guard<std::mutex> lock(armed_->mu);
  armed_->on = false;
  kept_ = true;
  return armed_->cancel;
}

}  // namespace qdbus::quarnel::internal
