/*
 * libjuq_rpc.so.8 (stand-in): RPC engines, connections over TCP, the metadata-server client,
 * client and server endpoints. See platform/juq/README.md for the wire framing and the
 * cluster map.
 *
 * Completions: a submitted request (mds_submit, juq_rpc_call) completes exactly once, on a
 * loop thread of the engine's process: the library sets the message's error word, `response`
 * and (if it was sent) `rpc`, then calls its `done`. After `done` has been called the library
 * no longer touches the request; it holds the response only until `done` returns.
 */
#ifndef JUQ_RPC_H
#define JUQ_RPC_H

#include <juq/juq_io.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directory of the cluster map (one file per cluster name), unless the environment variable
 * JUQ_CLUSTER_MAP_DIR names another. */
#define JUQ_CLUSTER_MAP_DIR_DEFAULT "/etc/juq/clusters"
#define JUQ_CLUSTER_MAP_ENV "JUQ_CLUSTER_MAP_DIR"

/* ---- Engine ---------------------------------------------------------------------------------- */

/* A new, zeroed engine record (never NULL). It lives until juq_rpc_engine_free. */
juq_rpc_engine *juq_rpc_engine_alloc(void);
/* Releases an engine. Its connections (the metadata-server client's included) must have been
 * destroyed and its process's loop must not run (ended or never started; the process itself may
 * still exist). An engine whose loop runs, or one that is not live, is reported with juq_bug_at
 * and kept. NULL is ignored. The authentication domain it carries is not released. */
void juq_rpc_engine_free(juq_rpc_engine *eng);
/* Binds the engine to `proc` (its jobs and connections) with this node's role. 0 = success. */
int juq_rpc_engine_init(juq_process *proc, juq_rpc_engine *eng, uint8_t role);
/* Writes a fresh transaction id: origin = eng->local_id, val unique in this process. */
void juq_rpc_get_new_xid(juq_rpc_engine *eng, juq_xid *xid);
int juq_rpc_set_cluster_id(juq_rpc_engine *eng, const juq_cluster_id *id);
int juq_rpc_set_host_id(juq_rpc_engine *eng, const juq_node_id *id);
int juq_rpc_set_auth_domain(juq_rpc_engine *eng, struct juq_auth_domain *domain);

/* ---- Connection records ------------------------------------------------------------------- */

/* Destroys a connection record whose refcnt is 0: closes its socket, completes what it still
 * holds and frees it. A record with references left is reported with juq_bug_at and kept. */
void juq_rpc_destroy(juq_rpc *rpc);

/* Take / drop one reference on a connection record; the last drop destroys it. A count that is
 * not positive before the change is reported with juq_bug_at and changed all the same. */
static inline void juq_rpc_get(juq_rpc *rpc) {
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_rpc_get", __LINE__);
  __atomic_add_fetch(&rpc->refcnt, 1, __ATOMIC_ACQ_REL);
}
static inline void juq_rpc_put(juq_rpc *rpc) {
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_rpc_put", __LINE__);
  if (__atomic_sub_fetch(&rpc->refcnt, 1, __ATOMIC_ACQ_REL) == 0) juq_rpc_destroy(rpc);
}

/* The local address of a connected (state 1 or 5) or listening record. 0 = success; a negative
 * errno otherwise (-ENOTCONN when it has no socket). */
int juq_rpc_get_local_addr(juq_rpc *rpc, juq_netaddr *addr);

/* ---- Metadata-server client ------------------------------------------------------------------- */

/* A new, zeroed client record (never NULL); give it back with __juq_free(). */
mds_client *mds_client_alloc(void);
/*
 * Sets the client up for the cluster `cluster` on engine `eng` (already initialised): reads the
 * cluster's file from the cluster map and makes the client's connection (client->rpc, refcnt 1:
 * the client's own reference; state 0 until the first request connects it). `opts` must be
 * NULL. The file's servers are read again before every new round of connecting, so that a
 * server that comes back on another address is found; its max_msg_size only here. The client's
 * response time-out starts at the default (see mds_client_set_response_timeout). 0 = success;
 * -ENOENT for a cluster without a file, -EINVAL for a name that is not a plain file name or a
 * file without a usable address, another negative errno when the file cannot be read.
 */
int juq_init_client_env(const char *cluster, juq_rpc_engine *eng, mds_client *client, const void *opts);
/* A request of `size` bytes (at least 24) whose header has len = size, `type` and a fresh
 * transaction id, the rest JUQ_MSG_POISON; NULL when the client is finalised or size is out of
 * range. The program calls it in a section of the engine's process (or on its loop thread); a
 * call elsewhere is reported with juq_bug_at. */
juq_msg *mds_client_alloc_msg(mds_client *client, uint32_t type, uint32_t size);
/*
 * Hands a request to the library (the program calls it in a job). It is sent on the client's
 * connection, connecting first (to each listed server in turn) when there is none; it
 * completes with the response, with the code of an error response, with 40 when no server
 * could be reached (the cluster map is read again before each new connection), 9 when the
 * connection was lost before the response came, 12 when no response came within the response
 * time-out (mds_client_set_response_timeout), 2 when the
 * header's len is below 24, above the message or above the connection's max_msg_size, 34 when
 * the client is finalised. Returns 0 (the outcome always comes through `done`).
 */
