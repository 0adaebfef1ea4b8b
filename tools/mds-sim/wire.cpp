/*
 * Converts between the key-value and monitor message layouts and their structs. DecodeHeader reads
 * the 24-byte RPC header, and DecodeKV builds on it. DecodeKV checks the declared length, the
 * head, the item area and each item against the bytes given before it copies keys and values out.
 * EncodeKV and EncodeMonitorResponse go the other way: they size the buffer from the contents and
 * copy the transaction id from a given header, so a response answers its request.
 */
#include "wire.h"

#include <cstring>

namespace qdbus::mdssim {

// Assembles the bytes explicitly, so the result is the same on any host byte order and needs no
// alignment.
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Load64(const uint8_t* p) { return static_cast<uint64_t>(Load32(p)) | static_cast<uint64_t>(Load32(p + 4)) << 32; }

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Only checks that 24 bytes exist; callers such as DecodeKV check the length and type read here.
base::Result<RpcHeader> DecodeHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kRpcHeaderSize) {
    return {{}, base::NewError("message shorter than its header: " + std::to_string(msg.size()) + " bytes")};
  }
  RpcHeader h;
  h.len = Load32(msg.data());
  h.type = Load32(msg.data() + 4);
  h.xid_origin = Load64(msg.data() + 8);
  h.xid_val = Load64(msg.data() + 16);
  return {h, {}};
}

base::Result<KVMessage> DecodeKV(std::span<const uint8_t> msg, bool strict) {
  auto fail = [](std::string text) { return base::Result<KVMessage>{{}, base::NewError(std::move(text))}; };
  auto hdr = DecodeHeader(msg);
  if (!hdr.ok()) return fail(hdr.err.Text());
  // Held as 64 bits, so later sums of this length and the sizes read from 32-bit words cannot
  // wrap.
  const uint64_t len = hdr.value.len;
  if (hdr.value.type != kTypeKV) return fail("not a key-value message: type " + std::to_string(hdr.value.type));
  // Checked before anything past the header is read. From here on every read lies within len, and
  // len lies within the bytes received.
  if (len > msg.size()) {
    return fail("length " + std::to_string(len) + " exceeds the " + std::to_string(msg.size()) + " bytes received");
  }
  if (len < kKVHeadSize) return fail("key-value message too short: " + std::to_string(len) + " bytes");

  KVMessage m;
  m.header = hdr.value;
  const uint8_t* p = msg.data();
  m.op = Load32(p + kOffOp);
  m.flags = Load32(p + kOffFlags);
  m.storage_generation = Load64(p + kOffStorageGeneration);
  m.max_msg_size = Load32(p + kOffMaxMsgSize);
  const uint64_t items_size = Load32(p + kOffItemsSize);
  // The subtraction cannot wrap, because len is at least 104 here.
  if (items_size > len - kKVHeadSize) {
    return fail("items size " + std::to_string(items_size) + " overruns the message");
  }
  // Without strict, any bytes between the end of the item area and len are ignored.
  if (strict && len != kKVHeadSize + items_size) {
    return fail("length " + std::to_string(len) + " is not 104 + items size " + std::to_string(items_size));
  }
  if (strict && (m.max_msg_size == 0 || m.max_msg_size > kMaxMsgSizeLimit)) {
    return fail("maximum message size " + std::to_string(m.max_msg_size) + " not set");
  }
  const uint8_t* area = p + kKVHeadSize;
  uint64_t off = 0;
  while (off < items_size) {
    const uint64_t left = items_size - off;
    if (left < kItemHeadSize) return fail("item header at " + std::to_string(off) + " overruns the items");
    const uint8_t* it = area + off;
    const uint64_t size = Load32(it + 36);
    const uint64_t key_size = Load32(it + 40);
    const uint64_t value_offset = Load32(it + 44);
    const uint64_t value_size = Load32(it + 48);
    // A size under 56 would leave the item header short, and a size of 0 would never advance off.
    if (size < kItemHeadSize || size > left) {
      return fail("item at " + std::to_string(off) + " has size " + std::to_string(size) + " with " +
                  std::to_string(left) + " bytes left");
    }
    // Example: a size of 64 gives a body of 8, which fits a 3-byte key and a 5-byte value at
    // offset 3 (3 + 5 = 8); a value offset of 4 would overrun. The value may sit anywhere in the
    // body, and any padding is skipped because off steps by the declared size.
    const uint64_t body = size - kItemHeadSize;
    if (key_size > body || value_offset + value_size > body) {
      return fail("key or value of the item at " + std::to_string(off) + " overruns the item");
    }
    Item item;
    item.generation = Load64(it);
    item.ttl = Load64(it + 8);
    item.flags = Load32(it + 32);
    item.key.assign(reinterpret_cast<const char*>(it + kItemHeadSize), key_size);
    item.value.assign(reinterpret_cast<const char*>(it + kItemHeadSize + value_offset), value_size);
    m.items.push_back(std::move(item));
    off += size;
  }
  return {std::move(m), {}};
}

