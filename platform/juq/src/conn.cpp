// Connections over TCP: framing by the 24-byte header, responses matched by transaction id,
// connecting (and reconnecting) on demand, listening and accepting.
#include "conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace juq::detail {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kInitialReadBuffer = 4096;
constexpr size_t kMinReadRoom = 1024;

socklen_t ToSockaddr(const juq_netaddr& a, sockaddr_storage* ss) {
  memset(ss, 0, sizeof(*ss));
  if (a.family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    s6->sin6_scope_id = a.scope_id;
    memcpy(&s6->sin6_addr, a.addr, 16);
    return sizeof(*s6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  memcpy(&s4->sin_addr, a.addr, 4);
  return sizeof(*s4);
}

juq_netaddr FromSockaddr(const sockaddr_storage& ss) {
  juq_netaddr a{};
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.family = AF_INET6;
    a.port = ntohs(s6->sin6_port);
    a.scope_id = s6->sin6_scope_id;
    memcpy(a.addr, &s6->sin6_addr, 16);
  } else if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    a.family = AF_INET;
    a.port = ntohs(s4->sin_port);
    memcpy(a.addr, &s4->sin_addr, 4);
  }
  return a;
}

std::string AddrText(const juq_netaddr& a) {
  char buf[128];
  if (juq_format_netaddr(buf, sizeof(buf), &a) < 0) return "?";
  return buf;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

uint32_t Load32(const char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Sends data[*off, len) to a stream socket, advancing *off: 0 once all is sent, else the errno
// that stopped it (EAGAIN or EWOULDBLOCK when the socket is full).
int SendFrom(int fd, const char* data, size_t len, size_t* off) {
  while (*off < len) {
    ssize_t n = send(fd, data + *off, len - *off, MSG_NOSIGNAL);
    if (n > 0) {
      *off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EPIPE;
    }
  }
  return 0;
}

std::pair<uint64_t, uint64_t> XidOf(const char* frame) {
  juq_xid xid;
  memcpy(&xid, frame + offsetof(juq_rpc_hdr, xid), sizeof(xid));
  return {xid.origin, xid.val};
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<Process> proc, juq_rpc* rec, Kind kind) : proc_(std::move(proc)), kind_(kind), rec_(rec) {}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

std::shared_ptr<Conn> Conn::Of(const juq_rpc* rec) {
  if (rec == nullptr || rec->_impl == nullptr) return nullptr;
  return *static_cast<std::shared_ptr<Conn>*>(rec->_impl);
}

juq_rpc* Conn::NewRecord(juq_rpc_engine* eng) {
  auto* rec = static_cast<juq_rpc*>(calloc(1, sizeof(juq_rpc)));
  if (rec == nullptr) return nullptr;
  rec->eng = eng;
  rec->refcnt = 1;
  rec->params.alloc_hdr_size = JUQ_RPC_HDR_SIZE;
  rec->params.max_msg_size = JUQ_DEFAULT_MAX_MSG_SIZE;
  rec->params.connect_timeout = JUQ_DEFAULT_CONNECT_TIMEOUT_MS;
  rec->params.holddown_timeout = 1000;
  Stats().rpcs.fetch_add(1, std::memory_order_relaxed);
  return rec;
}

void Conn::Attach(juq_rpc* rec, std::shared_ptr<Conn> conn) { rec->_impl = new std::shared_ptr<Conn>(std::move(conn)); }

// ---- Completions --------------------------------------------------------------------------

void Conn::Complete(Completion c) {
  juq_msg* msg = c.msg;
  auto* b = reinterpret_cast<MsgBlock*>(msg);
  msg->error = c.word;
  msg->response = c.response;
  if (__atomic_load_n(&__juq_profiler_enabled, __ATOMIC_RELAXED) != 0 && LogEnabled(7)) {
    const juq_rpc_hdr* hdr = juq_msg_head(msg);
    Log(7, "request type %u xid %llu completed with code %u after %lld us", hdr->type,
        static_cast<unsigned long long>(hdr->xid.val), c.word & JUQ_MSG_ERR_CODE_MASK,
        static_cast<long long>((NowNs() - b->submit_ns) / 1000));
  }
  b->in_library.store(0, std::memory_order_release);
  if (msg->done != nullptr) msg->done(msg);
  // From here on the request belongs to the program again; only the response is ours to drop.
  if (c.response != nullptr) juq_msg_io_end(c.response);
}

void CompleteAsync(const std::shared_ptr<Process>& proc, juq_msg* msg, uint32_t code) {
  MsgBlock* b = BlockOf(msg);
  if (b == nullptr) return;
  if (b->in_library.exchange(1, std::memory_order_acq_rel) != 0) {
    juq_bug_at(__FILE__, "submit", __LINE__);
    return;
  }
  if (msg->rpc != nullptr) {
    juq_rpc* old = msg->rpc;
    msg->rpc = nullptr;
    RpcPut(old, "juq_rpc_put");
  }
  auto run = [msg, code] {
    msg->error = code;
    msg->response = nullptr;
    reinterpret_cast<MsgBlock*>(msg)->in_library.store(0, std::memory_order_release);
    if (msg->done != nullptr) msg->done(msg);
  };
  if (!proc || !proc->PostFn(run)) {
    Log(3, "completing a request on the submitting thread: its process runs no jobs");
    run();
  }
}

void Conn::RunDeferred(Deferred& d) {
  if (!d.completions.empty()) {
    if (d.post_completions) {
      auto list = std::make_shared<Completions>(std::move(d.completions));
      auto self = shared_from_this();
      if (!proc_->PostFn([self, list] { list->ForEach([&](Completion& c) { self->Complete(c); }); })) {
        Log(3, "completing requests on the submitting thread: the process runs no jobs");
        list->ForEach([&](Completion& c) { Complete(c); });
      }
    } else {
      d.completions.ForEach([&](Completion& c) { Complete(c); });
    }
  }
  if (d.dispatch) Dispatch();
  for (auto& child : d.to_close) child->Finalize(9, JUQ_EP_UNCONN);
  for (juq_rpc* rec : d.puts) RpcPut(rec, "juq_rpc_put");
}

void Conn::RunDeferredAsLoopWork(Deferred& d) {
  // The completions and request hooks of one socket's events count together against the bound,
  // checked in the last of their pieces (so that a section that follows them finds it done).
  const bool rest = d.dispatch || !d.to_close.empty() || !d.puts.empty();
  int64_t took = 0;
  if (!d.post_completions) {
    // Each completion is a piece of loop work of its own, as if its response had come alone: a
    // section waits for one completion, not for a whole batch of them (each may wake a thread).
    size_t left = d.completions.size();
    d.completions.ForEach([&](Completion& c) {
      const char* what = --left == 0 && !rest ? "completion" : nullptr;
      took += proc_->RunAsLoopWork(what, [&] { Complete(c); }, took);
    });
    d.completions = Completions();
  }
  if (!d.completions.empty() || rest) proc_->RunAsLoopWork("completion", [&] { RunDeferred(d); }, took);
}

void Conn::Dispatch() {
  {
    std::lock_guard lock(mu_);
    if (dispatching_) return;  // that thread hands the queued requests over after its own
    dispatching_ = true;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (to_dispatch_.empty()) {
        dispatching_ = false;
        return;
      }
      dispatch_batch_.swap(to_dispatch_);
    }
    for (juq_msg* msg : dispatch_batch_) {
      juq_rpc* rec = msg->rpc;  // held by the message
      const juq_rpc_ops* ops = rec->_ops;
      int32_t r = (ops != nullptr && ops->demux_request != nullptr) ? ops->demux_request(rec, msg) : 10;
      if (r != 0) {
        juq_msg* reply = juq_rpc_alloc_error_response(rec, juq_msg_head(msg), static_cast<uint32_t>(r),
                                                      JUQ_RPC_ERROR_RESP_SIZE);
        if (reply != nullptr) {
          juq_rpc_send(rec, reply);
        } else {
          FreeMsg(msg);
        }
      }
    }
    dispatch_batch_.clear();
  }
}

// ---- State --------------------------------------------------------------------------------

uint32_t Conn::MaxMsgLocked() const {
  if (rec_ == nullptr || rec_->params.max_msg_size == 0) return JUQ_DEFAULT_MAX_MSG_SIZE;
  return rec_->params.max_msg_size;
}

void Conn::SetStateLocked(uint32_t state) {
  if (rec_ != nullptr) __atomic_store_n(&rec_->state, state, __ATOMIC_RELEASE);
}

std::string Conn::PeerTextLocked() const { return peer_text_.empty() ? std::string("?") : peer_text_; }

std::string Conn::WhoLocked() const { return cluster_.empty() ? std::string() : "cluster \"" + cluster_ + "\": "; }

void Conn::CloseSocketLocked() {
  if (connect_timer_ != 0) {
    proc_->CancelTimer(connect_timer_);
    connect_timer_ = 0;
  }
  if (fd_ >= 0) {
    proc_->Unregister(reg_id_, fd_);
    // A send in progress still uses the socket: its thread closes it, so that the number is not
    // reused meanwhile (and that thread tells its socket from a new one by the number).
    if (sending_) {
      close_after_send_.push_back(fd_);
    } else {
      close(fd_);
    }
    fd_ = -1;
    reg_id_ = 0;
  }
  connecting_ = false;
  want_out_ = false;
  out_.clear();
  out_off_ = 0;
  in_len_ = 0;
}

void Conn::UpdateInterestLocked() {
  if (fd_ < 0) return;
  const bool want = connecting_ || out_off_ < out_.size();
  if (want == want_out_) return;
  want_out_ = want;
  proc_->Modify(reg_id_, fd_, EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u));
}

