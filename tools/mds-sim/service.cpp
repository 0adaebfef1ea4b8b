/*
 * Implements the service as one mutex-guarded Impl that holds the store, the parked watches with
 * their range and generation indexes, delayed requests, injected faults and counters. Each entry
 * point takes the lock and usually expires due keys first. It then queues replies into an Outbox,
 * which Flush runs with the lock released, so callbacks may call back into the service. Changes go
 * through NotifyWatches, which answers only the parked watches whose range a new event touches or
 * whose generation fell under the history floor, and through ArmExpiry, which keeps one timer at
 * the store's next deadline. Timer callbacks hold a weak pointer plus an id or token, and do
 * nothing once Impl is gone or their entry was already taken.
 */
#include "service.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <unistd.h>
#include <utility>

#include "store.h"

namespace qdbus::mdssim {

namespace {

using Millis = std::chrono::milliseconds;

// ParseOpKind, OpKindName and Counters all scan this table, so a kind missing here is neither
// named nor listed in the counters.
constexpr std::pair<OpKind, std::string_view> kKindNames[] = {
    {OpKind::Put, "put"},         {OpKind::Get, "get"},         {OpKind::GetRange, "getrange"},
    {OpKind::KeepAlive, "keepalive"}, {OpKind::Watch, "watch"}, {OpKind::Delete, "delete"},
    {OpKind::Monitor, "monitor"}, {OpKind::Any, "any"},
};

// Longer times to live are taken as this one, so that deadlines stay far from overflow.
constexpr uint64_t kMaxTtlSeconds = 1'000'000'000;

// Whole seconds on the wire; a time to live below one second still shows as set.
uint64_t TtlSeconds(Millis ttl) { return ttl.count() <= 0 ? 0 : static_cast<uint64_t>((ttl.count() + 999) / 1000); }

// Maps a wire operation word to its kind. Unknown words give none, which Handle answers as
// malformed. Monitor requests are recognised by header type instead.
std::optional<OpKind> KindOfOp(uint32_t op) {
  switch (op) {
    case OpPut: return OpKind::Put;
    case OpGet: return OpKind::Get;
    case OpKeepAlive: return OpKind::KeepAlive;
    case OpGetRange: return OpKind::GetRange;
    case OpWatch: return OpKind::Watch;
    case OpDelete: return OpKind::Delete;
    default: return std::nullopt;
  }
}

// Stored entries carry no flags. The time to live is rounded up to whole seconds, so 1500 ms shows
// as 2 and 1 ms as 1.
Item EntryItem(const std::string& key, const Store::Entry& e) {
  return Item{key, e.value, e.generation, TtlSeconds(e.ttl), 0};
}

// Unlike EntryItem, keeps the event's flags, which mark removals and expiries.
Item EventItem(const Store::Event& e) { return Item{e.key, e.value, e.generation, TtlSeconds(e.ttl), e.flags}; }

// A response shaped after its request: same transaction id, operation and maximum size.
KVMessage ResponseTo(const KVMessage& req, uint64_t storage_generation) {
  KVMessage r;
  r.header = req.header;
  r.op = req.op;
  // Callers pass the store's generation at answer time, so the client learns how far the store has
  // moved.
  r.storage_generation = storage_generation;
  r.max_msg_size = req.max_msg_size;
  return r;
}

// Whether one more item fits a response bounded by max_msg_size (0: unbounded). The first item
// always goes in, so that a reader paging after the last key it got always moves on.
bool Fits(const KVMessage& r, size_t size_so_far, const Item& next, uint32_t max_msg_size) {
  // For example, with max_msg_size 100 and size_so_far 70, an item of wire size 30 fits (exactly
  // 100) and one of 31 does not.
  return r.items.empty() || max_msg_size == 0 || size_so_far + ItemWireSize(next) <= max_msg_size;
}

}  // namespace

// Exact match against the table; any other name gives none.
std::optional<OpKind> ParseOpKind(std::string_view name) {
  for (const auto& [kind, n] : kKindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

// Gives "?" only for a value outside the table.
std::string_view OpKindName(OpKind kind) {
  for (const auto& [k, n] : kKindNames) {
    if (k == kind) return n;
  }
  return "?";
}

// Held by shared_ptr so timer callbacks can keep weak pointers. All mutable state below is reached
// only under mu, from Service's methods or timer callbacks.
struct Service::Impl : std::enable_shared_from_this<Impl> {
  using Outbox = std::vector<std::pair<ReplyFn, Reply>>;

  // A watch waiting for a change in its range. It lives in watches and in both indexes until
  // Unpark removes it from all three together.
  struct ParkedWatch {
    KVMessage request;  // items hold the range: key = start, value = end
    ReplyFn reply;
    // Scheduler id of its time-out, cancelled when a change answers the watch first.
    uint64_t timer = 0;
    // The storage generation when it was parked: nothing in its range changed between the
    // request's generation and this one.
    uint64_t parked_at = 0;
  };
  using Range = std::pair<std::string, std::string>;  // start, end (empty: no end)
  // A request held back by a Delay fault. It keeps its own copy of the bytes, because Handle's
  // span need not outlive the call.
  struct Delayed {
    std::vector<uint8_t> request;
    ReplyFn reply;
    uint64_t timer = 0;
  };
  // The one armed expiry timer: its deadline, its scheduler id, and a token that tells a stale
  // firing from the current one.
  struct ExpiryTimer {
    Scheduler::TimePoint when;
    uint64_t id = 0;
    uint64_t token = 0;
  };

  // Falls back to the real scheduler when none is given. Starting notified_gen at the store's
  // generation keeps NotifyWatches from replaying anything earlier.
  Impl(ServiceOptions o)
      : sched(o.scheduler ? std::move(o.scheduler) : NewRealScheduler()),
        store(o.history_limit),
        watch_timeout(o.watch_timeout),
        monitor(std::move(o.monitor)),
        notified_gen(store.Generation()) {}

  const std::shared_ptr<Scheduler> sched;  // constant after construction

  std::mutex mu;
  std::condition_variable idle;           // replying reached 0
  Store store;                            // guarded by mu
  Millis watch_timeout;                   // guarded by mu
  MonitorState monitor;                   // guarded by mu
  bool stopped = false;                   // guarded by mu
  int replying = 0;                       // guarded by mu: threads running reply callbacks
  uint64_t next_id = 1;                   // guarded by mu
  std::map<uint64_t, ParkedWatch> watches;  // guarded by mu
  // Indexes of the parked watches: by range, so that a change reaches only the watches of the
  // ranges it falls in; by requested generation, so that a raised history floor finds those
  // below it.
  std::map<Range, std::set<uint64_t>> watches_by_range;  // guarded by mu
  // Ordered by generation first, so the floor scan in NotifyWatches can stop at the first watch at
  // or above the floor.
  std::set<std::pair<uint64_t, uint64_t>> watches_by_gen;  // guarded by mu: (generation, id)
  uint64_t notified_gen = 0;  // guarded by mu: changes up to here have reached the watches
  std::map<uint64_t, Delayed> delayed;      // guarded by mu
  // One queue per kind, consumed from the front by TakeFault. The Any queue is consulted only when
  // the kind's own queue is empty.
  std::map<OpKind, std::deque<Fault>> faults;  // guarded by mu
  // Holds only names that were incremented; Counters fills in zeros for the rest.
  std::map<std::string, uint64_t> counts;      // guarded by mu
  std::optional<ExpiryTimer> expiry;           // guarded by mu
  // Grows with each arming, so a firing from a replaced timer carries a different token.
  uint64_t expiry_token = 0;                   // guarded by mu

  // Runs the collected replies outside the lock. Entered and left with the lock held.
  void Flush(std::unique_lock<std::mutex>& lock, Outbox& out) {
    // No replies: skips the unlock and the replying bookkeeping.
    if (out.empty()) return;
    // Counting this thread keeps Shutdown waiting until these callbacks finish, since they run
    // without the lock.
    ++replying;
    lock.unlock();
    // Replies run in the order they were queued, and a callback may re-enter the service because
    // mu is free.
    for (auto& [fn, r] : out) fn(std::move(r));
    out.clear();
    lock.lock();
    // Wakes Shutdown only when the last flushing thread is done.
    if (--replying == 0) idle.notify_all();
  }

  void Malformed(ReplyFn reply, Outbox& out) {
    // Counted here so Counters sees every malformed request, whichever check caught it.
    ++counts["malformed"];
    out.emplace_back(std::move(reply), Reply::Fail(kCodeBadMessage));
  }

  // --- time to live ---------------------------------------------------------------------------

  void ExpireNow(Outbox& out) {
    // Only expired keys add events, so watches need a pass only then.
    if (store.ExpireDue(sched->Now()) > 0) NotifyWatches(out);
    // Re-armed even when nothing expired, because writes since the last call may have moved the
    // earliest deadline.
    ArmExpiry();
  }

  // Keeps one timer at the earliest deadline of the store.
  void ArmExpiry() {
    std::optional<Scheduler::TimePoint> next = store.NextDeadline();
    // A timer set for another deadline, or with no deadline left, is cancelled, so at most one
    // expiry timer is pending.
    if (expiry && (!next || expiry->when != *next)) {
      sched->Cancel(expiry->id);
      expiry.reset();
    }
    // The timer already matches, nothing can expire, or the service is stopped: nothing to arm.
    if (!next || expiry || stopped) return;
    const uint64_t token = ++expiry_token;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Only a weak pointer is captured, so a pending timer does not keep Impl alive; after
    // destruction the firing does nothing.
    uint64_t id = sched->Schedule(*next, [weak, token] {
      if (auto self = weak.lock()) self->OnExpiryTimer(token);
    });
    expiry = ExpiryTimer{*next, id, token};
  }

  void OnExpiryTimer(uint64_t token) {
    std::unique_lock<std::mutex> lock(mu);
    // After Shutdown the store is left as it is and no timer is re-armed.
    if (stopped) return;
    // Only the current timer clears expiry. A stale one that had already started leaves the newer
    // timer in place, and ExpireNow re-arms only if the deadline moved.
    if (expiry && expiry->token == token) expiry.reset();
    Outbox out;
    ExpireNow(out);
    Flush(lock, out);
  }

  // --- watches --------------------------------------------------------------------------------

  std::vector<uint8_t> WatchAnswer(const KVMessage& req, const std::vector<const Store::Event*>& events) {
    // Lists events in generation order until the size bound is reached, setting FlagMore when some
    // were left out.
    KVMessage r = ResponseTo(req, store.Generation());
    size_t size = kKVHeadSize;
    for (const Store::Event* e : events) {
      Item item = EventItem(*e);
      if (!Fits(r, size, item, req.max_msg_size)) {
        r.flags |= FlagMore;
        break;
      }
      size += ItemWireSize(item);
      r.items.push_back(std::move(item));
    }
    return EncodeKV(r);
  }

  void HandleWatch(KVMessage req, ReplyFn reply, Outbox& out) {
    // Process has already checked that there is exactly one item, and that item carries the range.
    const Item& range = req.items.front();
    // From below the kept history, or from a generation this store never reached (a client of
    // a server that lost changes): the client has to read everything again.
    if (req.storage_generation < store.HistoryFloor() || req.storage_generation > store.Generation()) {
      out.emplace_back(std::move(reply), Reply::Fail(kCodeCompacted));
      return;
    }
    auto events = store.EventsAfter(req.storage_generation, range.key, range.value);
    // Something new, or a client that asked for an empty report, is answered at once instead of
    // parked.
    if (!events.empty() || (req.flags & FlagReportEmpty)) {
      out.emplace_back(std::move(reply), Reply::Answer(WatchAnswer(req, events)));
      return;
    }
    // This counter is shared with delayed requests, so ids are unique across both maps.
    const uint64_t id = next_id++;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Uses the watch_timeout in force now; a later SetWatchTimeout does not move this deadline.
    uint64_t timer = sched->Schedule(sched->Now() + watch_timeout, [weak, id] {
      if (auto self = weak.lock()) self->OnWatchTimeout(id);
    });
    Range key{range.key, range.value};
    const uint64_t gen = req.storage_generation;
    watches.emplace(id, ParkedWatch{std::move(req), std::move(reply), timer, store.Generation()});
    // Both indexes must stay in step with watches: Unpark and NotifyWatches rely on that.
    watches_by_range[std::move(key)].insert(id);
    watches_by_gen.emplace(gen, id);
  }

  // Takes a parked watch out of the map and its indexes; returns its reply.
  ReplyFn Unpark(std::map<uint64_t, ParkedWatch>::iterator it) {
    ParkedWatch& w = it->second;
    const Item& range = w.request.items.front();
    auto r = watches_by_range.find(Range{range.key, range.value});
    if (r != watches_by_range.end()) {
      // An empty range entry is erased, so NotifyWatches loops only over ranges still watched.
      r->second.erase(it->first);
      if (r->second.empty()) watches_by_range.erase(r);
    }
    watches_by_gen.erase({w.request.storage_generation, it->first});
    // Moved out before erase, since erasing destroys the watch.
    ReplyFn reply = std::move(w.reply);
    watches.erase(it);
    return reply;
  }

  void OnWatchTimeout(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    auto it = watches.find(id);
    // Already answered by a change, or cleared by Shutdown: nothing to do.
    if (it == watches.end()) return;
    Outbox out;
    out.emplace_back(Unpark(it), Reply::Fail(kCodeWatchTimeout));
    Flush(lock, out);
  }

  // Answers the parked watches that the changes since the last call concern, and those whose
  // generation fell below the history floor. The work is proportional to the changes, the
  // distinct ranges watched and the watches answered, not to the watches' history.
  void NotifyWatches(Outbox& out) {
    // A set, so a watch that is both under the floor and touched by a change is answered once, in
    // id order.
    std::set<uint64_t> due;
    for (auto it = watches_by_gen.begin(); it != watches_by_gen.end() && it->first < store.HistoryFloor(); ++it) {
      due.insert(it->second);
    }
    // Skipped when nothing changed or nobody watches; notified_gen still advances below.
    if (store.Generation() > notified_gen && !watches_by_range.empty()) {
      for (const Store::Event* e : store.EventsAfter(notified_gen, {}, {})) {
        for (const auto& [range, ids] : watches_by_range) {
          // For example, with ranges starting at "a", "m" and "t", the key "k" is checked against
          // "a" and stops at "m".
          if (range.first > e->key) break;  // ranges are ordered by start
          if (Store::InRange(e->key, range.first, range.second)) due.insert(ids.begin(), ids.end());
        }
      }
    }
    // Advanced before answering, so the next call sees only later changes.
    notified_gen = store.Generation();
    for (uint64_t id : due) {
      auto it = watches.find(id);
      // Ids in due come from the indexes, which Unpark keeps in step with watches.
      ParkedWatch& w = it->second;
      const Item& range = w.request.items.front();
      // Stays compacted for a watch whose generation fell under the floor.
      Reply r = Reply::Fail(kCodeCompacted);
      if (w.request.storage_generation >= store.HistoryFloor()) {
        // Nothing in its range changed up to parked_at: only later changes can be in it.
        const uint64_t from = std::max(w.request.storage_generation, w.parked_at);
        r = Reply::Answer(WatchAnswer(w.request, store.EventsAfter(from, range.key, range.value)));
      }
      // If the time-out callback has already started, OnWatchTimeout finds the watch gone and does
      // nothing.
      sched->Cancel(w.timer);
      out.emplace_back(Unpark(it), std::move(r));
    }
  }

  // --- requests -------------------------------------------------------------------------------

  // The kind of a request, from its header and operation word; none when it cannot be told.
  static std::optional<OpKind> Classify(std::span<const uint8_t> msg) {
    auto hdr = DecodeHeader(msg);
    if (!hdr.ok()) return std::nullopt;
    if (hdr.value.type == kTypeMonitor) return OpKind::Monitor;
    // A KV message too short to hold the operation word cannot be classified, and Handle answers
    // it as malformed.
    if (hdr.value.type != kTypeKV || msg.size() < kOffOp + 4) return std::nullopt;
    return KindOfOp(Load32(msg.data() + kOffOp));
  }

  // The first fault that applies to a request of this kind, counted down.
  std::optional<Fault> TakeFault(OpKind kind) {
    // The kind's own queue comes before Any, so a specific fault wins.
    for (OpKind k : {kind, OpKind::Any}) {
      auto it = faults.find(k);
      if (it == faults.end() || it->second.empty()) continue;
      Fault f = it->second.front();
      // A count of 0 is never decremented, so the fault stays until ClearFaults. With count 2, the
      // first request leaves 1 and the second pops it. The copy returned is taken before the
      // decrement.
      if (f.count > 0 && --it->second.front().count == 0) it->second.pop_front();
      return f;
    }
    return std::nullopt;
  }

  // Answers a request that changed the store with the per-item results, then lets waiting
  // watches and the expiry timer see the change.
  void AnswerChange(const KVMessage& req, std::vector<Item> results, ReplyFn reply, Outbox& out) {
    // The requester's answer is queued before any watch answers, so Flush delivers it first.
    KVMessage r = ResponseTo(req, store.Generation());
    r.items = std::move(results);
    out.emplace_back(std::move(reply), Reply::Answer(EncodeKV(r)));
    NotifyWatches(out);
    ArmExpiry();
  }

  void Process(std::span<const uint8_t> msg, ReplyFn reply, Outbox& out) {
    auto hdr = DecodeHeader(msg);
    if (hdr.ok() && hdr.value.type == kTypeMonitor) {
      // A monitor request must be at least kMonitorRequestSize long, claim no more bytes than
      // arrived, and have a zero word at kOffMonitorWord.
      if (hdr.value.len < kMonitorRequestSize || hdr.value.len > msg.size() ||
          Load32(msg.data() + kOffMonitorWord) != 0) {
        return Malformed(std::move(reply), out);
      }
      // Answered from the monitor state, the current generation and the number of keys.
      out.emplace_back(std::move(reply), Reply::Answer(EncodeMonitorResponse(hdr.value, monitor, store.Generation(),
                                                                              store.Entries().size())));
      return;
    }
    // Strict decoding rejects a badly formed request before the store is touched.
    auto decoded = DecodeKV(msg, /*strict=*/true);
    if (!decoded.ok()) return Malformed(std::move(reply), out);
    KVMessage& req = decoded.value;
    const size_t n = req.items.size();
    const bool single = n == 1;
    switch (req.op) {
      case OpPut: {
        if (n == 0) return Malformed(std::move(reply), out);
        const auto now = sched->Now();
        std::vector<Item> results;
        for (const Item& item : req.items) {
          uint64_t gen = 0;
          // An item with an empty key is skipped and reports generation 0, instead of failing the
          // whole request.
          if (!item.key.empty()) {
            // Seconds are capped before being multiplied into milliseconds, so the product cannot
            // overflow; a ttl of 5 becomes 5000 ms.
            gen = store.Put(item.key, item.value, item.generation, Millis(std::min(item.ttl, kMaxTtlSeconds) * 1000), now);
          }
          // Results echo the requested ttl, not the capped one.
          results.push_back(Item{item.key, {}, gen, item.ttl, 0});
        }
        return AnswerChange(req, std::move(results), std::move(reply), out);
      }
      case OpGet: {
        if (!single) return Malformed(std::move(reply), out);
        KVMessage r = ResponseTo(req, store.Generation());
        // A missing key gives an answer with no items, not an error.
        if (const Store::Entry* e = store.Find(req.items[0].key)) r.items.push_back(EntryItem(req.items[0].key, *e));
        out.emplace_back(std::move(reply), Reply::Answer(EncodeKV(r)));
        return;
      }
      case OpGetRange: {
        if (!single) return Malformed(std::move(reply), out);
        const std::string& from = req.items[0].key;
        const std::string& end = req.items[0].value;
        const auto& entries = store.Entries();
        // FlagContinue starts strictly after from, so a pager resumes past the last key it got;
        // otherwise from itself is included.
        auto it = (req.flags & FlagContinue) ? entries.upper_bound(from) : entries.lower_bound(from);
        KVMessage r = ResponseTo(req, store.Generation());
        size_t size = kKVHeadSize;
        // An empty end reads to the last key; otherwise end itself is excluded.
        for (; it != entries.end() && (end.empty() || it->first < end); ++it) {
          Item item = EntryItem(it->first, it->second);
          if (!Fits(r, size, item, req.max_msg_size)) {
            r.flags |= FlagMore;
            break;
          }
          size += ItemWireSize(item);
          r.items.push_back(std::move(item));
        }
        out.emplace_back(std::move(reply), Reply::Answer(EncodeKV(r)));
        return;
      }
      case OpKeepAlive: {
        if (!single) return Malformed(std::move(reply), out);
        const std::string& key = req.items[0].key;
        uint64_t gen = store.KeepAlive(key, sched->Now());
        const Store::Entry* e = store.Find(key);
        KVMessage r = ResponseTo(req, store.Generation());
        // The time to live comes from the entry as stored now, or 0 when the key is gone.
        r.items.push_back(Item{key, {}, gen, e ? TtlSeconds(e->ttl) : 0, 0});
        out.emplace_back(std::move(reply), Reply::Answer(EncodeKV(r)));
        // Re-armed because the keep-alive may move the earliest deadline.
        ArmExpiry();
        return;
      }
      case OpDelete: {
        // FlagDeleteOne requires exactly one item.
        if (n == 0 || ((req.flags & FlagDeleteOne) && !single)) return Malformed(std::move(reply), out);
        std::vector<Item> results;
        for (const Item& item : req.items) {
          // Each item is deleted on its own generation, and each result reports that key's removal
          // generation.
          results.push_back(Item{item.key, {}, store.Delete(item.key, item.generation), 0, 0});
        }
        return AnswerChange(req, std::move(results), std::move(reply), out);
      }
      case OpWatch:
        if (!single) return Malformed(std::move(reply), out);
        return HandleWatch(std::move(req), std::move(reply), out);
      default:
        return Malformed(std::move(reply), out);
    }
  }

  void OnDelayed(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    auto it = delayed.find(id);
    // Missing when Shutdown already dropped it.
    if (it == delayed.end()) return;
    Delayed d = std::move(it->second);
    delayed.erase(it);
    Outbox out;
    // Expires due keys first, so the delayed request sees the store as it is now.
    ExpireNow(out);
    // Processed directly, so a delayed request meets no second fault and is not counted again.
    Process(d.request, std::move(d.reply), out);
    Flush(lock, out);
  }
};

// Impl is created by make_shared, which weak_from_this in its timer callbacks needs.
Service::Service(ServiceOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Answers the parked callbacks and waits for running replies before the members go away.
Service::~Service() { Shutdown(); }

void Service::Handle(std::span<const uint8_t> request, ReplyFn reply) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  // After Shutdown nothing is kept: the reply runs at once, outside the lock.
  if (s.stopped) {
    lock.unlock();
    reply(Reply::DropConnection());
    return;
  }
  Impl::Outbox out;
  // Expires due keys before classifying, so even a faulted or malformed request does this pass.
  s.ExpireNow(out);
  std::optional<OpKind> kind = Impl::Classify(request);
  if (!kind) {
    // Counted as malformed only, not under any kind.
    s.Malformed(std::move(reply), out);
    s.Flush(lock, out);
    return;
  }
  // Counted per kind even when a fault then handles the request.
  ++s.counts[std::string(OpKindName(*kind))];
  if (std::optional<Fault> f = s.TakeFault(*kind)) {
    ++s.counts["faults"];
    switch (f->type) {
      case Fault::Type::Error:
        out.emplace_back(std::move(reply), Reply::Fail(f->code));
        break;
      case Fault::Type::Drop:
        out.emplace_back(std::move(reply), Reply::DropConnection());
        break;
      case Fault::Type::NoResponse:
        out.emplace_back(std::move(reply), Reply::NoResponse());
        break;
      case Fault::Type::Delay: {
        const uint64_t id = s.next_id++;
        // Weak, so a pending delay does not keep Impl alive.
        std::weak_ptr<Impl> weak = impl_;
        uint64_t timer = s.sched->Schedule(s.sched->Now() + f->delay, [weak, id] {
          if (auto self = weak.lock()) self->OnDelayed(id);
        });
        // The bytes are copied, and OnDelayed processes them after f->delay with the lock taken
        // again.
        s.delayed.emplace(id, Impl::Delayed{{request.begin(), request.end()}, std::move(reply), timer});
        break;
      }
    }
  } else {
    s.Process(request, std::move(reply), out);
  }
  s.Flush(lock, out);
}

void Service::Shutdown() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  Impl::Outbox out;
  // Only the first call clears state; later calls just flush nothing and wait for running replies.
  if (!s.stopped) {
    s.stopped = true;
    for (auto& [id, w] : s.watches) {
      s.sched->Cancel(w.timer);
      // Parked watches are answered as timed out; below, delayed requests get a dropped
      // connection.
      out.emplace_back(std::move(w.reply), Reply::Fail(kCodeWatchTimeout));
    }
    s.watches.clear();
    s.watches_by_range.clear();
    s.watches_by_gen.clear();
    for (auto& [id, d] : s.delayed) {
      s.sched->Cancel(d.timer);
      out.emplace_back(std::move(d.reply), Reply::DropConnection());
    }
    s.delayed.clear();
    // Cancelled so no expiry runs on a stopped service.
    if (s.expiry) s.sched->Cancel(s.expiry->id);
    s.expiry.reset();
    s.faults.clear();
  }
  s.Flush(lock, out);
  // Waits for other threads' Flush. The wait releases mu so they can re-take it to decrement
  // replying.
  s.idle.wait(lock, [&s] { return s.replying == 0; });
}

uint64_t Service::Put(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  Impl::Outbox out;
  // Expired keys leave the store, and their watchers are told, before this write.
  s.ExpireNow(out);
  uint64_t gen = s.store.Put(key, value, 0, ttl, s.sched->Now());
  s.NotifyWatches(out);
  s.ArmExpiry();
  s.Flush(lock, out);
  return gen;
}

uint64_t Service::Delete(const std::string& key) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  Impl::Outbox out;
  s.ExpireNow(out);
  uint64_t gen = s.store.Delete(key, 0);
  s.NotifyWatches(out);
  s.ArmExpiry();
  s.Flush(lock, out);
  return gen;
}

std::optional<Item> Service::Get(const std::string& key) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  Impl::Outbox out;
  // Expiring first means a key past its deadline is reported absent.
  s.ExpireNow(out);
  std::optional<Item> item;
  if (const Store::Entry* e = s.store.Find(key)) item = EntryItem(key, *e);
  s.Flush(lock, out);
  return item;
}

