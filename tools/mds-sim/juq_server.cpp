#include "juq_server.h"

#include <juq/juq.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qdbus::mdssim {

namespace {

std::string FormatAddr(const juq_netaddr& addr) {
  char buf[64];
  int n = juq_format_netaddr(buf, sizeof buf, &addr);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Sends the answer to a request taken by Demux; the request is freed with it.
void Answer(juq_rpc* rpc, juq_msg* msg, Reply r) {
  const juq_rpc_hdr* req = juq_msg_head(msg);
  juq_msg* resp = nullptr;
  if (r.kind == Reply::Kind::Answer) {
    if (r.message.size() > rpc->params.max_msg_size) {
      // The library would refuse to send it; the client learns why instead of waiting.
      r = Reply::Fail(juq_errno_to_err(EMSGSIZE));
    } else {
      resp = juq_alloc_response(req, static_cast<uint32_t>(r.message.size()));
      if (resp) {
        auto* head = reinterpret_cast<uint8_t*>(juq_msg_head(resp));
        std::copy(r.message.begin() + JUQ_RPC_HDR_SIZE, r.message.end(), head + JUQ_RPC_HDR_SIZE);
      } else {
        r = Reply::Fail(juq_errno_to_err(ENOMEM));
      }
    }
  }
  if (r.kind == Reply::Kind::Empty) resp = juq_rpc_alloc_empty_response(rpc, req);
  if (r.kind == Reply::Kind::Drop) {
    rpc_abort(rpc, 0, 0);
    r.code = 9;  // never arrives: sending on the aborted connection only frees the messages
  }
  if (!resp) resp = juq_rpc_alloc_error_response(rpc, req, r.code, JUQ_RPC_ERROR_RESP_SIZE);
  // The result is dropped on purpose: a client that went away meanwhile has nothing to learn,
  // and the library frees both messages whatever happened.
  (void)juq_rpc_send(rpc, resp);
}

bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string ClusterMapDir() {
  const char* env = std::getenv(JUQ_CLUSTER_MAP_ENV);
  return env && *env ? env : JUQ_CLUSTER_MAP_DIR_DEFAULT;
}

struct JuqServer::Inflight {
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // guarded by mu
  int64_t jobs = 0;      // guarded by mu: requests taken and not yet handed to the service
};

base::Result<std::unique_ptr<JuqServer>> JuqServer::Start(JuqServerOptions options) {
  using R = base::Result<std::unique_ptr<JuqServer>>;
  if (!PlainFileName(options.cluster)) return R{nullptr, base::NewError("bad cluster name \"" + options.cluster + "\"")};
  auto ctl = SplitHostPort(options.control);
  if (!ctl.ok()) return R{nullptr, ctl.err};
  juq_netaddr listen{};
  if (juq_parse_netaddr(options.listen.c_str(), &listen) != 0) {
    return R{nullptr, base::NewError("bad listen address \"" + options.listen + "\"")};
  }

  std::unique_ptr<JuqServer> s(new JuqServer());
  s->inflight_ = std::make_unique<Inflight>();
  s->service_ = std::make_unique<Service>(std::move(options.service));
  if (!options.state_file.empty()) {
    if (base::Error err = s->service_->LoadState(options.state_file)) return R{nullptr, err};
    s->state_file_ = options.state_file;
  }
  auto fail = [&s](const std::string& what, int rc) {
    s->Stop();
    return R{nullptr, base::NewError(what + " failed: " + std::strerror(rc < 0 ? -rc : rc))};
  };

  if (int rc = juq_process_alloc(&s->proc_); rc != 0) {
    s->proc_ = nullptr;
    return fail("juq_process_alloc", rc);
  }
  if (int rc = juq_process_start(s->proc_, "mds-sim"); rc != 0) return fail("juq_process_start", rc);
  s->eng_ = juq_rpc_engine_alloc();
  if (int rc = juq_rpc_engine_init(s->proc_, s->eng_, JUQ_ROLE_MDS); rc != 0) return fail("juq_rpc_engine_init", rc);

  s->ep_ = juq_rpc_alloc_ep();
  juq_rpc_params params{};
  params.max_msg_size = options.max_msg_size;
  // The library keeps a pointer to the operations: they live as long as the program.
  static const juq_rpc_ops kOps = [] {
    juq_rpc_ops ops{};
    ops.demux_request = &JuqServer::Demux;
    return ops;
  }();
  if (int rc = juq_rpc_configure_new_ep(s->ep_, &params, &kOps); rc != 0) return fail("juq_rpc_configure_new_ep", rc);
  s->ep_->private1 = s.get();
  if (int rc = juq_rpc_attach_new_ep(s->ep_, s->eng_); rc != 0) return fail("juq_rpc_attach_new_ep", rc);
  if (int rc = juq_rpc_listen_ext(s->ep_, &listen, 0); rc != 0) return fail("listen on " + options.listen, rc);
  juq_netaddr local{};
  if (int rc = juq_rpc_get_local_addr(s->ep_, &local); rc != 0) return fail("juq_rpc_get_local_addr", rc);
  s->address_ = FormatAddr(local);

  auto control = ControlServer::Start(*s->service_, ctl.value.first, ctl.value.second);
  if (!control.ok()) {
    s->Stop();
    return R{nullptr, control.err};
  }
  s->control_ = std::move(control.value);

  if (options.register_cluster) {
    const std::string dir = options.map_dir.empty() ? ClusterMapDir() : options.map_dir;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir " + dir, errno);
    const std::string path = dir + "/" + options.cluster;
    const std::string tmp = dir + "/." + options.cluster + ".mds-sim." + std::to_string(::getpid());
    // The clients' maximum message size follows the server's when it is not the default.
    std::string content = s->address_ + "\n";
    if (options.max_msg_size != 0) content += "max_msg_size=" + std::to_string(options.max_msg_size) + "\n";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << content;
      out.close();
      if (!out) return fail("write " + tmp, EIO);
    }
    // Renamed into place so that a reader never sees half a file.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      std::remove(tmp.c_str());
      return fail("rename to " + path, err);
    }
    s->cluster_file_ = path;
    s->cluster_file_content_ = content;
  }
  return R{std::move(s), {}};
}

