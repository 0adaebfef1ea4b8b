/*
 * Checks the stored journal codec with table-driven cases. For Marshal, it pins the exact output
 * text of each journal and then decodes that text back to the same journal. For Unmarshal, it
 * checks texts that must decode to a given journal, texts that must fail, and the exact wording of
 * two kinds of failure. Each table is walked in a loop under SCOPED_TRACE, so a failing assertion
 * names the entry that broke. The rejection cases also require that a failed decode hands back a
 * default Instance rather than a partly filled one.
 */
#include "quarnel/internal/stored_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qdbus::quarnel::internal {
namespace {

using journal::Instance;
using journal::Record;
using journal::Status;

// The largest generation, 2^64-1. Marshal must write it in full as 18446744073709551615, and
// Unmarshal must read it back without loss into the unsigned field.
constexpr uint64_t kMaxGeneration = UINT64_MAX;

// Each case pins the whole compact text, so any change in key order, spacing or the dropping of
// zero fields fails here. For example, Record{Status{}, 3, ""} must come out as {"generation":3},
// and Record{} as {}.
TEST(StoredJournalTest, Marshal) {
  struct Case {
    const char* name;
    Instance in;
    const char* want;
  } cases[] = {
      {"empty journal", journal::New(), "{}"},
      {"host with no record", Instance{{{"h1", {}}}}, R"({"records":{"h1":[]}})"},
      {"one record", Instance{{{"h1", {Record{Status::kExists, 7, "c1"}}}}},
       R"({"records":{"h1":[{"status":1,"generation":7,"client_id":"c1"}]}})"},
      {"zero fields left out", Instance{{{"h", {Record{}, Record{Status{}, 3, ""}, Record{Status::kDeleted, 0, "c"}}}}},
       R"({"records":{"h":[{},{"generation":3},{"status":2,"client_id":"c"}]}})"},
      {"largest generation in full", Instance{{{"h", {Record{Status::kExpired, kMaxGeneration, "c"}}}}},
       R"({"records":{"h":[{"status":3,"generation":18446744073709551615,"client_id":"c"}]}})"},
      {"hosts in byte order, records in list order",
       Instance{{{"b", {Record{Status::kExists, 9, "x"}, Record{Status::kExists, 3, "y"}}}, {"B", {}}, {"a", {}}}},
       R"({"records":{"B":[],"a":[],"b":[{"status":1,"generation":9,"client_id":"x"},)"
       R"({"status":1,"generation":3,"client_id":"y"}]}})"},
      {"status outside the known ones", Instance{{{"h", {Record{static_cast<Status>(-5), 1, ""}}}}},
       R"({"records":{"h":[{"status":-5,"generation":1}]}})"},
      {"escaped strings", Instance{{{"h\"\n", {Record{Status::kExists, 1, "c\\\x01"}}}}},
       R"({"records":{"h\"\n":[{"status":1,"generation":1,"client_id":"c\\\u0001"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Marshal(c.in);
    // ASSERT returns from the whole test function, not just this iteration, so a Marshal failure
    // here skips every case after it.
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
    // What is written reads back as the same journal.
    auto back = Unmarshal(r.value);
    ASSERT_FALSE(back.err) << back.err.Text();
    // Fields that were left out decode back to 0 or "", so the journal read back equals the input
    // even for the cases with zero fields.
    EXPECT_EQ(back.value, c.in);
  }
}

// Covers the null forms, which stand for the zero value at every level, and the bounds of the
// signed status and the unsigned generation. It also covers ignored keys, escapes and the ordering
// of hosts and records. "-0" is accepted as a status and yields Record{}.
TEST(StoredJournalTest, UnmarshalAccepts) {
  struct Case {
    const char* in;
    Instance want;
  } cases[] = {
      {"{}", journal::New()},
      {"null", journal::New()},
      {" \t\r\n{} \n", journal::New()},
      {R"({"records":null})", journal::New()},
      {R"({"records":{}})", journal::New()},
      {R"({"records":{"h1":[]}})", Instance{{{"h1", {}}}}},
      {R"({"records":{"h1":null}})", Instance{{{"h1", {}}}}},
      {R"({"records":{"h1":[null,{}]}})", Instance{{{"h1", {Record{}, Record{}}}}}},
      {R"({"records":{"h":[{"status":null,"generation":null,"client_id":null}]}})", Instance{{{"h", {Record{}}}}}},
      {R"({"records":{"h1":[{"status":1,"generation":7,"client_id":"c1"}]}})",
       Instance{{{"h1", {Record{Status::kExists, 7, "c1"}}}}}},
      {R"({"records":{"h":[{"generation":18446744073709551615}]}})", Instance{{{"h", {Record{Status{}, kMaxGeneration, ""}}}}}},
      {R"({"records":{"h":[{"status":-9223372036854775808},{"status":9223372036854775807},{"status":-0}]}})",
       Instance{{{"h",
                  {Record{static_cast<Status>(INT64_MIN), 0, ""}, Record{static_cast<Status>(INT64_MAX), 0, ""},
                   Record{}}}}}},
      // Unknown keys are ignored, whatever they hold; only the exact lower-case keys count.
      {R"({"version":[1,{"a":null}],"Records":{"x":[]},"records":{"h":[{"status":2,"extra":1.5,"Status":"x"}]}})",
       Instance{{{"h", {Record{Status::kDeleted, 0, ""}}}}}},
      // Any valid escaping.
      {R"({"records":{"\u0068\u00e9":[{"client_id":"\ud83d\ude00\/"}]}})",
       Instance{{{"h\xc3\xa9", {Record{Status{}, 0, "\xf0\x9f\x98\x80/"}}}}}},
      // Hosts come out in byte order and records in list order, whatever the text's order.
      {R"({"records":{"b":[{"generation":9},{"generation":3}],"a":[]}})",
       Instance{{{"a", {}}, {"b", {Record{Status{}, 9, ""}, Record{Status{}, 3, ""}}}}}},
  };
  // Unlike the Marshal test, there is no round trip here: the text in need not match what Marshal
  // would write, as the reordered and escaped cases show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Unmarshal(c.in);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

// The trailing comment on the first line of each group names what is wrong with the group. "-0" is
// rejected as a generation even though it decodes as a status, because the unsigned field allows
// no minus sign at all.
TEST(StoredJournalTest, UnmarshalRejects) {
  const char* cases[] = {
      "",                                                     // no value at all
      "   ",                                                  //
      "{} {}",                                                // trailing text
      "{}x",                                                  //
      "{",                                                    // cut short
      R"({"records":{"h":[{"generation":7}]})",               //
      "not json",                                             //
      "[]",                                                   // top level of the wrong kind
      "1",                                                    //
      R"("x")",                                               //
      "true",                                                 //
      R"({"records":[]})",                                    // records not an object
      R"({"records":"h"})",                                   //
      R"({"records":{"h":{}}})",                              // a host's list not an array
      R"({"records":{"h":"c"}})",                             //
      R"({"records":{"h":[1]}})",                             // a record not an object
      R"({"records":{"h":[[]]}})",                            //
      R"({"records":{"h":[{"generation":-1}]}})",             // negative generation
      R"({"records":{"h":[{"generation":-0}]}})",             //
      R"({"records":{"h":[{"generation":18446744073709551616}]}})",  // beyond 64 bits
      R"({"records":{"h":[{"generation":1.0}]}})",            // fraction
      R"({"records":{"h":[{"generation":1e2}]}})",            // exponent
      R"({"records":{"h":[{"generation":"7"}]}})",            // wrong kind
      R"({"records":{"h":[{"generation":true}]}})",           //
      R"({"records":{"h":[{"status":"exists"}]}})",           //
      R"({"records":{"h":[{"status":1.5}]}})",                //
      R"({"records":{"h":[{"status":1E0}]}})",                //
      R"({"records":{"h":[{"status":9223372036854775808}]}})",   // beyond the signed range
      R"({"records":{"h":[{"status":-9223372036854775809}]}})",  //
      R"({"records":{"h":[{"client_id":7}]}})",               //
      R"({"records":{"h":[{"client_id":{}}]}})",              //
      "{\"records\":{\"h\xff\":[]}}",                         // not UTF-8
      R"({"records":{"h":[{"client_id":"\ud800"}]}})",        // lone surrogate
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto r = Unmarshal(in);
    EXPECT_TRUE(r.err);
    // A failure must also carry a message, so err.Text() is never empty on a rejected text.
    EXPECT_FALSE(r.err.Text().empty());
    // Compares with a default-constructed Instance, not with journal::New(). A failed decode must
    // hand back the bare default value rather than a partly decoded journal.
    EXPECT_EQ(r.value, Instance{});
  }
}

TEST(StoredJournalTest, ErrorTexts) {
  // The parser's own text for text that is not JSON; ours naming the value for the wrong kind.
  EXPECT_NE(Unmarshal("").err.Text().find("parse error"), std::string::npos);
  // The exact wording is pinned: the offending JSON value, whether it sat in a record field or a
  // top-level field, the field's name, and the type it could not be decoded into.
  EXPECT_EQ(Unmarshal(R"({"records":{"h":[{"generation":-1}]}})").err.Text(),
            "stored journal: cannot decode number -1 into record field generation of type uint64");
  EXPECT_EQ(Unmarshal(R"({"records":[]})").err.Text(),
            "stored journal: cannot decode array into field records of type object");
}

}  // namespace
}  // namespace qdbus::quarnel::internal
