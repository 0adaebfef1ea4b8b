#include "heartbeat/runtime/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qdbus::journal {
// Readable records in failure messages.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << static_cast<int64_t>(r.status) << "," << r.generation << ",\"" << r.client_id << "\"}";
}
}  // namespace qdbus::journal

namespace qdbus::heartbeat::runtime {
namespace {

using journal::Record;
using journal::Status;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Record R(uint64_t generation, std::string client = "c", Status status = Status::kExists) {
  return Record{status, generation, std::move(client)};
}

std::vector<Record> Generations(uint64_t from, uint64_t to) {
  std::vector<Record> out;
  for (uint64_t g = from; g <= to; ++g) {
    std::string client = std::to_string(g);
    client.insert(client.begin(), 'c');
    out.push_back(R(g, std::move(client)));
  }
  return out;
}

std::vector<Record> Concat(std::vector<Record> a, const std::vector<Record>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One host "h": an optional loaded list, records offered in order with the expected answers,
// and the list afterwards.
struct Offer {
  Record record;
  bool accepted;
};

struct Case {
  const char* name;
  uint64_t limit;
  std::optional<std::vector<Record>> loaded;  // nullopt: "h" is not in the loaded journal
  std::vector<Offer> offers;
  std::vector<Record> want;
};

TEST(JournalTest, UpdateOneHost) {
  const std::vector<Record> ten = Generations(10, 19);
  const std::vector<Record> fifteen = Generations(10, 24);
  const Case cases[] = {
      {"unknown host gets a list of one", 10, std::nullopt, {{R(5), true}}, {R(5)}},
      {"host with an empty loaded list", 10, std::vector<Record>{}, {{R(5), true}}, {R(5)}},
      {"known record refused", 10, std::vector<Record>{R(5)}, {{R(5), false}}, {R(5)}},
      {"record dropped by the limit stays known",
       2,
       std::nullopt,
       {{R(1), true}, {R(2), true}, {R(3), true}, {R(1), false}},
       {R(2), R(3)}},
      {"records differing only in status are two records",
       10,
       std::nullopt,
       {{R(5, "c", Status::kExists), true}, {R(5, "c", Status::kDeleted), true}, {R(5, "c", Status::kDeleted), false}},
       {R(5, "c", Status::kExists), R(5, "c", Status::kDeleted)}},
      {"equal generation goes behind",
       10,
       std::vector<Record>{R(5, "a"), R(5, "b"), R(7, "c")},
       {{R(5, "d"), true}},
       {R(5, "a"), R(5, "b"), R(5, "d"), R(7, "c")}},
      {"lower generation at a full list is inserted and dropped at once",
       10,
       ten,
       {{R(5, "x"), true}, {R(5, "x"), false}},
       ten},
      {"generation equal to the first goes behind it and the first is dropped",
       10,
       ten,
       {{R(10, "x"), true}},
       Concat({R(10, "x")}, Generations(11, 19))},
      {"newest record at a full list", 10, ten, {{R(30, "x"), true}}, Concat(Generations(11, 19), {R(30, "x")})},
      {"loaded list longer than the limit keeps its length",
       10,
       fifteen,
       {{R(30, "x"), true}, {R(31, "y"), true}, {R(32, "z"), true}},
       Concat(Generations(13, 24), {R(30, "x"), R(31, "y"), R(32, "z")})},
      {"duplicates of a loaded list are kept and stay known",
       10,
       std::vector<Record>{R(1), R(1)},
       {{R(1), false}, {R(2), true}},
       {R(1), R(1), R(2)}},
      {"no limit",
       0,
       Generations(1, 50),
       {{R(60, "x"), true}, {R(0, "y"), true}},
       Concat(Concat({R(0, "y")}, Generations(1, 50)), {R(60, "x")})},
      {"largest generation sorts last",
       10,
       std::vector<Record>{R(1), R(kMax, "m")},
       {{R(kMax - 1, "n"), true}, {R(kMax, "o"), true}},
       {R(1), R(kMax - 1, "n"), R(kMax, "m"), R(kMax, "o")}},
      // The bisection over [5, 1, 9] probes 1 (not greater than 3), then 9 (greater): position 2.
      // The list is not sorted first.
      {"out-of-order loaded list",
       0,
       std::vector<Record>{R(5, "a"), R(1, "b"), R(9, "c")},
       {{R(3, "d"), true}},
       {R(5, "a"), R(1, "b"), R(3, "d"), R(9, "c")}},
      {"out-of-order loaded list at its limit drops its first record",
       3,
       std::vector<Record>{R(5, "a"), R(1, "b"), R(9, "c")},
       {{R(3, "d"), true}},
       {R(1, "b"), R(3, "d"), R(9, "c")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal::Instance loaded = journal::New();
    if (c.loaded) loaded.records["h"] = *c.loaded;
    Journal j = NewJournalFrom(c.limit, std::move(loaded));
    for (const auto& offer : c.offers) {
      EXPECT_EQ(j.Update("h", offer.record), offer.accepted) << ::testing::PrintToString(offer.record);
    }
    EXPECT_EQ(j.Instance().records.at("h"), c.want);
  }
}

TEST(JournalTest, HostsAreIndependent) {
  journal::Instance loaded = journal::New();
  loaded.records["a"] = {R(1)};
  loaded.records["empty"] = {};
  Journal j = NewJournalFrom(10, std::move(loaded));
  const journal::Instance& live = j.Instance();

  EXPECT_EQ(live.records.at("empty"), std::vector<Record>{});
  EXPECT_FALSE(j.Update("a", R(1)));
  EXPECT_TRUE(j.Update("b", R(1)));  // the same record, another host
  EXPECT_TRUE(j.Update("empty", R(2)));

  // Instance() is the journal's own object: the updates show through the reference taken before.
  EXPECT_EQ(journal::ToJson(live), R"({"records":{"a":[{"status":1,"generation":1,"client_id":"c"}],)"
                                   R"("b":[{"status":1,"generation":1,"client_id":"c"}],)"
                                   R"("empty":[{"status":1,"generation":2,"client_id":"c"}]}})");
}

// The service moves its journal into place after building it, and the journal reader hands its
// result out by moving it: each host's list must stay the one the journal updates.
TEST(JournalTest, MovedJournalKeepsUpdatingItsLists) {
  journal::Instance loaded = journal::New();
  loaded.records["a"] = {R(1)};
  Journal first = NewJournalFrom(2, std::move(loaded));
  ASSERT_TRUE(first.Update("b", R(1)));

  Journal j = std::move(first);
  Journal other = NewJournal();
  ASSERT_TRUE(other.Update("a", R(7, "other")));
  other = std::move(j);
  EXPECT_TRUE(other.Update("a", R(2)));
  EXPECT_TRUE(other.Update("a", R(3)));
  EXPECT_TRUE(other.Update("b", R(2)));
  EXPECT_FALSE(other.Update("a", R(1)));  // dropped by the limit, still known

  const journal::Instance out = std::move(other).Instance();
  EXPECT_EQ(out.records.at("a"), (std::vector<Record>{R(2), R(3)}));
  EXPECT_EQ(out.records.at("b"), (std::vector<Record>{R(1), R(2)}));
  EXPECT_EQ(out.records.size(), 2u);
}

TEST(JournalTest, NewJournalHasNoLimit) {
  Journal j = NewJournal();
  EXPECT_EQ(j.Limit(), 0u);
  EXPECT_EQ(journal::ToJson(j.Instance()), "{}");
  std::vector<Record> want;
  for (uint64_t g = 1; g <= 100; ++g) want.push_back(R(g));
  // Newest first: every record goes to the front, and none is dropped.
  for (uint64_t g = 100; g > 0; --g) ASSERT_TRUE(j.Update("h", R(g)));
  EXPECT_EQ(j.Instance().records.at("h"), want);
}

// The journal as it behaved when it remembered every record for good: the same lists, built
// the plain way, to compare with.
class RememberingJournal {
 public:
  RememberingJournal(uint64_t limit, journal::Instance instance) : limit_(limit), result_(std::move(instance)) {
    for (auto& [host, list] : result_.records) seen_[host].insert(list.begin(), list.end());
  }
  bool Update(const std::string& host, const Record& r) {
    if (!seen_[host].insert(r).second) return false;
    auto& list = result_.records[host];
    auto pos = std::upper_bound(list.begin(), list.end(), r,
                                [](const Record& a, const Record& b) { return a.generation < b.generation; });
    list.insert(pos, r);
    if (limit_ != 0 && list.size() > limit_) list.erase(list.begin());
    return true;
  }
  const journal::Instance& Instance() const { return result_; }

 private:
  uint64_t limit_;
  journal::Instance result_;
  std::unordered_map<std::string, std::unordered_set<Record, journal::RecordHash>> seen_;
};

// Forgetting records that can never come back changes no list, whatever is offered: a table of
// sequences, each offered after a long run of new generations has made the journal forget, and
// compared with the remembering journal after every single offer. Update's answer may differ
// only for a record never offered before and older than what was forgotten (false where it was
// true: it is dropped at once either way).
TEST(JournalTest, ForgettingChangesNoListForAnySequence) {
  struct Sequence {
    const char* name;
    uint64_t limit;
    std::vector<Record> loaded;  // sorted lists only: those are the ones that forget
    std::vector<Record> offers;
  };
  // 100 rounds of the same ten clients with new generations, then whatever the case offers.
  auto rounds = [](uint64_t from, int n) {
    std::vector<Record> out;
    for (int i = 0; i < n; ++i) out.push_back(R(from + static_cast<uint64_t>(i), "c" + std::to_string(i % 10)));
    return out;
  };
  const std::vector<Record> run = rounds(100, 1000);
  const Sequence sequences[] = {
      {"dropped records offered again", 10, {}, Concat(run, Concat(rounds(100, 1000), rounds(1050, 50)))},
      {"equal generations around the first record",
       10,
       {},
       Concat(run, {R(1090, "x"), R(1090, "y"), R(1091, "z"), R(1090, "x"), R(1089, "w"), R(1090, "v"),
                    R(1099, "c9"), R(1099, "c9", Status::kDeleted), R(1099, "c9", Status::kExpired)})},
      {"many records of one generation",
       3,
       {},
       Concat(rounds(1, 30), [] {
         std::vector<Record> same;
         for (int i = 0; i < 200; ++i) same.push_back(R(50, "s" + std::to_string(i % 70)));
         return same;
       }())},
      {"loaded list longer than the limit", 10, Generations(1, 25), Concat(run, Concat(Generations(1, 25), run))},
      {"limit of one", 1, {}, Concat(run, Concat(run, {R(1099, "c9", Status::kDeleted), R(5, "c5")}))},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    journal::Instance loaded = journal::New();
    if (!seq.loaded.empty()) loaded.records["h"] = seq.loaded;
    RememberingJournal want(seq.limit, loaded);
    Journal got = NewJournalFrom(seq.limit, loaded);
    std::unordered_set<Record, journal::RecordHash> offered(seq.loaded.begin(), seq.loaded.end());
    for (const Record& r : seq.offers) {
      bool known = !offered.insert(r).second;
      bool w = want.Update("h", r);
      bool g = got.Update("h", r);
      if (w != g) {
        EXPECT_TRUE(!known && w && !g) << ::testing::PrintToString(r);
      }
      ASSERT_EQ(got.Instance(), want.Instance()) << "after " << ::testing::PrintToString(r);
    }
    EXPECT_LE(got.KnownRecords(), 3 * std::max<size_t>(seq.limit, seq.loaded.size()) + 8 + 70);
  }

  // And random sequences over a few hosts, generations and clients, with re-offers and ties.
  std::mt19937_64 rng(17);
  for (uint64_t limit : {1u, 2u, 10u}) {
    SCOPED_TRACE(limit);
    RememberingJournal want(limit, journal::New());
    Journal got = NewJournalFrom(limit, journal::New());
    uint64_t base = 0;
    for (int i = 0; i < 20000; ++i) {
      base += rng() % 3;  // generations move on, slowly, so that ties and old records are frequent
      const std::string host = "h" + std::to_string(rng() % 3);
      const uint64_t back = rng() % 40;
      Record r = R(back > base ? 0 : base - back, "c" + std::to_string(rng() % 6),
                   static_cast<Status>(1 + static_cast<int>(rng() % 3)));
      bool w = want.Update(host, r);
      bool g = got.Update(host, r);
      if (!w) {
        ASSERT_FALSE(g) << "offer " << i;
      }
      ASSERT_EQ(got.Instance(), want.Instance()) << "offer " << i;
    }
  }
}

// A journal service that runs for days: every heartbeat is a new generation. What the journal
// remembers stays in proportion to what it keeps.
TEST(JournalTest, MemoryStaysInProportionToTheLimit) {
  constexpr int kHosts = 1000, kClients = 10, kRounds = 1000;
  constexpr uint64_t kLimit = 10;
  std::vector<std::string> hosts, clients;
  for (int h = 0; h < kHosts; ++h) hosts.push_back("host" + std::to_string(h));
  for (int c = 0; c < kClients; ++c) clients.push_back("client" + std::to_string(c));
  Journal j = NewJournalFrom(kLimit, journal::New());
  uint64_t generation = 1;
  size_t most = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& client : clients) {
      for (const auto& host : hosts) ASSERT_TRUE(j.Update(host, Record{Status::kExists, generation++, client}));
    }
    most = std::max(most, j.KnownRecords());
  }
  EXPECT_LE(most, 3 * kHosts * kLimit);
  for (const auto& host : hosts) ASSERT_EQ(j.Instance().records.at(host).size(), kLimit);
}

}  // namespace
}  // namespace qdbus::heartbeat::runtime
