// State and helpers shared inside the rpc package (the metadata-server client, the endpoints).
#pragma once

#include <map>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "juq_io/rpc/msg.h"
#include "juq_io/rpc/roles.h"
#include "juq_io/utils/wait_cluster.h"

struct juq_rpc;

namespace qdbus::rpc {

class SrvEp;
using serverMap_t = std::unordered_map<juq_rpc*, SrvEp*>;

// The package's registries and tables, made once before main runs (or on first use, whichever
// comes first) in this order, and never torn down.
utils::WaitCluster& epWaitCluster();
serverMap_t& serverMap();            // guarded by serverMapLock()
std::shared_mutex& serverMapLock();
utils::WaitCluster& reqWaitCluster();
const std::map<uint8_t, std::string_view>& roleNames();
const std::map<uint64_t, std::string_view>& stateNames();

namespace detail {
// A request over a library message with one reference; `done` (may be empty) runs once after
// the last release. Releases enter a section on `proc`.
ClntReqMsg newClntReqMsg(juq_msg* msg, juq_process* proc, std::function<void()> done);
}  // namespace detail

}  // namespace qdbus::rpc
