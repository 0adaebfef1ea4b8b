// Package-internal pieces of the key-value client: the message layout, the item codec, the
// response walk, the option context and the request message holder. Used by the client's own
// sources (single requests, paged reads, watches), its tests and its fuzz target; not by callers
// outside src/kvstore.
//
// Message layout (request and response alike; every number little-endian; offsets from byte 0
// of the message, the start of its 24-byte RPC header):
//
//   0   24  RPC header (filled by the library)
//   24  24  untouched
//   48   4  operation code                  (request)
//   52   4  message flags                   (request; response: bit 0 = more)
//   56   8  storage generation
//   64  32  untouched
//   96   4  maximum message size            (request)
//   100  4  items size: bytes of items that follow
//   104 ..  items, back to back
//
// Item record: a 56-byte head, then the key, then the value:
//
//   0  8 generation   8 8 ttl (whole seconds)   16 16 reserved   32 4 flags   36 4 size
//   40 4 key_size     44 4 value_offset         48 4 value_size  52 4 padding 56 .. key, value
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "juq_io/rpc/msg.h"
#include "kvstore/kvstore.h"

namespace qdbus::kvstore {

// ---------------------------------------------------------------------------------------------
// Layout.

inline constexpr uint32_t kMsgType = 576;

inline constexpr size_t kOffOp = 48;
inline constexpr size_t kOffMsgFlags = 52;
inline constexpr size_t kOffStorGen = 56;
inline constexpr size_t kOffMaxMsgSize = 96;
inline constexpr size_t kOffItemsSize = 100;
inline constexpr size_t kMsgHeadSize = 104;  // where the items start

inline constexpr size_t kItemGeneration = 0;
inline constexpr size_t kItemTTL = 8;
inline constexpr size_t kItemFlags = 32;
inline constexpr size_t kItemSize = 36;
inline constexpr size_t kItemKeySize = 40;
inline constexpr size_t kItemValueOffset = 44;
inline constexpr size_t kItemValueSize = 48;
inline constexpr size_t kItemHeadSize = 56;  // where the key starts
static_assert(kMsgHeadSize + kItemHeadSize == kSingleItemRequestOverhead);

// Little-endian loads and stores at unaligned positions.
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64(const uint8_t* p) { return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32; }
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void store64(uint8_t* p, uint64_t v) {
  store32(p, uint32_t(v));
  store32(p + 4, uint32_t(v >> 32));
}

// The four accessors of the item's value fields.
inline uint32_t get_value_offset(const uint8_t* item) { return load32(item + kItemValueOffset); }
inline uint32_t get_value_size(const uint8_t* item) { return load32(item + kItemValueSize); }
inline void set_value_offset(uint8_t* item, uint32_t v) { store32(item + kItemValueOffset, v); }
inline void set_value_size(uint8_t* item, uint32_t v) { store32(item + kItemValueSize, v); }

// ---------------------------------------------------------------------------------------------
// Item codec and response walk.

// The first item of a message: byte 104.
inline uint8_t* msg2item(uint8_t* body) { return body + kMsgHeadSize; }
inline const uint8_t* msg2item(const uint8_t* body) { return body + kMsgHeadSize; }

// Writes one item at pos (key, then value right behind it) and returns the position behind it.
// The reserved words and the padding are left as they are.
uint8_t* kv2item(uint8_t* pos, const KV& kv);
uint8_t* kv2item(uint8_t* pos, std::string_view key, std::string_view value, uint64_t generation,
                 ItemFlag flags, uint64_t ttlSeconds);

// A new KV read from the item at pos. The item must have passed the walk's checks.
KV item2kv(const uint8_t* item);

// The generation of a response's first item. Library code 2 when the response does not carry
// one whole, well-formed item (or its head or items area lies outside the message).
base::Result<uint64_t> firstItemGeneration(std::span<const uint8_t> msg);

// Hands every item of a response, in order, to cb. msg is the whole message as received (its
// length is the header's len). Library code 2, and no further call of cb, when the message is
// shorter than its 104-byte head, the items size runs past the message, an item's head does not
// lie whole inside the items area, an item's size field runs past the items size, or its key or
// value runs past the item's declared size. The walk steps by 56 + key size + value size.
base::Error onEachItem(std::span<const uint8_t> msg, const std::function<void(const uint8_t* item)>& cb);

// Every item of a response as a new KV, in order; on a malformed response library code 2 and
// no entries at all.
base::Result<std::vector<std::shared_ptr<KV>>> readItems(std::span<const uint8_t> msg);

// The library's code 2 (a malformed response).
base::Error errMalformed();
// A library error with the given code.
base::Error libError(uint32_t code);
// Whether err is exactly the library error with the given code.
bool isLibError(const base::Error& err, uint32_t code);

// ---------------------------------------------------------------------------------------------
// Option context.

struct opCtx {
  Op op = 0;
  std::optional<std::string> key;  // the item's key; for a ranged request the range's start
  std::optional<std::string> val;  // the item's value; for a ranged request the range's end
  bool multi = false;              // the request carries a list of KV instead of key and val
  Flag msgFlags = 0;
  ItemFlag itemFlags = 0;
  uint64_t storGen = 0;
  uint64_t itemGen = 0;
  uint64_t ttl = 0;  // whole seconds
  bool rangeReq = false;
  std::optional<std::string> contKey;
  bool getRanged = false;
  // Hooks of watches and paged reads.
  std::function<base::Error(base::Error)> watchHandleErrorFn;
  std::function<base::Error(const base::Context&)> watchBeforeNewIterFn;
  std::function<base::Error(const base::Context&)> getFullBeforeNewIterFn;
  std::shared_ptr<const WatchDeliverFn> watchDeliverFn;  // WithWatchDeliver
  // Kept by every request message until it is freed (WithRequestHold).
  std::shared_ptr<const void> hold;
  // Told the outcome of a request message that was given up (WithGivenUpEnd).
  std::shared_ptr<const std::function<void(base::Error)>> givenUpEnd;

