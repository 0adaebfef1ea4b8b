/*
 * Supplies the out-of-line error helpers: chain matching, wrapped text, constructors, and the two
 * context sentinels made once for identity checks.
 */
#include "base/error.h"

namespace qdbus::base {

Error ErrorKind::Unwrap() const { return Error(); }

bool Error::Is(const Error& target) const {
  // Follows Unwrap until the empty Error; == compares kind pointers, so only the very same value
  // matches, never an equal text.
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

std::string WrappedError::Text() const { return message_ + ": " + inner_.Text(); }

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error Wrap(Error inner, std::string message) {
  if (!inner) return Error();
  return MakeError<WrappedError>(std::move(message), std::move(inner));
}

const Error& ErrCanceled() {
  static const Error* e = new Error(MakeError<ContextError>(false));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(MakeError<ContextError>(true));
  return *e;
}

}  // namespace qdbus::base
