// Node and cluster identifiers, laid out as the RPC library's own identifier records, so that
// their addresses can be handed to the library directly.
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace qdbus::types {

// A node or host identifier (the library's node-id record: one unsigned 64-bit word).
struct NodeId {
  uint64_t id = 0;

  // Exactly 16 lower-case hexadecimal digits ("%016x").
  std::string String() const;
  // Reads the host identifier file "/etc/quarnel/host_id" through the library into this
  // identifier. True on success; on failure the identifier holds what the library left there.
  bool LoadHostId();

  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// A 128-bit cluster identifier (the library's cluster-id record).
struct ClusterId {
  uint64_t Val[2] = {0, 0};

  void Init(uint64_t first, uint64_t second) {
    Val[0] = first;
    Val[1] = second;
  }

  friend bool operator==(const ClusterId&, const ClusterId&) = default;
};

}  // namespace qdbus::types
