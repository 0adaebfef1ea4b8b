// The bridge of the cluster RPC library's log lines into the service log.
#pragma once

#include "base/logger.h"

namespace qdbus::quarnel::internal {

// Raises the library's log level to 7 and hands every library line to logger's child "juq" as
// one info entry: the line's text as the message and "log_level" set to the library's level.
// Nothing is filtered or mapped. Only the first call in a process does anything; later calls
// return at once whatever logger they pass.
//
// Thread-safety: may be called from any thread; library lines then arrive on whichever thread
// the library logs on, which the logger allows.
void InitJUQLogging(const base::LoggerPtr& logger);

}  // namespace qdbus::quarnel::internal
