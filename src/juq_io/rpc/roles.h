// Enumerations taken from the RPC library: the role of an RPC peer and the state of an RPC
// endpoint, with their names.
//
// Thread-safety: plain values; the name tables are filled before main runs and only read after.
#pragma once

#include <cstdint>
#include <string>

namespace qdbus::rpc {

// The 8-bit role of an RPC peer: 0 "TEST", 1 "CLNT", 2 "CS", 3 "MDS", 4 "TOOL", 5 "SVC".
struct Role_t {
  uint8_t value = 0;

  // The role's name, or "<unknown role N>".
  std::string String() const;
  friend bool operator==(Role_t, Role_t) = default;
};

// The state of an RPC endpoint: 0 "UNCONN", 1 "CONNECT", 2 "AUTH", 3 "AUTHWAIT", 4 "APPWAIT",
// 5 "WORK", 6 "HOLDDOWN", 7 "ABORT", 8 "DESTROY".
struct EpState_t {
  uint64_t value = 0;

  // The state's name, or "<unknown state N>".
  std::string String() const;
  friend bool operator==(EpState_t, EpState_t) = default;
};

}  // namespace qdbus::rpc
