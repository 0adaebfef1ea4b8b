/*
 * Records shared by libjuq_io.so.8, libjuq_rpc.so.8 and libbrindle_auth.so.8 (stand-in).
 *
 * Every record is allocated and freed by the library. Fields without a leading underscore are
 * part of the interface; fields with one belong to the library and must not be touched unless
 * the comment says how.
 *
 * Counts that the library and the program both change (`juq_msg._iocount`, `juq_rpc.refcnt`)
 * and words that the library changes on its loop threads while the program may read them
 * (`juq_process.loop_enter`, `juq_rpc.state`) are only accessed with the GCC/Clang `__atomic`
 * builtins; the inline helpers in juq_io.h and juq_rpc.h do exactly that.
 */
#ifndef JUQ_TYPES_H
#define JUQ_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define JUQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define JUQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Wire header ------------------------------------------------------------------------- */

/* Transaction id: the originating node and a value unique within the originating process. */
typedef struct juq_xid {
  uint64_t origin;
  uint64_t val;
} juq_xid;

/*
 * The 24-byte header at byte 0 of every message, request and response alike, in the host's
 * byte order. `len` counts the whole message, these 24 bytes included; the payload follows at
 * byte 24.
 */
typedef struct juq_rpc_hdr {
  uint32_t len;
  uint32_t type;
  juq_xid xid;
} juq_rpc_hdr;

#define JUQ_RPC_HDR_SIZE 24u
JUQ_STATIC_ASSERT(sizeof(juq_rpc_hdr) == 24, "juq_rpc_hdr is 24 bytes on the wire");

/* Header type of an error response; its payload starts with the 32-bit error code. */
#define JUQ_RPC_TYPE_ERROR 0xffffffffu
/* Header type of an empty response (24 bytes, the header alone): the request completes
 * successfully without a response (`response` stays NULL). */
#define JUQ_RPC_TYPE_EMPTY 0xfffffffeu
/* Default size of an error response: header, code, the request's type, 16 reserved bytes. */
#define JUQ_RPC_ERROR_RESP_SIZE 48u

/* ---- Identifiers ------------------------------------------------------------------------- */

typedef struct juq_node_id {
  uint64_t id;
} juq_node_id;

typedef struct juq_cluster_id {
  uint64_t val[2];
} juq_cluster_id;

/* ---- Network address ------------------------------------------------------------------------ */

/* An IPv4 or IPv6 address and port. Text forms: "a.b.c.d:port" and "[v6]:port". */
typedef struct juq_netaddr {
  uint16_t family; /* AF_INET or AF_INET6; 0 = unset */
  uint16_t port;   /* host byte order */
  uint32_t scope_id;
  uint8_t addr[16]; /* network byte order; IPv4 uses the first 4 bytes */
} juq_netaddr;

/* ---- Process ------------------------------------------------------------------------------ */

/* Attributes of the loop threads. stack_size in bytes; 0 keeps the system default. */
typedef struct juq_thread_attr {
  uint64_t stack_size;
} juq_thread_attr;

/*
 * One library process: a set of event-loop threads (at least two) sharing one job queue.
 * `name` is the name given to juq_process_start, cut to 15 bytes and zero-terminated.
 * `loop_enter` is non-zero from a successful juq_process_start until juq_process_terminate;
 * read it with juq_process_is_running().
 */
typedef struct juq_process {
  char name[16];
  int32_t loop_enter;
  int32_t _reserved;
  void *_impl;
} juq_process;

typedef void (*juq_job_fn)(void *arg);
typedef void (*juq_job2_fn)(void *arg1, void *arg2);

/* ---- Messages ----------------------------------------------------------------------------- */

/* The error word: bits 0-30 the library code (0 = success); bit 31 a separate flag that the
 * stand-in sets when the code came from the peer in an error response. */
#define JUQ_MSG_ERR_CODE_MASK 0x7fffffffu
#define JUQ_MSG_ERR_REMOTE 0x80000000u

