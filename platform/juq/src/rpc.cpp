// Engines, the metadata-server client with its cluster map, and endpoints.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "conn.h"

namespace juq::detail {
namespace {

// Live engines (allocated, not yet freed).
std::mutex g_engines_mu;
// The vector lives behind a heap pointer that this file never deletes, so static destruction at
// exit never tears it down.
std::vector<juq_rpc_engine*>* g_engines = new std::vector<juq_rpc_engine*>();

// Shared by every engine: fetch_add returns the old value and one is added, so the first xid
// handed out is 1 and each later call gets the next number, whichever engine asks.
std::atomic<uint64_t> g_next_xid{0};

// Its constructor runs during static initialisation, so juq_rpc_destroy is registered through
// SetRpcDestroy before any code in main can run.
struct RegisterDestroy {
  RegisterDestroy() { SetRpcDestroy(&juq_rpc_destroy); }
} g_register_destroy;

// Strips spaces, tabs and carriage returns from both ends, so "  a b\r" becomes "a b" and a line
// of only such characters becomes "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Accepts 1 to 255 bytes with no '/' and neither "." nor "..", so a cluster name such as "../x"
// cannot point outside the map directory.
bool PlainFileName(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > 255 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

struct ClusterEntry {
  std::vector<juq_netaddr> servers;
  uint32_t max_msg_size = JUQ_DEFAULT_MAX_MSG_SIZE;
};

// An unset or empty environment variable falls back to the default directory; cluster "c1" gives
// "<dir>/c1".
std::string ClusterFilePath(const char* cluster) {
  const char* env = getenv(JUQ_CLUSTER_MAP_ENV);
  std::string path = (env != nullptr && env[0] != '\0') ? env : JUQ_CLUSTER_MAP_DIR_DEFAULT;
  path += "/";
  path += cluster;
  return path;
}

// The name is checked before any path is built. On failure, *out keeps its defaults because
// ReadClusterFile writes only on success.
int ReadClusterMap(const char* cluster, ClusterEntry* out, std::string* path) {
  if (!PlainFileName(cluster)) {
    Log(3, "cluster name \"%s\" is not a plain file name", cluster);
    return -EINVAL;
  }
  *path = ClusterFilePath(cluster);
  return ReadClusterFile(*path, &out->servers, &out->max_msg_size);
}

// The response time-out of new metadata-server clients: JUQ_MDS_RESPONSE_TIMEOUT_MS, else the
// default.
uint32_t DefaultResponseTimeoutMs() {
  const char* env = getenv(JUQ_MDS_RESPONSE_TIMEOUT_ENV);
  if (env != nullptr && env[0] != '\0') {
    char* end = nullptr;
    // "250" gives 250. "250ms" leaves end on 'm', and "0" or a value above UINT32_MAX also fail
    // the test; each falls back to the default after logging.
    unsigned long long ms = strtoull(env, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= UINT32_MAX) return static_cast<uint32_t>(ms);
    Log(3, "%s=%s is not a number of milliseconds: using %u", JUQ_MDS_RESPONSE_TIMEOUT_ENV, env,
        JUQ_MDS_DEFAULT_RESPONSE_TIMEOUT_MS);
  }
  return JUQ_MDS_DEFAULT_RESPONSE_TIMEOUT_MS;
}

// Guards every mds_client's `_impl`: a submission on one loop thread may run while the
// finalisation on the other takes `_impl` away and deletes it, so reading the holder and taking
// it away must exclude each other.
std::mutex g_clients_mu;

// Returns a copy of the shared_ptr taken under the lock, so the Conn outlives a concurrent
// mds_client_fini that deletes the holder. Null means the client is not set up or is already
// finalised.
std::shared_ptr<Conn> ClientConn(const mds_client* client) {
  std::lock_guard lock(g_clients_mu);
  if (client->_impl == nullptr) return nullptr;
  return *static_cast<std::shared_ptr<Conn>*>(client->_impl);
}

// A null engine yields null; otherwise the engine's process is resolved through ProcessOf.
std::shared_ptr<Process> EngineProcess(const juq_rpc_engine* eng) { return eng != nullptr ? ProcessOf(eng->proc) : nullptr; }

}  // namespace

// The cluster's file: one server address a line, "max_msg_size=N" optionally, '#' comments.
int ReadClusterFile(const std::string& path, std::vector<juq_netaddr>* servers, uint32_t* max_msg_size,
                    std::string* why) {
  // Puts the message in *why when the caller passed one, else logs it, and returns err unchanged
  // to the caller.
  auto failed = [&](int err, const std::string& text) {
    if (why != nullptr) {
      *why = text;
    } else {
      Log(3, "%s", text.c_str());
    }
    return err;
  };
  std::ifstream in(path);
  if (!in) {
    // errno can be zero after a failed stream open, so ENOENT stands in; the result is returned
    // negated.
    int err = errno != 0 ? errno : ENOENT;
    return failed(-err, "no cluster map file " + path + ": " + strerror(err));
  }
  // Results build up locally, and the caller's outputs are written only after the whole file
  // parses, so any failure leaves them untouched.
  std::vector<juq_netaddr> found;
  uint32_t max = JUQ_DEFAULT_MAX_MSG_SIZE;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    line = Trim(line);
    // A '#' counts as a comment only at the start of a trimmed line; a '#' after an address is
    // part of that address.
    if (line.empty() || line[0] == '#') continue;
    // A prefix test, so "max_msg_size = 65536" yields value "65536". The value must lie between
    // JUQ_RPC_HDR_SIZE and JUQ_MAX_MSG_ALLOC, and if the line appears more than once, the last one
    // wins.
    if (line.rfind("max_msg_size", 0) == 0) {
      size_t eq = line.find('=');
      std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
      char* end = nullptr;
      // end stays null for an empty value, but the empty test runs first on the next line, so *end
      // is never read then.
      unsigned long long v = value.empty() ? 0 : strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < JUQ_RPC_HDR_SIZE || v > JUQ_MAX_MSG_ALLOC) {
        return failed(-EINVAL, path + ":" + std::to_string(lineno) + ": bad max_msg_size");
      }
      max = static_cast<uint32_t>(v);
      continue;
    }
    juq_netaddr a;
    if (juq_parse_netaddr(line.c_str(), &a) != 0) {
      return failed(-EINVAL, path + ":" + std::to_string(lineno) + ": not a server address: " + line);
    }
    found.push_back(a);
  }
  // A file holding only comments or a max_msg_size line is rejected, so a client always has at
  // least one target.
  if (found.empty()) return failed(-EINVAL, path + " lists no server");
  *servers = std::move(found);
  *max_msg_size = max;
  return 0;
}

}  // namespace juq::detail

