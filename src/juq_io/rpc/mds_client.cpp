#include "juq_io/rpc/mds_client.h"

#include <errno.h>
#include <juq/juq.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "base/test_hook.h"
#include "juq_io/boundary.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/internal.h"
#include "juq_io/rpc/testing.h"

namespace qdbus::rpc {

namespace {

// Codes after which a request is submitted again, and the pause before it.
bool retriable(uint32_t code) { return code == juqerr::kServerUnreachable || code == juqerr::kConnectionLost; }
constexpr std::chrono::milliseconds kRetryPause{300};

juq_rpc_engine* engineOf(const Engine& eng) { return static_cast<juq_rpc_engine*>(eng.CPtr()); }

// A job that the library will not run (its loop does not run): the library's own code for a
// process that has shut down.
base::Error loopNotRunning() { return juqerr::New(juq_errno_to_err(ESHUTDOWN)); }

base::TestHook<juq_msg*>& abandonHook() {
  static auto* hook = new base::TestHook<juq_msg*>;
  return *hook;
}

}  // namespace

namespace testing {
void SetAbandonReleasedHook(std::function<void(juq_msg*)> hook) { abandonHook().Set(std::move(hook)); }
}  // namespace testing

base::Result<std::shared_ptr<MDSClient>> NewMDSClient(Engine eng, std::string_view clusterName) {
  const std::string name(clusterName);
  mds_client* mds = mds_client_alloc();
  std::shared_ptr<MDSClient> client(new MDSClient(eng, mds));
  int r = juq_init_client_env(name.c_str(), engineOf(eng), mds, nullptr);
  if (r != 0) {
    // Nothing refers to the record: give it back rather than keep one per failed opening.
    __juq_free(mds);
    return {nullptr, base::NewError("can't initialize MDS client: " + std::to_string(r))};
  }
  mds_hold_rpc(mds);
  return {std::move(client), base::Error()};
}

void MDSClient::releaseDone() {
  std::lock_guard<std::mutex> lock(mu);
  --inFlight;
  if (closing && inFlight == 0) closedc.Raise();
}

base::Result<ClntReqMsg> MDSClient::AllocMsg(uint32_t msgType, uint32_t size) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing) return {ClntReqMsg(), juqerr::New(juqerr::kClientClosing)};
    ++inFlight;
  }
  juq_msg* msg = mds_alloc_msg(engineOf(eng), mds, msgType, size);
  if (msg == nullptr) {
    // A client finalised meanwhile gives no message either: that is the close, not a shortage.
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = closing;
    }
    releaseDone();
    return {ClntReqMsg(), juqerr::New(closed ? juqerr::kClientClosing : juqerr::kNoMessage)};
  }
  return {detail::newClntReqMsg(msg, eng.evtLoopCPtr(), [this] { releaseDone(); }), base::Error()};
}

base::Error MDSClient::SubmitMsg(const base::Context& ctx, const ClntReqMsg& req) {
  juq_msg* msg = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closing) return juqerr::New(juqerr::kClientClosing);
    }
    // A request whose caller has already given up is not sent: it could only reach the server
    // after the caller has moved on (and, for a write, undo what the caller did since).
    if (ctx.Done()) return ctx.Err();
    if (msg == nullptr) msg = req.CPtr();
    // A job posted to a loop that does not run would never complete: refuse instead of
    // waiting without an end.
    if (!eng.evtLoopRunning()) return loopNotRunning();
    utils::WaitEvent ev = reqWaitCluster().NewEvent(msg);
    if (submit_msg(engineOf(eng), mds, msg) != 0) {
      reqWaitCluster().Wakeup(msg);
      return loopNotRunning();
    }
    if (base::Error err = ev.WaitChan().Wait(ctx)) {
      abandon(req, ev);
      return err;
    }
    // The completion has run: the message's outcome is final.
    const uint32_t code = msg_error_code(msg);
    if (code == 0) return base::Error();
    if (!retriable(code)) return juqerr::New(code);
    if (ctx.DoneSignal().WaitUntil(std::chrono::steady_clock::now() + kRetryPause)) {
      abandon(req, ev);
      return ctx.Err();
    }
  }
}

void MDSClient::abandon(const ClntReqMsg& req, const utils::WaitEvent& ev) {
  // One more reference, for a thread that gives it up once the library has completed the
  // request (the event of the current attempt fires then, or has fired already).
  const int32_t n = req.state_->refCnt.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n < 2) base::Fatal("getting already released message, refCnt: " + std::to_string(n));
  juq_msg* msg = req.CPtr();
  auto releaseWhenCompleted = [req, ev, msg] {
    ev.Wait();
    // The completion has run: the outcome of the last submission is final.
    if (std::function<void(base::Error)> ended = std::move(req.state_->givenUpEnd)) {
      const uint32_t code = msg_error_code(msg);
      ended(code == 0 ? base::Error() : juqerr::New(code));
    }
    req.Release();
    abandonHook().Run(msg);
  };
  try {
    // Detached on purpose: its life ends with the library's completion of this one request.
    std::thread(releaseWhenCompleted).detach();
  } catch (const std::system_error&) {
    // No thread to be had: wait for the completion here rather than lose the reference.
    releaseWhenCompleted();
  }
}

uint32_t MDSClient::MaxMsgSize() const { return __atomic_load_n(&mds->rpc->params.max_msg_size, __ATOMIC_RELAXED); }

base::Result<std::string> MDSClient::GetLocalAddr() const {
  char buf[128];
  buf[0] = '\0';
  int r = mds_get_local_addr(engineOf(eng), mds, buf, sizeof buf);
  if (r != 0) return {std::string(), juqerr::New(juq_errno_to_err(-r))};
  return {std::string(buf, strnlen(buf, sizeof buf)), base::Error()};
}

base::Error MDSClient::SetTarget(std::string_view addr) {
  const std::string text(addr);
  juq_netaddr parsed{};
  int r = juq_parse_netaddr(text.c_str(), &parsed);
  if (r != 0) return base::NewError("can't parse network address: " + std::to_string(r));
  mds_client_set_target(mds, &parsed);
  return base::Error();
}

void MDSClient::SetConnectionTimeout(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  mds_client_set_conn_timeout(mds, static_cast<int32_t>(ms));
}

void MDSClient::Close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
    if (inFlight == 0) closedc.Raise();
  }
  // Finalise the library client: every request still pending completes (and the releases of
  // given-up waits follow). On a loop that does not run the job could never run: finalise here.
  if (!runOnLoop(&mds_fini)) mds_client_fini(mds);
  closedc.Wait();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (inFlight != 0) base::Fatal(std::to_string(inFlight) + " inflight requests after MDS client stop");
  }
  if (!runOnLoop(&mds_free)) mds_free_client(mds);
}

bool MDSClient::runOnLoop(int (*post)(juq_rpc_engine*, mds_client*)) {
  if (!eng.evtLoopRunning()) return false;
  utils::WaitEvent ev = reqWaitCluster().NewEvent(mds);
  if (post(engineOf(eng), mds) != 0) {
    // The loop ended meanwhile and refused the job.
    reqWaitCluster().Wakeup(mds);
    return false;
  }
  ev.Wait();
  return true;
}

int64_t MDSClient::InFlight() const {
  std::lock_guard<std::mutex> lock(mu);
  return inFlight;
}

}  // namespace qdbus::rpc
