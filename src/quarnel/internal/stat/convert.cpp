#include "quarnel/internal/stat/convert.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace qdbus::quarnel::internal::stat {

namespace {

namespace model = ::qdbus::stat;

// The RPC header and the monitor head behind it; the counter records start after them.
constexpr size_t kHeadSize = 48;
constexpr size_t kCounterHeadSize = 8;

// Counter keys the service reads.
constexpr uint32_t kKeyClusterStatus = 88;
constexpr uint32_t kKeyMDSList = 38;
// Bytes of one metadata-server entry of the key-38 list.
constexpr uint32_t kMDSEntrySize = 32;

uint32_t LoadLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t LoadLE64(const unsigned char* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | static_cast<uint64_t>(LoadLE32(p + 4)) << 32;
}

base::Error makeProtoError(const char* what, uint64_t expected, uint64_t got) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: expected %" PRIu64 ", got %" PRIu64, what, expected, got);
  return base::NewError(buf);
}

base::Error malformedAt(uint64_t offset) {
  return base::NewError("malformed JUQ_MDS_MONITOR_REQ response at offset " + std::to_string(offset));
}

// One counter record's payload, read front to back.
struct counter {
  uint32_t key = 0;
  uint32_t len = 0;  // payload bytes (record length - 8)
  const unsigned char* ptr = nullptr;
  uint32_t off = 0;  // payload bytes read so far

  // The next n payload bytes, counted as read; an error when fewer than n remain.
  base::Result<const unsigned char*> ensure(uint32_t n) {
    uint64_t want = static_cast<uint64_t>(off) + n;
    if (want > len) return {nullptr, makeProtoError("invalid perf counter content size", want, len)};
    const unsigned char* p = ptr + off;
    off += n;
    return {p, base::Error()};
  }
};

// Reads a record head; the caller has checked that the whole record lies within the response.
base::Result<counter> newCounterFrom(const unsigned char* p) {
  uint32_t length = LoadLE32(p);
  if (length < kCounterHeadSize) return {counter{}, makeProtoError("invalid perf counter size", kCounterHeadSize, length)};
  counter c;
  c.key = LoadLE32(p + 4);
  c.len = length - static_cast<uint32_t>(kCounterHeadSize);
  c.ptr = p + kCounterHeadSize;
  return {c, base::Error()};
}

// Walks the records behind the head.
struct iterator {
  const unsigned char* ptr = nullptr;  // first byte behind the head
  size_t size = 0;                     // bytes of records
  size_t offset = 0;                   // bytes of records passed

  // The next record, or nothing at the end of the records, or an error.
  base::Result<std::optional<counter>> nextCounter() {
    if (offset == size) return {std::nullopt, base::Error()};
    if (size - offset < kCounterHeadSize) return {std::nullopt, malformedAt(offset)};
    uint32_t length = LoadLE32(ptr + offset);
    if (length > size - offset) return {std::nullopt, malformedAt(offset)};
    const unsigned char* record = ptr + offset;
    offset += length;
    auto c = newCounterFrom(record);
    if (!c.ok()) return {std::nullopt, c.err};
    return {c.value, base::Error()};
  }
};

base::Result<iterator> newIterator(const void* data, size_t size) {
  if (size < kHeadSize) return {iterator{}, makeProtoError("JUQ_MDS_MONITOR_REQ response is too small", kHeadSize, size)};
  return {iterator{static_cast<const unsigned char*>(data) + kHeadSize, size - kHeadSize, 0}, base::Error()};
}

model::ClusterStatus clusterStatusOf(uint64_t v) {
  switch (v) {
    case 0: return model::ClusterStatus::kUnknown;
    case 1: return model::ClusterStatus::kHealthy;
    case 2: return model::ClusterStatus::kDegraded;
    case 3: return model::ClusterStatus::kFailure;
    default: return model::ClusterStatus::kNone;
  }
}

model::MDSStatus mdsStatusOf(uint32_t v) {
  switch (v) {
    case 0: return model::MDSStatus::kUnavailable;
    case 1: return model::MDSStatus::kStale;
    case 2: return model::MDSStatus::kAvailable;
    default: return model::MDSStatus::kNone;
  }
}

}  // namespace

base::Result<model::Cluster> Convert(const void* data, size_t size) {
  auto it = newIterator(data, size);
  if (!it.ok()) return {model::Cluster{}, it.err};
  model::Cluster out;
  for (;;) {
    auto next = it.value.nextCounter();
    if (!next.ok()) return {model::Cluster{}, next.err};
    if (!next.value) return {std::move(out), base::Error()};
    counter& c = *next.value;
    switch (c.key) {
      case kKeyClusterStatus: {
        auto p = c.ensure(8);
        if (!p.ok()) return {model::Cluster{}, p.err};
        out.status = clusterStatusOf(LoadLE64(p.value));
        break;
      }
      case kKeyMDSList: {
        auto p = c.ensure(8);
        if (!p.ok()) return {model::Cluster{}, p.err};
        auto count = static_cast<int64_t>(LoadLE64(p.value));
        // One allocation for the entries, never more than the payload can hold.
        if (count > 0) {
          uint64_t room = (c.len - c.off) / kMDSEntrySize;
          out.mds.reserve(out.mds.size() + std::min<uint64_t>(static_cast<uint64_t>(count), room));
        }
        for (int64_t i = 0; i < count; ++i) {
          auto e = c.ensure(kMDSEntrySize);
          if (!e.ok()) return {model::Cluster{}, e.err};
          out.mds.push_back(model::MDS{mdsStatusOf(LoadLE32(e.value))});
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace qdbus::quarnel::internal::stat
