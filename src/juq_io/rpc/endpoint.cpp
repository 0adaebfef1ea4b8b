#include "juq_io/rpc/endpoint.h"

#include <errno.h>
#include <juq/juq.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fatal.h"
#include "juq_io/boundary.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/internal.h"

namespace qdbus::rpc {

namespace {

constexpr std::string_view kEpClosed = "RPC endpoint is already closed";
constexpr uint32_t kErrRespSize = 48;
constexpr uint32_t kHolddownMs = 1000;

juq_rpc_engine* engineOf(const Engine& eng) { return static_cast<juq_rpc_engine*>(eng.CPtr()); }

base::Error noMessage() { return juqerr::New(juqerr::kNoMessage); }

}  // namespace

// ---- Params --------------------------------------------------------------------------------

void Params::Init(uint64_t maxPayload, uint64_t connectTimeoutSec, uint64_t responseTimeoutSec, uint64_t retries) {
  alloc_hdr_size = kRpcHdrSize;
  max_msg_size = static_cast<uint32_t>(maxPayload + kRpcHdrSize);
  connect_timeout = static_cast<uint32_t>(connectTimeoutSec * 1000);
  holddown_timeout = kHolddownMs;
  response_timeout = static_cast<uint32_t>(responseTimeoutSec * 1000);
  max_conn_retry = static_cast<uint32_t>(retries);
  flags = 0;
}

// ---- Ep ----------------------------------------------------------------------------------------

void Ep::init(const Engine& eng, const Params* params) {
  const juq_rpc_params p{params->alloc_hdr_size,   params->max_msg_size,   params->connect_timeout,
                         params->holddown_timeout, params->response_timeout, params->max_conn_retry,
                         params->flags};
  juq_rpc* h = alloc_ep(&p);
  ptr.store(h, std::memory_order_release);
  juq_rpc_engine* e = engineOf(eng);
  if (eng.evtLoopRunning()) {
    utils::WaitEvent ev = epWaitCluster().NewEvent(h);
    if (attach_ep_async(h, e) == 0) {
      ev.Wait();
      return;
    }
    // The loop ended meanwhile and refused the job: nothing will wake the event.
    epWaitCluster().Wakeup(h);
  }
  juq_rpc_attach_new_ep(h, e);
}

juq_rpc* Ep::handle() const {
  juq_rpc* h = ptr.load(std::memory_order_acquire);
  if (h == nullptr) base::Fatal(kEpClosed);
  return h;
}

juq_process* Ep::evtLoopCPtr() const { return handle()->eng->proc; }

bool Ep::evtLoopRunning() const { return juq_process_is_running(evtLoopCPtr()) != 0; }

EpState_t Ep::State() const { return EpState_t{__atomic_load_n(&handle()->state, __ATOMIC_ACQUIRE)}; }

bool Ep::IsAborted() const { return State().value == JUQ_EP_ABORT; }

void Ep::Abort() const {
  juq_rpc* h = handle();
  // A loop that has ended runs no job: abort from here.
  if (rpc_abort_async(h) != 0) rpc_abort(h, 1, 10);
}

void Ep::Close() {
  // Emptied first: any later use sees a closed endpoint.
  juq_rpc* h = ptr.exchange(nullptr, std::memory_order_acq_rel);
  if (h == nullptr) base::Fatal(kEpClosed);
  if (juq_process_is_running(h->eng->proc) != 0) {
    utils::WaitEvent ev = epWaitCluster().NewEvent(h);
    if (rpc_close_async(h) == 0) {
      ev.Wait();
      return;
    }
    epWaitCluster().Wakeup(h);
  }
  juq_rpc_close(h);
}

// ---- ClntEp ------------------------------------------------------------------------------------

ClntEp::~ClntEp() {
  if (CPtr() != nullptr) Close();
}

bool ClntEp::SetPeerAddress(std::string_view addr) {
  juq_rpc* h = handle();
  const std::string text(addr);
  return client_rpc_set_address(h, text.c_str()) == 0;
}

void ClntEp::SetPeerId(types::NodeId id, Role_t role) {
  juq_rpc* h = handle();
  const juq_node_id copy{id.id};
  juq_rpc_set_peer_id(h, &copy, role.value);
}

ClntReqMsg ClntEp::NewReqMsg(uint32_t type, uint32_t payload) {
  juq_rpc* h = handle();
  juq_msg* msg = alloc_clnt_req_msg(type, payload + kRpcHdrSize);
  // No release action: the request belongs to no metadata-server client.
  return detail::newClntReqMsg(msg, h->eng->proc, nullptr);
}

void ClntEp::Submit(const ClntReqMsg& req) {
  juq_rpc* h = handle();
  juq_msg* msg = req.CPtr();
  utils::WaitEvent ev = reqWaitCluster().NewEvent(msg);
  if (rpc_call_async(h, msg) != 0) {
    // The loop has ended and will run no job: the request fails the way the library fails the
    // requests of a process that has shut down.
    msg_set_error(msg, juq_errno_to_err(ESHUTDOWN));
    reqWaitCluster().Wakeup(msg);
  }
  ev.Wait();
}

// ---- Server messages -------------------------------------------------------------------------

SrvReqMsg::State::~State() {
  // The last handle of a request nobody answered.
  if (ptr != nullptr) release_msg(proc, ptr);
}

SrvRespMsg::State::~State() {
  if (ptr != nullptr) release_msg(proc, ptr);
}

namespace detail {

SrvReqMsg newSrvReqMsg(juq_msg* msg, juq_process* proc) {
  SrvReqMsg req;
  req.state_ = std::make_shared<SrvReqMsg::State>(msg, proc);
  return req;
}

}  // namespace detail

base::Result<SrvRespMsg> SrvReqMsg::AllocResp(uint32_t payload) const {
  juq_msg* msg = CPtr();
  if (msg == nullptr) return {SrvRespMsg(), noMessage()};
  return wrap(juq_alloc_response(msg_inline_head(msg), payload + kRpcHdrSize));
}

base::Result<SrvRespMsg> SrvReqMsg::AllocErrResp(const Ep& ep, uint32_t code) const {
  juq_msg* msg = CPtr();
  if (msg == nullptr) return {SrvRespMsg(), noMessage()};
  return wrap(juq_rpc_alloc_error_response(ep.CPtr(), msg_inline_head(msg), code, kErrRespSize));
}

base::Result<SrvRespMsg> SrvReqMsg::wrap(juq_msg* resp) const {
  if (resp == nullptr) {
    // No answer can be made: the request goes back to the library rather than to nobody.
    juq_msg* msg = state_->ptr;
    state_->ptr = nullptr;
    release_msg(state_->proc, msg);
    return {SrvRespMsg(), noMessage()};
  }
  SrvRespMsg r;
  r.state_ = std::make_shared<SrvRespMsg::State>(resp, state_->proc);
  r.req = *this;
  return {std::move(r), base::Error()};
}

void SrvRespMsg::Send() const {
  if (!state_ || state_->ptr == nullptr) return;  // sent already
  juq_msg* resp = state_->ptr;
  juq_msg* reqMsg = req.CPtr();
  juq_rpc* ep = reqMsg != nullptr ? get_msg_ep(reqMsg) : nullptr;
  // Both messages belong to the library from here on.
  state_->ptr = nullptr;
  if (reqMsg != nullptr) req.state_->ptr = nullptr;
  if (ep == nullptr) {
    // Nowhere to send it: the request went with another response, or it has no connection
    // (get_msg_ep reported that). Drop what is left.
    release_msg(state_->proc, resp);
    if (reqMsg != nullptr) release_msg(state_->proc, reqMsg);
    return;
  }
  // A loop that has ended runs no job: the library sends (or drops) and frees them from here.
  if (rpc_send_async(ep, resp) != 0) juq_rpc_send(ep, resp);
}

// ---- Server endpoints ---------------------------------------------------------------------------

namespace detail {

// A server endpoint's handler and the threads that run it, one per request. A thread that ends
// moves itself to `ended`; the next request's thread joins those before it runs its handler, and
// Close joins everything left, so no thread outlives the endpoint's Close.
struct Served : std::enable_shared_from_this<Served> {
  Served(SrvMsgHandler_t h, juq_process* p) : msg_handler(std::move(h)), proc(p) {}
  ~Served() = default;  // running and ended are empty by then (see stopAndJoin)

