// An RPC engine of the library: the RPC state of one library process (its connections, its own
// identity, its role among the cluster's peers). Every job for the engine, its metadata-server
// client and its endpoints runs on the engine's process.
//
// Ownership: an Engine is a handle (one pointer); copies name the same library engine. Engines
// are never freed: the library keeps them until the process ends.
//
// Thread-safety: the operations call the library directly on the calling thread and take no
// lock. The service creates an engine and gives it its authentication domain before the loop
// starts.
#pragma once

#include <cstdint>

#include "juq_io/rpc/roles.h"
#include "juq_io/types/ids.h"

struct juq_process;
struct juq_rpc_engine;

namespace qdbus::event_loop {
class EvtLoop;
}

namespace qdbus::rpc {

class Engine {
 public:
  Engine() = default;

  // The engine's library handle (for the authentication domain, and the binding's own calls).
  void* CPtr() const { return ptr; }

  // Used inside the rpc package: the library process the engine runs on, and whether its loop
  // runs (a snapshot).
  juq_process* evtLoopCPtr() const;
  bool evtLoopRunning() const;

  // Identity setters; nothing in the service calls them.
  void SetClusterId(const types::ClusterId* id) const;
  void SetHostId(types::NodeId id) const;
  void SetNodeId(types::NodeId id) const;

 private:
  friend Engine NewEngine(event_loop::EvtLoop& loop, Role_t role);
  explicit Engine(juq_rpc_engine* p) : ptr(p) {}

  juq_rpc_engine* ptr = nullptr;
};

// A new engine on `loop`'s library process in role `role`. The library's results are not
// tested: it is relied on to give a usable engine.
Engine NewEngine(event_loop::EvtLoop& loop, Role_t role);

}  // namespace qdbus::rpc
