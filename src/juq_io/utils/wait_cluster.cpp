#include "juq_io/utils/wait_cluster.h"

#include <optional>

#include "base/fatal.h"

namespace qdbus::utils {

std::unique_ptr<WaitCluster> NewWaitCluster() { return std::make_unique<WaitCluster>(); }

WaitEvent WaitCluster::NewEvent(void* key) {
  WaitEvent ev(base::Signal(), key);
  bool existed = false;
  {
    std::lock_guard<std::mutex> l(lock);
    auto [it, inserted] = dir.try_emplace(key, ev);
    if (!inserted) {
      existed = true;
      it->second = ev;
    }
  }
  if (existed) base::Fatal("Wait event already exists");
  return ev;
}

void WaitCluster::Wakeup(void* key) {
  std::optional<WaitEvent> ev;
  {
    std::lock_guard<std::mutex> l(lock);
    auto it = dir.find(key);
    if (it != dir.end()) ev = it->second;
  }
  if (!ev) base::Fatal("Wait event not found");
  if (ev->key != key) base::Fatal("Wait event key mismatch");
  {
    std::lock_guard<std::mutex> l(lock);
    dir.erase(key);
  }
  // Removed before raised: a woken waiter finds its key free again.
  ev->signalled.Raise();
}

}  // namespace qdbus::utils
