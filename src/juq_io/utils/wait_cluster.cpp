#include "juq_io/utils/wait_cluster.h"

#include <optional>

#include "base/fatal.h"

namespace qdbus::utils {

std::unique_ptr<WaitCluster> NewWaitCluster() { return std::make_unique<WaitCluster>(); }

namespace {

// Nodes of woken events kept for the next ones, at most.
constexpr size_t kSpareNodes = 64;

}  // namespace

WaitEvent WaitCluster::NewEvent(void* key) {
  WaitEvent ev(base::Signal(), key);
  bool existed = false;
  {
    std::lock_guard<std::mutex> l(lock);
    auto it = dir.find(key);
    if (it != dir.end()) {
      existed = true;
      it->second = ev;
    } else if (spare.empty()) {
      dir.emplace(key, ev);
    } else {
      waitMap_t::node_type node = std::move(spare.back());
      spare.pop_back();
      node.key() = key;
      node.mapped() = ev;
      dir.insert(std::move(node));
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
    if (it != dir.end()) {
      ev = it->second;
      if (ev->key == key) {
        waitMap_t::node_type node = dir.extract(it);
        if (spare.size() < kSpareNodes) spare.push_back(std::move(node));
      }
    }
  }
  if (!ev) base::Fatal("Wait event not found");
  if (ev->key != key) base::Fatal("Wait event key mismatch");
  // Removed before raised: a woken waiter finds its key free again.
  ev->signalled.Raise();
}

}  // namespace qdbus::utils
