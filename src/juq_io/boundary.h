// The binding's own functions at the boundary of the cluster RPC libraries, with C linkage:
// the jobs and completion callbacks the library runs on its loop threads, the callbacks it
// calls back into the program through, and thin steps that the packages call. Not for use
// outside the binding (the exported callbacks are called by the binding's boundary functions).
#pragma once

#include <juq/juq.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Exported wake-up callbacks (each wakes its key in its registry) ------------------------
void reqProcessed(void* key);
void clntHandleMsgResp(void* key);
void notifyEpAttached(void* key);
void notifyEpClosed(void* key);

// ---- Metadata-server client ------------------------------------------------------------------
// In a section on the engine's process: mds_client_alloc_msg.
juq_msg* mds_alloc_msg(juq_rpc_engine* eng, mds_client* client, uint32_t type, uint32_t size);
// Posts submit_msg_(client, msg) to the engine's process; the posting's result.
int submit_msg(juq_rpc_engine* eng, mds_client* client, juq_msg* msg);
// Job: (re)submits the message (fresh transaction id when it travelled before).
void submit_msg_(void* client, void* msg);
// The request's completion callback: holds the response, wakes the submitter.
void mds_msg_done(juq_msg* msg);
// In a section on `proc`: drops the binding's hold on the response and frees the message.
void release_msg(juq_process* proc, juq_msg* msg);
// Post mds_fini_(client) / mds_free_(client) to the engine's process; the posting's result.
int mds_fini(juq_rpc_engine* eng, mds_client* client);
int mds_free(juq_rpc_engine* eng, mds_client* client);
// Jobs: finalise the library client, free it; each then wakes the client's key.
void mds_fini_(void* client);
void mds_free_(void* client);
// The free job's work without the wake-up (for a loop that does not run).
void mds_free_client(mds_client* client);
// In a section: the local address of the client's connection formatted into buf; 0 or a
// negative errno.
int mds_get_local_addr(juq_rpc_engine* eng, mds_client* client, char* buf, size_t len);
// The binding's own hold on the client's connection.
void mds_hold_rpc(mds_client* client);

// ---- Message accessors -------------------------------------------------------------------
juq_rpc_hdr* msg_inline_head(juq_msg* msg);
juq_msg* get_msg_response(juq_msg* msg);
int is_msg_failed(juq_msg* msg);
uint32_t msg_error_code(juq_msg* msg);
juq_rpc* get_msg_ep(juq_msg* msg);
char* get_peer_address_str(juq_msg* msg);
void free_peer_address_str(char* text);

// ---- Library counts, checked at the binding's sites -----------------------------------------
void msg_hold_response(juq_msg* resp);  // +1 _iocount
void msg_drop_response(juq_msg* resp);  // -1 _iocount; at 0 the response's own done
void rpc_hold(juq_rpc* rpc);            // +1 refcnt
void rpc_drop(juq_rpc* rpc);            // -1 refcnt; at 0 juq_rpc_destroy

// ---- Endpoints -----------------------------------------------------------------------------------
// The exported request hook of server endpoints (the demux_request of the binding's operations
// table): hands the request to the endpoint's handler on a new thread and returns 0, or 10 when
// the endpoint is not in the server table. On a loop thread.
int32_t serveInputMsg(juq_rpc* ep, juq_msg* msg);
// A new connection record configured with `params` and the binding's operations table, whose
// private2 names the record itself.
juq_rpc* alloc_ep(const juq_rpc_params* params);
// Post attach_ep_worker(ep, eng) to the engine's process; the posting's result.
int attach_ep_async(juq_rpc* ep, juq_rpc_engine* eng);
// Job: attaches the endpoint to the engine, then wakes the endpoint's key.
void attach_ep_worker(void* ep, void* eng);
// Post rpc_close_worker(ep) to the endpoint's process; the posting's result.
int rpc_close_async(juq_rpc* ep);
// Job: closes the endpoint, then wakes its key.
void rpc_close_worker(void* ep);
// Post rpc_abort_worker(ep); the posting's result. The job holds the record while it is pending
// (a Close meanwhile cannot free it from under the job).
int rpc_abort_async(juq_rpc* ep);
void rpc_abort_worker(void* ep);
// Post rpc_call_worker(ep, msg); the posting's result. The job holds the record like the abort.
int rpc_call_async(juq_rpc* ep, juq_msg* msg);
// Job: a fresh transaction id, msg_done as the completion, then juq_rpc_call. A response of an
// earlier submission of the same message is dropped first.
void rpc_call_worker(void* ep, void* msg);
// The client request's completion callback: holds the response, wakes the submitter.
void msg_done(juq_msg* msg);
// Post rpc_send_worker(ep, resp) to the endpoint's process; the posting's result.
int rpc_send_async(juq_rpc* ep, juq_msg* resp);
// Job: sends the response (the library frees it and its request).
void rpc_send_worker(void* ep, void* resp);
// Parses `text`; on success makes it the endpoint's peer address. The parse result.
int client_rpc_set_address(juq_rpc* ep, const char* text);
// Parses `text`; on success listens on it. The parse result, else the listen result.
int server_rpc_listen(juq_rpc* ep, const char* text);
// A request of `size` bytes with len = size, `type` and a zero transaction id; a message the
// library cannot give is the library's fatal error "allocation failed".
juq_msg* alloc_clnt_req_msg(uint32_t type, uint32_t size);
// Sets the code bits of a request's error word (bit 31 stays): a submission that never reached
// the library.
void msg_set_error(juq_msg* msg, uint32_t code);

// ---- Engine --------------------------------------------------------------------------------
juq_rpc_engine* create_rpc_engine(juq_process* proc, uint8_t role);
void set_engine_node_id(juq_rpc_engine* eng, uint64_t id);

// ---- Log and profiler ----------------------------------------------------------------------
int get_level(void);
void set_level(int level);
void setup_handler(void);
void log_handler(uint8_t level, const char* text, int32_t len);
void profiler_enable(int32_t value);

}  // extern "C"
