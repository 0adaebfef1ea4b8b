// The binding's functions at the library boundary. Jobs and completion callbacks run on the
// library's loop threads: they never block and never take a lock of their own beyond the
// registries' short sections.
#include "juq_io/boundary.h"

#include <errno.h>

#include "juq_io/log/log.h"
#include "juq_io/rpc/internal.h"

namespace {

// The checks of the library's counts report at these sites.
constexpr int kSiteGetMsgEp = 77;
constexpr int kSiteMdsFree = 86;
constexpr int kSiteIoSched = 187;
constexpr int kSiteIoEnd = 194;
constexpr int kSiteRpcGet = 257;
constexpr int kSiteRpcPut = 266;

}  // namespace

extern "C" {

// ---- Exported wake-up callbacks ---------------------------------------------------------------

void reqProcessed(void* key) { qdbus::rpc::reqWaitCluster().Wakeup(key); }
// Shares the request registry with reqProcessed, while the two endpoint callbacks share the
// endpoint registry, so one address can be waited on in both at once.
void clntHandleMsgResp(void* key) { qdbus::rpc::reqWaitCluster().Wakeup(key); }
void notifyEpAttached(void* key) { qdbus::rpc::epWaitCluster().Wakeup(key); }
void notifyEpClosed(void* key) { qdbus::rpc::epWaitCluster().Wakeup(key); }

// ---- Library counts ------------------------------------------------------------------------------

void msg_hold_response(juq_msg* resp) {
  // A count at zero or below is reported at this site before the increment.
  if (__atomic_load_n(&resp->_iocount, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_msg_io_sched", kSiteIoSched);
  __atomic_add_fetch(&resp->_iocount, 1, __ATOMIC_ACQ_REL);
}

void msg_drop_response(juq_msg* resp) {
  if (__atomic_load_n(&resp->_iocount, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_msg_io_end", kSiteIoEnd);
  // Only the drop that brings the count to exactly zero runs the response's own done callback, and
  // only when one is set.
  if (__atomic_sub_fetch(&resp->_iocount, 1, __ATOMIC_ACQ_REL) == 0 && resp->done != nullptr) resp->done(resp);
}

void rpc_hold(juq_rpc* rpc) {
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_rpc_get", kSiteRpcGet);
  __atomic_add_fetch(&rpc->refcnt, 1, __ATOMIC_ACQ_REL);
}

void rpc_drop(juq_rpc* rpc) {
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_rpc_put", kSiteRpcPut);
  // The drop that reaches zero destroys the connection; this pair mirrors the response pair above,
  // on the connection's refcnt.
  if (__atomic_sub_fetch(&rpc->refcnt, 1, __ATOMIC_ACQ_REL) == 0) juq_rpc_destroy(rpc);
}

// ---- Metadata-server client ------------------------------------------------------------------------

juq_msg* mds_alloc_msg(juq_rpc_engine* eng, mds_client* client, uint32_t type, uint32_t size) {
  // The library allocation runs inside a section on the engine's process, entered and left as a
  // pair around the single call.
  juq_move_to_coroutine(eng->proc);
  juq_msg* msg = mds_client_alloc_msg(client, type, size);
  juq_move_from_coroutine();
  return msg;
}

int submit_msg(juq_rpc_engine* eng, mds_client* client, juq_msg* msg) {
  // Returns whether the job was posted, not the outcome of the submission, which arrives later
  // through mds_msg_done.
  return juq_call_in_job2(eng->proc, &submit_msg_, client, msg);
}

void submit_msg_(void* c, void* m) {
  auto* client = static_cast<mds_client*>(c);
  auto* msg = static_cast<juq_msg*>(m);
  juq_rpc_hdr* hdr = msg_inline_head(msg);
  msg->done = &mds_msg_done;
  // A resubmitted message still carries the response of its last attempt. Dropping the binding's
  // hold here pairs with the hold taken in mds_msg_done.
  if (msg->response != nullptr) {
    msg_drop_response(msg->response);
    msg->response = nullptr;
  }
  juq_rpc* travelled = msg->rpc;
  if (travelled != nullptr) {
    // A message that went out before gets a fresh transaction id and has its error code bits
    // cleared, so the new attempt's result starts clean.
    juq_rpc_get_new_xid(client->rpc->eng, &hdr->xid);
    msg->error &= ~JUQ_MSG_ERR_CODE_MASK;
    msg->rpc = nullptr;
    // The old connection is dropped only after mds_submit returns, so it stays counted throughout
    // the resubmission.
    mds_submit(client, msg);
    // The message no longer holds the connection of its previous attempt.
    rpc_drop(travelled);
  } else {
    mds_submit(client, msg);
  }
}

void mds_msg_done(juq_msg* msg) {
  // The binding's hold keeps the response readable until the request is released or
  // submitted again.
  if (msg->response != nullptr) msg_hold_response(msg->response);
  reqProcessed(msg);
}

void release_msg(juq_process* proc, juq_msg* msg) {
  juq_move_to_coroutine(proc);
  // The hold taken in mds_msg_done is dropped before the message is freed, and that drop may run
  // the response's done callback.
  if (msg->response != nullptr) {
    msg_drop_response(msg->response);
    msg->response = nullptr;
  }
  juq_free_msg(msg);
  juq_move_from_coroutine();
}

int mds_fini(juq_rpc_engine* eng, mds_client* client) { return juq_call_in_job(eng->proc, &mds_fini_, client); }

int mds_free(juq_rpc_engine* eng, mds_client* client) { return juq_call_in_job(eng->proc, &mds_free_, client); }

void mds_fini_(void* c) {
  mds_client_fini(static_cast<mds_client*>(c));
  // The client's address is the key its submitter registered; it is woken after finalisation
  // returns.
  reqProcessed(c);
}

void mds_free_client(mds_client* client) {
  juq_rpc* rpc = client->rpc;
  // With a count of exactly 1, the count is zeroed and the connection destroyed directly. Any
  // other count is reported and dropped by one, leaving the connection to its other holders.
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) == 1) {
    // Only the binding's own hold is left.
    __atomic_store_n(&rpc->refcnt, 0, __ATOMIC_RELEASE);
    juq_rpc_destroy(rpc);
  } else {
    juq_bug_at(__FILE__, "mds_free_", kSiteMdsFree);
    rpc_drop(rpc);
  }
  __juq_free(client);
}

void mds_free_(void* c) {
  mds_free_client(static_cast<mds_client*>(c));
  // The freed address serves only as the key.
  reqProcessed(c);
}

int mds_get_local_addr(juq_rpc_engine* eng, mds_client* client, char* buf, size_t len) {
  // Stays -ENOTCONN unless the connection's state is 1 or 5: masking out the bit of value 4 maps 5
  // onto 1.
  int r = -ENOTCONN;
  juq_move_to_coroutine(eng->proc);
  juq_rpc* rpc = client->rpc;
  uint32_t state = __atomic_load_n(&rpc->state, __ATOMIC_ACQUIRE);
  if ((state & ~4u) == 1) {
    juq_netaddr addr{};
    r = juq_rpc_get_local_addr(rpc, &addr);
    // A negative result from formatting turns a successful lookup into -EINVAL; otherwise the
    // result of juq_rpc_get_local_addr passes through.
    if (r == 0 && juq_format_netaddr(buf, len, &addr) < 0) r = -EINVAL;
  }
  juq_move_from_coroutine();
  return r;
}

void mds_hold_rpc(mds_client* client) { rpc_hold(client->rpc); }

// ---- Message accessors ------------------------------------------------------------------------

juq_rpc_hdr* msg_inline_head(juq_msg* msg) { return static_cast<juq_rpc_hdr*>(msg->get_chunk(msg, 0, nullptr)); }

juq_msg* get_msg_response(juq_msg* msg) { return msg->response; }

// Any bit under JUQ_MSG_ERR_CODE_MASK marks failure; bits outside the mask are ignored here and by
// msg_error_code.
int is_msg_failed(juq_msg* msg) { return (msg->error & JUQ_MSG_ERR_CODE_MASK) != 0 ? 1 : 0; }

uint32_t msg_error_code(juq_msg* msg) { return msg->error & JUQ_MSG_ERR_CODE_MASK; }

juq_rpc* get_msg_ep(juq_msg* msg) {
  // A message without a connection is reported at the site, and nullptr is still returned.
  if (msg->rpc == nullptr) juq_bug_at(__FILE__, "get_msg_ep", kSiteGetMsgEp);
  return msg->rpc;
}

char* get_peer_address_str(juq_msg* msg) {
  // The 128-byte buffer comes from the library's allocator and is released with
  // free_peer_address_str. It holds an empty string when get_msg_ep returns nullptr.
  auto* buf = static_cast<char*>(__juq_malloc(128));
  buf[0] = '\0';
  juq_rpc* rpc = get_msg_ep(msg);
  if (rpc != nullptr) juq_format_netaddr(buf, 128, &rpc->addr);
  return buf;
}

void free_peer_address_str(char* text) { __juq_free(text); }

// ---- Engine --------------------------------------------------------------------------------------

juq_rpc_engine* create_rpc_engine(juq_process* proc, uint8_t role) {
  juq_rpc_engine* eng = juq_rpc_engine_alloc();
  juq_rpc_engine_init(proc, eng, role);
  return eng;
}

void set_engine_node_id(juq_rpc_engine* eng, uint64_t id) {
  // Only the bit of value 1 is added to flags; the other bits are kept.
  eng->flags |= 1u;
  eng->local_id = id;
}

// ---- Log and profiler ---------------------------------------------------------------------------

// The library reads these words on its loop threads while the program may set them.
int get_level(void) { return __atomic_load_n(&__juq_log_level, __ATOMIC_RELAXED); }

void set_level(int level) { __atomic_store_n(&__juq_log_level, level, __ATOMIC_RELAXED); }

void setup_handler(void) { juq_set_log_handler(&log_handler); }

void log_handler(uint8_t level, const char* text, int32_t len) {
  // The uint8_t level widens to int without sign extension, so 200 stays 200. Text and len pass
  // through unchanged.
  qdbus::log::goLogHandler(static_cast<int>(level), text, len);
}

void profiler_enable(int32_t value) { __atomic_store_n(&__juq_profiler_enabled, value, __ATOMIC_RELAXED); }

}  // extern "C"
