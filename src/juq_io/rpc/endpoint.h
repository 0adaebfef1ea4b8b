// RPC endpoints: one connection of an RPC engine each. A client endpoint (ClntEp) is given a peer
// address and identity and sends requests that the caller waits for; a server endpoint (SrvEp)
// listens on an address and hands every incoming request to its handler, on a thread of its
// own; the handler answers with a response or an error response made from the request.
//
// Use of a client endpoint: eng.NewClntEp(&params); SetPeerAddress; NewReqMsg; write the request
// at bytes 24 and up of Body(); Submit; read the outcome with IsFailed / GetError / GetResponse;
// Release the request; Close the endpoint.
//
// Use of a server endpoint: eng.NewSrvEp(handler, &params) and Listen, both before the engine's
// loop starts; start the loop; the handler runs once per request: AllocResp (or AllocErrResp),
// write the response at bytes 24 and up, Send; Close the endpoint before the loop is stopped.
//
// Ownership: an endpoint owns its library connection record from its creation to Close (an
// endpoint destroyed while still open is closed then). Endpoints are closed before their
// engine's loop is freed; a server endpoint before its loop is stopped, so that the answers its
// handlers posted still run. A closed endpoint cannot be used again: State, IsAborted,
// Abort, Close, Listen, SetPeerAddress, SetPeerId, NewReqMsg and Submit on it end the process
// with "RPC endpoint is already closed" (status 2).
//
// Thread-safety: the operations of one endpoint may be called from any program thread, never
// from a loop thread of the engine's process: the set-up and Close (while the loop runs) and
// Submit wait for the loop. Abort and Send return at once; their work happens later on the loop.
// Close is called once; while a Submit waits it completes that request with the library's code
// for a closed endpoint. No other operation may run on the endpoint during or after its Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/msg.h"
#include "juq_io/rpc/roles.h"
#include "juq_io/types/ids.h"

struct juq_msg;
struct juq_process;
struct juq_rpc;

namespace qdbus::rpc {

// The library's endpoint parameter record. The library copies it when an endpoint is set up, so
// it need not outlive the set-up.
struct Params {
  uint32_t alloc_hdr_size = 0;
  uint32_t max_msg_size = 0;  // whole message, header included
  uint32_t connect_timeout = 0;   // ms
  uint32_t holddown_timeout = 0;  // ms
  uint32_t response_timeout = 0;  // ms
  uint32_t max_conn_retry = 0;
  uint32_t flags = 0;

  // Fills the record for payloads up to `maxPayload` bytes, time-outs in seconds and
  // `retries` connection retries; each value is truncated to 32 bits.
  void Init(uint64_t maxPayload, uint64_t connectTimeoutSec, uint64_t responseTimeoutSec, uint64_t retries);
};

class SrvRespMsg;
class SrvReqMsg;

namespace detail {
SrvReqMsg newSrvReqMsg(juq_msg* msg, juq_process* proc);
bool serveRequest(juq_rpc* srv, juq_msg* msg);
struct Served;
}  // namespace detail

// The base of both endpoint kinds: the handle of the library connection record, empty once the
// endpoint is closed.
class Ep {
 public:
  Ep(const Ep&) = delete;
  Ep& operator=(const Ep&) = delete;

  // The state the library records for the connection (read without a lock: a snapshot).
  EpState_t State() const;
  // Whether that state is 7 ("ABORT").
  bool IsAborted() const;
  // Asks the loop to abort the connection; returns at once.
  void Abort() const;

  // The library connection record, or nullptr once closed (tests and diagnostics).
  juq_rpc* CPtr() const { return ptr.load(std::memory_order_acquire); }

 protected:
  Ep() = default;
  ~Ep() = default;

  // Allocates and configures the connection record and attaches it to `eng` (through the loop
  // while it runs, else directly).
  void init(const Engine& eng, const Params* params);
  // Closes the connection: through the loop while it runs (and waits for it), else directly.
  void Close();
  // Whether the loop of the endpoint's engine runs.
  bool evtLoopRunning() const;
  // The process of the endpoint's engine.
  juq_process* evtLoopCPtr() const;
  // The handle; a closed endpoint ends the process.
  juq_rpc* handle() const;

 private:
  std::atomic<juq_rpc*> ptr{nullptr};
};

// A client endpoint.
class ClntEp final : public Ep {
 public:
  ~ClntEp();

  using Ep::Close;

  // The server to connect to ("a.b.c.d:port" or "[v6]:port"). False (peer unchanged) when the
  // text does not parse.
  bool SetPeerAddress(std::string_view addr);
  // The peer's identity.
  void SetPeerId(types::NodeId id, Role_t role);
  // A request of type `type` with room for `payload` bytes after the header, with one reference
  // and a zero transaction id. A message the library cannot allocate ends the process (the
  // library's fatal error "allocation failed").
  ClntReqMsg NewReqMsg(uint32_t type, uint32_t payload);
  // Sends `req` with a fresh transaction id and returns when it has completed or failed; the
  // request's own error word tells which (IsFailed, GetError), GetResponse gives the response.
  // No time-out beyond the endpoint's response time-out; no cancellation.
  void Submit(const ClntReqMsg& req);

