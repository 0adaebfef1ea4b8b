// This host's identity within every cluster: its identifier and the key of its journal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qdbus::quarnel::internal {

// Where the host identifier lives.
inline constexpr const char* kHostIdPath = "/etc/quarnel/host_id";

// Reads a host identifier file: its whole content with every line feed at its end removed
// (nothing else is trimmed or checked). The error carries the reason the file could not be read,
// or says that it holds no identifier (empty, or only line feeds).
base::Result<std::string> ReadHostId(const std::string& path);

// Reads this host's identifier from path (ReadHostId) and keeps it, with its journal key, for the
// rest of the process. The process does so once, first thing, before anything else may start;
// on failure nothing is kept. Not for concurrent use with HostId or JournalKey.
base::Error LoadHostId(const std::string& path = kHostIdPath);
// The identifier LoadHostId kept ("" before), and this host's journal key made from it.
const std::string& HostId();
const std::string& JournalKey();

// The key under which a host keeps its heartbeat journal in a cluster's key-value store.
std::string MakeJournalKeyFor(std::string_view host_id);

// The error of every use of a cluster connection after it was closed.
const base::Error& ErrConnectionClosed();

}  // namespace qdbus::quarnel::internal