struct juq_rpc;
typedef struct juq_msg juq_msg;

/* Chunk 0 is the whole message, from its juq_rpc_hdr on; `*size` (if not NULL) receives the
 * chunk's capacity in bytes. Other indexes give NULL: messages are one contiguous chunk. */
typedef void *(*juq_msg_get_chunk_fn)(juq_msg *msg, uint32_t index, uint32_t *size);
typedef void (*juq_msg_done_fn)(juq_msg *msg);

struct juq_msg {
  /* Outcome of the last submission: code in bits 0-30, JUQ_MSG_ERR_REMOTE in bit 31. */
  uint32_t error;
  uint32_t _reserved0;
  /* The response of the last submission, or NULL. Set before `done` runs; the library holds
   * it (`_iocount` >= 1) only while `done` runs: take a hold with juq_msg_io_sched() inside
   * `done` to keep it, and drop it with juq_msg_io_end(). */
  juq_msg *response;
  /* The connection the message travelled on, or NULL if it was never sent. A message with
   * `rpc` set holds one reference on that connection; juq_free_msg() gives it back. */
  struct juq_rpc *rpc;
  /* Holds on a response record (signed). Its `done` runs (and frees it) when they reach 0. */
  int32_t _iocount;
  uint32_t _reserved1;
  juq_msg_get_chunk_fn get_chunk;
  /* Request: completion callback, called once per submission on a loop thread.
   * Response: the library's release function, run when `_iocount` reaches 0. */
  juq_msg_done_fn done;
  /* Free for the program; the library never reads or writes it. */
  void *private1;
};

/* ---- Connections and endpoints ---------------------------------------------------------------- */

/* Endpoint (connection) states, kept in juq_rpc.state. */
enum juq_ep_state {
  JUQ_EP_UNCONN = 0,
  JUQ_EP_CONNECT = 1,
  JUQ_EP_AUTH = 2,
  JUQ_EP_AUTHWAIT = 3,
  JUQ_EP_APPWAIT = 4,
  JUQ_EP_WORK = 5, /* connected (or listening) and usable */
  JUQ_EP_HOLDDOWN = 6,
  JUQ_EP_ABORT = 7, /* aborted with rpc_abort(); never usable again */
  JUQ_EP_DESTROY = 8 /* closed with juq_rpc_close() */
};

/* Roles of RPC peers (8-bit). */
enum juq_role {
  JUQ_ROLE_TEST = 0,
  JUQ_ROLE_CLNT = 1,
  JUQ_ROLE_CS = 2,
  JUQ_ROLE_MDS = 3,
  JUQ_ROLE_TOOL = 4,
  JUQ_ROLE_SVC = 5
};

/*
 * Endpoint parameters, copied into the connection's own `params` by
 * juq_rpc_configure_new_ep(). Times in milliseconds; 0 in max_msg_size means the default
 * (JUQ_DEFAULT_MAX_MSG_SIZE); 0 in connect_timeout means JUQ_DEFAULT_CONNECT_TIMEOUT_MS;
 * 0 in response_timeout means no time limit.
 */
typedef struct juq_rpc_params {
  uint32_t alloc_hdr_size;
  uint32_t max_msg_size; /* whole message, header included, both directions */
  uint32_t connect_timeout;
  uint32_t holddown_timeout;
  uint32_t response_timeout;
  uint32_t max_conn_retry;
  uint32_t flags;
} juq_rpc_params;

#define JUQ_DEFAULT_MAX_MSG_SIZE (1u << 20)
#define JUQ_DEFAULT_CONNECT_TIMEOUT_MS 5000u

