/*
 * Passes the profiler on/off switch to the RPC library's flag as 1 or 0.
 */
#include "juq_io/profiler/profiler.h"

#include "juq_io/boundary.h"

namespace qdbus::profiler {

void Enable(bool on) { profiler_enable(on ? 1 : 0); }

}  // namespace qdbus::profiler
