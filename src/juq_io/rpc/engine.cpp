#include "juq_io/rpc/engine.h"

#include <juq/juq.h>

#include "juq_io/boundary.h"
#include "juq_io/event_loop/evt_loop.h"

namespace qdbus::rpc {

Engine NewEngine(event_loop::EvtLoop& loop, Role_t role) {
  auto* proc = static_cast<juq_process*>(loop.CPtr());
  return Engine(create_rpc_engine(proc, role.value));
}

juq_process* Engine::evtLoopCPtr() const { return ptr->proc; }

bool Engine::evtLoopRunning() const { return juq_process_is_running(ptr->proc) != 0; }

void Engine::SetClusterId(const types::ClusterId* id) const {
  juq_rpc_set_cluster_id(ptr, reinterpret_cast<const juq_cluster_id*>(id));
}

void Engine::SetHostId(types::NodeId id) const {
  juq_node_id copy{id.id};
  juq_rpc_set_host_id(ptr, &copy);
}

void Engine::SetNodeId(types::NodeId id) const { set_engine_node_id(ptr, id.id); }

}  // namespace qdbus::rpc
