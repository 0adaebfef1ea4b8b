// The harness's temporary directories: what a death test's child makes, whether forked or this
// program run again, goes inside the directory its parent made first, so it goes with it.
#include <gtest/gtest.h>
#include <juq_harness.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using juq_harness::ClusterMap;
using juq_harness::TempDir;

// Nothing before the death statement can fail: a "threadsafe" child runs the test from its start.
void ExpectChildMapInsideParentsDir(const char* style) {
  GTEST_FLAG_SET(death_test_style, style);
  std::string outer;
  {
    TempDir first("juq-harness-test");
    outer = first.dir();
    // The child prints where its map went and ends without running a destructor.
    EXPECT_EXIT(
        {
          ClusterMap child;
          std::fprintf(stderr, "%s\n", child.dir().c_str());
          std::fflush(stderr);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + outer + "/juq-map-[0-9A-Za-z]{6}\n$");
    EXPECT_FALSE(std::filesystem::is_empty(outer));
  }
  EXPECT_FALSE(std::filesystem::exists(outer));
}

TEST(TempDirDeathTest, ForkedChild) { ExpectChildMapInsideParentsDir("fast"); }

TEST(TempDirDeathTest, ChildThatRunsTheProgramAgain) { ExpectChildMapInsideParentsDir("threadsafe"); }

}  // namespace
