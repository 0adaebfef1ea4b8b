/*
 * Turns a journal into its compact JSON text, host by host in map key order, with AppendJson
 * writing only each record's non-zero or non-empty fields. It also names the statuses and hashes
 * records over all three fields.
 */
#include "journal/journal.h"

#include <charconv>
#include <string_view>

#include "base/json.h"

namespace qdbus::journal {

namespace {

template <class I>
void AppendNumber(std::string* out, I value) {
  char buf[24];
  // to_chars writes no terminating zero and end points one past the last digit, so append copies
  // exactly the digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out->append(buf, end);
}

}  // namespace

std::string String(Status s) {
  switch (s) {
    case Status::kExists:
      return "exists";
    case Status::kDeleted:
      return "deleted";
    case Status::kExpired:
      return "expired";
  }
  // Reached for any value outside the three enumerators, including 0 and negatives.
  return "unknown";
}

size_t RecordHash::operator()(const Record& r) const noexcept {
  size_t h = std::hash<std::string_view>{}(r.client_id);
  // boost::hash_combine's mixing; good enough to spread generations and statuses of one client.
  auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(r.generation);
  mix(static_cast<uint64_t>(r.status));
  return h;
}

Instance New() { return Instance{}; }

void AppendJson(std::string* out, const Record& record) {
  out->push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    out->append(k);
    out->append("\":");
  };
  // Status{} is 0, so a record without a status writes no status key. An out-of-table value such
  // as -4 is still written as its number.
  if (record.status != Status{}) {
    key("status");
    AppendNumber(out, static_cast<int64_t>(record.status));
  }
  if (record.generation != 0) {
    key("generation");
    AppendNumber(out, record.generation);
  }
  if (!record.client_id.empty()) {
    key("client_id");
    base::AppendJsonString(out, record.client_id);
  }
  out->push_back('}');
}

std::string ToJson(const Instance& instance) {
  std::string out;
  // An Instance without hosts yields {} and never the records key, while a host with an empty list
  // still writes "h":[].
  if (instance.records.empty()) return "{}";
  out.append("{\"records\":{");
  bool first_host = true;
  for (const auto& [host, list] : instance.records) {
    if (!first_host) out.push_back(',');
    first_host = false;
    base::AppendJsonString(&out, host);
    out.append(":[");
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJson(&out, list[i]);
    }
    out.push_back(']');
  }
  out.append("}}");
  return out;
}

}  // namespace qdbus::journal
