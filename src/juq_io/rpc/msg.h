// RPC messages: the view rpc::Msg of a library message, and the reference-counted request
// rpc::ClntReqMsg.
//
// Every message starts with the 24-byte RPC header (host byte order): len (whole message,
// header included), type, and the transaction id as two 64-bit words; the payload follows at
// byte 24. Requests are written and responses read in place, in the library's buffers.
//
// Thread-safety: a message is used by one caller at a time. The accessors read the library
// record without a section: call them while holding a reference and while the message is not
// in the library's hands (before submitting it, or after its submission returned).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "juq_io/rpc/roles.h"
#include "juq_io/types/ids.h"

struct juq_msg;
struct juq_process;

namespace qdbus::rpc {

inline constexpr uint32_t kRpcHdrSize = 24;

// A view of one library message. It owns nothing and does not keep the message alive.
class Msg {
 public:
  Msg() = default;
  explicit Msg(juq_msg* p) : ptr(p) {}

  // The header's type and len; PayloadSize is Size minus 24.
  uint32_t Type() const;
  uint32_t Size() const;
  uint32_t PayloadSize() const;
  // The message's first byte (its header), and Body plus 24.
  uint8_t* Body() const;
  uint8_t* Payload() const;

  // Of the connection the message travelled on (the message must have travelled: a message
  // without a connection is reported to the library as a broken invariant).
  std::string GetPeerAddress() const;
  Role_t GetPeerRole() const;
  types::NodeId GetPeerNode() const;
  types::NodeId GetPeerHost() const;

  // The library message handle.
  juq_msg* CPtr() const { return ptr; }

 private:
  juq_msg* ptr = nullptr;
};

class ClntReqMsg;
namespace detail {
ClntReqMsg newClntReqMsg(juq_msg* msg, juq_process* proc, std::function<void()> done);
}

// A request message with a reference count. AllocMsg (or an endpoint) makes it with one
// reference; Release gives a reference up, and the last one frees the request and the response
// the binding holds in the library, then runs the message's release action (a message of a
// metadata-server client leaves its client's in-flight count). A submission whose wait is given
// up holds one more reference until the library has completed the request.
//
// A ClntReqMsg is a cheap handle: copies refer to the same message. The message is usable from
// AllocMsg until its owner's Release; nothing of it, its response included, may be used after.
// Releasing a released message ("releasing already released message, refCnt: %d") or taking a
// reference on one ("getting already released message, refCnt: %d") ends the process with
// status 2.
class ClntReqMsg {
 public:
  ClntReqMsg() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Takes one more reference.
  void Get() const;
  // Gives one reference up; the last frees the message.
  void Release() const;

  // The response of the last completed submission, or none when the library gave none. Valid
  // until the request is released or submitted again.
  std::optional<Msg> GetResponse() const;
  // Whether the error word's code (bits 0-30) is not 0, and that code as a juqerr::Error.
  bool IsFailed() const;
  base::Error GetError() const;

  // The request itself, and its rpc::Msg operations.
  Msg AsMsg() const { return state_->msg; }
  uint32_t Type() const { return state_->msg.Type(); }
  uint32_t Size() const { return state_->msg.Size(); }
  uint32_t PayloadSize() const { return state_->msg.PayloadSize(); }
  uint8_t* Body() const { return state_->msg.Body(); }
  uint8_t* Payload() const { return state_->msg.Payload(); }
  std::string GetPeerAddress() const { return state_->msg.GetPeerAddress(); }
  Role_t GetPeerRole() const { return state_->msg.GetPeerRole(); }
  types::NodeId GetPeerNode() const { return state_->msg.GetPeerNode(); }
  types::NodeId GetPeerHost() const { return state_->msg.GetPeerHost(); }
  juq_msg* CPtr() const { return state_->msg.CPtr(); }

  // The current reference count (diagnostics and tests).
  int32_t RefCnt() const { return state_->refCnt.load(std::memory_order_acquire); }

  // Keeps `hold` until the message is freed, and drops it then, after the release action. A
  // submission whose wait was given up frees the message only once the library has completed
  // the request, so a caller that gave up learns through `hold` when the request has really
  // ended. Call before the message is submitted, by its only user.
  void HoldUntilFreed(std::shared_ptr<const void> hold) const { state_->hold = std::move(hold); }

  // Runs `ended` once the library has completed a request whose wait was given up (SubmitMsg
  // returned the context's error while the library held it, or while it paused before sending it
  // again), with the outcome of its last submission: no error when the library completed it
  // without one (the response is not read), its juqerr::Error otherwise. It runs on the thread
  // that takes the given-up request over, before the message is freed and `hold` is dropped, so
  // that whoever learns of the end through `hold` finds the outcome already given. It does not
  // run for a request whose submission returned its outcome. Call before the message is
  // submitted, by its only user.
  void OnGivenUpEnd(std::function<void(base::Error)> ended) const { state_->givenUpEnd = std::move(ended); }

 private:
  friend ClntReqMsg detail::newClntReqMsg(juq_msg*, juq_process*, std::function<void()>);
  friend class MDSClient;

  struct State {
    Msg msg;                    // cleared by the last release
    juq_process* proc;          // cleared by the last release
    std::atomic<int32_t> refCnt{1};
    std::function<void()> done;  // may be empty; run once, after the last release
    std::shared_ptr<const void> hold;  // dropped by the last release, after done
    std::function<void(base::Error)> givenUpEnd;  // may be empty; see OnGivenUpEnd
  };

  std::shared_ptr<State> state_;
};

}  // namespace qdbus::rpc