int mds_submit(mds_client *client, juq_msg *msg);
/* Completes every pending request with code 34 (synchronously, before returning), closes the
 * connection's socket and drops the client's own reference on client->rpc. Later
 * submissions complete with 34. client->rpc is left in place. */
void mds_client_fini(mds_client *client);
/* Replaces the client's server list by `addr` (used from the next connection on); the cluster
 * map is no longer read for this client. */
int mds_client_set_target(mds_client *client, const juq_netaddr *addr);
/* Connection time-out in milliseconds (<= 0: the default). */
void mds_client_set_conn_timeout(mds_client *client, int32_t timeout_ms);

/* Response time-out of the metadata-server client's requests: a request whose response has not
 * come this long after it was sent completes with code 12 (request timed out); a response that
 * comes later is dropped. The default is JUQ_MDS_DEFAULT_RESPONSE_TIMEOUT_MS, or the value in
 * milliseconds of the environment variable JUQ_MDS_RESPONSE_TIMEOUT_MS when a client is set up
 * (juq_init_client_env). It has to be longer than the longest a server holds a request (a
 * watch). */
#define JUQ_MDS_DEFAULT_RESPONSE_TIMEOUT_MS 30000u
#define JUQ_MDS_RESPONSE_TIMEOUT_ENV "JUQ_MDS_RESPONSE_TIMEOUT_MS"
/* Sets the response time-out of requests sent from now on (<= 0: back to the default). */
void mds_client_set_response_timeout(mds_client *client, int32_t timeout_ms);

/* ---- Endpoints --------------------------------------------------------------------------------- */

/* A new connection record with refcnt 1 (the owner's reference, given back by juq_rpc_close). */
juq_rpc *juq_rpc_alloc_ep(void);
/* Copies `params` into ep->params (zeros replaced by the defaults noted in juq_types.h) and
 * keeps `ops` (not copied: it must outlive the endpoint). 0 = success. */
int juq_rpc_configure_new_ep(juq_rpc *ep, const juq_rpc_params *params, const juq_rpc_ops *ops);
/* Attaches the endpoint to its engine (ep->eng). 0 = success. */
int juq_rpc_attach_new_ep(juq_rpc *ep, juq_rpc_engine *eng);
/* Client endpoint: the server to connect to (from the next connection on). 0 = success. */
int juq_rpc_set_address(juq_rpc *ep, const juq_netaddr *addr);
/* Client endpoint: the peer's identity, recorded in peer_id / peer_role. */
void juq_rpc_set_peer_id(juq_rpc *ep, const juq_node_id *id, uint8_t role);
/*
 * Server endpoint: listens on `addr` (port 0 picks a free port: read it back with
 * juq_rpc_get_local_addr). Works before and after the engine's loop has started. Every
 * request on an accepted connection goes to ep's demux_request on a loop thread. `flags` must
 * be 0. 0 = success; a negative errno otherwise.
 */
int juq_rpc_listen_ext(juq_rpc *ep, const juq_netaddr *addr, uint32_t flags);
/* Client endpoint: sends a request (its header's xid must be fresh: juq_rpc_get_new_xid) and
 * completes it like mds_submit. Returns 0. */
int juq_rpc_call(juq_rpc *ep, juq_msg *msg);
/*
 * Sends a response (from juq_alloc_response or juq_rpc_alloc_error_response) on the accepted
 * connection `ep` (the request's `rpc`), then frees the response and the request it answers.
 * Any thread, any time after demux_request took the request. 0 = sent or queued; -ENOTCONN
 * when the connection is gone (both messages freed all the same); -EMSGSIZE when the response
 * exceeds the connection's max_msg_size (freed, not sent).
 */
int juq_rpc_send(juq_rpc *ep, juq_msg *resp);
/* An error response of `size` bytes (at least 32; JUQ_RPC_ERROR_RESP_SIZE is the usual 48) to
 * the request with header `req_hdr`, carrying `code`; send it with juq_rpc_send(). The client
 * sees the request complete with `code` (and JUQ_MSG_ERR_REMOTE). `ep` is the connection the
 * request came on. NULL when size is out of range. */
juq_msg *juq_rpc_alloc_error_response(juq_rpc *ep, const juq_rpc_hdr *req_hdr, uint32_t code, uint32_t size);
/* An empty response to the request with header `req_hdr`: sent with juq_rpc_send(), it completes
 * the request successfully without a response (the client's `response` stays NULL). */
juq_msg *juq_rpc_alloc_empty_response(juq_rpc *ep, const juq_rpc_hdr *req_hdr);
/* Closes an endpoint: a listening endpoint stops listening and closes its accepted connections;
 * a client endpoint completes its pending requests with 34. Then drops the owner's reference. */
void juq_rpc_close(juq_rpc *ep);
/* Drops the endpoint's socket now (state 7, for good): pending requests complete with 9; an
 * accepted connection's peer sees the connection close. `flags` and `reason` are recorded in
 * the log line only. */
void rpc_abort(juq_rpc *ep, int flags, int reason);

#ifdef __cplusplus
}
#endif

#endif /* JUQ_RPC_H */
