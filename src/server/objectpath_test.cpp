/*
 * Tests the path helpers and NewServer's options with table-driven cases. EscapeSegment is checked
 * against exact outputs, and MakeClusterPath against sd-bus's own path validator. describeOption
 * is checked against exact descriptions, and unknown options against death tests that expect exit
 * code 2 and the message.
 */
#include "server/objectpath.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <any>

#include "server/cluster_path.h"
#include "server/internal.h"
#include "server/server.h"

namespace qdbus {
namespace {

// The "_2d" case shows why the underscore is escaped too: its output differs from the escape of
// "-", so no two inputs share an output.
TEST(EscapeSegment, EveryByteOutsideLettersAndDigitsIsEscaped) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"a-b", "a_2db"},
      {"a_b", "a_5fb"},
      {"a\nb", "a_0ab"},
      {"\xC3\xA9", "_c3_a9"},
      {"a b.c", "a_20b_2ec"},
      {std::string("\x00\x7f\xff", 3), "_00_7f_ff"},
      {"_2d", "_5f2d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(objectpath::EscapeSegment(c.in), c.want) << c.in;
  }
}

TEST(MakeClusterPath, IsAValidObjectPathForAnyNonEmptyName) {
  EXPECT_EQ(internal::MakeClusterPath("a-b"), "/io/corvane/Quarnel1/Clusters/a_2db");
  std::string every_byte;
  // One name holding each byte value from 1 to 255, so every escape is checked in a single path.
  for (int b = 1; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // Names that look like path syntax ("/", "...") must still give one segment that sd-bus accepts.
  for (const std::string& name : {std::string("x"), std::string("..."), std::string("/"), every_byte}) {
    EXPECT_TRUE(sd_bus_object_path_is_valid(internal::MakeClusterPath(name).c_str())) << name;
  }
}

TEST(Options, DescribeOption) {
  struct Case {
    std::any in;
    std::string want;
  } cases[] = {
      {std::any(), "<nil>"},
      {std::any(42), "int(42)"},
      {std::any(std::string("a\"b\n")), "\"a\\\"b\\x0a\""},
      {std::any(true), "true"},
      {std::any(server::Cluster{}), "qdbus::server::Cluster{...}"},
      {std::any(base::LoggerPtr()), "base::LoggerPtr(nil)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::describeOption(c.in), c.want);
  }
}

TEST(OptionsDeathTest, UnknownOptionStopsTheProcess) {
  // The threadsafe style re-runs the test binary for the child instead of forking the running
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The options are read before the connection is used.
  EXPECT_EXIT(server::NewServer(nullptr, nullptr, {std::any(42)}), ::testing::ExitedWithCode(2),
              "^unknown option int\\(42\\)\n$");
  // A valid option comes first, so this shows that options are read in order and that the empty
  // std::any after it still stops the process.
  EXPECT_EXIT(server::NewServer(nullptr, nullptr, {std::any(server::HostIdOption{"h"}), std::any()}),
              ::testing::ExitedWithCode(2), "^unknown option <nil>\n$");
}

}  // namespace
}  // namespace qdbus
