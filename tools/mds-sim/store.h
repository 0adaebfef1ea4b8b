// The versioned key-value store of one simulated metadata server.
//
// The store has a storage generation that every change raises by one (a new store stands at 1,
// so the first change gets 2 and item generation 1 is free to mean "create only"); each item
// carries the generation of its last change. Every change is also kept as an event in a
// bounded history, from which watches learn what happened after a generation. Dropping events,
// by the bound or by Compact, raises the history floor: what changed at or before the floor can
// no longer be told apart, so a watch from below it must read everything again.
//
// Keys are byte strings ordered bytewise (std::string's ordering). Not thread-safe: the
// service serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <ostream>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdbus::mdssim {

class Store {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Millis = std::chrono::milliseconds;

  struct Entry {
    std::string value;
    uint64_t generation = 0;
    Millis ttl{0};          // 0: never expires
    TimePoint deadline{};   // when ttl is set: last put or keep-alive + ttl
  };

  struct Event {
    uint64_t generation = 0;
    std::string key;
    std::string value;      // empty for deletions
    Millis ttl{0};
    uint32_t flags = 0;     // 0 for a put, ItemFlagDeleted, or ItemFlagDeleted|ItemFlagExpired
  };

  static constexpr uint64_t kInitialGeneration = 1;

  // Told the key and generation of every change as it is made.
  using ChangeFn = std::function<void(std::string_view key, uint64_t generation)>;

  explicit Store(size_t history_limit);

  // Empty: nobody is told. A restored store is no change.
  void SetChangeObserver(ChangeFn fn) { observer_ = std::move(fn); }

  uint64_t Generation() const { return generation_; }
  uint64_t HistoryFloor() const { return floor_; }
  const std::map<std::string, Entry>& Entries() const { return entries_; }
  const Entry* Find(const std::string& key) const;

  // Writes key. expected_generation 0 writes unconditionally, 1 only when the key is absent,
  // any other value only when the key's generation equals it. Returns the new generation, or 0
  // when the condition refused the write (nothing changes then).
  uint64_t Put(const std::string& key, const std::string& value, uint64_t expected_generation, Millis ttl,
               TimePoint now);
  // Restarts the key's time to live. Returns the key's generation (unchanged), 0 when absent.
  uint64_t KeepAlive(const std::string& key, TimePoint now);
  // Removes key; expected_generation as for Put but 1 has no special meaning. Returns the
  // generation of the removal, 0 when nothing was removed.
  uint64_t Delete(const std::string& key, uint64_t expected_generation);
  // Removes every key whose time to live has run out at now, in deadline order. Returns the
  // number removed.
  size_t ExpireDue(TimePoint now);
  // The earliest deadline of a key with a time to live.
  std::optional<TimePoint> NextDeadline() const;

  // The events after generation `after` whose key lies in [start, end) (an empty end: no upper
  // bound), in generation order.
  std::vector<const Event*> EventsAfter(uint64_t after, const std::string& start, const std::string& end) const;
  // Drops the events at or below upto (capped at the current generation) and returns the new
  // floor. A lower upto than the floor changes nothing.
  uint64_t Compact(uint64_t upto);

  static bool InRange(const std::string& key, const std::string& start, const std::string& end) {
    return key >= start && (end.empty() || key < end);
  }

  // The whole store (generation, history floor, keys with their generations and the time to
  // live left at `now`, the kept history) as text, for a later Restore.
  void Save(std::ostream& out, TimePoint now) const;
  // Replaces the store by one saved with Save; times to live restart from `now` with what was
  // left. Fails on anything that Save did not write; the store is then unchanged.
  bool Restore(std::istream& in, TimePoint now, std::string* error);

 private:
  uint64_t Remove(std::map<std::string, Entry>::iterator it, uint32_t flags);
  void Record(Event e);
  void Unschedule(const std::string& key, const Entry& e);

  const size_t history_limit_;
  uint64_t generation_ = kInitialGeneration;
  uint64_t floor_ = 0;
  std::map<std::string, Entry> entries_;
  std::set<std::pair<TimePoint, std::string>> deadlines_;
  std::deque<Event> history_;  // ascending generation
  ChangeFn observer_;
};

}  // namespace qdbus::mdssim
