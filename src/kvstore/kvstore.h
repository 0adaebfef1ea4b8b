// Client of a cluster's versioned key-value store, kept by the cluster's metadata server.
//
// Every operation is one request message of RPC type 576 sent through the connection's
// metadata-server client (rpc::MDSClient) and answered by one response of the same layout
// (see internal.h for the wire layout). Paged reads (GetFull, GetFullAndWatch) and watches
// (Watch) are built on the single read and run their watches on threads of their own.
//
// Keys and values are byte strings (std::string holding arbitrary bytes). Keys and values given
// to an operation are copied into the request. The records of a read's result (GetResponse, also
// the Response of GetFullAndWatch) are fresh copies owned by the caller; the records of a watch's
// batches are shared with the watch and are only to be read (see WatchResponse).
//
// Thread-safety: any number of operations may run on one Client at the same time, from any
// thread. Results are plain values owned by the caller, but for the records of watch batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace qdbus::rpc {
class MDSClient;
}  // namespace qdbus::rpc

namespace qdbus::kvstore {

// ---------------------------------------------------------------------------------------------
// Operation codes, message flags and item flags (signed 64-bit in memory, unsigned 32-bit on the
// wire).

using Op = int64_t;
inline constexpr Op OpPut = 1;        // Put, Create, MultiPut
inline constexpr Op OpGet = 2;        // Get of one key
inline constexpr Op OpKeepAlive = 3;  // KeepAlive
inline constexpr Op OpGetRange = 4;   // Get of a range (an OpGet made ranged)
inline constexpr Op OpWatch = 5;      // every request of a watch
inline constexpr Op OpDelete = 6;     // Delete, MultiDelete

using Flag = int64_t;
inline constexpr Flag FlagMore = 1;         // response: more items remain after the ones carried
inline constexpr Flag FlagContinue = 4;     // request: the item's key is a continuation key
inline constexpr Flag FlagReportEmpty = 8;  // request: answer a watch at once, even without items
inline constexpr Flag FlagDeleteOne = 16;   // request: a single-key Delete

using ItemFlag = int64_t;
inline constexpr ItemFlag ItemFlagExpired = 1;  // removed because its time to live ran out (with 4)
inline constexpr ItemFlag ItemFlagDeleted = 4;  // the key was removed

// The bytes of a single-item request besides its key and value: the message's head, RPC header
// included, and the item's head (internal.h). A request of key k and value v is this plus k + v
// bytes long.
inline constexpr size_t kSingleItemRequestOverhead = 160;

// ---------------------------------------------------------------------------------------------
// Records.

// One key with its value and metadata.
struct KV {
  std::string Key;
  std::string Value;
  uint64_t Generation = 0;
  ItemFlag Flags = 0;
  // Time to live; whole seconds on the wire (a fraction is dropped when sent).
  std::chrono::nanoseconds TTL{0};

  // A new, independent record with the same content.
  std::shared_ptr<KV> copy() const;

  friend bool operator==(const KV&, const KV&) = default;
};

// A key with the generation the store gave it (results of the multi-item requests).
struct Item {
  std::string Key;
  uint64_t Generation = 0;

  friend bool operator==(const Item&, const Item&) = default;
};

struct PutResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};

struct DeleteResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};

struct KeepAliveResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};

struct MultiPutResponse {
  uint64_t StorageGeneration = 0;
  std::vector<Item> Items;
};

struct MultiDeleteResponse {
  uint64_t StorageGeneration = 0;
  std::vector<Item> Items;
};

// The result of a read, and the state of a watch. KVs are in ascending bytewise order of their
// keys, at most one per key. Entries merged in from changes (the catch-up of a full read) may
// carry ItemFlagDeleted, possibly with ItemFlagExpired: a key deleted meanwhile stays in the list
// as a marked entry. A watch's state holds live keys only, so that no deletion is reported twice.
struct GetResponse {
  uint64_t StorageGeneration = 0;
  std::vector<std::shared_ptr<KV>> KVs;
  // Set by a single read when the store holds more items than it sent; never by a full read.
  bool More = false;

  // Package-internal merge operations (paged reads and watches).
  // Inserts kv in key order, or replaces the entry of the same key when kv's generation is
  // strictly greater. kv itself is stored, not a copy.
  void update(std::shared_ptr<KV> kv);
  // A new, independent response (every entry copied).
  GetResponse copy() const;
  // Applies one change to a watch's state, which holds live keys only: a deletion removes the
  // key's entry when it is newer; any other change as update.
  void follow(std::shared_ptr<KV> kv);
  // Drops the entries marked deleted (a result becoming a watch's state).
  void dropDeleted();
  // The changes that lead from older to newer (either may be null), sorted by generation. An
  // entry marked deleted counts as an absent key, except that newer's marked entry of a key that
  // older has live is its deletion, with the store's flags. A key that newer lacks is deleted at
  // newer's storage generation (expired too when it had a time to live).
  static std::vector<std::shared_ptr<KV>> diff(const GetResponse* older, const GetResponse* newer);
};

