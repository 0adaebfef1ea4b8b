// The RPC library's profiler switch.
//
// Thread-safety: may be called from any thread; the service calls it once, at start-up.
#pragma once

namespace qdbus::profiler {

// Sets the library's profiler flag to 1 (on) or 0 (off); nothing is read back.
void Enable(bool on);

}  // namespace qdbus::profiler
