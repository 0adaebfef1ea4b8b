#include "heartbeat/runtime/journal.h"

#include <utility>

namespace qdbus::heartbeat::runtime {

Journal::Journal(uint64_t limit, journal::Instance instance) : limit_(limit), result_(std::move(instance)) {
  record_set_.reserve(result_.records.size());
  for (const auto& [host, list] : result_.records) {
    // A host with an empty list still gets its (empty) set.
    auto& set = record_set_[host];
    set.reserve(list.size());
    set.insert(list.begin(), list.end());
  }
}

bool Journal::Update(const std::string& host_id, const journal::Record& record) {
  auto& set = record_set_[host_id];
  if (!set.insert(record).second) return false;
  update(host_id, record);
  return true;
}

void Journal::update(const std::string& host_id, const journal::Record& record) {
  auto& list = result_.records[host_id];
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
