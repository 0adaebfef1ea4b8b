#include "juq_io/log/log.h"

#include <memory>
#include <mutex>

#include "juq_io/boundary.h"

namespace qdbus::log {

namespace {

struct Bridge {
  std::mutex mu;
  int currentLevel = 0;                     // guarded by mu
  std::shared_ptr<const Handler> handler;  // guarded by mu; none until SetHandler
};

Bridge& bridge() {
  static Bridge* b = [] {
    auto* nb = new Bridge;
    nb->currentLevel = get_level();
    return nb;
  }();
  return *b;
}

// The bridge's copy of the library's level is taken before main runs.
[[maybe_unused]] const bool initialized = (bridge(), true);

}  // namespace

void SetLevel(int level) {
  {
    std::lock_guard<std::mutex> lock(bridge().mu);
    bridge().currentLevel = level;
  }
  set_level(level);
}

int CurrentLevel() {
  std::lock_guard<std::mutex> lock(bridge().mu);
  return bridge().currentLevel;
}

void SetHandler(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  {
    std::lock_guard<std::mutex> lock(bridge().mu);
    bridge().handler = std::move(h);
  }
  // The handler is in place before the library can call back.
  setup_handler();
}

void goLogHandler(int level, const char* text, int len) {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard<std::mutex> lock(bridge().mu);
    h = bridge().handler;
  }
  if (!h || !*h) return;
  (*h)(level, std::string(text, len > 0 ? static_cast<size_t>(len) : 0));
}

}  // namespace qdbus::log