uint64_t Service::Compact(std::optional<uint64_t> upto) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  Impl::Outbox out;
  // Without upto, compacts everything up to the current generation.
  uint64_t floor = s.store.Compact(upto.value_or(s.store.Generation()));
  // Watches whose generation fell under the new floor are answered compacted.
  s.NotifyWatches(out);
  s.Flush(lock, out);
  return floor;
}

void Service::SetClusterStatus(uint64_t status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->monitor.cluster_status = status;
}

void Service::SetServerStates(std::vector<uint32_t> states) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->monitor.server_states = std::move(states);
}

void Service::SetWatchTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->watch_timeout = timeout;
}

void Service::InjectFault(OpKind kind, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[kind].push_back(fault);
}

void Service::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

void Service::SetChangeObserver(std::function<void(std::string_view key, uint64_t generation)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->store.SetChangeObserver(std::move(observer));
}

std::map<std::string, uint64_t> Service::Counters() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  std::map<std::string, uint64_t> c;
  // Every kind but Any starts at 0, so its name appears before any request of that kind arrives.
  for (const auto& [kind, name] : kKindNames) {
    if (kind != OpKind::Any) c[std::string(name)] = 0;
  }
  c["malformed"] = 0;
  c["faults"] = 0;
  // Real counts override the zeros; the store figures below are taken fresh on each call.
  for (const auto& [k, v] : s.counts) c[k] = v;
  c["watches_pending"] = s.watches.size();
  c["generation"] = s.store.Generation();
  c["history_floor"] = s.store.HistoryFloor();
  c["keys"] = s.store.Entries().size();
  return c;
}

