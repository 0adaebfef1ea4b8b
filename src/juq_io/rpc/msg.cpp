#include "juq_io/rpc/msg.h"

#include <juq/juq.h>

#include <string>

#include "base/fatal.h"
#include "juq_io/boundary.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/internal.h"

namespace qdbus::rpc {

// ---- Msg -----------------------------------------------------------------------------------

uint32_t Msg::Type() const { return msg_inline_head(ptr)->type; }
uint32_t Msg::Size() const { return msg_inline_head(ptr)->len; }
uint32_t Msg::PayloadSize() const { return Size() - kRpcHdrSize; }
uint8_t* Msg::Body() const { return reinterpret_cast<uint8_t*>(msg_inline_head(ptr)); }
uint8_t* Msg::Payload() const { return Body() + kRpcHdrSize; }

std::string Msg::GetPeerAddress() const {
  char* text = get_peer_address_str(ptr);
  std::string out(text);
  free_peer_address_str(text);
  return out;
}

Role_t Msg::GetPeerRole() const {
  juq_rpc* rpc = get_msg_ep(ptr);
  return Role_t{rpc != nullptr ? rpc->peer_role : uint8_t{0}};
}

types::NodeId Msg::GetPeerNode() const {
  juq_rpc* rpc = get_msg_ep(ptr);
  return types::NodeId{rpc != nullptr ? rpc->peer_id.id : 0};
}

types::NodeId Msg::GetPeerHost() const {
  juq_rpc* rpc = get_msg_ep(ptr);
  return types::NodeId{rpc != nullptr ? rpc->peer_host.id : 0};
}

// ---- ClntReqMsg ------------------------------------------------------------------------------

namespace detail {

ClntReqMsg newClntReqMsg(juq_msg* msg, juq_process* proc, std::function<void()> done) {
  ClntReqMsg req;
  req.state_ = std::make_shared<ClntReqMsg::State>();
  req.state_->msg = Msg(msg);
  req.state_->proc = proc;
  req.state_->done = std::move(done);
  return req;
}

}  // namespace detail

void ClntReqMsg::Get() const {
  int32_t n = state_->refCnt.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n < 2) base::Fatal("getting already released message, refCnt: " + std::to_string(n));
}

void ClntReqMsg::Release() const {
  int32_t n = state_->refCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n > 0) return;
  if (n < 0) base::Fatal("releasing already released message, refCnt: " + std::to_string(n));
  // The last reference: only this thread touches the message from here on.
  release_msg(state_->proc, state_->msg.CPtr());
  state_->msg = Msg();
  state_->proc = nullptr;
  std::function<void()> done = std::move(state_->done);
  state_->done = nullptr;
  std::shared_ptr<const void> hold = std::move(state_->hold);
  if (done) done();
}

std::optional<Msg> ClntReqMsg::GetResponse() const {
  juq_msg* resp = get_msg_response(state_->msg.CPtr());
  if (resp == nullptr) return std::nullopt;
  return Msg(resp);
}

bool ClntReqMsg::IsFailed() const { return is_msg_failed(state_->msg.CPtr()) != 0; }

base::Error ClntReqMsg::GetError() const { return juqerr::New(msg_error_code(state_->msg.CPtr())); }

}  // namespace qdbus::rpc
