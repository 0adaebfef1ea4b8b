/*
 * Builds key-value and monitor requests and reads their responses byte by byte for the simulator's
 * tests. It uses little-endian helpers of its own rather than the simulator's codec, so a layout
 * mistake in one is not mirrored by the other. Requests fill every byte they do not set with junk,
 * so tests see whether the simulator ignores those bytes. Parsers report each mismatch through
 * gtest's non-fatal failures and return what they could read, so a test keeps running.
 */
#include "test_messages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qdbus::mdssim::testing {

namespace {

// Little-endian: the byte at `at` gets the lowest 8 bits, so 576 is stored as 0x40, 0x02, 0, 0.
// The vector must already hold at + 4 bytes, since indexing is unchecked.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  // Reads from the highest byte down, so each shift moves the earlier bytes up; this undoes Put32.
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(Get32(b, at)) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}

}  // namespace

std::vector<uint8_t> KVRequest(uint32_t op, uint32_t flags, uint64_t storage_generation, uint32_t max_msg_size,
                               const std::vector<RawItem>& items, uint64_t xid) {
  // Each item takes its 56-byte header plus key and value, with nothing between. For example, key
  // "ab" and value "xyz" make 61 bytes and a 165-byte message.
  size_t items_size = 0;
  for (const RawItem& it : items) items_size += 56 + it.key.size() + it.value.size();
  // Bytes the client leaves untouched hold junk, as an allocation may leave them.
  std::vector<uint8_t> b(104 + items_size, 0xA5);
  Put32(b, 0, static_cast<uint32_t>(b.size()));
  Put32(b, 4, 576);
  Put64(b, 8, 1);
  Put64(b, 16, xid);
  Put32(b, 48, op);
  Put32(b, 52, flags);
  Put64(b, 56, storage_generation);
  Put32(b, 96, max_msg_size);
  Put32(b, 100, static_cast<uint32_t>(items_size));
  size_t at = 104;
  for (const RawItem& it : items) {
    Put64(b, at, it.generation);
    Put64(b, at + 8, it.ttl);
    Put32(b, at + 32, it.flags);
    // Words 36 to 48 hold the declared size, the key size, the value offset and the value size.
    // The value offset is set to the key size, so the value follows the key directly.
    Put32(b, at + 36, static_cast<uint32_t>(56 + it.key.size() + it.value.size()));
    Put32(b, at + 40, static_cast<uint32_t>(it.key.size()));
    Put32(b, at + 44, static_cast<uint32_t>(it.key.size()));
    Put32(b, at + 48, static_cast<uint32_t>(it.value.size()));
    std::memcpy(b.data() + at + 56, it.key.data(), it.key.size());
    std::memcpy(b.data() + at + 56 + it.key.size(), it.value.data(), it.value.size());
    at += 56 + it.key.size() + it.value.size();
  }
  return b;
}

RawKV ParseKV(const std::vector<uint8_t>& msg) {
  RawKV r;
  if (msg.size() < 104) {
    ADD_FAILURE() << "response of " << msg.size() << " bytes";
    return r;
  }
  r.len = Get32(msg, 0);
  r.type = Get32(msg, 4);
  r.xid = Get64(msg, 16);
  r.flags = Get32(msg, 52);
  r.storage_generation = Get64(msg, 56);
  // Length mismatches are recorded, but parsing goes on with the items size from byte 100.
  EXPECT_EQ(r.len, msg.size());
  const size_t limit = Get32(msg, 100);
  EXPECT_EQ(104 + limit, msg.size());
  size_t off = 0;
  while (off < limit) {
    const size_t at = 104 + off;
    if (at + 56 > msg.size()) {
      ADD_FAILURE() << "item header at " << off << " overruns";
      break;
    }
    RawItem it;
    it.generation = Get64(msg, at);
    it.ttl = Get64(msg, at + 8);
    it.flags = Get32(msg, at + 32);
    const size_t size = Get32(msg, at + 36), ks = Get32(msg, at + 40), vo = Get32(msg, at + 44),
                 vs = Get32(msg, at + 48);
    // Stricter than DecodeKV: an item must be exactly its header, key and value, with the value
    // right behind the key. The client steps by 56 + key + value, not by the declared size, so
    // padding would misplace the next item.
    if (off + size > limit || size != 56 + ks + vs || vo != ks) {
      ADD_FAILURE() << "item at " << off << " size " << size << " key " << ks << " value " << vo << "+" << vs;
      break;
    }
    it.key.assign(reinterpret_cast<const char*>(msg.data() + at + 56), ks);
    it.value.assign(reinterpret_cast<const char*>(msg.data() + at + 56 + vo), vs);
    r.items.push_back(std::move(it));
    off += 56 + ks + vs;
  }
  return r;
}

std::vector<uint8_t> MonitorRequest(uint64_t xid) {
  std::vector<uint8_t> b(64, 0x5A);
  Put32(b, 0, 64);
  Put32(b, 4, 532);
  Put64(b, 8, 1);
  Put64(b, 16, xid);
  // Only word 52 is zeroed; every byte after the transaction id stays 0x5A junk.
  Put32(b, 52, 0);
  return b;
}

RawMonitor ParseMonitor(const std::vector<uint8_t>& msg) {
  RawMonitor m;
  if (msg.size() < 48) {
    ADD_FAILURE() << "monitor response of " << msg.size() << " bytes";
    return m;
  }
  EXPECT_EQ(Get32(msg, 0), msg.size());
  EXPECT_EQ(Get32(msg, 4), 532u);
  // Counter records start after the 48-byte head, and the offsets in failure messages count from
  // there.
  size_t off = 48;
  while (off < msg.size()) {
    if (msg.size() - off < 8) {
      ADD_FAILURE() << "record head at " << off - 48 << " overruns";
      break;
    }
    const size_t len = Get32(msg, off);
    const uint32_t key = Get32(msg, off + 4);
    // A length under 8 would not cover the record head, and a length of 0 would keep the loop at
    // the same offset.
    if (len < 8 || off + len > msg.size()) {
      ADD_FAILURE() << "record at " << off - 48 << " of length " << len;
      break;
    }
    const size_t payload = off + 8;
    if (key == 88) {
      EXPECT_GE(len - 8, 8u);
      m.has_status = true;
      m.status = Get64(msg, payload);
    } else if (key == 38) {
      // The count is read signed. A negative count reads no entries, and the size expectation then
      // treats it as zero. Entries are 32 bytes apart, with the state in each entry's first word.
      const int64_t count = static_cast<int64_t>(Get64(msg, payload));
      EXPECT_GE(len - 8, 8 + 32 * static_cast<size_t>(count < 0 ? 0 : count));
      for (int64_t i = 0; i < count; ++i) m.server_states.push_back(Get32(msg, payload + 8 + 32 * i));
    } else {
      // Records of other keys, such as the extra ones the encoder writes, are only counted.
      ++m.other_records;
    }
    off += len;
  }
  return m;
}

}  // namespace qdbus::mdssim::testing
