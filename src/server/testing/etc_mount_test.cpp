// The mount point shared by daemons run in a mount namespace: made by the first holder when
// missing, removed by the last one, and never removed when it was there before any holder.
#include "server/testing/etc_mount.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace qdbus::server::testing {
namespace {

namespace fs = std::filesystem;

class EtcMountPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "etc-mount-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    path_ = (root_ / "quarnel").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::string path_;
};

TEST_F(EtcMountPointTest, TheLastHolderRemovesWhatAHolderMade) {
  auto first = std::make_unique<EtcMountPoint>(path_);
  ASSERT_TRUE(fs::is_directory(path_));
  {
    EtcMountPoint second(path_);
    EXPECT_TRUE(fs::is_directory(path_));
  }
  EXPECT_TRUE(fs::is_directory(path_)) << "removed while the first holder still held it";
  auto third = std::make_unique<EtcMountPoint>(path_);
  first.reset();
  EXPECT_TRUE(fs::is_directory(path_)) << "removed while the third holder still held it";
  third.reset();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::is_empty(root_));
}

// A directory made by a holder that was killed (its marker still inside) goes with the next
// last holder; one that was there without the marker (a real installation) stays, and so does
// one that someone has put something into.
TEST_F(EtcMountPointTest, OnlyAnEmptyDirectoryAHolderMadeIsRemoved) {
  struct Case {
    const char* name;
    bool marked, content, removed;
  } cases[] = {
      {"left by a killed holder", true, false, true},
      {"there before", false, false, false},
      {"there before, with content", false, true, false},
      {"made by a holder, then filled", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(path_);
    if (c.marked) std::ofstream(path_ + "/.made-for-tests");
    if (c.content) std::ofstream(path_ + "/host_id") << "h\n";
    { EtcMountPoint holder(path_); }
    EXPECT_EQ(fs::exists(path_), !c.removed);
    EXPECT_EQ(fs::exists(path_ + "/host_id"), c.content);
    fs::remove_all(path_);
  }
}

}  // namespace
}  // namespace qdbus::server::testing
