// Structured, levelled logging.
//
// A Logger writes entries made of a fixed message and key/value pairs, at info level (verbosity
// 0, or debug at verbosity 1 and above) or at error level with the error passed apart from the
// message. Child loggers add a verbosity level (V), a name segment (WithName, joined with ".")
// or fixed key/values (WithValues). Loggers are immutable and safe for use from any thread.
//
// Discard() is the logger that writes nothing; NewProcessLogger() writes human-readable lines to
// standard error (see FormatLogLine for the layout).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qdbus::base {

// A JSON text written into the entry as it stands (for lists and records).
struct RawJson {
  std::string text;
};

using LogValue = std::variant<std::string, int64_t, uint64_t, double, bool, RawJson>;

struct KeyValue {
  std::string key;
  LogValue value;

  KeyValue(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, RawJson v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, bool v) : key(std::move(k)), value(v) {}
  KeyValue(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  KeyValue(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

using KeyValues = std::vector<KeyValue>;

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether entries at this logger's verbosity are written.
  virtual bool Enabled() const = 0;
  // An info entry (a debug entry for a logger at verbosity 1 or more).
  virtual void Info(std::string_view message, KeyValues values = {}) const = 0;
  // An error entry; written whatever the verbosity. err may be no error.
  virtual void Error(const base::Error& err, std::string_view message, KeyValues values = {}) const = 0;

  // A child logger with the verbosity raised by level.
  virtual LoggerPtr V(int level) const = 0;
  // A child logger whose name is this one's with "." and name appended.
  virtual LoggerPtr WithName(std::string_view name) const = 0;
  // A child logger whose entries carry these key/values before their own.
  virtual LoggerPtr WithValues(KeyValues values) const = 0;
};

// One entry as it reaches a sink.
struct LogEntry {
  bool is_error = false;
  int verbosity = 0;
  std::string name;  // dotted; empty for an unnamed logger
  std::string message;
  KeyValues values;  // the logger's fixed values, then the entry's own
  base::Error err;
};

// Where a logger's entries go. Implementations must be safe for use from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // The highest verbosity written.
  virtual int MaxVerbosity() const = 0;
  virtual void Write(const LogEntry& entry) = 0;
};

// A logger tree over a sink.
LoggerPtr NewLogger(std::shared_ptr<LogSink> sink);

// The logger that writes nothing.
LoggerPtr Discard();

// The process logger: one line per entry on the given descriptor (standard error by default),
// verbosity 1 (debug) enabled, each line written with one write(2) under a lock so that lines
// from many threads never interleave.
Result<LoggerPtr> NewProcessLogger(int fd = 2);

// The process logger's line (without the final line feed): fields separated by tabs: local time
// as 2006-01-02T15:04:05.000-0700 (Z at offset zero), the level (DEBUG, INFO, ERROR), the name
// (no field when empty), the message, and the key/values as one compact JSON object with the
// error under "error".
std::string FormatLogLine(const LogEntry& entry, std::chrono::system_clock::time_point when);

// Renders key/values (and an error under "error") as one compact JSON object.
std::string FormatLogValues(const KeyValues& values, const base::Error& err);

}  // namespace qdbus::base