// One batch of a watch.
//
// Its records are shared with the watch that sent it. The watch keeps the very records of a batch
// of changes as its own state (GetResponse::follow stores the pointers, not copies) and reads them
// again on its own thread while the receiver may still hold the batch: when it merges later
// changes, and when, after the store's history has moved past it, it reads everything again and
// compares that with its state (a resync; the batch of a resync carries copies). Receivers only
// read a batch's records, from any thread; one that needs a changed record changes a copy
// (KV::copy). A record changed in place races the watch's thread and can make a later resync
// report changes that never happened, or miss some.
struct WatchResponse {
  uint64_t StorageGeneration = 0;
  std::vector<std::shared_ptr<KV>> KVs;
  // The final batch: the watch has ended; Error tells why (no error when it was stopped).
  bool Closed = false;
  base::Error Error;
};

// The receiving side of a watch's queue (room for one batch). The watch thread is its only
// sender and closes it after the final batch.
using WatchChan = base::Channel<WatchResponse>;

// Stops a watch (cancels its own context). Calling it again, or after the watch ended, does
// nothing further.
using StopFunc = std::function<void()>;

// The results of GetFullAndWatch.
struct GetFullAndWatchResponse {
  GetResponse Response;
  WatchChan Chan{1};
  StopFunc Stop;
};

// The results of Watch.
struct WatchStream {
  WatchChan Chan{1};
  StopFunc Stop;
};

// ---------------------------------------------------------------------------------------------
// Options.

// The option context of one request (internal.h).
struct opCtx;

// An option of one request: a function that changes the request's option context. Options are
// applied in the order given, then validated; an invalid combination is a programming error
// that stops the process with status 2.
using OpOpt = std::function<void(opCtx&)>;
using OpOpts = std::vector<OpOpt>;

// Makes a read or a watch cover every key that begins with the operation's key.
OpOpt WithPrefix();
// Continues a ranged read after the given key (the paged read).
OpOpt WithContinue(std::string key);
// The storage generation sent in the message (watch requests).
OpOpt WithStorageGeneration(uint64_t generation);
// The generation sent in the single item (Create uses 1).
OpOpt WithItemGeneration(uint64_t generation);
// The handler of failed watch requests: no error back lets the watch retry after a back-off;
// an error back ends the watch with that error.
OpOpt WithWatchHandleError(std::function<base::Error(base::Error)> handler);
// Hands every batch of a watch, its final batch included, to `deliver` on the watch's own thread
// instead of queuing it on the watch's channel, which then only closes at the end. For a consumer
// that hands each batch on anyway: it saves a thread and a hand-over. deliver gets the watch's
// context, which ends when the watch is stopped; the watch goes on with its next request once
// deliver returns, or ends when its context has ended meanwhile (to end the watch, deliver stops
// it). The final batch comes once, also for a watch whose start the closing client refused; no
// batch comes after it. The catch-up watch of a paged read never delivers this way.
using WatchDeliverFn = std::function<void(const base::Context& ctx, WatchResponse batch)>;
OpOpt WithWatchDeliver(WatchDeliverFn deliver);
// Every request message of the operation keeps `hold` until the message is freed, which, also
// when the caller's context ended first, is only once the request has ended in the library
// (answered or failed). Lets a caller that gave up learn when its request can no longer land.
OpOpt WithRequestHold(std::shared_ptr<const void> hold);
// When a request message of the operation is given up (its caller's context ended while the
// library held it), `ended` gets the library's outcome of that request once the library is done
// with it, on the thread that waits for that: no error when the server answered without one (the
// answer is not read, so a delete that removed nothing counts as none), the library error
// otherwise. It comes before the message lets go of WithRequestHold's `hold`. Nothing comes for
// a request whose outcome the operation itself returned.
OpOpt WithGivenUpEnd(std::function<void(base::Error)> ended);

// The error of a multi-item request larger than the connection's maximum message size:
// "kv: max message size exceeded". Always the same value.
const base::Error& ErrMaxMsgSize();

// ---------------------------------------------------------------------------------------------
// The client.

// The interface of the client. Every operation takes a cancellation context first; on failure
// the result is empty (default) and only the error counts.
class KVStoreExtended {
 public:
  virtual ~KVStoreExtended() = default;

