// The socket behind a connection record (juq_rpc): a client connection (mds_client or client
// endpoint), a listening endpoint, or a connection accepted by one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace juq::detail {

struct XidHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
    return std::hash<uint64_t>()(k.first * 0x9e3779b97f4a7c15ull ^ k.second);
  }
};

class Conn final : public IoHandler, public std::enable_shared_from_this<Conn> {
 public:
  enum class Kind { kClient, kListener, kAccepted };

  Conn(std::shared_ptr<Process> proc, juq_rpc* rec, Kind kind);
  ~Conn() override;

  // The Conn behind a record (nullptr when it has none).
  static std::shared_ptr<Conn> Of(const juq_rpc* rec);
  // Makes a record with refcnt 1 and attaches `conn`-less defaults; see rpc.cpp.
  static juq_rpc* NewRecord(juq_rpc_engine* eng);
  static void Attach(juq_rpc* rec, std::shared_ptr<Conn> conn);

  Kind kind() const { return kind_; }

  // Client side.
  void SetTargets(std::vector<juq_netaddr> targets);
  void SetConnectTimeout(uint32_t ms);
  void SetResponseTimeout(uint32_t ms);
  // The cluster map file the targets come from, read again before each new connection (so a
  // server that came back elsewhere is found); empty: the targets stay as set. `cluster`, when
  // given, names the connection in its log lines.
  void SetClusterFile(std::string path, std::string cluster = {});
  void Submit(juq_msg* msg);
  // Completes everything pending with `code`, closes the socket, refuses later submissions.
  void Finalize(uint32_t code, uint32_t final_state);

  // Listening side.
  int Listen(const juq_netaddr& addr);
  void CloseListener();

  // Accepted side: sends a reply and frees it with the request it answers.
  int Send(juq_msg* reply);

  void Abort();
  int LocalAddr(juq_netaddr* out);
  // The record is being destroyed: forget it.
  void Detach();

  void OnEvents(uint32_t events) override;
  void OnProcessShutdown() override;
  void OnWorkEnd() override;

 private:
  struct Completion {
    juq_msg* msg;
    uint32_t word;
    juq_msg* response;
  };
  // The completions of one piece of work: mostly one (a response), kept in place.
  class Completions {
   public:
    void push_back(const Completion& c) {
      if (!has_first_) {
        first_ = c;
        has_first_ = true;
      } else {
        more_.push_back(c);
      }
    }
    bool empty() const { return !has_first_; }
    size_t size() const { return has_first_ ? 1 + more_.size() : 0; }
    template <class F>
    void ForEach(F&& f) {
      if (has_first_) f(first_);
      for (Completion& c : more_) f(c);
    }

   private:
    Completion first_{};
    bool has_first_ = false;
    std::vector<Completion> more_;
  };
  struct Pending {
    juq_msg* msg;
    uint64_t timer;
  };
  using PendingMap = std::unordered_map<std::pair<uint64_t, uint64_t>, Pending, XidHash>;
  // Work collected under mu_ and done after it is released: completions and request hooks call
  // into the program, and dropping a reference may destroy a record (which takes mu_).
  struct Deferred {
    Completions completions;
    bool dispatch = false;  // kAccepted: incoming requests were queued for demux_request
    std::vector<juq_rpc*> puts;
    std::vector<std::shared_ptr<Conn>> to_close;  // accepted connections of a closed listener
    bool post_completions = false;  // not on a loop thread: hand completions to a job
  };

  void RunDeferred(Deferred& d);
  // RunDeferred on a loop thread outside loop work: what it runs of the program's runs as loop
  // work.
  void RunDeferredAsLoopWork(Deferred& d);
  // Sends what is queued, at once or, in loop work, once that work has ended.
  void FlushOrDeferLocked(Deferred& d);
  // Hands incoming requests to demux_request in the order they arrived, one thread at a time
  // per connection, although both loop threads may read from it.
  void Dispatch();
  void Complete(Completion c);

