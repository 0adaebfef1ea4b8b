// libFuzzer target: the monitor response decoder on arbitrary bytes. libFuzzer hands over a heap
// block of exactly `size` bytes, so a read past the response is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quarnel/internal/stat/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = qdbus::quarnel::internal::stat::Convert(data, size);
  if (got.ok()) {
    // Every server entry takes 32 bytes of the response, so there can never be more of them.
    if (size < 48 || got.value.mds.size() > (size - 48) / 32) std::abort();
    (void)qdbus::stat::ToJson(got.value);
  } else if (got.value.status != qdbus::stat::ClusterStatus::kNone || !got.value.mds.empty()) {
    std::abort();  // an error comes without statistics
  }
  return 0;
}
