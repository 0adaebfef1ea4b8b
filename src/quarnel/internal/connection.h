// One cluster's connection to its metadata server, opened on first use and shared by the
// cluster's back-end objects.
//
// A Connection bundles the library process with its event loop, the metadata-server client and
// the key-value client over it (plus the RPC engine and authentication domain the client runs
// on). A LazyConnection opens it on the first Acquire, lets any number of operations use it at
// once (each holds a read share from Acquire until it calls the release function), and closes it
// for good in Close, which waits for the operations in flight. A failed opening leaves nothing
// behind and is tried again by the next Acquire; after Close every Acquire fails at once with
// ErrConnectionClosed() ("connection is already closed").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "juq_io/event_loop/evt_loop.h"
#include "juq_io/rpc/engine.h"
#include "juq_io/rpc/mds_client.h"
#include "kvstore/kvstore.h"
#include "quarnel/internal/host.h"

struct juq_auth_domain;

namespace qdbus::quarnel::internal {

class Connection;

// Opens a connection to the metadata servers of cluster clusterName: a library process and its
// event loop (started under the cluster name), an RPC engine in role "TOOL" with a fresh
// authentication domain, the metadata-server client, and the key-value client over it. Fails
// with "failed to create event loop", with the metadata-server client's own error (for instance
// "can't initialize MDS client: -2" for a cluster the library does not know), or with "failed to
// start event loop", the loop errors followed by the library's cause ("failed to create event
// loop: Too many open files"); every failure gives back all that the attempt had made. Opens no
// network connection itself: the client connects on its first request.
base::Result<std::unique_ptr<Connection>> NewConnection(const std::string& clusterName);

// Owned by one LazyConnection, which closes it exactly once. The accessors may be used by any
// thread that holds a read share of the owning LazyConnection.
class Connection {
 public:
  ~Connection();  // gives back what Close has not (Close first on every service path)
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // In this order: stops every watch of the key-value client and waits for them (or for ctx to
  // end; the result is not looked at), closes the metadata-server client (waits until every
  // message allocated from it has been released), stops the event loop and waits for its end,
  // gives back the engine and the authentication domain, frees the library process. When ctx
  // ends before the (already stopped) watches have, they are awaited once the metadata-server
  // client is closed, so none outlives the loop, the engine or the process.
  void Close(const base::Context& ctx);

  kvstore::KVStoreExtended& KeyValue() const { return *kv; }
  rpc::MDSClient& MDSClient() const { return *mds; }

 private:
  friend base::Result<std::unique_ptr<Connection>> NewConnection(const std::string&);
  Connection() = default;
  void releaseEngine();

  std::unique_ptr<event_loop::EvtLoop> loop;
  std::shared_ptr<rpc::MDSClient> mds;
  std::unique_ptr<kvstore::Client> kv;
  rpc::Engine eng;                   // given back by Close
  juq_auth_domain* domain = nullptr;  // given back by Close
  bool closed = false;
};

class LazyConnection;

// The release function of one Acquire: call it exactly once, after the last use of the
// connection, on every path. Calling it a second time, calling one that holds no share (a
// moved-from one), or destroying one that was never called is a programming error: the process
// stops with status 2 and a message saying which (a forgotten release would make the cluster's
// shutdown wait for ever). Move-only; not for concurrent use.
class ReleaseFunc {
 public:
  ReleaseFunc() = default;
  ReleaseFunc(ReleaseFunc&& other) noexcept;
  ReleaseFunc& operator=(ReleaseFunc&& other) noexcept;
  ~ReleaseFunc();

  void operator()();

 private:
  friend class LazyConnection;
  explicit ReleaseFunc(LazyConnection* owner) : owner(owner) {}
  void dropUncalled() const;

  LazyConnection* owner = nullptr;  // null: holds no share
  bool called = false;
};

// What a successful Acquire gives: the connection and the release function of the read share.
struct Acquired {
  Connection* conn = nullptr;
  ReleaseFunc release;
};

class LazyConnection {
 public:
  // How a connection is opened (NewConnection; tests count or delay openings).
  using Opener = std::function<base::Result<std::unique_ptr<Connection>>(const std::string&)>;

  // Not open yet; does no input or output. Every failed opening is logged on logger at error
  // level ("failed to open cluster connection", with the opening's error).
  explicit LazyConnection(std::string clusterName, Opener opener = NewConnection,
                          base::LoggerPtr logger = base::Discard());
  // Closes the connection if Close has not (waiting for operations in flight).
  ~LazyConnection();
  LazyConnection(const LazyConnection&) = delete;
  LazyConnection& operator=(const LazyConnection&) = delete;

  // The open connection and the release function of a read share of it, opening the connection
  // first when it is not open (under the exclusive lock, so one opening serves every caller that
  // waited for it). On failure (the opening's error, or ErrConnectionClosed()) no share is held.
  // On an open connection this is one atomic load (two while closing is possible) and one read
  // share. Do not call while already holding a share of the same connection.
  base::Result<Acquired> Acquire();

  // A read share of the connection if it is open (without opening it; ErrConnectionClosed()
  // otherwise), and from now on every other Acquire fails at once as after Close: for the last
  // work on a connection that is being given up. Close must follow the share's release.
  base::Result<Acquired> AcquireLast();

  // From now on every Acquire fails at once as after Close, while the connection stays open for
  // AcquireLast: for a connection whose last work runs later, on another thread, which takes
  // (and releases) its own share there. Close must follow.
  void RefuseAcquires();

  // Closes for good: from its start every new Acquire fails at once; it waits until every read
  // share has been released, then closes the connection, if one is open, with ctx
  // (Connection::Close). A second Close does nothing more.
  void Close(const base::Context& ctx);

  const std::string& ClusterName() const { return clusterName; }

 private:
  friend class ReleaseFunc;
  enum : uint32_t { kNotOpen = 0, kOpen = 1, kClosed = 2 };

  base::Error lazyInitialize();
  base::Error slowInitialize();
  // A read share of the open connection; ErrConnectionClosed() when none is open.
  base::Result<Acquired> share();
  void release();

  std::atomic<uint32_t> state{kNotOpen};  // written only under the exclusive lock of mu
  // Set when Close begins, before it waits for mu, so that Acquires fail at once meanwhile.
  std::atomic<bool> closing{false};
  std::shared_mutex mu;
  std::unique_ptr<Connection> conn;  // guarded by mu; present exactly while state is kOpen
  const std::string clusterName;
  const Opener opener;
  const base::LoggerPtr logger;
};

// A new, not yet open connection of cluster clusterName, which logs its failed openings on logger.
std::shared_ptr<LazyConnection> NewLazyConnection(std::string clusterName, base::LoggerPtr logger = base::Discard());

}  // namespace qdbus::quarnel::internal
