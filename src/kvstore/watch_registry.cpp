/*
 * Keeps the running watch threads of one client. Start registers an entry and starts its thread
 * under the lock. The thread raises its end signal, then calls Remove, which moves the thread into
 * finished_. The next Start, Close or the destructor joins finished_ outside the lock. Close
 * raises closing_ to refuse new registrations, cancels, then waits without the lock.
 */
#include <string>

#include "base/fatal.h"
#include "kvstore/watch_internal.h"

namespace qdbus::kvstore {

namespace {

// Callers hold no lock here, because a thread being joined may still need the lock in Remove.
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

}  // namespace

base::Error realPause(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.DoneSignal().WaitUntil(std::chrono::steady_clock::now() + d)) return ctx.Err();
  return base::Error();
}

watchRegistry::~watchRegistry() {
  std::vector<std::shared_ptr<Entry>> left;
  {
    std::lock_guard<std::mutex> lock(watchersLock);
    for (auto& [id, e] : watchers_) left.push_back(e);
  }
  // Cancel all first so the watches end side by side, and wait without the lock because each
  // ending watch takes it in Remove.
  for (auto& e : left) e->cancel();
  for (auto& e : left) e->done.Wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(watchersLock);
    // A thread that raised done but has not reached Remove is still listed here; clearing the map
    // makes its later Remove a no-op.
    for (auto& [id, e] : watchers_) threads.push_back(std::move(e->thread));
    watchers_.clear();
    auto fin = takeFinishedLocked();
    for (auto& t : fin) threads.push_back(std::move(t));
  }
  JoinAll(threads);
}

std::vector<std::thread> watchRegistry::takeFinishedLocked() {
  std::vector<std::thread> out;
  out.swap(finished_);
  return out;
}

uint64_t watchRegistry::Start(base::CancelFunc cancel, base::Signal done, std::function<void(uint64_t)> body) {
  std::vector<std::thread> fin;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(watchersLock);
    fin = takeFinishedLocked();
    // A count, so overlapping Close calls keep refusing until the last one returns.
    if (closing_ == 0) {
      id = next_id_++;
      auto e = std::make_shared<Entry>();
      e->cancel = std::move(cancel);
      e->done = std::move(done);
      // Started under the lock so that the entry holds its thread before anyone can remove it.
      running_.fetch_add(1);
      e->thread = std::thread([this, body = std::move(body), id] {
        body(id);
        running_.fetch_sub(1);
      });
      watchers_.emplace(id, std::move(e));
    } else {
      refused_.fetch_add(1);
    }
  }
  JoinAll(fin);
  return id;
}

void watchRegistry::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(watchersLock);
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return;
  // Remove runs on the thread itself, which cannot join itself, so the thread waits in finished_.
  finished_.push_back(std::move(it->second->thread));
  watchers_.erase(it);
}

base::Error watchRegistry::Close(const base::Context& ctx) {
  std::vector<std::pair<uint64_t, std::shared_ptr<Entry>>> awaited;
  {
    std::lock_guard<std::mutex> lock(watchersLock);
    // Raised before the snapshot, so no watch registered after it escapes the wait.
    ++closing_;
    for (auto& [id, e] : watchers_) awaited.emplace_back(id, e);
  }
  for (auto& [id, e] : awaited) e->cancel();

  base::Error err;
  for (auto& [id, e] : awaited) {
    if ((err = e->done.Wait(ctx))) break;
  }

  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(watchersLock);
    --closing_;
    if (!err) {
      for (auto& [id, e] : awaited) {
        auto it = watchers_.find(id);
        // Already removed by its own Remove: its thread is in finished_ and joined below.
        if (it == watchers_.end()) continue;
        threads.push_back(std::move(it->second->thread));
        watchers_.erase(it);
      }
      // Registrations were refused from the start, so nothing can be left.
      if (!watchers_.empty()) {
        base::Fatal(std::to_string(watchers_.size()) + " active watchers left after close");
      }
    }
    for (auto& t : takeFinishedLocked()) threads.push_back(std::move(t));
  }
  JoinAll(threads);
  return err;
}

size_t watchRegistry::Size() {
  std::lock_guard<std::mutex> lock(watchersLock);
  return watchers_.size();
}

}  // namespace qdbus::kvstore