  // All below run with mu_ held.
  uint32_t MaxMsgLocked() const;
  void SetStateLocked(uint32_t state);
  void SendRequestLocked(juq_msg* msg, Deferred& d);
  void StartConnectLocked(Deferred& d);
  void AddRoundFailureLocked(const std::string& text);
  void ConnectFailedLocked(int err, Deferred& d);
  void ConnectedLocked(Deferred& d);
  void OnConnectTimeout(uint64_t attempt);
  void OnResponseTimeout(std::pair<uint64_t, uint64_t> key);
  static void ResponseTimedOut(void* self, uint64_t origin, uint64_t val);
  void CloseSocketLocked();
  void ConnectionLostLocked(uint32_t code, const char* why, Deferred& d);
  void FailAllLocked(uint32_t code, Deferred& d);
  void FlushLocked(Deferred& d);
  // FlushLocked with mu_ released around each send, so that submissions and reads on other
  // threads do not wait for it. `lock` holds mu_.
  void SendOutsideLock(std::unique_lock<std::mutex>& lock, Deferred& d);
  // Asks for writable edges only while something waits for them (a connection being made,
  // bytes left to write): otherwise every ACK would wake a loop thread.
  void UpdateInterestLocked();
  void ReadLocked(uint32_t events, Deferred& d);
  bool ParseLocked(Deferred& d);
  void HandleFrameLocked(const char* frame, uint32_t len, Deferred& d);
  void AcceptLocked(Deferred& d);
  void DropLibraryHoldLocked(Deferred& d);
  std::string PeerTextLocked() const;
  // "cluster \"<name>\": " for a metadata-server client, else empty: the start of its log lines.
  std::string WhoLocked() const;

  const std::shared_ptr<Process> proc_;
  Kind kind_;  // set before the socket exists; kClient becomes kListener on Listen

  mutable std::mutex mu_;
  juq_rpc* rec_;  // guarded by mu_; nullptr once the record is destroyed
  int fd_ = -1;   // guarded by mu_
  uint64_t reg_id_ = 0;  // guarded by mu_
  bool connecting_ = false;  // guarded by mu_
  bool want_out_ = false;  // guarded by mu_: EPOLLOUT is in the socket's events
  bool closed_ = false;  // guarded by mu_: finalised, closed, aborted or detached for good
  bool lib_hold_ = false;  // guarded by mu_: kAccepted: the library's reference while open
  uint64_t attempt_ = 0;  // guarded by mu_: numbers connection attempts (stale timers)
  uint64_t connect_timer_ = 0;  // guarded by mu_
  size_t target_idx_ = 0;  // guarded by mu_
  std::vector<juq_netaddr> targets_;  // guarded by mu_
  std::string cluster_file_;  // guarded by mu_
  std::string cluster_;  // guarded by mu_: the cluster a metadata-server client serves
  // A connection's trouble is logged when it begins and when it ends, not at every attempt (a
  // caller that retries every few hundred milliseconds would otherwise fill the log).
  bool unreachable_ = false;  // guarded by mu_: the last round of connecting reached no server
  bool map_unreadable_ = false;  // guarded by mu_: the last read of cluster_file_ failed
  bool responses_late_ = false;  // guarded by mu_: a request timed out; no response came since
  std::string round_failures_;  // guarded by mu_: the failed attempts of this round of connecting
  uint32_t connect_timeout_ms_ = 0;  // guarded by mu_; 0: from params
  std::string out_;  // guarded by mu_: bytes not yet written
  size_t out_off_ = 0;  // guarded by mu_
  // Guarded by mu_: a thread sends outside the lock (SendOutsideLock); it sends what comes
  // meanwhile too, a new socket's bytes included, so nobody else writes, and a socket closed
  // meanwhile is closed by it.
  bool sending_ = false;
  // Guarded by mu_: a flush found that thread out and left it the send (FlushLocked): it sends
  // again, although its socket was full, since the event may have been the writable edge.
  bool flush_missed_ = false;
  std::vector<int> close_after_send_;  // guarded by mu_
  std::string sending_buf_;  // the bytes being sent: only the sending thread touches it
  std::vector<char> in_;  // guarded by mu_: bytes read, not yet parsed
  size_t in_len_ = 0;  // guarded by mu_
  std::vector<juq_msg*> queued_;  // guarded by mu_: waiting for the connection
  PendingMap pending_;  // guarded by mu_
  std::vector<PendingMap::node_type> spare_pending_;  // guarded by mu_: answered requests' nodes, for reuse
  std::vector<std::weak_ptr<Conn>> children_;  // guarded by mu_: kListener
  std::string peer_text_;  // guarded by mu_
  std::vector<juq_msg*> to_dispatch_;  // guarded by mu_: kAccepted: read, not yet handed over
  bool dispatching_ = false;  // guarded by mu_: a thread is handing requests over
  // The requests being handed over: only the thread that set dispatching_ touches it. Swapped
  // with to_dispatch_, so that both keep their room.
  std::vector<juq_msg*> dispatch_batch_;
};

// Reads a cluster map file: its servers and maximum message size. 0 or a negative errno. Why it
// failed is logged, or, when `why` is given, left there for the caller to log.
int ReadClusterFile(const std::string& path, std::vector<juq_netaddr>* servers, uint32_t* max_msg_size,
                    std::string* why = nullptr);

// Completes a request that cannot be sent, later, on a loop thread of `proc` (on the calling
// thread when the process runs no jobs).
void CompleteAsync(const std::shared_ptr<Process>& proc, juq_msg* msg, uint32_t code);

}  // namespace juq::detail
