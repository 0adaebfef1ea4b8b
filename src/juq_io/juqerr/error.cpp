#include "juq_io/juqerr/error.h"

#include <juq/juq.h>

namespace qdbus::juqerr {

std::string Error::Text() const {
  // The description is the library's, asked afresh each time and copied.
  std::string text = "juq error " + std::to_string(code_) + ": ";
  text += juq_strerror(code_);
  return text;
}

base::Error New(uint32_t code) { return base::MakeError<Error>(code); }

std::optional<uint32_t> CodeOf(const base::Error& err) {
  if (const Error* e = err.As<Error>()) return e->Code();
  return std::nullopt;
}

bool Is(const base::Error& err, uint32_t code) {
  const Error* e = err.As<Error>();
  return e != nullptr && e->Code() == code;
}

}  // namespace qdbus::juqerr
