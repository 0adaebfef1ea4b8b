// Log lines, error texts, addresses, the host id, bug reports and the accounted allocator.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "internal.h"

extern "C" {
// Log and LogEnabled pass only messages whose level is at or below this threshold; it is read with
// relaxed atomics, so a change takes effect without any lock.
int __juq_log_level = 4;
int __juq_profiler_enabled = 0;
}

namespace juq::detail {
namespace {

// While no handler is set, LogEnabled is false for every level and Log drops everything before it
// formats anything.
std::atomic<juq_log_handler_fn> g_log_handler{nullptr};
std::atomic<juq_bug_hook_fn> g_bug_hook{nullptr};

}  // namespace

// A function-local static, so the counters are constructed on first use and every caller shares
// them.
Counters& Stats() {
  static Counters counters;
  return counters;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in nanoseconds: suited to measuring durations, not to telling the time of day.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool LogEnabled(int level) {
  return g_log_handler.load(std::memory_order_acquire) != nullptr &&
         level <= __atomic_load_n(&__juq_log_level, __ATOMIC_RELAXED);
}

void Log(int level, const char* fmt, ...) {
  juq_log_handler_fn handler = g_log_handler.load(std::memory_order_acquire);
  // The handler is loaded once, so a handler swapped meanwhile does not split one message between
  // two handlers.
  if (handler == nullptr || level > __atomic_load_n(&__juq_log_level, __ATOMIC_RELAXED)) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // On a formatting error vsnprintf returns a negative count and the message is dropped.
  if (n < 0) return;
  // Longer text is cut to the buffer: a 600-character message gives n = 600, clamped to 511, and
  // the handler gets those 511 bytes (its length excludes the terminating NUL).
  if (n >= static_cast<int>(sizeof(buf))) n = sizeof(buf) - 1;
  handler(static_cast<uint8_t>(level), buf, n);
}

}  // namespace juq::detail

using juq::detail::Log;
using juq::detail::Stats;

extern "C" {

void juq_set_log_handler(juq_log_handler_fn handler) {
  juq::detail::g_log_handler.store(handler, std::memory_order_release);
}

void juq_bug_at(const char* file, const char* func, int line) {
  // The count is taken before logging and before the hook, so it also records bug reports made
  // while no handler is set.
  Stats().bugs.fetch_add(1, std::memory_order_relaxed);
  Log(2, "BUG: broken invariant at %s:%d in %s", file != nullptr ? file : "?", line, func != nullptr ? func : "?");
  if (juq_bug_hook_fn hook = juq::detail::g_bug_hook.load(std::memory_order_acquire)) hook(file, func, line);
}

void juq_set_bug_hook(juq_bug_hook_fn hook) { juq::detail::g_bug_hook.store(hook, std::memory_order_release); }

void juq_err(const char* text, const char* file, int line, const char* func) {
  // Level 0 passes any non-negative threshold; the text also goes to stderr so it is seen when no
  // log handler is installed, then the process aborts.
  Log(0, "fatal: %s at %s:%d in %s", text, file, line, func);
  fprintf(stderr, "juq: fatal: %s at %s:%d in %s\n", text, file, line, func);
  abort();
}

void juq_get_stats(juq_stats* out) {
  if (out == nullptr) return;
  // Each counter is loaded on its own, so the snapshot is not consistent across fields while other
  // threads allocate and free.
  out->msgs_live = Stats().msgs.load();
  out->responses_live = Stats().responses.load();
  out->rpcs_live = Stats().rpcs.load();
  out->allocs_live = Stats().allocs.load();
  out->bug_reports = Stats().bugs.load();
  out->frames_refused = Stats().refused.load();
}

void* __juq_malloc(size_t size) {
  // calloc hands back zeroed memory; a zero size becomes 1 so that success always yields a
  // distinct non-null pointer, and only successful allocations are counted.
  void* p = calloc(1, size != 0 ? size : 1);
  if (p != nullptr) Stats().allocs.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void __juq_free(void* ptr) {
  // A null pointer is a no-op and leaves the count alone, matching __juq_malloc, which counts no
  // failed allocation.
  if (ptr == nullptr) return;
  Stats().allocs.fetch_sub(1, std::memory_order_relaxed);
  free(ptr);
}

const char* juq_strerror(uint32_t code) {
  switch (code) {
    case 0: return "success";
    case 1: return "no message could be allocated";
    case 2: return "malformed message";
    case 4: return "server busy";
    case 5: return "internal error";
    case 8: return "not found";
    case 9: return "connection lost";
    case 10: return "service unavailable";
    case 12: return "request timed out";
    case 13: return "wait expired without a change";
    case 34: return "client is closing";
    case 40: return "server unreachable";
    case 70: return "already exists";
    case 200: return "server temporarily unavailable";
    case 203: return "generation mismatch or history no longer available";
    default: return "unknown error";
  }
}

// Errno values not listed fall through to 5 (internal error); EAGAIN counts as "server busy" and
// ESHUTDOWN as "client is closing".
uint32_t juq_errno_to_err(int err) {
  switch (err) {
    case 0: return 0;
    case ENOMEM: return 1;
    case EINVAL:
    case EMSGSIZE:
    case EPROTO:
    case EBADMSG: return 2;
    case EBUSY:
    case EAGAIN: return 4;
    case ENOENT: return 8;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return 9;
    case ETIMEDOUT: return 12;
    case ESHUTDOWN: return 34;
    case ENOTCONN:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return 40;
    case EEXIST: return 70;
    default: return 5;
  }
}

int juq_parse_netaddr(const char* text, juq_netaddr* addr) {
  if (text == nullptr || addr == nullptr) return -EINVAL;
  std::string s(text);
  std::string host;
  std::string port;
  juq_netaddr out{};
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    // The bracketed form needs a ':' right after ']' and at least one character after it, so
    // "[::1]" and "[::1]x80" are rejected.
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return -EINVAL;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    out.family = AF_INET6;
  } else {
    size_t colon = s.rfind(':');
    // The unbracketed form allows exactly one colon, so an IPv6 address must come in brackets:
    // "::1:80" is rejected.
    if (colon == std::string::npos || s.find(':') != colon) return -EINVAL;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    out.family = AF_INET;
  }
  // Five digits at most keeps the accumulation small before the range check: "65536" passes the
  // length test and fails at 65535, "080" gives port 80.
  if (port.empty() || port.size() > 5) return -EINVAL;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -EINVAL;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return -EINVAL;
  out.port = static_cast<uint16_t>(value);
  if (out.family == AF_INET6) {
    std::string bare = host;
    size_t pct = host.find('%');
    if (pct != std::string::npos) {
      bare = host.substr(0, pct);
      std::string scope = host.substr(pct + 1);
      // Only a numeric scope of up to 9 digits is accepted, which always fits in 32 bits; an
      // interface name such as "eth0" is rejected.
      if (scope.empty() || scope.size() > 9 || scope.find_first_not_of("0123456789") != std::string::npos) {
        return -EINVAL;
      }
      out.scope_id = static_cast<uint32_t>(strtoul(scope.c_str(), nullptr, 10));
    }
    // inet_pton checks the host itself; an empty host fails here.
    if (inet_pton(AF_INET6, bare.c_str(), out.addr) != 1) return -EINVAL;
  } else if (inet_pton(AF_INET, host.c_str(), out.addr) != 1) {
    return -EINVAL;
  }
  *addr = out;
  return 0;
}

int juq_format_netaddr(char* buf, size_t size, const juq_netaddr* addr) {
  if (buf == nullptr || addr == nullptr) return -EINVAL;
  char host[INET6_ADDRSTRLEN];
  int n;
  if (addr->family == AF_INET) {
    if (inet_ntop(AF_INET, addr->addr, host, sizeof(host)) == nullptr) return -EINVAL;
    n = snprintf(buf, size, "%s:%u", host, addr->port);
  } else if (addr->family == AF_INET6) {
    if (inet_ntop(AF_INET6, addr->addr, host, sizeof(host)) == nullptr) return -EINVAL;
    if (addr->scope_id != 0) {
      n = snprintf(buf, size, "[%s%%%u]:%u", host, addr->scope_id, addr->port);
    } else {
      n = snprintf(buf, size, "[%s]:%u", host, addr->port);
    }
  } else {
    return -EINVAL;
  }
  if (n < 0) return -EINVAL;
  // When the text does not fit, the buffer is left empty rather than holding a cut-off address,
  // and -ENOSPC is returned; otherwise the length without the NUL.
  if (static_cast<size_t>(n) >= size) {
    if (size > 0) buf[0] = '\0';
    return -ENOSPC;
  }
  return n;
}

int juq_load_host_id(juq_node_id* id, const char* path) {
  if (id == nullptr || path == nullptr) return -EINVAL;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -errno;
  char buf[128];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  // A buffer filled to its 127 bytes without end of file reached means the file is longer than an
  // id can be, and it is rejected.
  bool overflow = !feof(f) && n == sizeof(buf) - 1;
  int read_err = ferror(f) ? EIO : 0;
  fclose(f);
  if (read_err != 0) return -read_err;
  if (overflow) return -EINVAL;
  buf[n] = '\0';
  const char* p = buf;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t value = 0;
  int digits = 0;
  for (; *p != '\0'; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      break;
    }
    // More than 16 hex digits is rejected even when leading zeros keep the value within 64 bits.
    if (++digits > 16) return -EINVAL;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  // There must be a digit, only whitespace after it, and p - buf must equal n: a NUL byte inside
  // the file stops the scan early and makes them differ.
  if (digits == 0 || *p != '\0' || static_cast<size_t>(p - buf) != n) return -EINVAL;
  id->id = value;
  return 0;
}

}  // extern "C"