void Conn::DropLibraryHoldLocked(Deferred& d) {
  if (lib_hold_ && rec_ != nullptr) {
    lib_hold_ = false;
    d.puts.push_back(rec_);
  }
}

// Completes every request sent or waiting to be sent with code (after the lock is released).
void Conn::FailAllLocked(uint32_t code, Deferred& d) {
  for (auto& [key, p] : pending_) {
    (void)key;
    if (p.timer != 0) proc_->CancelTimer(p.timer);
    d.completions.push_back({p.msg, code, nullptr});
  }
  pending_.clear();
  for (juq_msg* msg : queued_) d.completions.push_back({msg, code, nullptr});
  queued_.clear();
}

void Conn::ConnectionLostLocked(uint32_t code, const char* why, Deferred& d) {
  if (fd_ >= 0) {
    Log(kind_ == Kind::kAccepted ? 6 : 4, "%sconnection with %s closed: %s", WhoLocked().c_str(),
        PeerTextLocked().c_str(), why);
  }
  CloseSocketLocked();
  FailAllLocked(code, d);
  if (kind_ == Kind::kAccepted) {
    closed_ = true;
    DropLibraryHoldLocked(d);
  }
  if (!closed_) SetStateLocked(JUQ_EP_UNCONN);
}

// ---- Client side --------------------------------------------------------------------------