  // Starts a thread for `msg`; false once closing or when no thread can be had.
  bool start(juq_msg* msg);
  // No thread starts from now on; joins every thread started (the calling thread itself, a
  // handler closing its own endpoint, is detached: it ends when that handler returns).
  void stopAndJoin();

  const SrvMsgHandler_t msg_handler;
  juq_process* const proc;

  std::mutex mu;
  bool closing = false;                               // guarded by mu
  uint64_t next = 0;                                  // guarded by mu
  std::unordered_map<uint64_t, std::thread> running;  // guarded by mu
  std::vector<std::thread> ended;                     // guarded by mu: to be joined
};

bool Served::start(juq_msg* msg) {
  std::lock_guard<std::mutex> lock(mu);
  if (closing) return false;
  auto earlier = std::make_shared<std::vector<std::thread>>(std::move(ended));
  ended.clear();
  const uint64_t id = next++;
  try {
    std::thread t([self = shared_from_this(), id, msg, earlier] {
      for (std::thread& e : *earlier) e.join();
      earlier->clear();
      runHandler(self->msg_handler, msg, self->proc);
      std::lock_guard<std::mutex> l(self->mu);
      auto it = self->running.find(id);
      if (it == self->running.end()) return;  // Close has taken it over
      self->ended.push_back(std::move(it->second));
      self->running.erase(it);
    });
    running.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    ended = std::move(*earlier);
    return false;
  }
  return true;
}

void Served::stopAndJoin() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
    for (auto& [id, t] : running) all.push_back(std::move(t));
    running.clear();
    for (std::thread& t : ended) all.push_back(std::move(t));
    ended.clear();
  }
  for (std::thread& t : all) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // bounded: this thread ends when the handler that closes returns
    } else {
      t.join();
    }
  }
}

