/*
 * libjuq_io.so.8 (stand-in): library processes and their event loops, jobs, sections,
 * messages, addresses, error texts, logging, profiler flag, host id, bug reports, memory.
 *
 * Threads: every operation may be called from any thread unless its comment says otherwise.
 * Callbacks (jobs, completions, request hooks) run on loop threads and must not block.
 */
#ifndef JUQ_IO_H
#define JUQ_IO_H

#include <juq/juq_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Process and event loop -------------------------------------------------------------- */

/* Allocates a process; its loop does not run yet. 0 = success with *proc set; else a negative
 * errno and *proc untouched. */
int juq_process_alloc(juq_process **proc);
/* Stack size of the loop threads started later; the library copies the record. 0 = success. */
int juq_process_set_thread_attr(juq_process *proc, const juq_thread_attr *attr);
/* Starts the loop threads under `name` (copied; cut to 15 bytes). 0 = success; -EALREADY when
 * started before; another negative errno when a thread could not be created. Jobs posted
 * before the start run once it has started. */
int juq_process_start(juq_process *proc, const char *name);
/* Asks the loop to end; returns at once. loop_enter is 0 when it returns. Jobs not yet run
 * are dropped (juq_process_fini frees them). */
void juq_process_terminate(juq_process *proc);
/* Returns once every loop thread has ended (at once if the loop never started). Must not be
 * called on a loop thread of `proc`. Returns 0. */
int juq_process_wait(juq_process *proc);
/* Releases what the process holds (terminating and waiting first if needed): its threads,
 * queued jobs, timers and the sockets of its connections. The record itself is then given
 * back with __juq_free(). */
void juq_process_fini(juq_process *proc);
/* juq_process_fini() and __juq_free() in one call. */
void juq_process_free(juq_process *proc);

/* Environment variable: the longest a piece of loop work (a job, a completion callback with the
 * socket events that led to it, due timers) may hold its loop thread, in milliseconds, read at
 * juq_process_start; default 500, 0 = no bound. Loop work that takes longer is reported with
 * juq_bug_at once it returns: jobs and callbacks must not block. */
#define JUQ_JOB_LIMIT_ENV "JUQ_JOB_LIMIT_MS"