  // Stops every running watch and waits until each has ended (or ctx ends: its error).
  virtual base::Error Close(const base::Context& ctx) = 0;
  // Put that succeeds only when the key is absent (library code 70 when it exists).
  virtual base::Result<PutResponse> Create(const base::Context& ctx, const std::string& key,
                                           const std::string& val, const OpOpts& options = {}) = 0;
  // Removes a key (library code 8 when nothing was removed).
  virtual base::Result<DeleteResponse> Delete(const base::Context& ctx, const std::string& key,
                                              const OpOpts& options = {}) = 0;
  // One read request: a key, or (WithPrefix) the first page of a range.
  virtual base::Result<GetResponse> Get(const base::Context& ctx, const std::string& key,
                                        const OpOpts& options = {}) = 0;
  // A complete read of a key or range, page after page, caught up to the last page's storage
  // generation. More is always false.
  virtual base::Result<GetResponse> GetFull(const base::Context& ctx, const std::string& key,
                                            const OpOpts& options = {}) = 0;
  // GetFull, then a watch that delivers every later change from the result's storage generation
  // on. On error no watch is left running.
  virtual base::Result<GetFullAndWatchResponse> GetFullAndWatch(const base::Context& ctx,
                                                                const std::string& key,
                                                                const OpOpts& options = {}) = 0;
  // Restarts a key's time to live; an absent key gives generation 0 without error.
  virtual base::Result<KeepAliveResponse> KeepAlive(const base::Context& ctx, const std::string& key,
                                                    const OpOpts& options = {}) = 0;
  // Removes every record's key in one request (kvs must not be empty).
  virtual base::Result<MultiDeleteResponse> MultiDelete(const base::Context& ctx, const std::vector<KV>& kvs,
                                                        const OpOpts& options = {}) = 0;
  // Writes every record in one request (kvs must not be empty).
  virtual base::Result<MultiPutResponse> MultiPut(const base::Context& ctx, const std::vector<KV>& kvs,
                                                  const OpOpts& options = {}) = 0;
  // Writes a key (library code 203 when the store refused it).
  virtual base::Result<PutResponse> Put(const base::Context& ctx, const std::string& key, const std::string& val,
                                        const OpOpts& options = {}) = 0;
  // A watch that reads the current content itself and delivers the changes after it. A failure
  // to start arrives as the final batch.
  virtual WatchStream Watch(const base::Context& ctx, const std::string& key, const OpOpts& options = {}) = 0;
};

class watchRegistry;       // watch_internal.h
struct newMessageResult;   // internal.h
struct getResult;          // internal.h
class requestMsg;          // internal.h

// The only implementation of KVStoreExtended. Not copyable or movable (running watches refer
// to it). Close must have returned without error before the client is destroyed while watches
// may run.
class Client final : public KVStoreExtended {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error Close(const base::Context& ctx) override;
  base::Result<PutResponse> Create(const base::Context& ctx, const std::string& key, const std::string& val,
                                   const OpOpts& options = {}) override;
  base::Result<DeleteResponse> Delete(const base::Context& ctx, const std::string& key,
                                      const OpOpts& options = {}) override;
  base::Result<GetResponse> Get(const base::Context& ctx, const std::string& key,
                                const OpOpts& options = {}) override;
  base::Result<GetResponse> GetFull(const base::Context& ctx, const std::string& key,
                                    const OpOpts& options = {}) override;
  base::Result<GetFullAndWatchResponse> GetFullAndWatch(const base::Context& ctx, const std::string& key,
                                                        const OpOpts& options = {}) override;
  base::Result<KeepAliveResponse> KeepAlive(const base::Context& ctx, const std::string& key,
                                            const OpOpts& options = {}) override;
  base::Result<MultiDeleteResponse> MultiDelete(const base::Context& ctx, const std::vector<KV>& kvs,
                                                const OpOpts& options = {}) override;
  base::Result<MultiPutResponse> MultiPut(const base::Context& ctx, const std::vector<KV>& kvs,
                                          const OpOpts& options = {}) override;
  base::Result<PutResponse> Put(const base::Context& ctx, const std::string& key, const std::string& val,
                                const OpOpts& options = {}) override;
  WatchStream Watch(const base::Context& ctx, const std::string& key, const OpOpts& options = {}) override;

  // The local address of the connection to the metadata server, as the metadata-server client
  // gives it. Sends nothing.
  base::Result<std::string> GetLocalAddr();

  // ---- Package-internal (src/kvstore and its tests) ----------------------------------------

  // Builds one single-item request: options applied in order, validated, message allocated at
  // 160 + key + value bytes and filled. The only error is the allocation's.
  base::Result<newMessageResult> newMessage(Op op, const std::string& key, const std::string& val,
                                            const OpOpts& options);
  // Builds one multi-item request; ErrMaxMsgSize when it would exceed the maximum message size.
  base::Result<requestMsg> newMultiMessage(Op op, const std::vector<KV>& kvs, const OpOpts& options);
  // One read request; also returns the validated option context.
  base::Result<getResult> get(const base::Context& ctx, const std::string& key, const OpOpts& options);

  rpc::MDSClient* mds() const { return mds_; }
  // The registry of running watches (watchersLock, watchers).
  watchRegistry& watchers() { return *watchers_; }

 private:
  friend std::unique_ptr<Client> NewClient(rpc::MDSClient* mds);
  explicit Client(rpc::MDSClient* mds);

  rpc::MDSClient* const mds_;  // not owned; constant after construction
  std::unique_ptr<watchRegistry> watchers_;
};

// A new client on the connection's metadata-server client (not owned: it must outlive the
// client). A null mds is a programming error ("kv: mds is nil").
std::unique_ptr<Client> NewClient(rpc::MDSClient* mds);

}  // namespace qdbus::kvstore
