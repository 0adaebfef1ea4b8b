/*
 * Checks matchHeartbeatKey and statusFromFlags against tables in which each case pairs an input
 * with its wanted result, and a loop compares them one by one. The key cases cover ASCII-only
 * fields, empty fields, extra or missing path parts, a trailing line feed, an embedded NUL and a
 * very long host field. The flag cases check that the flag of value 1 wins over the flag of value
 * 4.
 */
#include "quarnel/heartbeat_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qdbus::quarnel {
namespace {

TEST(HeartbeatKeyTest, Pattern) {
  struct Case {
    std::string key;
    // Nothing when the key must not match; otherwise the host and client it must yield.
    std::optional<heartbeatKey> want;
  } cases[] = {
      {"/ha/client/host1/client7/heartbeat", heartbeatKey{"host1", "client7"}},
      {"/ha/client/H/c/heartbeat", heartbeatKey{"H", "c"}},
      {"/ha/client/0/Z9z/heartbeat", heartbeatKey{"0", "Z9z"}},
      {"/ha/client/host-1/client7/heartbeat", std::nullopt},
      {"/ha/client//client7/heartbeat", std::nullopt},
      {"/ha/client/host1//heartbeat", std::nullopt},
      {"/ha/client///heartbeat", std::nullopt},
      {"/ha/client/host1/client7/heartbeat/x", std::nullopt},
      {"/ha/client/host1/heartbeat", std::nullopt},
      {"/ha/client/host1/client7/heartbeat\n", std::nullopt},
      {"/ha/client/host1/client7/heartbeatx", std::nullopt},
      {"/ha/client/host1/client7/heartbea", std::nullopt},
      {"/ha/client/host1/client7/", std::nullopt},
      {"/ha/client/host1/client7", std::nullopt},
      {"/ha/client/", std::nullopt},
      {"", std::nullopt},
      {"x/ha/client/host1/client7/heartbeat", std::nullopt},
      {"/ha/clients/host1/client7/heartbeat", std::nullopt},
      {"/HA/client/host1/client7/heartbeat", std::nullopt},
      {"/ha/client/h\xc3\xa9/client7/heartbeat", std::nullopt},  // a letter, but not an ASCII one
      {"/ha/client/host1/cli\xd9\xa3/heartbeat", std::nullopt},  // a digit, but not an ASCII one
      {"/ha/client/host 1/client7/heartbeat", std::nullopt},
      {"/ha/client/host_1/client7/heartbeat", std::nullopt},
      {std::string("/ha/client/host1\0/client7/heartbeat", 35), std::nullopt},
      {"/ha/client/host1/client7/heartbeat/heartbeat", std::nullopt},
      {"/ha/client/a/b/c/heartbeat", std::nullopt},
      {"/ha/client/" + std::string(100000, 'a') + "/c/heartbeat", heartbeatKey{std::string(100000, 'a'), "c"}},
  };
  for (const auto& c : cases) {
    // Keys over 100 characters, such as the one with a 100000-letter host, are cut in the trace so
    // that a failure message stays short.
    SCOPED_TRACE(c.key.size() > 100 ? c.key.substr(0, 100) + "..." : c.key);
    // The defaulted == of heartbeatKey lets the two optionals compare host and client field by
    // field.
    EXPECT_EQ(matchHeartbeatKey(c.key), c.want);
  }
}

TEST(HeartbeatKeyTest, StatusFromFlags) {
  struct Case {
    // Bits other than 1 and 4 (2 and 8 here) change nothing: 2 gives exists, and 4 | 8 gives
    // deleted.
    int64_t flags;
    journal::Status want;
  } cases[] = {
      {5, journal::Status::kExpired},
      {1, journal::Status::kExpired},
      {4, journal::Status::kDeleted},
      {0, journal::Status::kExists},
      {2, journal::Status::kExists},
      {4 | 8, journal::Status::kDeleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(statusFromFlags(c.flags), c.want);
  }
}

}  // namespace
}  // namespace qdbus::quarnel
