// This host's identity within every cluster: its identifier and the key of its journal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "juq_io/rpc/mds_client.h"
#include "kvstore/kvstore.h"

namespace qdbus::quarnel::internal {

// Where the host identifier lives.
inline constexpr const char* kHostIdPath = "/etc/quarnel/host_id";

// A host's journal key is the prefix, the host identifier and the suffix (MakeJournalKeyFor).
inline constexpr std::string_view kJournalKeyPrefix = "/io.corvane.Quarnel1/Heartbeat/";
inline constexpr std::string_view kJournalKeySuffix = "/journal";

// The longest journal key, and so the longest host identifier (524,169 bytes), that a journal
// can live with. Every request and answer of the journal is one message of the cluster's
// connection, which the library caps at its maximum message size (1 MiB unless the cluster sets
// another) and refuses to send beyond: the store carries the key and the journal's text in one
// single-item request, the load's answer carries both again, and a reader of every journal
// (GetJournal) needs each of them whole in a page. The key may therefore take at most half of
// what such a request leaves beside its fixed head, so that a journal text at least as long as
// the key still fits. Checked at start: an identifier beyond it stops the service at once
// instead of letting it start and fail every Start.
inline constexpr size_t kMaxJournalKeySize = (rpc::kDefaultMaxMsgSize - kvstore::kSingleItemRequestOverhead) / 2;
inline constexpr size_t kMaxHostIdSize = kMaxJournalKeySize - kJournalKeyPrefix.size() - kJournalKeySuffix.size();
// The most of the host identifier file that is read, one whole message: a longer file holds no
// usable identifier but behind hundreds of kilobytes of line feeds, and a file that never ends
// (a device, a pipe) is refused here instead of being read for ever.
inline constexpr size_t kMaxHostIdFileSize = rpc::kDefaultMaxMsgSize;

// Reads a host identifier file: its whole content with every line feed at its end removed
// (nothing else is trimmed or checked). The error carries the reason the file could not be read,
// or says that it holds no identifier (empty, or only line feeds), or that it is too long: an
// identifier of more than kMaxHostIdSize bytes, or a file of more than kMaxHostIdFileSize bytes
// (reading stops there), or that it does not answer at once. Never waits: a FIFO without a writer
// reads as empty, and a FIFO or device with nothing to read when asked is refused.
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
