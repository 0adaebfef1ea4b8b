#include "stat/stat.h"

#include <gtest/gtest.h>

namespace qdbus::stat {
namespace {

TEST(StatJson, OmitsEmptyFieldsAndKeepsServerOrder) {
  struct Case {
    Cluster in;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{ClusterStatus::kHealthy, {}}, R"({"status":"healthy"})"},
      {{ClusterStatus::kNone, {{MDSStatus::kStale}}}, R"({"mds":[{"status":"stale"}]})"},
      {{ClusterStatus::kDegraded, {{MDSStatus::kAvailable}, {MDSStatus::kNone}, {MDSStatus::kUnavailable}}},
       R"({"status":"degraded","mds":[{"status":"available"},{},{"status":"unavailable"}]})"},
      {{ClusterStatus::kFailure, {{}}}, R"({"status":"failure","mds":[{}]})"},
      {{ClusterStatus::kUnknown, {}}, R"({"status":"unknown"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.in), c.want);
  }
}

}  // namespace
}  // namespace qdbus::stat
