// The stored form of a host's heartbeat journal: the JSON text kept under the host's journal key
// in a cluster's key-value store, and read back from there by every host.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "journal/journal.h"

namespace qdbus::quarnel::internal {

// The stored text of a journal: {"records":{"<host>":[{"status":1,"generation":7,
// "client_id":"c1"}]}}, compact, hosts in ascending byte order, "records" left out when there is
// no host (so {}), a host with no record written as [], each record key left out when its value
// is 0 or empty. Never fails for a journal the model can hold; the error is there for the
// callers' sake.
base::Result<std::string> Marshal(const journal::Instance& instance);

// Decodes a stored text into a new journal (whose map is present even when it holds no host),
// or fails with the JSON library's error, or with an error naming the value of the wrong kind.
//
// The text must be exactly one JSON value (white space around it is allowed): an object, or null
// for a journal without hosts. Keys other than "records", "status", "generation" and "client_id"
// are ignored, and only these exact lower-case spellings count. null stands for the zero value:
// as "records" no host, as a host's list an empty list, as a record a record of zero fields, as
// a field 0 or "". "status" must be an integer in the signed 64-bit range and "generation" one in
// the unsigned 64-bit range, both written without fraction or exponent; "client_id" a string;
// "records" and each record an object (or null); a host's list an array (or null).
base::Result<journal::Instance> Unmarshal(std::string_view data);

}  // namespace qdbus::quarnel::internal
