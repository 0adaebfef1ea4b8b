// A log sink for tests: keeps every entry in memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

namespace qdbus::base::testing {

class CaptureSink final : public LogSink {
 public:
  explicit CaptureSink(int max_verbosity = 1) : max_(max_verbosity) {}

  int MaxVerbosity() const override { return max_; }
  void Write(const LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(entry);
  }

  std::vector<LogEntry> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // The messages in order, error entries prefixed with "E:".
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back((e.is_error ? "E:" : "") + e.message);
    return out;
  }

 private:
  const int max_;
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;  // guarded by mu_
};

// A logger over a fresh capture sink.
struct CaptureLog {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  LoggerPtr logger = NewLogger(sink);
};

}  // namespace qdbus::base::testing
