// Where a cluster's objects live on the bus.
#pragma once

#include <string>
#include <string_view>

namespace qdbus::internal {

// "/io/corvane/Quarnel1/Clusters/" followed by the name escaped by objectpath::EscapeSegment.
std::string MakeClusterPath(std::string_view name);

}  // namespace qdbus::internal
