// A point on a production path where a test may run code of its own: to force an interleaving,
// or to learn that the path has passed it.
//
// Keep one in a function-local static that is never destroyed, so that a thread still running at
// the process's end (a detached one, say) may pass it safely.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace qdbus::base {

template <typename... Args>
class TestHook {
 public:
  // Empty: Run calls nothing. Once Set returns, the hook set before is no longer running and
  // will not be called again.
  void Set(std::function<void(Args...)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  // Calls the hook, if one is set, on this thread.
  void Run(Args... args) {
    std::lock_guard<std::mutex> lock(mu_);
    if (hook_) hook_(args...);
  }

 private:
  std::mutex mu_;
  std::function<void(Args...)> hook_;
};

}  // namespace qdbus::base
