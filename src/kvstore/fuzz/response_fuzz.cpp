// Fuzz target: the walk over the items of a key-value response, as the client reads answers
// from the metadata server (arbitrary bytes as the whole message).
#include <cstddef>
#include <cstdint>
#include <span>

#include "kvstore/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qdbus::kvstore;
  std::span<const uint8_t> msg(data, size);
  // The single reads and the watches: every item copied out.
  auto kvs = readItems(msg);
  if (kvs.err && !kvs.value.empty()) __builtin_trap();  // a failed walk hands out nothing
  for (const auto& kv : kvs.value) {
    // Every key and value was copied from inside the message.
    if (kv->Key.size() > size || kv->Value.size() > size) __builtin_trap();
  }
  // The single-key writes: the first item's generation.
  (void)firstItemGeneration(msg);
  return 0;
}
