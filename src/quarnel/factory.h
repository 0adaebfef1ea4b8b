// The cluster factory: makes the back-end record of each published cluster.
#pragma once

#include <memory>

#include "base/logger.h"
#include "server/server.h"

namespace qdbus::quarnel {

// Returns the factory of the clusters' back-end records, logging on logger.
std::shared_ptr<server::ClusterFactory> NewFactory(base::LoggerPtr logger);

}  // namespace qdbus::quarnel
