// The rpc package's registries and name tables.
#include <mutex>

#include "juq_io/rpc/internal.h"

namespace qdbus::rpc {

namespace {

struct PackageState {
  utils::WaitCluster epWaitCluster;
  serverMap_t serverMap;
  utils::WaitCluster reqWaitCluster;
  std::map<uint8_t, std::string_view> roleNames;
  std::map<uint64_t, std::string_view> stateNames;
  std::shared_mutex serverMapLock;
};

// Made once and never torn down: loop threads and abandoned waits may still use the
// registries while the process exits.
PackageState& state() {
  static PackageState* s = [] {
    auto* ps = new PackageState;
    ps->roleNames = {{0, "TEST"}, {1, "CLNT"}, {2, "CS"}, {3, "MDS"}, {4, "TOOL"}, {5, "SVC"}};
    ps->stateNames = {{0, "UNCONN"}, {1, "CONNECT"}, {2, "AUTH"},     {3, "AUTHWAIT"}, {4, "APPWAIT"},
                      {5, "WORK"},   {6, "HOLDDOWN"}, {7, "ABORT"}, {8, "DESTROY"}};
    return ps;
  }();
  return *s;
}

// The package's set-up runs before main.
[[maybe_unused]] const bool initialized = (state(), true);

}  // namespace

utils::WaitCluster& epWaitCluster() { return state().epWaitCluster; }
serverMap_t& serverMap() { return state().serverMap; }
std::shared_mutex& serverMapLock() { return state().serverMapLock; }
utils::WaitCluster& reqWaitCluster() { return state().reqWaitCluster; }
const std::map<uint8_t, std::string_view>& roleNames() { return state().roleNames; }
const std::map<uint64_t, std::string_view>& stateNames() { return state().stateNames; }

std::string Role_t::String() const {
  auto it = roleNames().find(value);
  if (it != roleNames().end()) return std::string(it->second);
  return "<unknown role " + std::to_string(value) + ">";
}

std::string EpState_t::String() const {
  auto it = stateNames().find(value);
  if (it != stateNames().end()) return std::string(it->second);
  return "<unknown state " + std::to_string(value) + ">";
}

}  // namespace qdbus::rpc
