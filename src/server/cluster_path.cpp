/*
 * Builds a cluster's object path by appending its escaped name to one fixed bus prefix.
 */
#include "server/cluster_path.h"

#include "server/objectpath.h"

namespace qdbus::internal {

std::string MakeClusterPath(std::string_view name) {
  return "/io/corvane/Quarnel1/Clusters/" + objectpath::EscapeSegment(name);
}

}  // namespace qdbus::internal