void runHandler(const SrvMsgHandler_t& handler, juq_msg* msg, juq_process* proc) {
  handler(newSrvReqMsg(msg, proc));
}

bool serveRequest(juq_rpc* srv, juq_msg* msg) {
  std::shared_ptr<Served> served;
  {
    std::shared_lock<std::shared_mutex> lock(serverMapLock());
    auto it = serverMap().find(srv);
    if (it == serverMap().end()) return false;
    served = it->second->served;
  }
  return served->start(msg);
}

}  // namespace detail

SrvEp::~SrvEp() {
  if (CPtr() != nullptr) Close();
}

bool SrvEp::Listen(std::string_view addr) {
  if (evtLoopRunning()) base::Fatal("Event loop already running on RPC Listen call");
  const std::string text(addr);
  return server_rpc_listen(handle(), text.c_str()) == 0;
}

void SrvEp::Close() {
  if (juq_rpc* h = CPtr()) {
    {
      std::unique_lock<std::shared_mutex> lock(serverMapLock());
      serverMap().erase(h);
    }
    // Handlers answer before the connections close: their sends are posted before the close.
    served->stopAndJoin();
  }
  Ep::Close();
}

// ---- Engine -------------------------------------------------------------------------------------

std::unique_ptr<ClntEp> Engine::NewClntEp(const Params* params) const {
  std::unique_ptr<ClntEp> ep(new ClntEp());
  ep->init(*this, params);
  return ep;
}

std::unique_ptr<SrvEp> Engine::NewSrvEp(SrvMsgHandler_t handler, const Params* params) const {
  std::unique_ptr<SrvEp> ep(new SrvEp());
  ep->init(*this, params);
  ep->served = std::make_shared<detail::Served>(std::move(handler), evtLoopCPtr());
  juq_rpc* h = ep->CPtr();
  bool existed = false;
  {
    std::unique_lock<std::shared_mutex> lock(serverMapLock());
    auto [it, inserted] = serverMap().try_emplace(h, ep.get());
    if (!inserted) {
      existed = true;
      it->second = ep.get();
    }
  }
  if (existed) base::Fatal("RPC server endpoint already registered");
  return ep;
}

}  // namespace qdbus::rpc
