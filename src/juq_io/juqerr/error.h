// Library error codes as error values.
//
// A juqerr::Error carries one unsigned 32-bit code of the cluster RPC libraries. Its text is
// "juq error <code>: <the library's description>", the code printed as an unsigned decimal
// number; the description is asked from the library every time the text is made.
//
// Callers test for a code by comparing values: `juqerr::Is(err, juqerr::kClientClosing)`, or
// `err.As<juqerr::Error>()->Code()`. A juqerr::Error is only made from failures (code != 0).
//
// Thread-safety: immutable; Text() may be called from any thread, outside any library section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace qdbus::juqerr {

// Codes with a meaning across the service.
inline constexpr uint32_t kNoMessage = 1;                // no message could be allocated; ends a key-value watch
inline constexpr uint32_t kMalformed = 2;                // key-value client only
inline constexpr uint32_t kServerBusy = 4;               // retried by the back-end
inline constexpr uint32_t kNotFound = 8;                 // nothing found / nothing removed
inline constexpr uint32_t kConnectionLost = 9;           // submitted again by the binding after 300 ms
inline constexpr uint32_t kServiceUnavailable = 10;      // retried by the back-end
inline constexpr uint32_t kTimedOut = 12;                // retried by the back-end
inline constexpr uint32_t kWaitExpired = 13;             // key-value client only (a watch's wait ran out)
inline constexpr uint32_t kClientClosing = 34;           // the metadata-server client is closing
inline constexpr uint32_t kServerUnreachable = 40;       // submitted again by the binding after 300 ms
inline constexpr uint32_t kAlreadyExists = 70;           // key-value client only
inline constexpr uint32_t kTemporarilyUnavailable = 200; // retried by the back-end
inline constexpr uint32_t kGenerationMismatch = 203;     // key-value client only

class Error final : public base::ErrorKind {
 public:
  explicit Error(uint32_t code) : code_(code) {}

  uint32_t Code() const { return code_; }
  // "juq error %d: %s" with the code (unsigned) and the library's description of it.
  std::string Text() const override;

 private:
  uint32_t code_;
};

// A base::Error whose kind is juqerr::Error with `code`.
base::Error New(uint32_t code);

// The code when `err` itself (not an error it wraps) is a juqerr::Error.
std::optional<uint32_t> CodeOf(const base::Error& err);

// Whether `err` itself is a juqerr::Error with `code`.
bool Is(const base::Error& err, uint32_t code);

}  // namespace qdbus::juqerr
