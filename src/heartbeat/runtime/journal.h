// The in-memory journal: merges records into a journal under three rules.
//
// - A record is accepted only the first time its exact triple (status, generation, client) is
//   seen for its host. Every record ever accepted, and every record of the journal the
//   in-memory journal was built over, stays known, also after the limit dropped it from its
//   list, with one exception that keeps memory in proportion to what the journal holds: once a
//   host's list is full (as long as the limit or longer) and in order of generation, the known
//   records whose generation is below that of the list's first record are forgotten, and from
//   then on every record below that generation is refused. Such a record can never enter the
//   list again: accepted, it would go to the front and be dropped at once, since the list stays
//   full and its first generation only grows. So the lists are exactly what they would be if
//   nothing were forgotten, and a forgotten record offered again is refused as before; only a
//   record never seen before whose generation is below the forgotten ones is now refused
//   (false) where it used to be accepted and dropped at once (true).
// - Each host's list is kept in ascending order of generation (unsigned); a new record goes
//   behind the records of equal generation.
// - With a limit (0 means none), an insertion that makes a list longer than the limit drops the
//   list's first record: one record per insertion, so a loaded list that is already longer than
//   the limit keeps its length.
//
// Lists are changed in place in the Instance the journal owns; Instance() hands out that very
// object, so storing or encoding it shows the current content.
//
// Thread-safety: none. A Journal is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "journal/journal.h"

namespace qdbus::heartbeat::runtime {

class Journal {
 public:
  // A journal with the given per-host limit (0: no limit) over instance, which it takes over.
  Journal(uint64_t limit, journal::Instance instance);

  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Offers one record for one host. True when the record was new to the host (it was accepted,
  // even if the limit dropped it again at once); false when it was known or is below the
  // generations forgotten (see above), and then nothing changes.
  bool Update(const std::string& host_id, const journal::Record& record);

  // The journal being built (not a copy). Read-only: the journal keeps a pointer to each host's
  // list, so the map must not be changed behind its back.
  const journal::Instance& Instance() const& { return result_; }
  // Hands the journal out without copying; the Journal is spent afterwards.
  journal::Instance Instance() && { return std::move(result_); }

  uint64_t Limit() const { return limit_; }

  // How many records the journal knows, over all hosts (for tests and diagnostics).
  size_t KnownRecords() const;

 private:
  // What the journal knows of one host: the records accepted so far (see above for those that
  // are forgotten), and the host's list in result_, so that an accepted record costs no second
  // lookup by host. std::map never moves its elements, and result_ is only changed through this
  // class.
  using SeenSet = std::unordered_set<journal::Record, journal::RecordHash>;
  struct HostRecords {
    SeenSet seen;
    std::vector<journal::Record>* list = nullptr;
    size_t forget_at = 0;          // the size of seen at which forgetting is next tried
    uint64_t forgotten_below = 0;  // records of lower generations are refused
  };
  using RecordSet = std::unordered_map<std::string, HostRecords>;

  // Inserts an accepted record into its host's list and applies the limit.
  void update(std::vector<journal::Record>& list, const journal::Record& record);
  // Forgets the host's records that can never enter its list again, when that is worth a pass
  // over the host's set: the set has doubled since the last pass. Amortised O(1) per record.
  void forget(HostRecords& known);
  size_t ForgetThreshold(size_t seen) const;

  uint64_t limit_;
  journal::Instance result_;
  RecordSet record_set_;
  // Nodes of forgotten records, kept (up to a bound) for the next records to be remembered: a
  // journal that forgets as fast as it learns then allocates nothing for its sets.
  std::vector<SeenSet::node_type> spare_;
};

// A journal without a limit over a new, empty instance.
Journal NewJournal();

// A journal with the given limit over a loaded instance, which it takes over. Every record of
// the instance is known from the start; the lists are neither sorted nor trimmed.
Journal NewJournalFrom(uint64_t limit, journal::Instance instance);

}  // namespace qdbus::heartbeat::runtime