uint64_t Service::Generation() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->store.Generation();
}

std::vector<Item> Service::ChangesAfter(uint64_t after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Item> changes;
  for (const Store::Event* e : impl_->store.EventsAfter(after, {}, {})) changes.push_back(EventItem(*e));
  return changes;
}

base::Error Service::SaveState(const std::string& path) {
  Impl& s = *impl_;
  // The process id in the name keeps two processes saving to one path from sharing a temporary
  // file.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    {
      // The lock is held only while serialising, not during file close or rename.
      std::lock_guard<std::mutex> lock(s.mu);
      s.store.Save(out, s.sched->Now());
    }
    out.close();
    // Checked after close, so a failure while flushing on close also counts.
    if (!out) {
      std::remove(tmp.c_str());
      return base::NewError("cannot write " + tmp);
    }
  }
  // The rename replaces path in one step. On failure, errno is saved before remove can change it.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    return base::NewError("cannot rename " + tmp + " to " + path + ": " + std::strerror(err));
  }
  return {};
}

base::Error Service::LoadState(const std::string& path) {
  Impl& s = *impl_;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return {};  // a first start
    return base::NewError("cannot read " + path + ": " + std::strerror(errno));
  }
  // The lock is taken only once the file is open.
  std::unique_lock<std::mutex> lock(s.mu);
  std::string error;
  if (!s.store.Restore(in, s.sched->Now(), &error)) return base::NewError(path + ": " + error);
  // Moves notified_gen to the restored generation, so NotifyWatches does not treat the restored
  // history as new changes.
  s.notified_gen = s.store.Generation();
  Impl::Outbox out;
  // Arms the expiry timer for the restored entries' deadlines.
  s.ArmExpiry();
  s.Flush(lock, out);
  return {};
}

}  // namespace qdbus::mdssim