void Conn::SetTargets(std::vector<juq_netaddr> targets) {
  std::lock_guard lock(mu_);
  targets_ = std::move(targets);
  target_idx_ = 0;
  if (rec_ != nullptr && !targets_.empty() && fd_ < 0) rec_->addr = targets_[0];
}

void Conn::SetConnectTimeout(uint32_t ms) {
  std::lock_guard lock(mu_);
  connect_timeout_ms_ = ms;
}

void Conn::SetResponseTimeout(uint32_t ms) {
  std::lock_guard lock(mu_);
  if (rec_ != nullptr) rec_->params.response_timeout = ms;
}

void Conn::SetClusterFile(std::string path, std::string cluster) {
  std::lock_guard lock(mu_);
  cluster_file_ = std::move(path);
  if (!cluster.empty()) cluster_ = std::move(cluster);
}

void Conn::Submit(juq_msg* msg) {
  MsgBlock* b = BlockOf(msg);
  if (b == nullptr) return;
  Deferred d;
  d.post_completions = true;  // never complete inside the submitting call
  {
    std::lock_guard lock(mu_);
    if (b->in_library.exchange(1, std::memory_order_acq_rel) != 0) {
      juq_bug_at(__FILE__, "submit", __LINE__);
      return;
    }
    b->submit_ns = NowNs();
    if (msg->rpc != nullptr) {
      // The hold of an earlier attempt that the program left in place: give it back.
      d.puts.push_back(msg->rpc);
      msg->rpc = nullptr;
    }
    if (closed_ || rec_ == nullptr) {
      d.completions.push_back({msg, 34, nullptr});
    } else if (kind_ != Kind::kClient) {
      juq_bug_at(__FILE__, "submit", __LINE__);
      d.completions.push_back({msg, 2, nullptr});
    } else if (fd_ >= 0 && !connecting_) {
      SendRequestLocked(msg, d);
      FlushOrDeferLocked(d);
    } else {
      queued_.push_back(msg);
      if (fd_ < 0) StartConnectLocked(d);
    }
  }
  RunDeferred(d);
}

