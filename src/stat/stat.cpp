#include "stat/stat.h"

namespace qdbus::stat {

std::string_view ToString(ClusterStatus status) {
  switch (status) {
    case ClusterStatus::kUnknown:
      return "unknown";
    case ClusterStatus::kHealthy:
      return "healthy";
    case ClusterStatus::kDegraded:
      return "degraded";
    case ClusterStatus::kFailure:
      return "failure";
    case ClusterStatus::kNone:
      break;
  }
  return "";
}

std::string_view ToString(MDSStatus status) {
  switch (status) {
    case MDSStatus::kUnavailable:
      return "unavailable";
    case MDSStatus::kStale:
      return "stale";
    case MDSStatus::kAvailable:
      return "available";
    case MDSStatus::kNone:
      break;
  }
  return "";
}

namespace {

// The status texts are fixed words, so they need no JSON escaping.
void AppendStatus(std::string* out, std::string_view status) {
  out->append("\"status\":\"");
  out->append(status);
  out->push_back('"');
}

}  // namespace

std::string ToJson(const Cluster& cluster) {
  std::string out = "{";
  std::string_view status = ToString(cluster.status);
  if (!status.empty()) AppendStatus(&out, status);
  if (!cluster.mds.empty()) {
    if (!status.empty()) out.push_back(',');
    out.append("\"mds\":[");
    for (size_t i = 0; i < cluster.mds.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('{');
      std::string_view mds_status = ToString(cluster.mds[i].status);
      if (!mds_status.empty()) AppendStatus(&out, mds_status);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace qdbus::stat
