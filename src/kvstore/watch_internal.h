// The client's registry of running watches (watchersLock over watchers). Owned by the watch
// machinery; the single-request operations never touch it.
#pragma once

#include <mutex>

#include "kvstore/kvstore.h"

namespace qdbus::kvstore {

struct watchRegistry {
  std::mutex watchersLock;
};

}  // namespace qdbus::kvstore