void Conn::SendRequestLocked(juq_msg* msg, Deferred& d) {
  MsgBlock* b = reinterpret_cast<MsgBlock*>(msg);
  const juq_rpc_hdr* hdr = juq_msg_head(msg);
  const uint32_t len = hdr->len;
  if (len < JUQ_RPC_HDR_SIZE || len > b->capacity || len > MaxMsgLocked()) {
    Log(3, "refusing to send a request of %u bytes (buffer %u, limit %u) to %s", len, b->capacity, MaxMsgLocked(),
        PeerTextLocked().c_str());
    d.completions.push_back({msg, 2, nullptr});
    return;
  }
  const auto key = std::make_pair(hdr->xid.origin, hdr->xid.val);
  if (pending_.count(key) != 0) {
    Log(3, "refusing a request whose transaction id %llu is already pending", static_cast<unsigned long long>(key.second));
    d.completions.push_back({msg, 2, nullptr});
    return;
  }
  uint64_t timer = 0;
  if (rec_->params.response_timeout != 0) {
    timer = proc_->AddTimer(rec_->params.response_timeout, weak_from_this(), &Conn::ResponseTimedOut, key.first,
                            key.second);
  }
  InsertReusing(pending_, spare_pending_, key, Pending{msg, timer});
  msg->rpc = rec_;
  __atomic_add_fetch(&rec_->refcnt, 1, __ATOMIC_ACQ_REL);
  out_.append(Data(b), len);
}

void Conn::FlushOrDeferLocked(Deferred& d) {
  if (DeferToWorkEnd(shared_from_this())) return;
  FlushLocked(d);
}

void Conn::AddRoundFailureLocked(const std::string& text) {
  if (!round_failures_.empty()) round_failures_ += "; ";
  round_failures_ += text;
}

void Conn::StartConnectLocked(Deferred& d) {
  if (target_idx_ == 0) round_failures_.clear();
  if (target_idx_ == 0 && !cluster_file_.empty()) {
    // A new round of connecting: the server may have moved since the map was last read.
    std::vector<juq_netaddr> servers;
    uint32_t max = 0;
    std::string why;
    if (ReadClusterFile(cluster_file_, &servers, &max, &why) == 0) {
      targets_ = std::move(servers);
      if (map_unreadable_) Log(4, "%sthe cluster map can be read again", WhoLocked().c_str());
      map_unreadable_ = false;
    } else if (!map_unreadable_) {
      map_unreadable_ = true;
      Log(4, "%skeeping the %zu server(s) known before: %s", WhoLocked().c_str(), targets_.size(), why.c_str());
    }
  }
  while (target_idx_ < targets_.size()) {
    const juq_netaddr a = targets_[target_idx_];
    const std::string text = AddrText(a);
    int fd = socket(a.family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      AddRoundFailureLocked("cannot make a socket for " + text + ": " + strerror(errno));
      ++target_idx_;
      continue;
    }
    SetNoDelay(fd);
    sockaddr_storage ss;
    socklen_t sl = ToSockaddr(a, &ss);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS) {
      AddRoundFailureLocked("connecting to " + text + " failed: " + strerror(errno));
      close(fd);
      ++target_idx_;
      continue;
    }
    // Writable (the first edge after registering) means the connection is made or failed.
    fd_ = fd;
    connecting_ = true;
    peer_text_ = text;
    if (rec_ != nullptr) rec_->addr = a;
    reg_id_ = proc_->Register(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, shared_from_this());
    want_out_ = true;
    if (reg_id_ == 0) {
      close(fd);
      fd_ = -1;
      connecting_ = false;
      break;
    }
    const uint64_t attempt = ++attempt_;
    uint32_t timeout = connect_timeout_ms_;
    if (timeout == 0 && rec_ != nullptr) timeout = rec_->params.connect_timeout;
    if (timeout == 0) timeout = JUQ_DEFAULT_CONNECT_TIMEOUT_MS;
    std::weak_ptr<Conn> weak = weak_from_this();
    connect_timer_ = proc_->AddTimer(timeout, [weak, attempt] {
      if (auto self = weak.lock()) self->OnConnectTimeout(attempt);
    });
    return;
  }
  target_idx_ = 0;
  if (!queued_.empty() && !unreachable_) {
    // Logged once; later rounds that reach no server either stay silent until one is reached.
    unreachable_ = true;
    Log(4, "%sno server of %zu reachable (%s)", WhoLocked().c_str(), targets_.size(),
        round_failures_.empty() ? "no attempt made" : round_failures_.c_str());
  }
  for (juq_msg* msg : queued_) d.completions.push_back({msg, 40, nullptr});
  queued_.clear();
  SetStateLocked(JUQ_EP_UNCONN);
}

