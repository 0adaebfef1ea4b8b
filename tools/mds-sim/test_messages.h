// Raw key-value and monitor messages for the simulator's tests, written and read byte by byte
// from the wire layout, independently of the simulator's own codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdbus::mdssim::testing {

struct RawItem {
  std::string key;
  std::string value;
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
  friend bool operator==(const RawItem&, const RawItem&) = default;
};

// The maximum message size the tests' requests carry (a client always writes its connection's).
inline constexpr uint32_t kMaxMsg = 1u << 20;

// A type-576 request: header, words at 48/52/56/96/100, then the items back to back.
std::vector<uint8_t> KVRequest(uint32_t op, uint32_t flags, uint64_t storage_generation, uint32_t max_msg_size,
                               const std::vector<RawItem>& items, uint64_t xid = 0x1234);

struct RawKV {
  uint32_t len = 0;
  uint32_t type = 0;
  uint64_t xid = 0;
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  std::vector<RawItem> items;
};

// Reads a type-576 response as the key-value client does (items stepped by 56 + key + value);
// a response that does not fit its bytes is a test failure.
RawKV ParseKV(const std::vector<uint8_t>& msg);

// A 64-byte type-532 request with the word at 52 set to 0.
std::vector<uint8_t> MonitorRequest(uint64_t xid = 0x99);

struct RawMonitor {
  bool has_status = false;
  uint64_t status = 0;
  std::vector<uint32_t> server_states;
  int other_records = 0;
};

// Reads a monitor response by its record layout; a malformed one is a test failure.
RawMonitor ParseMonitor(const std::vector<uint8_t>& msg);

}  // namespace qdbus::mdssim::testing
