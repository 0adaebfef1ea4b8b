#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/testing/capture_log.h"

namespace qdbus::base {
namespace {

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

TEST(LogLineTest, TimeFieldCarriesMillisecondsAndOffset) {
  // 2026-12-14T05:30:00.123 UTC
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797226200123LL));
  LogEntry e;
  e.message = "m";
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2026-12-14T05:30:00.123Z"},
      {"IST-5:30", "2026-12-14T11:00:00.123+0530"},
      {"EST5", "2026-12-14T00:30:00.123-0500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(Split(FormatLogLine(e, when), '\t')[0], c.want);
  }
}

TEST(LogLineTest, FieldsLevelsNamesAndValues) {
  ScopedTz tz("UTC");
  auto sink = std::make_shared<testing::CaptureSink>();
  LoggerPtr root = NewLogger(sink);
  root->Info("plain");
  root->WithName("dbus-service")->WithName("heartbeat")->V(1)->Info("debug line", {{"items", RawJson{"[1,2]"}}});
  root->WithName("quarnel")->WithValues({{"cluster", "c1"}})->Error(NewError("boom \"x\""), "failed", {{"n", 3}});
  root->Error(Error(), "no error given");
  root->V(2)->Info("too verbose");
  EXPECT_TRUE(root->V(1)->Enabled());
  EXPECT_FALSE(root->V(2)->Enabled());

  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 4u);
  struct Want {
    std::vector<std::string> fields;  // without the time
    nlohmann::json values;
  } wants[] = {
      {{"INFO", "plain"}, nlohmann::json::object()},
      {{"DEBUG", "dbus-service.heartbeat", "debug line"}, {{"items", {1, 2}}}},
      {{"ERROR", "quarnel", "failed"}, {{"cluster", "c1"}, {"n", 3}, {"error", "boom \"x\""}}},
      {{"ERROR", "no error given"}, nlohmann::json::object()},
  };
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    auto fields = Split(FormatLogLine(entries[i], now), '\t');
    ASSERT_EQ(fields.size(), wants[i].fields.size() + 2);
    for (size_t f = 0; f < wants[i].fields.size(); ++f) EXPECT_EQ(fields[f + 1], wants[i].fields[f]);
    auto json = nlohmann::json::parse(fields.back());
    EXPECT_EQ(json, wants[i].values);
    EXPECT_EQ(json.contains("error"), i == 2);
  }
}

TEST(LogLineTest, DiscardWritesNothing) {
  LoggerPtr d = Discard();
  EXPECT_FALSE(d->Enabled());
  d->Info("x");
  d->WithName("a")->WithValues({{"k", 1}})->Error(NewError("e"), "y");
}

TEST(ProcessLoggerTest, ManyThreadsWriteWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto logger = NewProcessLogger(fds[1]);
  ASSERT_TRUE(logger.ok());

  constexpr int kThreads = 8, kLines = 200;
  std::string reader_out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reader_out.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> threads;
  const std::string payload(300, 'p');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto l = logger.value->WithName("t" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) l->Info("line", {{"i", i}, {"payload", payload}});
    });
  }
  for (auto& t : threads) t.join();
  logger.value.reset();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex line_re(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\tINFO\tt\d\tline\t\{"i":\d+,"payload":"p{300}"\}$)");
  auto lines = Split(reader_out, '\n');
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
}

}  // namespace
}  // namespace qdbus::base