void Conn::ConnectFailedLocked(int err, Deferred& d) {
  AddRoundFailureLocked("connecting to " + PeerTextLocked() + " failed: " + strerror(err));
  CloseSocketLocked();
  ++target_idx_;
  StartConnectLocked(d);
}

void Conn::ConnectedLocked(Deferred& d) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    ConnectFailedLocked(err, d);
    return;
  }
  connecting_ = false;
  if (connect_timer_ != 0) {
    proc_->CancelTimer(connect_timer_);
    connect_timer_ = 0;
  }
  target_idx_ = 0;
  SetStateLocked(JUQ_EP_WORK);
  if (unreachable_) {
    Log(4, "%sconnected to %s: a server is reachable again", WhoLocked().c_str(), PeerTextLocked().c_str());
  } else if (!round_failures_.empty()) {
    Log(6, "%sconnected to %s (%s)", WhoLocked().c_str(), PeerTextLocked().c_str(), round_failures_.c_str());
  } else {
    Log(6, "%sconnected to %s", WhoLocked().c_str(), PeerTextLocked().c_str());
  }
  unreachable_ = false;
  round_failures_.clear();
  std::vector<juq_msg*> queued;
  queued.swap(queued_);
  for (juq_msg* msg : queued) {
    if (fd_ < 0) {  // the connection broke while sending the earlier ones
      d.completions.push_back({msg, 9, nullptr});
      continue;
    }
    SendRequestLocked(msg, d);
    FlushLocked(d);
  }
  UpdateInterestLocked();
}

void Conn::OnConnectTimeout(uint64_t attempt) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    if (!connecting_ || attempt != attempt_) return;
    connect_timer_ = 0;
    ConnectFailedLocked(ETIMEDOUT, d);
  }
  RunDeferred(d);
}

void Conn::ResponseTimedOut(void* self, uint64_t origin, uint64_t val) {
  static_cast<Conn*>(self)->OnResponseTimeout({origin, val});
}

void Conn::OnResponseTimeout(std::pair<uint64_t, uint64_t> key) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    if (!responses_late_) {
      // Further time-outs are not logged until a response arrives again.
      responses_late_ = true;
      Log(4, "%srequest %llu to %s timed out", WhoLocked().c_str(), static_cast<unsigned long long>(key.second),
          PeerTextLocked().c_str());
    }
    d.completions.push_back({it->second.msg, 12, nullptr});
    pending_.erase(it);
  }
  RunDeferred(d);
}

void Conn::Finalize(uint32_t code, uint32_t final_state) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    // Requests sent in the loop work that finalises go out first, as they would have, had their
    // sending not waited for the end of that work.
    if (fd_ >= 0 && !connecting_) FlushLocked(d);
    closed_ = true;
    CloseSocketLocked();
    FailAllLocked(code, d);
    SetStateLocked(final_state);
    if (kind_ == Kind::kAccepted) DropLibraryHoldLocked(d);
  }
  RunDeferred(d);
}

void Conn::Abort() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Log(5, "aborting the connection with %s", PeerTextLocked().c_str());
  }
  Finalize(9, JUQ_EP_ABORT);
}

void Conn::Detach() {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    CloseSocketLocked();
    for (auto& [key, p] : pending_) {
      (void)key;
      if (p.timer != 0) proc_->CancelTimer(p.timer);
      d.completions.push_back({p.msg, 9, nullptr});
    }
    pending_.clear();
    for (juq_msg* msg : queued_) d.completions.push_back({msg, 9, nullptr});
    queued_.clear();
    lib_hold_ = false;
    rec_ = nullptr;
  }
  RunDeferred(d);
}