using namespace juq::detail;

extern "C" {

// ---- Engine -------------------------------------------------------------------------------

juq_rpc_engine* juq_rpc_engine_alloc(void) {
  // Each engine is recorded so that juq_rpc_engine_free can detect a pointer it never handed out
  // or one already freed.
  auto* eng = static_cast<juq_rpc_engine*>(__juq_malloc(sizeof(juq_rpc_engine)));
  if (eng == nullptr) juq_err("cannot allocate an engine", __FILE__, __LINE__, __func__);
  std::lock_guard lock(g_engines_mu);
  g_engines->push_back(eng);
  return eng;
}

// A null engine is ignored. An unknown engine, or one whose process still runs, is reported
// through juq_bug_at and left allocated instead of freed.
void juq_rpc_engine_free(juq_rpc_engine* eng) {
  if (eng == nullptr) return;
  {
    std::lock_guard lock(g_engines_mu);
    auto it = std::find(g_engines->begin(), g_engines->end(), eng);
    if (it == g_engines->end()) {
      juq_bug_at(__FILE__, __func__, __LINE__);  // freed twice, or never allocated here
      return;
    }
    if (eng->proc != nullptr && juq_process_is_running(eng->proc)) {
      juq_bug_at(__FILE__, __func__, __LINE__);  // its loop could still run work for it
      return;
    }
    g_engines->erase(it);
  }
  // The memory is released after the list lock is dropped; the entry is already gone, so a second
  // free of this pointer is reported.
  __juq_free(eng);
}

// The process must be known to ProcessOf. local_id is not set here, so xids carry whatever the
// engine already holds.
int juq_rpc_engine_init(juq_process* proc, juq_rpc_engine* eng, uint8_t role) {
  if (eng == nullptr || !ProcessOf(proc)) return -EINVAL;
  eng->proc = proc;
  eng->role = role;
  return 0;
}

// A null engine gives origin 0; the value comes from the process-wide counter whichever engine
// asks.
void juq_rpc_get_new_xid(juq_rpc_engine* eng, juq_xid* xid) {
  xid->origin = eng != nullptr ? eng->local_id : 0;
  xid->val = g_next_xid.fetch_add(1, std::memory_order_relaxed) + 1;
}

int juq_rpc_set_cluster_id(juq_rpc_engine* eng, const juq_cluster_id* id) {
  if (eng == nullptr || id == nullptr) return -EINVAL;
  eng->cluster_id = *id;
  return 0;
}

int juq_rpc_set_host_id(juq_rpc_engine* eng, const juq_node_id* id) {
  if (eng == nullptr || id == nullptr) return -EINVAL;
  eng->host_id = *id;
  return 0;
}

// Stores the pointer itself, and a null domain is accepted.
int juq_rpc_set_auth_domain(juq_rpc_engine* eng, struct juq_auth_domain* domain) {
  if (eng == nullptr) return -EINVAL;
  eng->auth_domain = domain;
  return 0;
}

// ---- Connection records -------------------------------------------------------------------

void juq_rpc_destroy(juq_rpc* rpc) {
  if (rpc == nullptr) return;
  // Acquire pairs with releases of the count, so a zero seen here means no holder is still using
  // the record.
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) != 0) {
    // Still referenced: freeing it would leave the holders with a dangling record.
    juq_bug_at(__FILE__, __func__, __LINE__);
    return;
  }
  // The Conn is detached before the holder is deleted. Deleting the holder drops only this
  // reference, so the Conn itself may outlive the record.
  if (rpc->_impl != nullptr) {
    auto* holder = static_cast<std::shared_ptr<Conn>*>(rpc->_impl);
    (*holder)->Detach();
    rpc->_impl = nullptr;
    delete holder;
  }
  // The state is marked destroyed just before the memory is freed, and the live-record count in
  // Stats drops by one.
  __atomic_store_n(&rpc->state, JUQ_EP_DESTROY, __ATOMIC_RELEASE);
  free(rpc);
  Stats().rpcs.fetch_sub(1, std::memory_order_relaxed);
}

