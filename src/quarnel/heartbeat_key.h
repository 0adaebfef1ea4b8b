// The clients' heartbeat keys in a cluster's key-value store, as other parties write them:
// "/ha/client/<host>/<client>/heartbeat", where host and client are each one or more ASCII
// letters or digits. Every other key under "/ha/client/" is ignored.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"

namespace qdbus::quarnel {

// Where every client heartbeat key lies.
inline constexpr std::string_view kHeartbeatPrefix = "/ha/client/";

// The pattern a heartbeat key must match as a whole, for the record:
// ^/ha/client/([[:alnum:]]+)/([[:alnum:]]+)/heartbeat$ with [[:alnum:]] the ASCII letters and
// digits and $ the very end of the key (a line feed behind "heartbeat" does not match).
inline constexpr std::string_view heartbeatKeyPattern = "^/ha/client/([[:alnum:]]+)/([[:alnum:]]+)/heartbeat$";

struct heartbeatKey {
  std::string host_id;
  std::string client_id;

  friend bool operator==(const heartbeatKey&, const heartbeatKey&) = default;
};

// The host and client of a key that matches heartbeatKeyPattern as a whole, or nothing. Matched
// by hand in one pass over the key: keys come from other parties and may be of any length.
std::optional<heartbeatKey> matchHeartbeatKey(std::string_view key);

// The status of a changed heartbeat key from its item flags: expired (3) when the flag of value 1
// is set, else deleted (2) when the flag of value 4 is set, else exists (1).
journal::Status statusFromFlags(int64_t flags);

}  // namespace qdbus::quarnel
