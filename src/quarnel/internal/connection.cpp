#include "quarnel/internal/connection.h"

#include <juq/brindle_auth.h>
#include <juq/juq_rpc.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "base/fatal.h"

namespace qdbus::quarnel::internal {

namespace {

constexpr rpc::Role_t kRoleTool{4};

juq_rpc_engine* engineHandle(const rpc::Engine& eng) { return static_cast<juq_rpc_engine*>(eng.CPtr()); }

// What failed, with the library's cause (a negative errno) when it gave one.
base::Error libraryFailure(const char* what, int code) {
  if (code >= 0) return base::NewError(what);
  return base::Wrap(base::NewError(std::strerror(-code)), what);
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

base::Result<std::unique_ptr<Connection>> NewConnection(const std::string& clusterName) {
  std::unique_ptr<Connection> c(new Connection());
  int code = 0;
  c->loop = event_loop::New(&code);
  if (!c->loop) return {nullptr, libraryFailure("failed to create event loop", code)};
  c->eng = rpc::NewEngine(*c->loop, kRoleTool);
  c->domain = juq_auth_create_domain();
  juq_rpc_set_auth_domain(engineHandle(c->eng), c->domain);

  auto mds = rpc::NewMDSClient(c->eng, clusterName);
  if (!mds.ok()) {
    c->releaseEngine();
    c->loop->Free();
    return {nullptr, mds.err};
  }
  c->mds = std::move(mds.value);

  if (!c->loop->Start(clusterName, &code)) {
    // The loop never ran: the client is finalised and freed on this thread.
    c->mds->Close();
    c->releaseEngine();
    c->loop->Free();
    return {nullptr, libraryFailure("failed to start event loop", code)};
  }
  c->kv = kvstore::NewClient(c->mds.get());
  return {std::move(c), base::Error()};
}

void Connection::releaseEngine() {
  // The engine first: it carries the domain.
  juq_rpc_engine_free(engineHandle(eng));
  juq_auth_destroy_domain(domain);
  eng = rpc::Engine();
  domain = nullptr;
}

void Connection::Close(const base::Context& ctx) {
  if (closed) return;
  closed = true;
  bool watchesEnded = kv->Close(ctx).ok();
  mds->Close();
  if (!watchesEnded) {
    // ctx ended before every stopped watch did. They end now that their requests fail at once;
    // await them here so that none is left using the client while the loop, the engine and the
    // process go.
    (void)kv->Close(base::Context::Background());
  }
  loop->Stop();
  loop->Wait();
  // The engine's loop has ended, so nothing can run for it any more.
  releaseEngine();
  loop->Free();
}

Connection::~Connection() {
  if (kv && !closed) Close(base::Context::Background());
}

// ---- ReleaseFunc --------------------------------------------------------------------------

ReleaseFunc::ReleaseFunc(ReleaseFunc&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), called(std::exchange(other.called, false)) {}

ReleaseFunc& ReleaseFunc::operator=(ReleaseFunc&& other) noexcept {
  if (this != &other) {
    dropUncalled();
    owner = std::exchange(other.owner, nullptr);
    called = std::exchange(other.called, false);
  }
  return *this;
}

ReleaseFunc::~ReleaseFunc() { dropUncalled(); }

void ReleaseFunc::dropUncalled() const {
  if (owner != nullptr && !called) {
    base::Fatal("cluster connection: the read share of an Acquire was never released");
  }
}

void ReleaseFunc::operator()() {
  if (owner == nullptr) base::Fatal("cluster connection: release function called without an acquired share");
  if (called) base::Fatal("cluster connection: release function of one Acquire called twice");
  called = true;
  owner->release();
}

// ---- LazyConnection -----------------------------------------------------------------------

LazyConnection::LazyConnection(std::string clusterName, Opener opener, base::LoggerPtr logger)
    : clusterName(std::move(clusterName)), opener(std::move(opener)), logger(std::move(logger)) {}

LazyConnection::~LazyConnection() { Close(base::Context::Background()); }

std::shared_ptr<LazyConnection> NewLazyConnection(std::string clusterName, base::LoggerPtr logger) {
  return std::make_shared<LazyConnection>(std::move(clusterName), NewConnection, std::move(logger));
}

base::Result<Acquired> LazyConnection::Acquire() {
  if (base::Error err = lazyInitialize()) return {Acquired{}, err};
  return share();
}

base::Result<Acquired> LazyConnection::share() {
  mu.lock_shared();
  if (!conn) {  // never opened, or closed since the caller's check
    mu.unlock_shared();
    return {Acquired{}, ErrConnectionClosed()};
  }
  return {Acquired{conn.get(), ReleaseFunc(this)}, base::Error()};
}

base::Error LazyConnection::lazyInitialize() {
  uint32_t s = state.load(std::memory_order_acquire);
  if (s == kClosed || closing.load(std::memory_order_acquire)) return ErrConnectionClosed();
  if (s == kNotOpen) return slowInitialize();
  return base::Error();
}

base::Error LazyConnection::slowInitialize() {
  std::unique_lock<std::shared_mutex> lock(mu);
  if (conn) return base::Error();  // opened by the caller we waited for
  if (state.load(std::memory_order_relaxed) == kClosed || closing.load(std::memory_order_acquire)) {
    return ErrConnectionClosed();
  }
  // A failure changes nothing: the next Acquire tries again.
  auto opened = opener(clusterName);
  if (!opened.ok()) {
    // The caller gets the error as well, but only the log tells the operator which cluster.
    logger->Error(opened.err, "failed to open cluster connection");
    return opened.err;
  }
  conn = std::move(opened.value);
  state.store(kOpen, std::memory_order_release);
  return base::Error();
}

base::Result<Acquired> LazyConnection::AcquireLast() {
  RefuseAcquires();
  return share();
}

void LazyConnection::RefuseAcquires() { closing.store(true, std::memory_order_release); }

void LazyConnection::release() { mu.unlock_shared(); }

void LazyConnection::Close(const base::Context& ctx) {
  closing.store(true, std::memory_order_release);
  std::unique_lock<std::shared_mutex> lock(mu);  // waits for every read share
  state.store(kClosed, std::memory_order_release);
  if (conn) {
    conn->Close(ctx);
    conn.reset();
  }
}

}  // namespace qdbus::quarnel::internal
