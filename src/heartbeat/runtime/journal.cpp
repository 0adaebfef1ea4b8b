#include "heartbeat/runtime/journal.h"

#include <algorithm>
#include <utility>

namespace qdbus::heartbeat::runtime {

namespace {
constexpr size_t kMaxSpareNodes = 1024;
}  // namespace

Journal::Journal(uint64_t limit, journal::Instance instance) : limit_(limit), result_(std::move(instance)) {
  record_set_.reserve(result_.records.size());
  for (auto& [host, list] : result_.records) {
    // A host with an empty list still gets its (empty) set.
    HostRecords& known = record_set_[host];
    known.seen.reserve(list.size());
    known.seen.insert(list.begin(), list.end());
    known.list = &list;
    known.forget_at = ForgetThreshold(known.seen.size());
  }
}

size_t Journal::ForgetThreshold(size_t seen) const {
  if (limit_ == 0) return SIZE_MAX;
  // Room for twice the limit (with some slack for small limits) before a pass is tried.
  uint64_t floor = limit_ < SIZE_MAX / 4 ? 2 * limit_ + 8 : SIZE_MAX;
  return static_cast<size_t>(std::max<uint64_t>(floor, seen < SIZE_MAX / 2 ? 2 * seen : SIZE_MAX));
}

void Journal::forget(HostRecords& known) {
  const std::vector<journal::Record>& list = *known.list;
  // Only a full list in order of generation stays full and keeps its first generation from
  // falling: a loaded list out of order takes records wherever the bisection puts them.
  if (list.size() >= limit_ &&
      std::is_sorted(list.begin(), list.end(),
                     [](const journal::Record& a, const journal::Record& b) { return a.generation < b.generation; })) {
    const uint64_t first = list.front().generation;
    for (auto it = known.seen.begin(); it != known.seen.end();) {
      if (it->generation >= first) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      SeenSet::node_type node = known.seen.extract(it);
      if (spare_.size() < kMaxSpareNodes) spare_.push_back(std::move(node));
      it = next;
    }
    known.forgotten_below = first;
  }
  known.forget_at = ForgetThreshold(known.seen.size());
}

size_t Journal::KnownRecords() const {
  size_t n = 0;
  for (const auto& [host, known] : record_set_) n += known.seen.size();
  return n;
}

bool Journal::Update(const std::string& host_id, const journal::Record& record) {
  HostRecords& known = record_set_[host_id];
  if (record.generation < known.forgotten_below) return false;
  if (spare_.empty()) {
    if (!known.seen.insert(record).second) return false;
  } else {
    if (known.seen.find(record) != known.seen.end()) return false;
    SeenSet::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.value() = record;  // reuses the node, and the client identifier's storage where it fits
    known.seen.insert(std::move(node));
  }
  // A host is entered into result_ when its first record is accepted, and stays there.
  if (known.list == nullptr) {
    known.list = &result_.records[host_id];
    known.forget_at = ForgetThreshold(0);
  }
  update(*known.list, record);
  if (known.seen.size() >= known.forget_at) forget(known);
  return true;
}

void Journal::update(std::vector<journal::Record>& list, const journal::Record& record) {
  // Bisection for the first record with a greater generation. It is spelled out rather than
  // left to std::upper_bound so that the position in a loaded list that is out of order is
  // well defined: it is the one these probes give, and the list is never sorted first.
  size_t lo = 0;
  size_t hi = list.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (list[mid].generation > record.generation) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(lo), record);
  if (limit_ != 0 && list.size() > limit_) list.erase(list.begin());
}

Journal NewJournal() { return Journal(0, journal::New()); }

Journal NewJournalFrom(uint64_t limit, journal::Instance instance) { return Journal(limit, std::move(instance)); }

}  // namespace qdbus::heartbeat::runtime