void Conn::OnProcessShutdown() {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ConnectionLostLocked(9, "the process is finalised", d);
    if (kind_ == Kind::kAccepted) DropLibraryHoldLocked(d);
  }
  RunDeferred(d);
}

int Conn::LocalAddr(juq_netaddr* out) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || connecting_) return -ENOTCONN;
  sockaddr_storage ss;
  socklen_t sl = sizeof(ss);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return -errno;
  *out = FromSockaddr(ss);
  return 0;
}

// ---- Events and framing -------------------------------------------------------------------

void Conn::OnEvents(uint32_t events) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;  // closed after the event was queued
    if (kind_ == Kind::kListener) {
      AcceptLocked(d);
    } else {
      if (connecting_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) ConnectedLocked(d);
      if (fd_ >= 0 && !connecting_) ReadLocked(events, d);
      if (fd_ >= 0 && !connecting_) FlushLocked(d);
    }
  }
  RunDeferredAsLoopWork(d);
}

void Conn::OnWorkEnd() {
  Deferred d;
  {
    std::unique_lock lock(mu_);
    SendOutsideLock(lock, d);
  }
  RunDeferredAsLoopWork(d);
}

// One thread at a time sends outside the lock (sending_), whatever socket is current: it alone
// uses sending_buf_, and what others queue meanwhile waits for it, so it must leave nothing
// behind when it stops. While it is out, others leave it their bytes: a submission's, those of a
// socket made after its own closed under it, and the sends of events that found it out
// (FlushLocked notes them in flush_missed_). Back under the lock, it goes on with the socket that
// is current then, and stops only when nothing is left to send, or when the socket is full and no
// event came while it was out: the writable edge that a full socket owes then comes later, to a
// thread that flushes. An event that came while it was out may have been that very edge (they are
// edge-triggered: there will be no other), so it sends again.
void Conn::SendOutsideLock(std::unique_lock<std::mutex>& lock, Deferred& d) {
  if (sending_) return;  // that thread sends these bytes as well before it stops
  sending_ = true;
  while (fd_ >= 0 && !connecting_ && out_off_ < out_.size()) {
    const int fd = fd_;
    flush_missed_ = false;  // what an event left so far goes out with this send
    sending_buf_.swap(out_);
    size_t off = out_off_;
    out_.clear();
    out_off_ = 0;
    lock.unlock();
    const int err = SendFrom(fd, sending_buf_.data(), sending_buf_.size(), &off);
    lock.lock();
    if (fd != fd_) {
      // Closed meanwhile: what was not sent went with the connection. A socket made since may
      // have bytes queued: the loop goes on with them.
      sending_buf_.clear();
      continue;
    }
    if (off < sending_buf_.size()) {
      // What is left goes first, before what was queued meanwhile.
      sending_buf_.erase(0, off);
      sending_buf_.append(out_);
      out_.swap(sending_buf_);
      sending_buf_.clear();
      if (err != EAGAIN && err != EWOULDBLOCK) {
        sending_ = false;  // so that the socket is closed at once
        ConnectionLostLocked(9, strerror(err), d);
        break;
      }
      if (!flush_missed_) break;  // full: the next writable edge resumes
    } else {
      sending_buf_.clear();
    }
  }
  sending_ = false;
  flush_missed_ = false;
  for (int fd : close_after_send_) close(fd);
  close_after_send_.clear();
  UpdateInterestLocked();
}

void Conn::FlushLocked(Deferred& d) {
  if (sending_) {  // the thread that sends outside the lock sends these bytes too
    flush_missed_ = true;
    return;
  }
  const int err = SendFrom(fd_, out_.data(), out_.size(), &out_off_);
  if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) {  // full: the next writable edge resumes
    ConnectionLostLocked(9, strerror(err), d);
    return;
  }
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  } else if (out_off_ > kReadChunk) {
    out_.erase(0, out_off_);
    out_off_ = 0;
  }
  UpdateInterestLocked();
}

