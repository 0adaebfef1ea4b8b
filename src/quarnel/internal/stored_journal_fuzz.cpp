// Fuzz target: decoding of stored journals, which any host of a cluster may have written.
// Whatever decodes must encode again and decode to the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnel/internal/stored_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qdbus::quarnel::internal::Marshal;
  using qdbus::quarnel::internal::Unmarshal;
  auto decoded = Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded.err) return 0;
  auto text = Marshal(decoded.value);
  if (text.err) std::abort();
  auto again = Unmarshal(text.value);
  if (again.err || !(again.value == decoded.value)) std::abort();
  return 0;
}