JuqServer::~JuqServer() { Stop(); }

// A server going down answers nothing more: it drops the connection, as a real server's end
// does, so that the client resubmits to the server that comes back.
static int32_t DropWhileClosing(juq_rpc* rpc, juq_msg* msg) {
  rpc_abort(rpc, 0, 0);
  juq_free_msg(msg);  // on the loop thread that runs the hook
  return 0;
}

int32_t JuqServer::Demux(juq_rpc* rpc, juq_msg* msg) {
  auto* s = static_cast<JuqServer*>(rpc->private1);
  {
    std::lock_guard<std::mutex> lock(s->inflight_->mu);
    if (s->inflight_->closing) return DropWhileClosing(rpc, msg);
    ++s->inflight_->jobs;
  }
  // Handled in a job of its own rather than here, so that the answer (which may be sent at
  // once) never races the library's own bookkeeping of this call.
  if (juq_call_in_job2(s->proc_, &JuqServer::HandleJob, s, msg) != 0) {
    {
      std::lock_guard<std::mutex> lock(s->inflight_->mu);
      if (--s->inflight_->jobs == 0) s->inflight_->cv.notify_all();
    }
    return DropWhileClosing(rpc, msg);
  }
  return 0;
}

void JuqServer::HandleJob(void* server, void* m) {
  auto* s = static_cast<JuqServer*>(server);
  auto* msg = static_cast<juq_msg*>(m);
  juq_rpc* rpc = msg->rpc;
  uint32_t capacity = 0;
  auto* head = static_cast<const uint8_t*>(msg->get_chunk(msg, 0, &capacity));
  const size_t size = std::min<size_t>(capacity, juq_msg_head(msg)->len);
  s->service_->Handle(std::span<const uint8_t>(head, size), [rpc, msg](Reply r) { Answer(rpc, msg, std::move(r)); });
  std::lock_guard<std::mutex> lock(s->inflight_->mu);
  if (--s->inflight_->jobs == 0) s->inflight_->cv.notify_all();
}

void JuqServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Parked requests are answered first, and everything after is dropped at once; then the
  // requests still queued as jobs run out before the loop ends, so that none is lost with it.
  if (service_) service_->Shutdown();
  if (control_) control_->Stop();
  if (inflight_) {
    std::unique_lock<std::mutex> lock(inflight_->mu);
    inflight_->closing = true;
    inflight_->cv.wait(lock, [this] { return inflight_->jobs == 0; });
  }
  if (ep_) juq_rpc_close(ep_);
  ep_ = nullptr;
  if (proc_) {
    juq_process_terminate(proc_);
    juq_process_wait(proc_);
    juq_process_free(proc_);
    proc_ = nullptr;
  }
  // The store no longer changes: it is kept for the next start.
  if (!state_file_.empty() && service_) {
    if (base::Error err = service_->SaveState(state_file_)) state_error_ = err;
  }
  if (!cluster_file_.empty()) {
    std::ifstream in(cluster_file_);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Another server may have taken the cluster's name over meanwhile; its file stays.
    if (in.good() || in.eof()) {
      if (content == cluster_file_content_) std::remove(cluster_file_.c_str());
    }
  }
}

}  // namespace qdbus::mdssim