size_t ItemWireSize(const Item& item) { return kItemHeadSize + item.key.size() + item.value.size(); }

namespace {

void PutHeader(uint8_t* p, uint32_t len, uint32_t type, const RpcHeader& xid_from) {
  Store32(p, len);
  Store32(p + 4, type);
  Store64(p + 8, xid_from.xid_origin);
  Store64(p + 16, xid_from.xid_val);
}

}  // namespace

std::vector<uint8_t> EncodeKV(const KVMessage& m) {
  size_t items_size = 0;
  for (const Item& item : m.items) items_size += ItemWireSize(item);
  // Zero-filled, so the reserved bytes go out as zero: bytes 24 to 48 and 64 to 96 of the head,
  // and item bytes 16 to 32 and 52 to 56.
  std::vector<uint8_t> out(kKVHeadSize + items_size, 0);
  uint8_t* p = out.data();
  PutHeader(p, static_cast<uint32_t>(out.size()), kTypeKV, m.header);
  Store32(p + kOffOp, m.op);
  Store32(p + kOffFlags, m.flags);
  Store64(p + kOffStorageGeneration, m.storage_generation);
  Store32(p + kOffMaxMsgSize, m.max_msg_size);
  Store32(p + kOffItemsSize, static_cast<uint32_t>(items_size));
  uint8_t* it = p + kKVHeadSize;
  for (const Item& item : m.items) {
    const size_t size = ItemWireSize(item);
    Store64(it, item.generation);
    Store64(it + 8, item.ttl);
    Store32(it + 32, item.flags);
    Store32(it + 36, static_cast<uint32_t>(size));
    Store32(it + 40, static_cast<uint32_t>(item.key.size()));
    // The value offset equals the key size, so the value follows the key directly, and a reader
    // that steps by 56 + key + value lands on the next item.
    Store32(it + 44, static_cast<uint32_t>(item.key.size()));
    Store32(it + 48, static_cast<uint32_t>(item.value.size()));
    if (!item.key.empty()) std::memcpy(it + kItemHeadSize, item.key.data(), item.key.size());
    if (!item.value.empty()) std::memcpy(it + kItemHeadSize + item.key.size(), item.value.data(), item.value.size());
    it += size;
  }
  return out;
}

std::vector<uint8_t> EncodeMonitorResponse(const RpcHeader& request_header, const MonitorState& state,
                                           uint64_t storage_generation, uint64_t key_count) {
  std::vector<uint8_t> out(kMonitorHeadSize, 0);
  // Appends a record head and a zeroed payload, then returns the payload's offset rather than a
  // pointer, because the next resize may move the buffer. For example, an 8-byte payload makes a
  // 16-byte record whose length word is 16.
  auto record = [&out](uint32_t key, size_t payload_size) {
    const size_t at = out.size();
    out.resize(at + 8 + payload_size, 0);
    Store32(out.data() + at, static_cast<uint32_t>(8 + payload_size));
    Store32(out.data() + at + 4, key);
    return at + 8;
  };
  size_t at = record(kCounterStorageGeneration, 8);
  Store64(out.data() + at, storage_generation);
  at = record(kCounterClusterStatus, 8);
  Store64(out.data() + at, state.cluster_status);
  // The payload is an 8-byte count, then one 32-byte entry per server: state at byte 0, index at
  // byte 4, the rest zero. Two servers make a 72-byte payload.
  at = record(kCounterServers, 8 + kMonitorServerEntrySize * state.server_states.size());
  Store64(out.data() + at, state.server_states.size());
  for (size_t i = 0; i < state.server_states.size(); ++i) {
    uint8_t* entry = out.data() + at + 8 + i * kMonitorServerEntrySize;
    Store32(entry, state.server_states[i]);
    Store32(entry + 4, static_cast<uint32_t>(i));  // the server's index, for a human reading a dump
  }
  at = record(kCounterKeyCount, 8);
  Store64(out.data() + at, key_count);
  // Written last, because the total length is known only after every record is appended; the 24
  // bytes after the header stay zero.
  PutHeader(out.data(), static_cast<uint32_t>(out.size()), kTypeMonitor, request_header);
  return out;
}

}  // namespace qdbus::mdssim
