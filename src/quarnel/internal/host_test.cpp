#include "quarnel/internal/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qdbus::quarnel::internal {
namespace {

class HostIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/host_id";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(HostIdTest, OnlyTrailingLineFeedsAreRemoved) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"abc\n\n", "abc"}, {"abc\r\n", "abc\r"}, {"\r", "\r"},     {" ", " "},
      {"a\nb\n", "a\nb"}, {" abc ", " abc "},    {"h\0x\n", "h\0x"},
  };
  cases[6] = {std::string("h\0x\n", 4), std::string("h\0x", 3)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = ReadHostId(Write(c.content));
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST_F(HostIdTest, UnreadableFileIsAnError) {
  EXPECT_FALSE(ReadHostId(dir_ + "/missing").ok());
  EXPECT_FALSE(ReadHostId(dir_).ok()) << "a directory is not a host identifier";
}

// Hosts configured with nothing would all share one journal key.
TEST_F(HostIdTest, NothingButLineFeedsIsAnError) {
  for (const std::string content : {"", "\n", "\n\n\n"}) {
    SCOPED_TRACE(content.size());
    const std::string path = Write(content);
    auto got = ReadHostId(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.Text(), "read " + path + ": no identifier (the file is empty or holds only line feeds)");
  }
}

TEST(JournalKeyTest, JoinsPrefixHostAndSuffix) {
  EXPECT_EQ(MakeJournalKeyFor("h1"), "/io.corvane.Quarnel1/Heartbeat/h1/journal");
  EXPECT_EQ(MakeJournalKeyFor(""), "/io.corvane.Quarnel1/Heartbeat//journal");
  EXPECT_EQ(ErrConnectionClosed().Text(), "connection is already closed");
}

}  // namespace
}  // namespace qdbus::quarnel::internal