 private:
  friend class Engine;
  ClntEp() = default;
};

// An incoming request. A cheap handle: copies refer to the same request, and Send of a response
// made from it empties the handle for all of them. The request is freed when its response is
// sent, or when its last handle goes without an answer (the client is then not answered).
// Used by one thread at a time.
class SrvReqMsg {
 public:
  SrvReqMsg() = default;
  explicit operator bool() const { return state_ && state_->ptr != nullptr; }

  // A response with room for `payload` bytes after the header (the header carries the request's
  // type and transaction id). When the library gives no message: juqerr code 1, and the request
  // is released (its handle empties; it cannot be answered any more).
  base::Result<SrvRespMsg> AllocResp(uint32_t payload) const;
  // An error response (48 bytes) carrying `code`, on `ep`; the client reads `code` from the
  // request's error word. Fails like AllocResp.
  base::Result<SrvRespMsg> AllocErrResp(const Ep& ep, uint32_t code) const;

  // The request itself, and its rpc::Msg operations (the handle must not be empty).
  Msg AsMsg() const { return Msg(CPtr()); }
  uint32_t Type() const { return AsMsg().Type(); }
  uint32_t Size() const { return AsMsg().Size(); }
  uint32_t PayloadSize() const { return AsMsg().PayloadSize(); }
  uint8_t* Body() const { return AsMsg().Body(); }
  uint8_t* Payload() const { return AsMsg().Payload(); }
  std::string GetPeerAddress() const { return AsMsg().GetPeerAddress(); }
  Role_t GetPeerRole() const { return AsMsg().GetPeerRole(); }
  types::NodeId GetPeerNode() const { return AsMsg().GetPeerNode(); }
  types::NodeId GetPeerHost() const { return AsMsg().GetPeerHost(); }
  // The library message handle; nullptr once the request went with its response.
  juq_msg* CPtr() const { return state_ ? state_->ptr : nullptr; }

 private:
  friend class SrvRespMsg;
  friend SrvReqMsg detail::newSrvReqMsg(juq_msg*, juq_process*);

  struct State {
    State(juq_msg* m, juq_process* p) : ptr(m), proc(p) {}
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    juq_msg* ptr;       // emptied by Send or by a failed allocation of the response
    juq_process* proc;  // the server engine's process: frees enter its section
  };

  base::Result<SrvRespMsg> wrap(juq_msg* resp) const;

  std::shared_ptr<State> state_;
};

// A response to an incoming request. A cheap handle like SrvReqMsg. Send hands the response and
// its request to the library and empties both handles; a response whose last handle goes unsent
// is freed.
class SrvRespMsg {
 public:
  SrvRespMsg() = default;
  explicit operator bool() const { return state_ && state_->ptr != nullptr; }

  // Sends the response on the connection its request came on and returns at once. Neither
  // message may be used afterwards. A response whose request has no connection is reported to
  // the library as a broken invariant and dropped with its request; a response already sent is
  // not sent again.
  void Send() const;

  // The request it answers.
  const SrvReqMsg& Req() const { return req; }

  Msg AsMsg() const { return Msg(CPtr()); }
  uint32_t Type() const { return AsMsg().Type(); }
  uint32_t Size() const { return AsMsg().Size(); }
  uint32_t PayloadSize() const { return AsMsg().PayloadSize(); }
  uint8_t* Body() const { return AsMsg().Body(); }
  uint8_t* Payload() const { return AsMsg().Payload(); }
  juq_msg* CPtr() const { return state_ ? state_->ptr : nullptr; }

 private:
  friend class SrvReqMsg;

  struct State {
    State(juq_msg* m, juq_process* p) : ptr(m), proc(p) {}
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    juq_msg* ptr;  // emptied by Send
    juq_process* proc;
  };

  std::shared_ptr<State> state_;
  SrvReqMsg req;
};

// A server endpoint.
class SrvEp final : public Ep {
 public:
  ~SrvEp();

  // Listens on `addr` ("a.b.c.d:port" or "[v6]:port"; port 0 lets the library pick one). True on
  // success; false when the text does not parse or the library refuses. Called before the
  // engine's loop starts: after, the process ends with "Event loop already running on RPC Listen
  // call" (status 2).
  bool Listen(std::string_view addr);

  // Takes the endpoint out of the server table (requests arriving from then on are refused with
  // code 10 and start no handler), waits for the handlers still running (a handler closing its
  // own endpoint is not waited for), then closes the connection like Ep::Close.
  void Close();

 private:
  friend class Engine;
  friend bool detail::serveRequest(juq_rpc*, juq_msg*);
  SrvEp() = default;

  // The handler (msg_handler) and the threads running it; set before the endpoint enters the
  // server table, constant after.
  std::shared_ptr<detail::Served> served;
};

}  // namespace qdbus::rpc