void Conn::ReadLocked(uint32_t events, Deferred& d) {
  // A short read of a stream socket has emptied its receive queue, and bytes arriving after it
  // raise a new edge: the read that would only say EAGAIN is skipped. A peer's close or an
  // error is only seen by reading on until recv says so.
  const bool drain = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  for (;;) {
    // Doubling from a small start: the buffer follows the bytes received, whatever a header
    // announces.
    if (in_.size() - in_len_ < kMinReadRoom) in_.resize(std::max(in_.size() * 2, kInitialReadBuffer));
    const size_t room = in_.size() - in_len_;
    ssize_t n = recv(fd_, in_.data() + in_len_, room, 0);
    if (n > 0) {
      in_len_ += static_cast<size_t>(n);
      if (!ParseLocked(d)) return;
      if (static_cast<size_t>(n) < room && !drain) return;
      continue;
    }
    if (n == 0) {
      ConnectionLostLocked(9, "closed by the peer", d);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    ConnectionLostLocked(9, strerror(errno), d);
    return;
  }
}

bool Conn::ParseLocked(Deferred& d) {
  size_t off = 0;
  while (in_len_ - off >= JUQ_RPC_HDR_SIZE) {
    const uint32_t len = Load32(in_.data() + off);
    const uint32_t max = MaxMsgLocked();
    if (len < JUQ_RPC_HDR_SIZE || len > max) {
      Stats().refused.fetch_add(1, std::memory_order_relaxed);
      Log(3, "refusing a frame of %u bytes from %s (allowed: %u to %u): closing the connection", len,
          PeerTextLocked().c_str(), JUQ_RPC_HDR_SIZE, max);
      ConnectionLostLocked(9, "bad frame length", d);
      return false;
    }
    if (in_len_ - off < len) break;
    HandleFrameLocked(in_.data() + off, len, d);
    off += len;
  }
  if (off > 0) {
    memmove(in_.data(), in_.data() + off, in_len_ - off);
    in_len_ -= off;
  }
  // The buffer grows with the bytes that arrive (ReadLocked), never with what a header
  // announces: a peer that announces a large frame and sends nothing more costs nothing. A
  // buffer left large by a big frame is given back once it is empty.
  if (in_len_ == 0 && in_.size() > 4 * kReadChunk) {
    in_.clear();
    in_.shrink_to_fit();
  }
  return true;
}

void Conn::HandleFrameLocked(const char* frame, uint32_t len, Deferred& d) {
  if (kind_ == Kind::kAccepted) {
    juq_msg* msg = NewMsg(len, MsgKind::kInput);
    if (msg == nullptr || rec_ == nullptr) {
      Log(3, "cannot take a request of %u bytes from %s", len, PeerTextLocked().c_str());
      if (msg != nullptr) FreeMsgUnchecked(msg);
      return;
    }
    memcpy(Data(reinterpret_cast<MsgBlock*>(msg)), frame, len);
    msg->rpc = rec_;
    __atomic_add_fetch(&rec_->refcnt, 1, __ATOMIC_ACQ_REL);
    to_dispatch_.push_back(msg);
    d.dispatch = true;
    return;
  }
  const auto key = XidOf(frame);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    Log(5, "dropping a response from %s for transaction %llu, which is not pending", PeerTextLocked().c_str(),
        static_cast<unsigned long long>(key.second));
    return;
  }
  Pending p = it->second;
  EraseKeeping(pending_, spare_pending_, it);
  if (responses_late_) {
    responses_late_ = false;
    Log(4, "%sresponses from %s arrive again", WhoLocked().c_str(), PeerTextLocked().c_str());
  }
  if (p.timer != 0) proc_->CancelTimer(p.timer);
  if (Load32(frame + offsetof(juq_rpc_hdr, type)) == JUQ_RPC_TYPE_EMPTY) {
    d.completions.push_back({p.msg, 0, nullptr});  // success without a response
    return;
  }
  juq_msg* resp = NewMsg(len, MsgKind::kResponse);
  if (resp == nullptr) {
    d.completions.push_back({p.msg, 1, nullptr});
    return;
  }
  memcpy(Data(reinterpret_cast<MsgBlock*>(resp)), frame, len);
  uint32_t word = 0;
  if (Load32(frame + offsetof(juq_rpc_hdr, type)) == JUQ_RPC_TYPE_ERROR) {
    uint32_t code = len >= JUQ_RPC_HDR_SIZE + 4 ? Load32(frame + JUQ_RPC_HDR_SIZE) & JUQ_MSG_ERR_CODE_MASK : 0;
    if (code == 0) code = 2;  // an error response without a code is malformed
    word = code | JUQ_MSG_ERR_REMOTE;
  }
  d.completions.push_back({p.msg, word, resp});
}

