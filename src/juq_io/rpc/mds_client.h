// The client of one cluster's metadata server, on the library's metadata-server client of one
// RPC engine. It is the only way the service sends requests to a cluster.
//
// Use of one request: AllocMsg; write the request at bytes 24 and up of Body(); SubmitMsg; on
// success GetResponse() and read the response in place; Release on every path after a
// successful AllocMsg. A request that fails with library code 40 or 9 is submitted again after
// 300 ms, for as long as the code recurs and the caller's context has not ended.
//
// Ownership: the client owns the library client and one hold on its connection. Its owner calls
// Close exactly once, after every AllocMsg and SubmitMsg it started has returned; Close returns
// once every message allocated from the client has been released and the library client is
// freed. The client must not be used after Close (AllocMsg and SubmitMsg then give code 34;
// nothing else may be called). The engine is referenced, not owned. Destroying a client that was
// never closed gives nothing back to the library.
//
// Thread-safety: AllocMsg, SubmitMsg, MaxMsgSize and GetLocalAddr may be called from any number
// of program threads at once (never from a loop thread of the engine's process); each message is
// used by one caller at a time. Close runs once, on its owner's thread. No lock of the client
// is held while calling the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/msg.h"

struct mds_client;
struct juq_rpc_engine;

namespace qdbus::utils {
class WaitEvent;
}

namespace qdbus::rpc {

class MDSClient;

// A connection's maximum message size (header included, both directions) when the cluster sets
// none: the library's default. The library sends no request larger than its connection's
// maximum (it fails with code 2) and drops the connection on a larger incoming frame.
inline constexpr uint32_t kDefaultMaxMsgSize = 1u << 20;

// A client of the metadata servers of cluster `clusterName` on `eng`, made on the calling thread
// (before the engine's loop runs, in the service). Fails with the plain error
// "can't initialize MDS client: %d" and the library's result when the library cannot set the
// client up (for instance for a cluster it does not know).
base::Result<std::shared_ptr<MDSClient>> NewMDSClient(Engine eng, std::string_view clusterName);

class MDSClient {
 public:
  MDSClient(const MDSClient&) = delete;
  MDSClient& operator=(const MDSClient&) = delete;

  // A request of type `msgType` and `size` bytes in all (header included), its header filled by
  // the library, with one reference. juqerr code 34 while closing (also when a close finalised the
  // library client during the allocation), 1 when the library gives no message.
  base::Result<ClntReqMsg> AllocMsg(uint32_t msgType, uint32_t size);

  // Submits `req` and waits for its outcome: no error on success; a juqerr::Error with the
  // request's code; code 34 while closing (checked before every attempt) or when the engine's
  // loop does not run; or the context's error when `ctx` ends first. An attempt is not sent when
  // `ctx` has already ended (nothing of it reaches the library). Otherwise, in the last case the
  // library may still hold the request: the message stays valid for the caller, who releases
  // it as always, and it is freed once the library has completed it.
  base::Error SubmitMsg(const base::Context& ctx, const ClntReqMsg& req);

  // The maximum message size of the client's connection, read afresh on every call.
  uint32_t MaxMsgSize() const;

  // The local address of the client's connection ("a.b.c.d:port"), or empty text and a
  // juqerr::Error (the library's code for "not connected" when there is no connection).
  base::Result<std::string> GetLocalAddr() const;

  // The server to use from the next connection on ("a.b.c.d:port" or "[v6]:port"); the error
  // "can't parse network address: %d" when the library does not parse it.
  base::Error SetTarget(std::string_view addr);
  // The connection time-out, in whole milliseconds (truncated).
  void SetConnectionTimeout(std::chrono::nanoseconds timeout);

  // Refuses new requests, finalises the library client (which completes every request still
  // pending), waits until every message allocated from the client has been released, then frees
  // the library client. When the engine's loop does not run, the finalisation and the free run on
  // the calling thread.
  void Close();

  // Messages allocated and not yet finally released (diagnostics and tests).
  int64_t InFlight() const;
  // The library client handle (diagnostics and benchmarks).
  void* CPtr() const { return mds; }

 private:
  friend base::Result<std::shared_ptr<MDSClient>> NewMDSClient(Engine, std::string_view);
  MDSClient(Engine eng, mds_client* mds) : eng(eng), mds(mds) {}

  void releaseDone();
  static void abandon(const ClntReqMsg& req, const utils::WaitEvent& ev);
  // Registers the client's key, posts one of the client's jobs and waits for it; false (nothing
  // posted) when the engine's loop does not run.
  bool runOnLoop(int (*post)(juq_rpc_engine*, mds_client*));

  const Engine eng;
  mds_client* const mds;
  base::Signal closedc;  // raised once: closing and nothing in flight
  mutable std::mutex mu;
  bool closing = false;  // guarded by mu; never cleared
  int64_t inFlight = 0;  // guarded by mu
};

}  // namespace qdbus::rpc
