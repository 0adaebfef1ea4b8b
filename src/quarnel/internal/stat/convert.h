// Decoding of the metadata server's monitor response into cluster statistics.
//
// The response is read in place: Convert touches only the `size` bytes at `data` and keeps no
// pointer into them once it returns. Thread-safe (no shared state).
#pragma once

#include <cstddef>

#include "base/error.h"
#include "stat/stat.h"

namespace qdbus::quarnel::internal::stat {

// Decodes a JUQ_MDS_MONITOR_REQ response of `size` bytes starting at `data` (the RPC header
// first): a 48-byte head that is not read, then counter records {32-bit record length counting
// its 8-byte head, 32-bit key, payload}, little-endian, up to `size`. Key 88 gives the cluster
// status (a later record replaces an earlier one), key 38 the list of metadata servers (entries
// of several records appended in order); other keys are skipped. Returns the statistics, or a
// plain text error and no statistics when a length in the response does not fit the bytes.
base::Result<::qdbus::stat::Cluster> Convert(const void* data, size_t size);

}  // namespace qdbus::quarnel::internal::stat
