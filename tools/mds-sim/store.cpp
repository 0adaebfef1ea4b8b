/*
 * Holds the keys in a sorted map under one generation counter that every change raises by one,
 * together with a set of (deadline, key) pairs for keys with a time to live and a deque of recent
 * change events whose floor marks the generation below which changes are forgotten. Put and Remove
 * are the only paths that create events: each bumps the counter and hands the event to Record,
 * which appends it, tells the observer and trims the deque to the limit. Time comes in as an
 * argument, and expiries happen only when ExpireDue is called. Save writes the whole state as
 * text; Restore parses into locals and replaces the members only once the text has proved
 * complete.
 */
#include "store.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "wire.h"

namespace qdbus::mdssim {

// A limit of 0 becomes 1, so the latest event is always kept.
Store::Store(size_t history_limit) : history_limit_(history_limit == 0 ? 1 : history_limit) {}

const Store::Entry* Store::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Only keys with a positive time to live are in deadlines_, and they are looked up by (deadline,
// key), so this must run before the deadline changes or the entry is erased.
void Store::Unschedule(const std::string& key, const Entry& e) {
  if (e.ttl.count() > 0) deadlines_.erase({e.deadline, key});
}

uint64_t Store::Put(const std::string& key, const std::string& value, uint64_t expected_generation, Millis ttl,
                    TimePoint now) {
  auto it = entries_.find(key);
  // Expected generation 1 means create only and anything above 1 must match the current
  // generation; a refusal answers 0 and leaves the counter unchanged.
  if (expected_generation == 1 && it != entries_.end()) return 0;
  if (expected_generation > 1 && (it == entries_.end() || it->second.generation != expected_generation)) return 0;
  if (it == entries_.end()) {
    it = entries_.emplace(key, Entry{}).first;
  } else {
    Unschedule(key, it->second);
  }
  Entry& e = it->second;
  e.value = value;
  e.generation = ++generation_;
  // A zero or negative time to live means the key never expires.
  e.ttl = ttl.count() > 0 ? ttl : Millis(0);
  if (e.ttl.count() > 0) {
    e.deadline = now + e.ttl;
    deadlines_.emplace(e.deadline, key);
  }
  Record(Event{e.generation, key, value, e.ttl, 0});
  return e.generation;
}

uint64_t Store::KeepAlive(const std::string& key, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  Entry& e = it->second;
  // A key without a time to live answers its generation with no other effect; neither case creates
  // an event.
  if (e.ttl.count() > 0) {
    Unschedule(key, e);
    e.deadline = now + e.ttl;
    deadlines_.emplace(e.deadline, key);
  }
  return e.generation;
}

uint64_t Store::Delete(const std::string& key, uint64_t expected_generation) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  // An expected generation of 0 deletes whatever generation the key has.
  if (expected_generation != 0 && it->second.generation != expected_generation) return 0;
  return Remove(it, ItemFlagDeleted);
}

uint64_t Store::Remove(std::map<std::string, Entry>::iterator it, uint32_t flags) {
  Unschedule(it->first, it->second);
  // The event copies the key before erase invalidates the iterator; the return value is the
  // generation of this removal.
  Event ev{++generation_, it->first, {}, it->second.ttl, flags};
  entries_.erase(it);
  Record(std::move(ev));
  return generation_;
}

size_t Store::ExpireDue(TimePoint now) {
  size_t n = 0;
  // Deadlines sort by time, then key, so every due key goes, ties included; Remove drops each
  // deadline, which lets the loop advance, and relies on every deadline having an entry.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = entries_.find(deadlines_.begin()->second);
    Remove(it, ItemFlagDeleted | ItemFlagExpired);
    ++n;
  }
  return n;
}

std::optional<Store::TimePoint> Store::NextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

void Store::Record(Event e) {
  history_.push_back(std::move(e));
  // Called once per change and before Record returns, so it runs before the caller can act on the
  // change.
  if (observer_) observer_(history_.back().key, history_.back().generation);
  // The floor becomes the generation of the last dropped event: with a limit of 3 and events 5 to
  // 8, 5 is dropped and the floor is 5, and every change after 5 is still held.
  while (history_.size() > history_limit_) {
    floor_ = history_.front().generation;
    history_.pop_front();
  }
}

std::vector<const Store::Event*> Store::EventsAfter(uint64_t after, const std::string& start,
                                                     const std::string& end) const {
  std::vector<const Event*> out;
  // History generations strictly increase, so this finds the first event above after; checking
  // after against the floor is left to the caller.
  auto first = std::upper_bound(history_.begin(), history_.end(), after,
                                [](uint64_t g, const Event& e) { return g < e.generation; });
  for (auto it = first; it != history_.end(); ++it) {
    if (InRange(it->key, start, end)) out.push_back(&*it);
  }
  return out;
}

