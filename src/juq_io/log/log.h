// The bridge of the RPC library's log lines.
//
// SetLevel sets the library's log level (and the bridge's copy of it); SetHandler installs the
// one handler that receives every later library line as (level, text). The bridge's copy of the
// level is taken from the library once, before main runs.
//
// Thread-safety: the handler is called on whichever thread the library logs on (its event-loop
// threads and any thread inside a library call), possibly on several threads at once, so it
// must be safe for concurrent use. SetLevel and SetHandler may be called from any thread; the
// service calls them once, at start-up, before any event loop exists.
#pragma once

#include <functional>
#include <string>

namespace qdbus::log {

// One library log line: its level (0-255, as the library gave it) and its text, exactly the
// bytes the library handed over (zero bytes included, no terminating zero).
using Handler = std::function<void(int level, std::string message)>;

// Stores `level` in the bridge's copy, then writes it into the library's log level.
void SetLevel(int level);
// The bridge's copy of the library's log level.
int CurrentLevel();

// Installs `handler` for every later library line (replacing an earlier one), then installs
// the bridge's callback in the library. Lines logged before the first call are not seen.
void SetHandler(Handler handler);

// Hands one library line to the installed handler (does nothing while none is installed).
// Called by the C-linkage callback the library calls; exposed for the bridge's own use.
void goLogHandler(int level, const char* text, int len);

}  // namespace qdbus::log