/* Non-zero while the process's event loop runs (a snapshot, read without a lock). */
static inline int juq_process_is_running(const juq_process *proc) {
  return __atomic_load_n(&proc->loop_enter, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

/* The process whose loop thread is calling, or NULL on any other thread. */
juq_process *juq_current_process(void);

/* ---- Jobs ------------------------------------------------------------------------------------ */

/* Job-only operations (mds_submit, mds_client_fini, juq_rpc_call) are called in a job or
 * completion callback, on a loop thread of the process concerned. A call from another thread
 * while that loop runs is reported with juq_bug_at (and then carried out); before the start and
 * after the end of the loop, when no job can run, the direct call is allowed. */

/* Posts fn(arg) / fn(arg1, arg2). Returns at once; fn then runs exactly once, later, on one of
 * the process's loop threads: never inside this call, never on a thread other than a loop
 * thread of `proc`. 0 = queued; -ESHUTDOWN when the process was terminated (fn will not run). */
int juq_call_in_job(juq_process *proc, juq_job_fn fn, void *arg);
int juq_call_in_job2(juq_process *proc, juq_job2_fn fn, void *arg1, void *arg2);

/* ---- Sections ---------------------------------------------------------------------------- */

/*
 * A section runs on the calling thread between juq_move_to_coroutine(proc) and
 * juq_move_from_coroutine(), exclusive of the process's loop work: it starts once no job,
 * completion, request hook or connection event of `proc` is running, and none starts until it
 * ends. Sections of different threads may run at the same time as each other. Sections do not
 * nest, and a loop thread of `proc` cannot enter one (both are reported with juq_bug_at; the
 * section then runs without exclusion). Keep sections short: loop work waits for them.
 */
void juq_move_to_coroutine(juq_process *proc);
void juq_move_from_coroutine(void);

/* ---- Memory ------------------------------------------------------------------------------- */

/* The library's accounted allocator; __juq_free also gives back library records (the process
 * after juq_process_fini, an mds_client after mds_client_fini). NULL is ignored. */
void *__juq_malloc(size_t size);
void __juq_free(void *ptr);

/* ---- Messages ----------------------------------------------------------------------------- */

/* Largest message the library allocates (header included). */
#define JUQ_MAX_MSG_ALLOC (256u << 20)

/* Every byte after the header of a new message (juq_rpc_alloc_output_msg, mds_client_alloc_msg,
 * juq_alloc_response) holds this value until the program writes it: a field that is never
 * written does not pass for a zero. Freed messages are filled with another value. */
#define JUQ_MSG_POISON 0xa5u

/* A message of `size` bytes (at least 24) whose header has len = size, type 0 and a zero
 * transaction id; NULL when size is below 24 or above JUQ_MAX_MSG_ALLOC. */
juq_msg *juq_rpc_alloc_output_msg(uint32_t size);
/* A response of `size` bytes (at least 24) to the request whose header is `req_hdr` (chunk 0 of
 * a request received through demux_request): len = size, the request's type and transaction
 * id. Sending the response with juq_rpc_send() also frees the request. NULL when size is out
 * of range. */
juq_msg *juq_alloc_response(const juq_rpc_hdr *req_hdr, uint32_t size);
/* Frees a message that is not in the library's hands: its buffer, and its hold on `rpc`. A
 * response with holds left, or a request still submitted, is reported with juq_bug_at and
 * not freed. The program calls it in a section (or in a job or callback on a loop thread); a
 * call elsewhere is reported with juq_bug_at and the message freed all the same. A message
 * freed twice, or used after its free (through get_chunk, or handed to the library), is
 * reported with juq_bug_at and nothing else is done: freed records are kept marked for a
 * while (the last 4096 or 16 MiB of them) before their memory is given back. */
void juq_free_msg(juq_msg *msg);

/* Chunk 0 of a message: its header, followed by the payload. */
static inline juq_rpc_hdr *juq_msg_head(juq_msg *msg) {
  return (juq_rpc_hdr *)msg->get_chunk(msg, 0, (uint32_t *)0);
}

void juq_bug_at(const char *file, const char *func, int line);

/* Take / drop one hold on a response record (`_iocount`); the last drop runs its `done`. A
 * count that is not positive before the change is reported with juq_bug_at and changed all
 * the same. */
static inline void juq_msg_io_sched(juq_msg *msg) {
  if (__atomic_load_n(&msg->_iocount, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_msg_io_sched", __LINE__);
  __atomic_add_fetch(&msg->_iocount, 1, __ATOMIC_ACQ_REL);
}
static inline void juq_msg_io_end(juq_msg *msg) {
  if (__atomic_load_n(&msg->_iocount, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, "juq_msg_io_end", __LINE__);
  if (__atomic_sub_fetch(&msg->_iocount, 1, __ATOMIC_ACQ_REL) == 0 && msg->done) msg->done(msg);
}

/* ---- Addresses ------------------------------------------------------------------------------- */

/* Parses "a.b.c.d:port" or "[v6]:port" (port 0-65535). 0 = success; -EINVAL otherwise, with
 * *addr untouched. */
int juq_parse_netaddr(const char *text, juq_netaddr *addr);
/* Writes the text form, zero-terminated. Returns its length, or -EINVAL for an unset address,
 * or -ENOSPC when it does not fit in `size` bytes. */
int juq_format_netaddr(char *buf, size_t size, const juq_netaddr *addr);

/* ---- Errors ----------------------------------------------------------------------------------- */

/* The description of a library code; text owned by the library, never NULL. */
const char *juq_strerror(uint32_t code);
/* The library code for a (positive) errno value. */
uint32_t juq_errno_to_err(int err);

/* ---- Log, profiler, bug reports ----------------------------------------------------------- */

/* Lines at a level up to __juq_log_level reach the handler (0 emergency ... 7 debug). */
extern int __juq_log_level;
/* One line: `len` bytes at `text`, no terminating zero. Called on whichever thread logs
 * (mostly loop threads), possibly several at once. */
typedef void (*juq_log_handler_fn)(uint8_t level, const char *text, int32_t len);
/* Installs the handler for every later line (NULL: lines are dropped, the default). */
void juq_set_log_handler(juq_log_handler_fn handler);

/* 1: completions log their round-trip time at level 7. */
extern int __juq_profiler_enabled;

/* juq_bug_at (above): reports a broken invariant (a line at level 2, a count in
 * juq_stats.bug_reports, and a call of the bug hook) and returns. juq_err: reports a fatal
 * error and aborts. */

/* Called by every juq_bug_at, on the reporting thread, after the report is counted. For tests:
 * platform/juq/testing/juq_contract.h fails a test on any report. NULL removes the hook. */
typedef void (*juq_bug_hook_fn)(const char *file, const char *func, int line);
void juq_set_bug_hook(juq_bug_hook_fn hook);
void juq_err(const char *text, const char *file, int line, const char *func) __attribute__((noreturn));

/* Snapshot of the library's counters. */
void juq_get_stats(juq_stats *stats);

/* ---- Host id ----------------------------------------------------------------------------------- */

/* Reads the host id from the file at `path`: up to 16 hexadecimal digits (an optional "0x"
 * before them, white space around them). 0 = success; a negative errno otherwise, with *id
 * untouched. */
int juq_load_host_id(juq_node_id *id, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* JUQ_IO_H */
