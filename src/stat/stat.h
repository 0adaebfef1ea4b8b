// Cluster statistics as the Stat method reports them.
//
// Plain values; safe to copy and read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qdbus::stat {

// A cluster's health. kNone means the metadata server reported no status, or one we do not know.
enum class ClusterStatus { kNone, kUnknown, kHealthy, kDegraded, kFailure };

// One metadata server's availability. kNone means a value we do not know.
enum class MDSStatus { kNone, kUnavailable, kStale, kAvailable };

// "unknown", "healthy", "degraded", "failure", or "" for kNone.
std::string_view ToString(ClusterStatus status);
// "unavailable", "stale", "available", or "" for kNone.
std::string_view ToString(MDSStatus status);

struct MDS {
  MDSStatus status = MDSStatus::kNone;

  friend bool operator==(const MDS&, const MDS&) = default;
};

struct Cluster {
  ClusterStatus status = ClusterStatus::kNone;
  std::vector<MDS> mds;  // one per metadata server, in the order the back-end reports them

  friend bool operator==(const Cluster&, const Cluster&) = default;
};

// The compact JSON text: {"status":"healthy","mds":[{"status":"available"},{}]}, with "status"
// left out when kNone and "mds" when the list is empty (so no data at all gives {}).
std::string ToJson(const Cluster& cluster);

}  // namespace qdbus::stat
