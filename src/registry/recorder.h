// The registry's view of whoever publishes clusters.
#pragma once

#include <string>

#include "base/error.h"

namespace qdbus::registry {

// Receives the clusters that a registry finds and loses. A registry calls Add and Remove from one
// thread at a time, never both at once; an error from either ends the registry.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual base::Error Add(const std::string& name) = 0;
  virtual base::Error Remove(const std::string& name) = 0;
};

}  // namespace qdbus::registry
