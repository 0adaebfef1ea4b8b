// The service's own error: a cluster library failure with its code, as D-Bus callers see it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace qdbus::servererror {

// Made by the back-end from a library error: Code is the library code and Message the library
// error's whole text. Replied as "io.corvane.Quarnel1.Error.Quarnel" with (low 32 bits of Code
// as a signed 32-bit integer, Message); an error that merely wraps one is replied as a generic
// error. Immutable.
class QuarnelError final : public base::ErrorKind {
 public:
  QuarnelError(int64_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override { return Message; }

  const int64_t Code;
  const std::string Message;
};

// A QuarnelError as an error value.
inline base::Error NewQuarnelError(int64_t code, std::string message) {
  return base::MakeError<QuarnelError>(code, std::move(message));
}

}  // namespace qdbus::servererror