/*
 * Operations of an endpoint. The stand-in calls only `demux_request`; the other slots are
 * accepted and never called.
 *
 * demux_request(rpc, msg): one incoming request on a connection accepted by a listening
 * endpoint, called on a loop thread. `rpc` is the accepted connection (its `private1` and
 * `private2` are copied from the listening endpoint); `msg->rpc` == rpc. Return 0 to take the
 * request: the program then owns `msg` until it passes it on with juq_rpc_send() (through a
 * response made by juq_alloc_response() / juq_rpc_alloc_error_response()) or frees it with
 * juq_free_msg(). A non-zero result r makes the library answer with an error response carrying
 * code r and free the request itself.
 */
typedef struct juq_rpc_ops {
  int32_t (*demux_request)(struct juq_rpc *rpc, juq_msg *msg);
  int32_t (*hook_response)(struct juq_rpc *rpc, juq_msg *req, juq_msg *resp);
  juq_rpc_hdr *(*get_hdr)(juq_msg *msg);
  void (*state_change)(struct juq_rpc *rpc, uint32_t old_state, uint32_t new_state);
  void (*auth_complete)(struct juq_rpc *rpc, int32_t result);
  int32_t (*authenticate)(struct juq_rpc *rpc, juq_msg *msg);
  int32_t (*accept_payload)(struct juq_rpc *rpc, const juq_rpc_hdr *hdr);
  void (*client_aborted)(struct juq_rpc *rpc);
  int32_t (*keep_waiting)(struct juq_rpc *rpc, juq_msg *msg);
  void (*send_stats)(struct juq_rpc *rpc);
} juq_rpc_ops;

struct juq_rpc_engine;

/*
 * A connection record: a client endpoint, a listening endpoint, a connection accepted by a
 * listening endpoint, or the connection of an mds_client.
 */
typedef struct juq_rpc {
  struct juq_rpc_engine *eng;
  /* enum juq_ep_state; the library changes it on its threads: read with __atomic_load_n. */
  uint32_t state;
  /* References (signed); changed only atomically (juq_rpc_get / juq_rpc_put). The record is
   * destroyed with juq_rpc_destroy() when they reach 0. */
  int32_t refcnt;
  juq_rpc_params params;
  juq_node_id peer_id;
  juq_node_id peer_host;
  uint8_t peer_role;
  uint8_t _reserved[7];
  /* The peer's address (client side: the server currently targeted; accepted connection:
   * the client's address). */
  juq_netaddr addr;
  /* Free for the program. For an accepted connection both are copied from the listening
   * endpoint when the connection is accepted. */
  void *private1;
  void *private2;
  const juq_rpc_ops *_ops;
  void *_impl;
} juq_rpc;

/* ---- Engine, metadata-server client, authentication ------------------------------------------ */

struct juq_auth_domain;

typedef struct juq_rpc_engine {
  juq_process *proc;
  uint64_t local_id; /* this node's id; origin of the transaction ids the engine makes */
  uint32_t flags;    /* the bit of value 1: local_id set by the program */
  uint8_t role;      /* enum juq_role */
  uint8_t _reserved[3];
  juq_node_id host_id;
  juq_cluster_id cluster_id;
  struct juq_auth_domain *auth_domain;
  void *_impl;
} juq_rpc_engine;

typedef struct mds_client {
  /* The client's connection, set by juq_init_client_env(). */
  juq_rpc *rpc;
  juq_rpc_engine *eng;
  void *_impl;
} mds_client;

/* Counters of live library objects and reports, for tests and diagnostics. */
typedef struct juq_stats {
  int64_t msgs_live;      /* every message record not yet freed (requests, responses, ...) */
  int64_t responses_live; /* of those, responses received by clients */
  int64_t rpcs_live;      /* connection records not yet destroyed */
  int64_t allocs_live;    /* __juq_malloc blocks not yet given to __juq_free */
  uint64_t bug_reports;   /* calls of juq_bug_at */
  uint64_t frames_refused; /* frames whose length was below the header or above the maximum */
} juq_stats;

#ifdef __cplusplus
}
#endif

#endif /* JUQ_TYPES_H */
