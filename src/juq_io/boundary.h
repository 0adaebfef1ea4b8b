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
