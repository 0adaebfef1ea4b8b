#include "quarnel/internal/bounded.h"

namespace qdbus::quarnel::internal {

boundedContext::boundedContext(const base::Context& parent, const base::Context& also,
                               std::optional<std::chrono::steady_clock::duration> bound)
    : armed_(std::make_shared<armed>()) {
  auto [ctx, cancel] = bound ? base::WithTimeout(parent, *bound) : base::WithCancel(parent);
  ctx_ = ctx;
  armed_->cancel = cancel;
  if (!also.IsBackground()) {
    // The callback may still run after the subscription is dropped: it owns what it touches.
    sub_ = also.DoneSignal().Subscribe([a = armed_] {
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