// ---- Listening side -----------------------------------------------------------------------

int Conn::Listen(const juq_netaddr& addr) {
  std::lock_guard lock(mu_);
  if (closed_ || rec_ == nullptr) return -EBADF;
  if (fd_ >= 0 || kind_ != Kind::kClient) return -EALREADY;
  int fd = socket(addr.family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  // A restarted server must be able to take its port back while old connections linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss;
  socklen_t sl = ToSockaddr(addr, &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    Log(3, "cannot listen on %s: %s", AddrText(addr).c_str(), strerror(err));
    close(fd);
    return -err;
  }
  kind_ = Kind::kListener;
  fd_ = fd;
  reg_id_ = proc_->Register(fd, EPOLLIN, shared_from_this());
  if (reg_id_ == 0) {
    close(fd);
    fd_ = -1;
    return -ESHUTDOWN;
  }
  sl = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  peer_text_ = AddrText(FromSockaddr(ss));
  SetStateLocked(JUQ_EP_WORK);
  Log(6, "listening on %s", peer_text_.c_str());
  return 0;
}

void Conn::AcceptLocked(Deferred& d) {
  std::erase_if(children_, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
  for (;;) {
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    int cfd = accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Log(3, "accept on %s failed: %s", peer_text_.c_str(), strerror(errno));
      return;
    }
    if (closed_ || rec_ == nullptr) {
      close(cfd);
      continue;
    }
    SetNoDelay(cfd);
    juq_rpc* child = NewRecord(rec_->eng);
    if (child == nullptr) {
      close(cfd);
      continue;
    }
    child->params = rec_->params;
    child->_ops = rec_->_ops;
    child->private1 = rec_->private1;
    child->private2 = rec_->private2;
    child->addr = FromSockaddr(ss);
    child->state = JUQ_EP_WORK;
    auto conn = std::make_shared<Conn>(proc_, child, Kind::kAccepted);
    Attach(child, conn);
    {
      std::lock_guard child_lock(conn->mu_);
      conn->fd_ = cfd;
      conn->lib_hold_ = true;
      conn->peer_text_ = AddrText(child->addr);
      conn->reg_id_ = proc_->Register(cfd, EPOLLIN | EPOLLRDHUP, conn);
      if (conn->reg_id_ == 0) {
        close(cfd);
        conn->fd_ = -1;
        conn->closed_ = true;
        conn->DropLibraryHoldLocked(d);
        continue;
      }
      Log(6, "accepted a connection from %s on %s", conn->peer_text_.c_str(), peer_text_.c_str());
    }
    children_.push_back(conn);
  }
}

void Conn::CloseListener() {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    if (kind_ == Kind::kListener && fd_ >= 0) Log(6, "no longer listening on %s", peer_text_.c_str());
    closed_ = true;
    CloseSocketLocked();
    SetStateLocked(JUQ_EP_DESTROY);
    for (auto& weak : children_) {
      if (auto child = weak.lock()) d.to_close.push_back(std::move(child));
    }
    children_.clear();
  }
  RunDeferred(d);
}

int Conn::Send(juq_msg* reply) {
  MsgBlock* b = BlockOf(reply);
  if (b == nullptr) return -EINVAL;
  juq_msg* req = b->answers;
  int r = 0;
  Deferred d;
  {
    std::lock_guard lock(mu_);
    const uint32_t len = juq_msg_head(reply)->len;
    if (kind_ != Kind::kAccepted) {
      juq_bug_at(__FILE__, "juq_rpc_send", __LINE__);
      r = -EINVAL;
    } else if (closed_ || fd_ < 0) {
      Log(6, "dropping a response to %s: the connection is closed", PeerTextLocked().c_str());
      r = -ENOTCONN;
    } else if (len < JUQ_RPC_HDR_SIZE || len > b->capacity || len > MaxMsgLocked()) {
      Log(3, "dropping a response of %u bytes to %s (buffer %u, limit %u)", len, PeerTextLocked().c_str(), b->capacity,
          MaxMsgLocked());
      r = -EMSGSIZE;
    } else {
      out_.append(Data(b), len);
      FlushOrDeferLocked(d);
    }
  }
  FreeMsgUnchecked(reply);
  if (req != nullptr) FreeMsg(req);
  RunDeferred(d);
  return r;
}

}  // namespace juq::detail
