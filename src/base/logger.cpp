#include "base/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/json.h"

namespace qdbus::base {

namespace {

class TreeLogger final : public Logger, public std::enable_shared_from_this<TreeLogger> {
 public:
  TreeLogger(std::shared_ptr<LogSink> sink, int verbosity, std::string name, KeyValues values)
      : sink_(std::move(sink)), verbosity_(verbosity), name_(std::move(name)), values_(std::move(values)) {}

  bool Enabled() const override { return sink_ && verbosity_ <= sink_->MaxVerbosity(); }

  void Info(std::string_view message, KeyValues values) const override {
    if (!Enabled()) return;
    sink_->Write(Entry(false, message, std::move(values), base::Error()));
  }

  void Error(const base::Error& err, std::string_view message, KeyValues values) const override {
    if (!sink_) return;
    sink_->Write(Entry(true, message, std::move(values), err));
  }

  LoggerPtr V(int level) const override {
    return std::make_shared<TreeLogger>(sink_, verbosity_ + (level > 0 ? level : 0), name_, values_);
  }

  LoggerPtr WithName(std::string_view name) const override {
    std::string joined = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return std::make_shared<TreeLogger>(sink_, verbosity_, std::move(joined), values_);
  }

  LoggerPtr WithValues(KeyValues values) const override {
    KeyValues all = values_;
    all.insert(all.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    return std::make_shared<TreeLogger>(sink_, verbosity_, name_, std::move(all));
  }

 private:
  LogEntry Entry(bool is_error, std::string_view message, KeyValues values, const base::Error& err) const {
    LogEntry e;
    e.is_error = is_error;
    e.verbosity = verbosity_;
    e.name = name_;
    e.message = std::string(message);
    e.values = values_;
    e.values.insert(e.values.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    e.err = err;
    return e;
  }

  std::shared_ptr<LogSink> sink_;  // null: discard everything
  int verbosity_;
  std::string name_;
  KeyValues values_;
};

class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  int MaxVerbosity() const override { return 1; }
  void Write(const LogEntry& entry) override {
    std::string line = FormatLogLine(entry, std::chrono::system_clock::now());
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  std::mutex mu_;  // keeps one line's (rare) partial writes together
};

void AppendValue(std::string* out, const LogValue& v) {
  struct Visitor {
    std::string* out;
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(int64_t i) const { out->append(std::to_string(i)); }
    void operator()(uint64_t u) const { out->append(std::to_string(u)); }
    void operator()(double d) const {
      if (!std::isfinite(d)) {
        AppendJsonString(out, std::to_string(d));
        return;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      out->append(buf);
    }
    void operator()(bool b) const { out->append(b ? "true" : "false"); }
    void operator()(const RawJson& r) const { out->append(r.text.empty() ? "null" : r.text); }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace

LoggerPtr NewLogger(std::shared_ptr<LogSink> sink) { return std::make_shared<TreeLogger>(std::move(sink), 0, "", KeyValues{}); }

LoggerPtr Discard() {
  static const LoggerPtr* discard = new LoggerPtr(std::make_shared<TreeLogger>(nullptr, 0, "", KeyValues{}));
  return *discard;
}

Result<LoggerPtr> NewProcessLogger(int fd) {
  if (fd < 0) return {nullptr, NewError("invalid log descriptor")};
  return {NewLogger(std::make_shared<FdSink>(fd)), Error()};
}

std::string FormatLogValues(const KeyValues& values, const base::Error& err) {
  std::string out = "{";
  bool first = true;
  for (const auto& kv : values) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(&out, kv.key);
    out.push_back(':');
    AppendValue(&out, kv.value);
  }
  if (err) {
    if (!first) out.push_back(',');
    out.append("\"error\":");
    AppendJsonString(&out, err.Text());
  }
  out.push_back('}');
  return out;
}

std::string FormatLogLine(const LogEntry& entry, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  time_t secs = static_cast<time_t>(duration_cast<seconds>(since).count());
  long millis = static_cast<long>(duration_cast<milliseconds>(since).count() % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", millis);
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld%c%02ld%02ld", millis, sign, off / 3600, (off % 3600) / 60);
  }

  std::string line = stamp;
  line.push_back('\t');
  line.append(entry.is_error ? "ERROR" : entry.verbosity > 0 ? "DEBUG" : "INFO");
  line.push_back('\t');
  if (!entry.name.empty()) {
    line.append(entry.name);
    line.push_back('\t');
  }
  line.append(entry.message);
  line.push_back('\t');
  line.append(FormatLogValues(entry.values, entry.is_error ? entry.err : base::Error()));
  return line;
}

}  // namespace qdbus::base