uint64_t Store::Compact(uint64_t upto) {
  // Clamped to the current generation; a bound at or below the floor changes nothing and the floor
  // never falls.
  upto = std::min(upto, generation_);
  if (upto <= floor_) return floor_;
  while (!history_.empty() && history_.front().generation <= upto) history_.pop_front();
  floor_ = upto;
  return floor_;
}

namespace {

// Saved text: keys and values as hex after a '=' (so that an empty one is a word too).
constexpr const char* kStateMagic = "mds-sim-state 1";

// A leading '=' keeps an empty string a non-empty word, and each byte becomes two lowercase hex
// digits, so 0x0a becomes "0a".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "=";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& word, std::string* out) {
  // Requires '=' followed by whole pairs of digits, which makes the length odd; the pointer check
  // rejects a pair that from_chars reads only partly.
  if (word.empty() || word[0] != '=' || word.size() % 2 != 1) return false;
  out->clear();
  for (size_t i = 1; i < word.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(word.data() + i, word.data() + i + 2, v, 16);
    if (ec != std::errc() || p != word.data() + i + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace

// A time to live is saved as the milliseconds left at now, never below 0; "end" marks the text as
// complete.
void Store::Save(std::ostream& out, TimePoint now) const {
  out << kStateMagic << "\n";
  out << "generation " << generation_ << "\n";
  out << "floor " << floor_ << "\n";
  for (const auto& [key, e] : entries_) {
    int64_t left = 0;
    if (e.ttl.count() > 0) {
      left = std::chrono::duration_cast<Millis>(e.deadline - now).count();
      if (left < 0) left = 0;
    }
    out << "key " << e.generation << " " << e.ttl.count() << " " << left << " " << Hex(key) << " " << Hex(e.value)
        << "\n";
  }
  for (const Event& ev : history_) {
    out << "event " << ev.generation << " " << ev.flags << " " << ev.ttl.count() << " " << Hex(ev.key) << " "
        << Hex(ev.value) << "\n";
  }
  out << "end\n";
}

// Members are replaced only after every check passes, so a failed restore leaves the store as it
// was; error gets the line number of the failure.
bool Store::Restore(std::istream& in, TimePoint now, std::string* error) {
  auto fail = [error](const std::string& what, int lineno) {
    *error = "line " + std::to_string(lineno) + ": " + what;
    return false;
  };
  std::string line;
  int lineno = 1;
  if (!std::getline(in, line) || line != kStateMagic) return fail("not a saved store", lineno);
  uint64_t generation = 0;
  uint64_t floor = 0;
  bool have_generation = false;
  bool have_floor = false;
  bool ended = false;
  std::map<std::string, Entry> entries;
  std::set<std::pair<TimePoint, std::string>> deadlines;
  std::deque<Event> history;
  while (std::getline(in, line)) {
    ++lineno;
    if (ended) return fail("text after the end", lineno);
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "generation") {
      // A repeated generation or floor line overwrites the earlier one.
      have_generation = static_cast<bool>(words >> generation);
    } else if (kind == "floor") {
      have_floor = static_cast<bool>(words >> floor);
    } else if (kind == "key") {
      Entry e;
      int64_t ttl = 0;
      int64_t left = 0;
      std::string key;
      std::string value;
      std::string hk;
      std::string hv;
      if (!(words >> e.generation >> ttl >> left >> hk >> hv) || !Unhex(hk, &key) || !Unhex(hv, &value) ||
          ttl < 0 || left < 0) {
        return fail("bad key", lineno);
      }
      e.value = std::move(value);
      e.ttl = Millis(ttl);
      if (ttl > 0) {
        // The remaining time counts from the restore, not from the save.
        e.deadline = now + Millis(left);
        deadlines.emplace(e.deadline, key);
      }
      entries[key] = std::move(e);
    } else if (kind == "event") {
      Event ev;
      int64_t ttl = 0;
      std::string hk;
      std::string hv;
      if (!(words >> ev.generation >> ev.flags >> ttl >> hk >> hv) || !Unhex(hk, &ev.key) || !Unhex(hv, &ev.value) ||
          ttl < 0 || (!history.empty() && history.back().generation >= ev.generation)) {
        return fail("bad event", lineno);
      }
      ev.ttl = Millis(ttl);
      history.push_back(std::move(ev));
    } else if (kind == "end") {
      ended = true;
    } else {
      return fail("unknown line", lineno);
    }
  }
  // Key and event lines are optional; the generation, the floor and the end line are not.
  if (!ended || !have_generation || !have_floor) return fail("incomplete", lineno);
  if (floor > generation || (!history.empty() && history.back().generation > generation)) {
    return fail("generations out of order", lineno);
  }
  generation_ = generation;
  floor_ = floor;
  entries_ = std::move(entries);
  deadlines_ = std::move(deadlines);
  history_ = std::move(history);
  // A limit smaller than the saved history trims it here, raising the floor as Record would.
  while (history_.size() > history_limit_) {
    floor_ = std::max(floor_, history_.front().generation);
    history_.pop_front();
  }
  return true;
}

}  // namespace qdbus::mdssim
