/*
 * Converts between a journal instance and its stored JSON text. Encoding delegates to
 * journal::ToJson. Decoding parses the text and walks it by hand, so a value of the wrong kind
 * becomes an error naming where it was found and the expected type. Null is accepted wherever a
 * value may be missing and leaves the default in place. Unknown record fields are ignored. Every
 * failure returns an empty Instance instead of one built by journal::New.
 */
#include "quarnel/internal/stored_journal.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace qdbus::quarnel::internal {

namespace {

using json = nlohmann::json;

// The name of a JSON value's kind, for the errors below.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

base::Error wrongKind(const json& v, const std::string& where, const char* want) {
  std::string what = kindOf(v);
  // Numbers show their literal text, so an out-of-range status such as 9223372036854775808 appears
  // in the message.
  if (v.is_number()) what += " " + v.dump();
  return base::NewError("stored journal: cannot decode " + what + " into " + where + " of type " + want);
}

// The parser gives number_unsigned to every integer literal without a minus sign that fits in
// 64 unsigned bits, number_integer to one with a minus sign that fits in 64 signed bits, and
// number_float to everything else (fraction, exponent, out of range).
base::Error decodeStatus(const json& v, journal::Status* out) {
  if (v.is_null()) return base::Error();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // An unsigned literal above INT64_MAX, such as 9223372036854775808, has no int64 form and is
    // rejected rather than wrapped around.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return wrongKind(v, "record field status", "int64");
    }
    *out = static_cast<journal::Status>(static_cast<int64_t>(u));
    return base::Error();
  }
  if (v.is_number_integer()) {
    *out = static_cast<journal::Status>(v.get<int64_t>());
    return base::Error();
  }
  // Floats are rejected, including ones with whole values such as 1.0.
  return wrongKind(v, "record field status", "int64");
}

base::Error decodeGeneration(const json& v, uint64_t* out) {
  if (v.is_null()) return base::Error();
  // A literal with a minus sign is number_integer, "-0" included: never a generation.
  if (!v.is_number_unsigned()) return wrongKind(v, "record field generation", "uint64");
  *out = v.get<uint64_t>();
  return base::Error();
}

base::Error decodeRecord(const json& v, journal::Record* out) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) return wrongKind(v, "journal record", "object");
  for (const auto& [key, field] : v.items()) {
    if (key == "status") {
      if (base::Error err = decodeStatus(field, &out->status)) return err;
    } else if (key == "generation") {
      if (base::Error err = decodeGeneration(field, &out->generation)) return err;
    } else if (key == "client_id") {
      // A null client_id keeps the record's existing value.
      if (field.is_null()) continue;
      if (!field.is_string()) return wrongKind(field, "record field client_id", "string");
      out->client_id = field.get_ref<const std::string&>();
    }
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> Marshal(const journal::Instance& instance) {
  return {journal::ToJson(instance), base::Error()};
}

base::Result<journal::Instance> Unmarshal(std::string_view data) {
  json doc;
  try {
    doc = json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    // Parse failures, including empty input, return the library's message as a plain error.
    return {journal::Instance{}, base::NewError(e.what())};
  }

  journal::Instance result = journal::New();
  // A literal null document decodes as a fresh instance, the same as a document without records.
  if (doc.is_null()) return {std::move(result), base::Error()};
  if (!doc.is_object()) return {journal::Instance{}, wrongKind(doc, "stored journal", "object")};
  const auto records = doc.find("records");
  if (records == doc.end() || records->is_null()) return {std::move(result), base::Error()};
  if (!records->is_object()) return {journal::Instance{}, wrongKind(*records, "field records", "object")};

  for (const auto& [host, list] : records->items()) {
    // operator[] creates the host's list before checking it, so a host mapped to null or [] still
    // appears with an empty list.
    std::vector<journal::Record>& out = result.records[host];  // entered also when empty
    if (list.is_null()) continue;
    if (!list.is_array()) return {journal::Instance{}, wrongKind(list, "records of host", "array")};
    out.reserve(list.size());
    for (const json& item : list) {
      journal::Record record;
      // The first bad record aborts the whole decode; records already decoded are discarded.
      if (base::Error err = decodeRecord(item, &record)) return {journal::Instance{}, err};
      out.push_back(std::move(record));
    }
  }
  return {std::move(result), base::Error()};
}

}  // namespace qdbus::quarnel::internal