  // Validates (a failed check stops the process with status 2) and derives the continuation
  // and range fields.
  void prepare();
  // Marks the request ranged; an OpGet becomes OpGetRange.
  void setRange();
};

// A new option context for op with key and val (absent for a multi-item request), the options
// applied in order and validated.
opCtx buildOpCtx(Op op, std::optional<std::string> key, std::optional<std::string> val, bool multi,
                 const OpOpts& options);

// The range end of a prefix: the key with its last byte below 0xFF raised by one and cut behind
// it; none when the key is empty or every byte is 0xFF.
std::optional<std::string> getPrefix(const std::string& key);

// msgFlags |= flags.
OpOpt withFlags(Flag flags);
// A read of one key is sent as the range from the key to the key and one zero byte.
OpOpt withGetRanged();

// ---------------------------------------------------------------------------------------------
// Request messages.

// Holds one request message allocated from the metadata-server client and gives up the
// caller's reference exactly once: on release() or destruction. Move-only.
class requestMsg {
 public:
  requestMsg() = default;
  explicit requestMsg(rpc::ClntReqMsg msg) : msg_(std::move(msg)) {}
  requestMsg(requestMsg&& o) noexcept : msg_(std::exchange(o.msg_, rpc::ClntReqMsg())) {}
  requestMsg& operator=(requestMsg&& o) noexcept {
    if (this != &o) {
      release();
      msg_ = std::exchange(o.msg_, rpc::ClntReqMsg());
    }
    return *this;
  }
  requestMsg(const requestMsg&) = delete;
  requestMsg& operator=(const requestMsg&) = delete;
  ~requestMsg() { release(); }

  explicit operator bool() const { return bool(msg_); }
  const rpc::ClntReqMsg& msg() const { return msg_; }
  // The request's bytes, header included.
  std::span<uint8_t> request() const;
  // The response's bytes in place (valid until release), or none when the library attached
  // no response.
  std::optional<std::span<const uint8_t>> response() const;
  void release();

 private:
  rpc::ClntReqMsg msg_;
};

// newMessage's results.
struct newMessageResult {
  requestMsg msg;
  opCtx ctx;
};

// get's results.
struct getResult {
  GetResponse resp;
  opCtx ctx;
};

}  // namespace qdbus::kvstore
