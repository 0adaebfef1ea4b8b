/*
 * Checks the status names, record identity under both equality and hashing, and the exact JSON
 * text ToJson produces for edge cases.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

namespace qdbus::journal {
namespace {

// Raw integers are cast to Status so that 0, 4 and -1, all outside the enumerators, are checked to
// read as unknown.
TEST(StatusTest, Text) {
  struct Case {
    int64_t value;
    const char* want;
  } cases[] = {
      {0, "unknown"}, {1, "exists"}, {2, "deleted"}, {3, "expired"}, {4, "unknown"}, {-1, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<Status>(c.value)), c.want) << "value " << c.value;
  }
}

// A set built from one record finds an equal copy but none of three records that each differ in
// one field. So status, generation and client id all take part in both equality and the hash.
TEST(RecordTest, WholeTripleIsTheIdentity) {
  const Record base{Status::kExists, 5, "c"};
  std::unordered_set<Record> set{base};
  EXPECT_TRUE(set.contains(Record{Status::kExists, 5, "c"}));
  for (const Record& other :
       {Record{Status::kDeleted, 5, "c"}, Record{Status::kExists, 6, "c"}, Record{Status::kExists, 5, "d"}}) {
    EXPECT_NE(other, base);
    EXPECT_FALSE(set.contains(other)) << other.client_id << "/" << other.generation;
  }
}

// Each case pins the whole output string. Together they cover omitted zero fields, an out-of-table
// status, the largest generation, list order, byte-ordered hosts where "B" sorts before "a" and
// the UTF-8 host comes last, and string escaping.
TEST(JournalJsonTest, Encode) {
  // The largest uint64_t checks that the generation is written in full as the unsigned number
  // 18446744073709551615.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    Instance instance;
    std::string want;
  } cases[] = {
      {"empty journal", New(), "{}"},
      {"host without records", Instance{{{"h", {}}}}, R"({"records":{"h":[]}})"},
      {"all fields zero", Instance{{{"h", {Record{}}}}}, R"({"records":{"h":[{}]}})"},
      {"no status", Instance{{{"h", {Record{Status{}, 7, "c"}}}}},
       R"({"records":{"h":[{"generation":7,"client_id":"c"}]}})"},
      {"no generation", Instance{{{"h", {Record{Status::kDeleted, 0, "c"}}}}},
       R"({"records":{"h":[{"status":2,"client_id":"c"}]}})"},
      {"no client", Instance{{{"h", {Record{Status::kExpired, 9, ""}}}}},
       R"({"records":{"h":[{"status":3,"generation":9}]}})"},
      {"status outside the table is written as its number",
       Instance{{{"h", {Record{static_cast<Status>(-4), 1, "c"}}}}},
       R"({"records":{"h":[{"status":-4,"generation":1,"client_id":"c"}]}})"},
      {"largest generation in full", Instance{{{"h", {Record{Status::kExists, kMax, "c"}}}}},
       R"({"records":{"h":[{"status":1,"generation":18446744073709551615,"client_id":"c"}]}})"},
      {"records in list order", Instance{{{"h", {Record{Status::kExists, 9, "b"}, Record{Status::kExists, 2, "a"}}}}},
       R"({"records":{"h":[{"status":1,"generation":9,"client_id":"b"},{"status":1,"generation":2,"client_id":"a"}]}})"},
      {"hosts in ascending byte order", Instance{{{"\xc3\xa9", {}}, {"b", {}}, {"B", {}}, {"a", {}}}},
       "{\"records\":{\"B\":[],\"a\":[],\"b\":[],\"\xc3\xa9\":[]}}"},
      {"strings escaped", Instance{{{"h\"1", {Record{Status::kExists, 1, "c\\\n\x01"}}}}},
       R"({"records":{"h\"1":[{"status":1,"generation":1,"client_id":"c\\\n\u0001"}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.instance), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qdbus::journal