// Both a record with no Conn and a null addr give -ENOTCONN.
int juq_rpc_get_local_addr(juq_rpc* rpc, juq_netaddr* addr) {
  auto conn = Conn::Of(rpc);
  if (!conn || addr == nullptr) return -ENOTCONN;
  return conn->LocalAddr(addr);
}

// ---- Metadata-server client ---------------------------------------------------------------

mds_client* mds_client_alloc(void) { return static_cast<mds_client*>(__juq_malloc(sizeof(mds_client))); }

// opts must be null. Order matters: a second set-up gets -EALREADY, and the map is read before the
// record is allocated so that a bad map allocates nothing. _impl is published under g_clients_mu
// only after the Conn is fully configured.
int juq_init_client_env(const char* cluster, juq_rpc_engine* eng, mds_client* client, const void* opts) {
  if (cluster == nullptr || client == nullptr || opts != nullptr) return -EINVAL;
  auto proc = EngineProcess(eng);
  if (!proc) return -EINVAL;
  if (ClientConn(client)) return -EALREADY;
  ClusterEntry entry;
  std::string path;
  if (int r = ReadClusterMap(cluster, &entry, &path); r != 0) return r;
  juq_rpc* rec = Conn::NewRecord(eng);
  if (rec == nullptr) return -ENOMEM;
  rec->params.max_msg_size = entry.max_msg_size;
  // The environment variable is re-read at each set-up, so a change affects clients created
  // afterwards.
  rec->params.response_timeout = DefaultResponseTimeoutMs();
  auto conn = std::make_shared<Conn>(proc, rec, Conn::Kind::kClient);
  Conn::Attach(rec, conn);
  conn->SetTargets(entry.servers);
  conn->SetClusterFile(path, cluster);
  client->rpc = rec;
  client->eng = eng;
  {
    std::lock_guard lock(g_clients_mu);
    client->_impl = new std::shared_ptr<Conn>(conn);
  }
  Log(6, "cluster \"%s\": %zu server(s), messages up to %u bytes", cluster, entry.servers.size(), entry.max_msg_size);
  return 0;
}

// Must be called inside a section, as checked by CheckSection. It returns null when the client is
// not set up; otherwise the header gets the type and a fresh xid.
juq_msg* mds_client_alloc_msg(mds_client* client, uint32_t type, uint32_t size) {
  if (client == nullptr) return nullptr;
  CheckSection(EngineProcess(client->eng).get(), __func__);
  if (!ClientConn(client)) return nullptr;
  juq_msg* msg = NewMsg(size, MsgKind::kRequest);
  if (msg == nullptr) {
    Log(3, "cannot allocate a request of %u bytes", size);
    return nullptr;
  }
  juq_rpc_hdr* hdr = juq_msg_head(msg);
  hdr->type = type;
  juq_rpc_get_new_xid(client->eng, &hdr->xid);
  return msg;
}

