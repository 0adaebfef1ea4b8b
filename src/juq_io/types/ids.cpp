#include "juq_io/types/ids.h"

#include <juq/juq.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace qdbus::types {

static_assert(sizeof(NodeId) == sizeof(juq_node_id), "NodeId has the library's node-id layout");
static_assert(sizeof(ClusterId) == sizeof(juq_cluster_id), "ClusterId has the library's cluster-id layout");

namespace {
constexpr const char* kHostIdPath = "/etc/quarnel/host_id";
}

std::string NodeId::String() const {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return std::string(buf, 16);
}

bool NodeId::LoadHostId() {
  std::unique_ptr<char[]> path(new char[std::strlen(kHostIdPath) + 1]);
  std::strcpy(path.get(), kHostIdPath);
  return juq_load_host_id(reinterpret_cast<juq_node_id*>(this), path.get()) == 0;
}

}  // namespace qdbus::types
