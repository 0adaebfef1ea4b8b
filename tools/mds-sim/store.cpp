#include "store.h"

#include <algorithm>

#include "wire.h"

namespace qdbus::mdssim {

Store::Store(size_t history_limit) : history_limit_(history_limit == 0 ? 1 : history_limit) {}

const Store::Entry* Store::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void Store::Unschedule(const std::string& key, const Entry& e) {
  if (e.ttl.count() > 0) deadlines_.erase({e.deadline, key});
}

uint64_t Store::Put(const std::string& key, const std::string& value, uint64_t expected_generation, Millis ttl,
                    TimePoint now) {
  auto it = entries_.find(key);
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
  if (expected_generation != 0 && it->second.generation != expected_generation) return 0;
  return Remove(it, ItemFlagDeleted);
}

uint64_t Store::Remove(std::map<std::string, Entry>::iterator it, uint32_t flags) {
  Unschedule(it->first, it->second);
  Event ev{++generation_, it->first, {}, it->second.ttl, flags};
  entries_.erase(it);
  Record(std::move(ev));
  return generation_;
}

size_t Store::ExpireDue(TimePoint now) {
  size_t n = 0;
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
  while (history_.size() > history_limit_) {
    floor_ = history_.front().generation;
    history_.pop_front();
  }
}

std::vector<const Store::Event*> Store::EventsAfter(uint64_t after, const std::string& start,
                                                     const std::string& end) const {
  std::vector<const Event*> out;
  auto first = std::upper_bound(history_.begin(), history_.end(), after,
                                [](uint64_t g, const Event& e) { return g < e.generation; });
  for (auto it = first; it != history_.end(); ++it) {
    if (InRange(it->key, start, end)) out.push_back(&*it);
  }
  return out;
}

uint64_t Store::Compact(uint64_t upto) {
  upto = std::min(upto, generation_);
  if (upto <= floor_) return floor_;
  while (!history_.empty() && history_.front().generation <= upto) history_.pop_front();
  floor_ = upto;
  return floor_;
}

}  // namespace qdbus::mdssim
