// Message layouts of the metadata server's key-value store and monitor requests, as the
// simulator reads and writes them.
//
// Every multi-byte number is little-endian; offsets count from byte 0 of the message, the start
// of its 24-byte RPC header (length, type, transaction id as two 64-bit words).
//
// The decoders never read outside the bytes they are given: a message whose header, item area
// or items do not fit is refused with an error, never half-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qdbus::mdssim {

inline constexpr uint32_t kTypeKV = 576;
inline constexpr uint32_t kTypeMonitor = 532;

inline constexpr size_t kRpcHeaderSize = 24;
inline constexpr size_t kKVHeadSize = 104;      // header words, then the items
inline constexpr size_t kItemHeadSize = 56;     // item header, then key and value
inline constexpr size_t kMonitorRequestSize = 64;
inline constexpr size_t kMonitorHeadSize = 48;  // RPC header and 24 further bytes
inline constexpr size_t kMonitorServerEntrySize = 32;
inline constexpr size_t kOffMonitorWord = 52;  // a monitor request's word that must be 0
// The largest maximum message size a request may carry at byte 96 (the largest a connection can
// have); 0 and larger values are words a client forgot to write.
inline constexpr uint32_t kMaxMsgSizeLimit = 256u << 20;

// Byte offsets of the key-value message's header words.
inline constexpr size_t kOffOp = 48;
inline constexpr size_t kOffFlags = 52;
inline constexpr size_t kOffStorageGeneration = 56;
inline constexpr size_t kOffMaxMsgSize = 96;
inline constexpr size_t kOffItemsSize = 100;

// Operation codes.
enum Op : uint32_t {
  OpPut = 1,
  OpGet = 2,
  OpKeepAlive = 3,
  OpGetRange = 4,
  OpWatch = 5,
  OpDelete = 6,
};

// Message flags.
enum Flag : uint32_t {
  FlagMore = 1,          // response: more items remain after the ones carried
  FlagContinue = 4,      // request: the item's key is the key to continue after
  FlagReportEmpty = 8,   // watch request: answer at once even when nothing changed
  FlagDeleteOne = 16,    // delete request: exactly one key
};

// Item flags.
enum ItemFlag : uint32_t {
  ItemFlagExpired = 1,
  ItemFlagDeleted = 4,
};

// Monitor counter keys the service reads.
inline constexpr uint32_t kCounterClusterStatus = 88;
inline constexpr uint32_t kCounterServers = 38;

// Library codes the simulator answers with.
inline constexpr uint32_t kCodeBadMessage = 2;    // malformed or unsupported request
inline constexpr uint32_t kCodeWatchTimeout = 13; // a watch saw no change before its time-out
inline constexpr uint32_t kCodeCompacted = 203;   // a watch asked from before the kept history

struct RpcHeader {
  uint32_t len = 0;
  uint32_t type = 0;
  uint64_t xid_origin = 0;
  uint64_t xid_val = 0;
};

// One item record. `ttl` is whole seconds.
struct Item {
  std::string key;
  std::string value;
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
};

// A key-value message, request or response.
struct KVMessage {
  RpcHeader header;
  uint32_t op = 0;
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  uint32_t max_msg_size = 0;
  std::vector<Item> items;
};

// Little-endian access to a byte buffer. The caller checks the bounds.
uint32_t Load32(const uint8_t* p);
uint64_t Load64(const uint8_t* p);
void Store32(uint8_t* p, uint32_t v);
void Store64(uint8_t* p, uint64_t v);

// Reads the RPC header; fails when fewer than 24 bytes are given.
base::Result<RpcHeader> DecodeHeader(std::span<const uint8_t> msg);

// Decodes a key-value message. The header's length must lie within the bytes given and cover
// the 104-byte head and the item area; every item must lie whole inside the item area (its
// declared size at least its header, key and value), and items are stepped by their declared
// size. With `strict` (requests), the length must be exactly 104 plus the items size and the
// maximum message size at byte 96 must be set (1 to 256 MiB).
base::Result<KVMessage> DecodeKV(std::span<const uint8_t> msg, bool strict = false);

// The bytes one item takes in a message.
size_t ItemWireSize(const Item& item);

// Encodes a key-value message: header length and type (576) are set from the contents; the
// transaction id is copied from m.header. Items are written back to back, each with size =
// 56 + key + value and the value right behind the key; reserved words and padding are zero.
std::vector<uint8_t> EncodeKV(const KVMessage& m);

// What the monitor response reports.
struct MonitorState {
  uint64_t cluster_status = 1;          // 0 unknown, 1 healthy, 2 degraded, 3 failure
  std::vector<uint32_t> server_states;  // 0 unavailable, 1 stale, 2 available
};

// Builds the monitor response: the RPC header (type 532, transaction id from request_header),
// 24 zero bytes, then counter records {length incl. its 8-byte head, key, payload}. Besides
// key 88 (cluster status) and key 38 (server list) it carries records of other keys, before
// and after them, as a real server's counter dump does; a reader must skip those.
// `storage_generation` and `key_count` fill those other records.
std::vector<uint8_t> EncodeMonitorResponse(const RpcHeader& request_header, const MonitorState& state,
                                           uint64_t storage_generation, uint64_t key_count);

// Keys of the extra records in the monitor response.
inline constexpr uint32_t kCounterStorageGeneration = 1;
inline constexpr uint32_t kCounterKeyCount = 2;

}  // namespace qdbus::mdssim