// Always returns 0 for non-null arguments. A client without a Conn completes the message through
// CompleteAsync with code 34, so the caller sees failure only at completion.
int mds_submit(mds_client* client, juq_msg* msg) {
  if (client == nullptr || msg == nullptr) return -EINVAL;
  CheckJob(EngineProcess(client->eng).get(), __func__);
  if (auto conn = ClientConn(client)) {
    conn->Submit(msg);
  } else {
    CompleteAsync(EngineProcess(client->eng), msg, 34);
  }
  return 0;
}

// _impl is cleared under the lock first, so concurrent ClientConn calls see null. Finalize then
// runs on the Conn, the holder is deleted, and the client's reference to its record is released.
void mds_client_fini(mds_client* client) {
  if (client == nullptr) return;
  CheckJob(EngineProcess(client->eng).get(), __func__);
  void* impl;
  {
    std::lock_guard lock(g_clients_mu);
    impl = client->_impl;
    client->_impl = nullptr;
  }
  if (impl == nullptr) {
    juq_bug_at(__FILE__, __func__, __LINE__);  // never set up, or finalised twice
    return;
  }
  auto* holder = static_cast<std::shared_ptr<Conn>*>(impl);
  (*holder)->Finalize(34, JUQ_EP_UNCONN);
  delete holder;
  RpcPut(client->rpc, "mds_client_fini");
}

int mds_client_set_target(mds_client* client, const juq_netaddr* addr) {
  auto conn = client != nullptr ? ClientConn(client) : nullptr;
  if (!conn || addr == nullptr || addr->family == 0) return -EINVAL;
  // The cluster file is cleared before the single target is set.
  conn->SetClusterFile({});  // an explicit target replaces the cluster map for good
  conn->SetTargets({*addr});
  return 0;
}

void mds_client_set_conn_timeout(mds_client* client, int32_t timeout_ms) {
  if (auto conn = client != nullptr ? ClientConn(client) : nullptr) {
    // Non-positive values are passed on as 0.
    conn->SetConnectTimeout(timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0);
  }
}

void mds_client_set_response_timeout(mds_client* client, int32_t timeout_ms) {
  if (auto conn = client != nullptr ? ClientConn(client) : nullptr) {
    // Non-positive values restore the default, including any override from the environment
    // variable.
    conn->SetResponseTimeout(timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : DefaultResponseTimeoutMs());
  }
}

// ---- Endpoints ----------------------------------------------------------------------------

juq_rpc* juq_rpc_alloc_ep(void) {
  // The record starts with no engine; juq_rpc_attach_new_ep supplies it later.
  juq_rpc* rec = Conn::NewRecord(nullptr);
  if (rec == nullptr) juq_err("cannot allocate an endpoint", __FILE__, __LINE__, __func__);
  return rec;
}

// The params are copied. A zero max_msg_size or connect_timeout takes its default, and ops is
// stored as given, even when null.
int juq_rpc_configure_new_ep(juq_rpc* ep, const juq_rpc_params* params, const juq_rpc_ops* ops) {
  if (ep == nullptr || params == nullptr) return -EINVAL;
  ep->params = *params;
  if (ep->params.max_msg_size == 0) ep->params.max_msg_size = JUQ_DEFAULT_MAX_MSG_SIZE;
  if (ep->params.connect_timeout == 0) ep->params.connect_timeout = JUQ_DEFAULT_CONNECT_TIMEOUT_MS;
  ep->_ops = ops;
  return 0;
}

// Needs an engine whose process resolves. An endpoint that already has a Conn gets -EALREADY.
int juq_rpc_attach_new_ep(juq_rpc* ep, juq_rpc_engine* eng) {
  if (ep == nullptr) return -EINVAL;
  auto proc = EngineProcess(eng);
  if (!proc) return -EINVAL;
  if (ep->_impl != nullptr) return -EALREADY;
  ep->eng = eng;
  Conn::Attach(ep, std::make_shared<Conn>(proc, ep, Conn::Kind::kClient));
  return 0;
}

int juq_rpc_set_address(juq_rpc* ep, const juq_netaddr* addr) {
  auto conn = Conn::Of(ep);
  if (!conn || addr == nullptr || addr->family == 0) return -EINVAL;
  conn->SetTargets({*addr});
  return 0;
}

void juq_rpc_set_peer_id(juq_rpc* ep, const juq_node_id* id, uint8_t role) {
  if (ep == nullptr) return;
  if (id != nullptr) ep->peer_id = *id;
  ep->peer_role = role;
}

