// The heartbeat journal model: per host, which clients were seen and in which state.
//
// Records are plain values, copied on every hand-over. An Instance has no lock; whoever owns it
// uses it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qdbus::journal {

// A client's state as recorded in the journal. Any value outside the three below reads as
// "unknown"; 0 is the zero value and means no status.
enum class Status : int64_t { kExists = 1, kDeleted = 2, kExpired = 3 };

// "exists", "deleted", "expired", or "unknown" for any other value.
std::string String(Status s);

// One sighting of a client, stamped with the generation of its heartbeat key. Two records are
// the same record only when all three fields are equal.
struct Record {
  Status status{};
  uint64_t generation = 0;
  std::string client_id;

  friend bool operator==(const Record&, const Record&) = default;
};

// Hash over all three fields, for sets of records.
struct RecordHash {
  size_t operator()(const Record& r) const noexcept;
};

// One journal: host identifier -> that host's records, in list order. std::map keeps the hosts
// in ascending byte order, which is the order of the JSON form.
struct Instance {
  std::map<std::string, std::vector<Record>> records;

  friend bool operator==(const Instance&, const Instance&) = default;
};

// A new, empty journal.
Instance New();

// The compact JSON text of a journal: {"records":{"<host>":[{"status":1,"generation":7,
// "client_id":"c"},...],...}}, with "records" left out when there are no hosts (so an empty
// journal is {}) and each record key left out when its value is 0 or empty. This is both the
// stored form of a journal and the reply of GetJournal, so it must not change.
std::string ToJson(const Instance& instance);

// Appends one record's JSON object (as in ToJson) to out.
void AppendJson(std::string* out, const Record& record);

}  // namespace qdbus::journal

template <>
struct std::hash<qdbus::journal::Record> {
  size_t operator()(const qdbus::journal::Record& r) const noexcept { return qdbus::journal::RecordHash{}(r); }
};
