#include "quarnel/heartbeat_key.h"

namespace qdbus::quarnel {

namespace {

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Takes one or more ASCII letters or digits from the front of s, up to and without the next '/'
// (which must follow); empty when the field is empty or holds anything else.
std::optional<std::string_view> takeField(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && isAsciiAlnum((*s)[n])) ++n;
  if (n == 0 || n >= s->size() || (*s)[n] != '/') return std::nullopt;
  std::string_view field = s->substr(0, n);
  s->remove_prefix(n + 1);
  return field;
}

}  // namespace

std::optional<heartbeatKey> matchHeartbeatKey(std::string_view key) {
  if (!key.starts_with(kHeartbeatPrefix)) return std::nullopt;
  key.remove_prefix(kHeartbeatPrefix.size());
  std::optional<std::string_view> host = takeField(&key);
  if (!host) return std::nullopt;
  std::optional<std::string_view> client = takeField(&key);
  if (!client) return std::nullopt;
  if (key != "heartbeat") return std::nullopt;
  return heartbeatKey{std::string(*host), std::string(*client)};
}

journal::Status statusFromFlags(int64_t flags) {
  if (flags & 1) return journal::Status::kExpired;
  if (flags & 4) return journal::Status::kDeleted;
  return journal::Status::kExists;
}

}  // namespace qdbus::quarnel
