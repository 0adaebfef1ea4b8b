// Test seam of the rpc package: observe the release made by the thread that takes over a
// request whose wait was given up, so tests wait for it instead of sleeping.
#pragma once

#include <functional>

struct juq_msg;

namespace qdbus::rpc::testing {

// Called (with the library message handle) right after a given-up request's thread has made its
// Release. Empty: nothing is called. Once this returns, the hook set before is no longer running
// and will not be called again.
void SetAbandonReleasedHook(std::function<void(juq_msg*)> hook);

}  // namespace qdbus::rpc::testing