int juq_rpc_listen_ext(juq_rpc* ep, const juq_netaddr* addr, uint32_t flags) {
  auto conn = Conn::Of(ep);
  // Any non-zero flags are rejected.
  if (!conn || addr == nullptr || addr->family == 0 || flags != 0) return -EINVAL;
  return conn->Listen(*addr);
}

// Must run on a loop thread when an endpoint is given. Without a Conn, the misuse is reported and
// the message is completed with code 2, yet 0 is still returned.
int juq_rpc_call(juq_rpc* ep, juq_msg* msg) {
  if (msg == nullptr) return -EINVAL;
  if (ep != nullptr) CheckJob(EngineProcess(ep->eng).get(), __func__);
  if (auto conn = Conn::Of(ep)) {
    conn->Submit(msg);
  } else {
    juq_bug_at(__FILE__, __func__, __LINE__);
    CompleteAsync(ep != nullptr ? EngineProcess(ep->eng) : nullptr, msg, 2);
  }
  return 0;
}

int juq_rpc_send(juq_rpc* ep, juq_msg* resp) {
  if (resp == nullptr) return -EINVAL;
  auto conn = Conn::Of(ep);
  if (!conn) {
    juq_bug_at(__FILE__, __func__, __LINE__);
    return -EINVAL;
  }
  return conn->Send(resp);
}

// The payload needs 8 bytes, so size must be at least JUQ_RPC_HDR_SIZE + 8. The payload is zeroed,
// bytes 0 to 3 hold the code and bytes 4 to 7 the request's type, and any extra bytes stay zero.
juq_msg* juq_rpc_alloc_error_response(juq_rpc* ep, const juq_rpc_hdr* req_hdr, uint32_t code, uint32_t size) {
  (void)ep;
  if (size < JUQ_RPC_HDR_SIZE + 8) return nullptr;
  MsgBlock* req = BlockOfHead(req_hdr);
  juq_msg* msg = NewMsg(size, MsgKind::kReply);
  if (msg == nullptr) return nullptr;
  juq_rpc_hdr* hdr = juq_msg_head(msg);
  hdr->type = JUQ_RPC_TYPE_ERROR;
  char* payload = reinterpret_cast<char*>(hdr) + JUQ_RPC_HDR_SIZE;
  memset(payload, 0, size - JUQ_RPC_HDR_SIZE);
  memcpy(payload, &code, sizeof(code));
  // Only when the request's block is found does the reply copy its xid and point back to it
  // through answers.
  if (req != nullptr) {
    hdr->xid = req_hdr->xid;
    memcpy(payload + 4, &req_hdr->type, sizeof(uint32_t));
    reinterpret_cast<MsgBlock*>(msg)->answers = &req->msg;
  }
  return msg;
}

// The reply is header-only, with type JUQ_RPC_TYPE_EMPTY, and is linked to the request like an
// error reply.
juq_msg* juq_rpc_alloc_empty_response(juq_rpc* ep, const juq_rpc_hdr* req_hdr) {
  (void)ep;
  MsgBlock* req = BlockOfHead(req_hdr);
  juq_msg* msg = NewMsg(JUQ_RPC_HDR_SIZE, MsgKind::kReply);
  if (msg == nullptr) return nullptr;
  juq_rpc_hdr* hdr = juq_msg_head(msg);
  hdr->type = JUQ_RPC_TYPE_EMPTY;
  if (req != nullptr) {
    hdr->xid = req_hdr->xid;
    reinterpret_cast<MsgBlock*>(msg)->answers = &req->msg;
  }
  return msg;
}

// Accepted connections are reported and aborted without releasing any reference. A listener is
// closed, any other Conn is finalised to JUQ_EP_DESTROY, and then the caller's reference is
// released.
void juq_rpc_close(juq_rpc* ep) {
  if (ep == nullptr) return;
  auto conn = Conn::Of(ep);
  if (conn && conn->kind() == Conn::Kind::kAccepted) {
    // The library owns accepted connections; the caller holds no owner's reference to give back.
    juq_bug_at(__FILE__, __func__, __LINE__);
    conn->Abort();
    return;
  }
  if (conn) {
    if (conn->kind() == Conn::Kind::kListener) {
      conn->CloseListener();
    } else {
      conn->Finalize(34, JUQ_EP_DESTROY);
    }
  }
  RpcPut(ep, "juq_rpc_close");
}

// flags and reason are only logged; the abort itself ignores them.
void rpc_abort(juq_rpc* ep, int flags, int reason) {
  auto conn = Conn::Of(ep);
  if (!conn) return;
  Log(6, "abort requested (flags %d, reason %d)", flags, reason);
  conn->Abort();
}

}  // extern "C"
