// The library log bridge, with the stand-in library's own lines and the binding's hand-over.
#include "quarnel/internal/juq_logging.h"

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <string>
#include <variant>

#include "base/testing/capture_log.h"
#include "juq_io/log/log.h"

namespace qdbus::quarnel::internal {
namespace {

using base::testing::CaptureLog;

// The log_level pair of an entry, or -1.
int64_t LevelOf(const base::LogEntry& e) {
  for (const auto& kv : e.values) {
    if (kv.key == "log_level" && std::holds_alternative<int64_t>(kv.value)) return std::get<int64_t>(kv.value);
  }
  return -1;
}

// One process-wide bridge: the first logger given stays the only one, so everything is checked
// in one test, in order.
TEST(JuqLoggingTest, EveryLibraryLineBecomesOneInfoEntryOfTheFirstLoggersChildJuq) {
  CaptureLog first;
  CaptureLog second;
  InitJUQLogging(first.logger);
  EXPECT_EQ(log::CurrentLevel(), 7);
  EXPECT_EQ(__juq_log_level, 7);

  // A second call changes nothing: the level stays and lines keep going to the first logger.
  __juq_log_level = 5;
  InitJUQLogging(second.logger);
  EXPECT_EQ(__juq_log_level, 5);
  __juq_log_level = 7;

  struct Case {
    int level;
    std::string text;
  } cases[] = {{3, "x"}, {0, "emergency"}, {7, "debug line"}, {6, std::string("a\0b", 3)}, {3, ""}};
  for (const auto& c : cases) log::goLogHandler(c.level, c.text.data(), static_cast<int>(c.text.size()));
  auto entries = first.sink->Entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(entries[i].is_error);
    EXPECT_EQ(entries[i].verbosity, 0);
    EXPECT_EQ(entries[i].name, "juq");
    EXPECT_EQ(entries[i].message, cases[i].text);
    ASSERT_EQ(entries[i].values.size(), 1u);
    EXPECT_EQ(LevelOf(entries[i]), cases[i].level);
  }

  // A line of the library itself, logged on one of its threads.
  juq_process* proc = nullptr;
  ASSERT_EQ(juq_process_alloc(&proc), 0);
  ASSERT_EQ(juq_process_start(proc, "bridge-test"), 0);
  juq_process_terminate(proc);
  juq_process_wait(proc);
  juq_process_free(proc);
  bool seen = false;
  for (const auto& e : first.sink->Entries()) {
    if (e.message.find("bridge-test") != std::string::npos) {
      seen = true;
      EXPECT_EQ(e.name, "juq");
      EXPECT_GE(LevelOf(e), 0);
      EXPECT_LE(LevelOf(e), 7);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(second.sink->Entries().empty());
}

}  // namespace
}  // namespace qdbus::quarnel::internal
