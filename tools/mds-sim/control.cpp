/*
 * Carries out the simulator's text control protocol: one command per line, answered by one line,
 * "ok [FIELDS]" or "err TEXT". ExecuteControl splits a line with Words and calls the matching
 * Service method. ControlServer runs this on a thread of its own that polls an eventfd for Stop,
 * the listening socket and every connection. ControlClient sends a command, reads its answer line
 * and decodes the name=value fields. Keys and values cross the wire %-escaped, so a blank or a
 * line feed inside them never splits a word or a line.
 */
#include "control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <sstream>

namespace qdbus::mdssim {

namespace {

// A connection whose unfinished line grows past 1 MiB gets an error and is closed.
constexpr size_t kMaxLine = 1 << 20;

// Names for ParseStatus; a plain number is accepted as well and is not limited to these, so
// "degraded" gives 2 and "7" gives 7.
constexpr std::pair<std::string_view, uint64_t> kClusterStatuses[] = {
    {"unknown", 0}, {"healthy", 1}, {"degraded", 2}, {"failure", 3}};
constexpr std::pair<std::string_view, uint64_t> kServerStates[] = {{"unavailable", 0}, {"stale", 1}, {"available", 2}};

// Must be called right after the failing call, before anything else can change errno.
base::Error Errno(const std::string& what) { return base::NewError(what + ": " + std::strerror(errno)); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit in 64 bits: "", "+5", " 5" and "5x" are all rejected.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "250ms" or "3s".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  // "ms" is tested before "s" because "250ms" also ends in "s". "3s" gives 3000 ms; a bare "250"
  // keeps scale 0 and is rejected.
  uint64_t scale = 0;
  if (s.ends_with("ms")) {
    scale = 1;
    s.remove_suffix(2);
  } else if (s.ends_with("s")) {
    scale = 1000;
    s.remove_suffix(1);
  }
  std::optional<uint64_t> n = ParseUint(s);
  // The 2^40 limit keeps n times 1000 well inside 64 bits.
  if (scale == 0 || !n || *n > (uint64_t{1} << 40)) return std::nullopt;
  return std::chrono::milliseconds(*n * scale);
}

// A status given by name or number.
template <size_t N>
std::optional<uint64_t> ParseStatus(std::string_view s, const std::pair<std::string_view, uint64_t> (&names)[N]) {
  // Names are tried before numbers; range checks are left to the callers.
  for (const auto& [name, value] : names) {
    if (name == s) return value;
  }
  return ParseUint(s);
}

// Reads words separated by blanks; Rest() hands out what is left.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  // Only ' ' separates words, so a tab stays inside a word.
  std::optional<std::string_view> Next() {
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    if (rest_.empty()) return std::nullopt;
    size_t end = rest_.find(' ');
    std::string_view w = rest_.substr(0, end);
    // With no further blank the rest of the line is the word. "a  b" gives "a", then "b".
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
    return w;
  }
  // True when nothing but blanks is left; used to reject extra words.
  bool AtEnd() {
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return rest_.empty();
  }
  // What follows the word just read, without the one blank behind it.
  std::string_view Rest() {
    // Only one blank is taken, so in "put k  x" the value is " x", while "put k a b" gives the
    // value "a b".
    if (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return rest_;
  }

 private:
  std::string_view rest_;
};

std::string Err(std::string_view text) { return "err " + std::string(text); }

std::string Ok(const std::string& results = {}) { return results.empty() ? "ok" : "ok " + results; }

std::string Execute(Service& svc, std::string_view line) {
  Words w(line);
  std::optional<std::string_view> cmd = w.Next();
  if (!cmd) return Err("empty command");

  if (*cmd == "ping") return Ok();

  // An optional ttl= word must come first; without it the ttl is 0. The answer carries the
  // generation Put returns.
  if (*cmd == "put") {
    std::chrono::milliseconds ttl{0};
    std::optional<std::string_view> word = w.Next();
    if (word && word->starts_with("ttl=")) {
      auto d = ParseDuration(word->substr(4));
      if (!d) return Err("bad ttl: " + std::string(word->substr(4)));
      ttl = *d;
      word = w.Next();
    }
    if (!word) return Err("usage: put [ttl=DURATION] KEY [VALUE]");
    // Both are unescaped before either result is checked, so a bad key is reported ahead of a bad
    // value.
    auto key = Unescape(*word);
    auto value = Unescape(w.Rest());
    if (!key.ok()) return Err(key.err.Text());
    if (!value.ok()) return Err(value.err.Text());
    // Tested after unescaping; "%41" is a non-empty key.
    if (key.value.empty()) return Err("empty key");
    return Ok("gen=" + std::to_string(svc.Put(key.value, value.value, ttl)));
  }

  if (*cmd == "get" || *cmd == "del") {
    std::optional<std::string_view> word = w.Next();
    // get and del take exactly one word.
    if (!word || !w.AtEnd()) return Err("usage: " + std::string(*cmd) + " KEY");
    auto key = Unescape(*word);
    if (!key.ok()) return Err(key.err.Text());
    if (*cmd == "del") return Ok("gen=" + std::to_string(svc.Delete(key.value)));
    std::optional<Item> item = svc.Get(key.value);
    if (!item) return Err("not found");
    // The value is escaped again, so it holds no blank and the client can split the answer on
    // whitespace.
    return Ok("gen=" + std::to_string(item->generation) + " ttl=" + std::to_string(item->ttl) +
              " value=" + Escape(item->value));
  }

  if (*cmd == "status") {
    std::optional<std::string_view> what = w.Next();
    // A missing word is an empty optional, which equals no string, so it falls through to the
    // usage error.
    if (what == "cluster") {
      std::optional<std::string_view> v = w.Next();
      std::optional<uint64_t> status = v ? ParseStatus(*v, kClusterStatuses) : std::nullopt;
      // The cluster status is not range-checked: any 64-bit number or table name is passed on.
      if (!status || !w.AtEnd()) return Err("usage: status cluster unknown|healthy|degraded|failure|NUMBER");
      svc.SetClusterStatus(*status);
      return Ok();
    }
    if (what == "servers") {
      // An empty list is accepted and passed on as empty; each state may be a name or a number up
      // to UINT32_MAX.
      std::vector<uint32_t> states;
      while (std::optional<std::string_view> v = w.Next()) {
        std::optional<uint64_t> s = ParseStatus(*v, kServerStates);
        if (!s || *s > UINT32_MAX) return Err("bad server state: " + std::string(*v));
        states.push_back(static_cast<uint32_t>(*s));
      }
      svc.SetServerStates(std::move(states));
      return Ok();
    }
    return Err("usage: status cluster VALUE | status servers [STATE...]");
  }

  // Without a word, an empty generation goes to Compact; the answer reports the floor.
  if (*cmd == "compact") {
    std::optional<uint64_t> upto;
    if (std::optional<std::string_view> v = w.Next()) {
      upto = ParseUint(*v);
      if (!upto || !w.AtEnd()) return Err("usage: compact [GENERATION]");
    }
    return Ok("floor=" + std::to_string(svc.Compact(upto)));
  }

  if (*cmd == "fault") {
    std::optional<std::string_view> k = w.Next();
    // "clear" must stand alone; every other form is KIND TYPE, its argument, then an optional
    // count.
    if (k == "clear") {
      if (!w.AtEnd()) return Err("usage: fault clear");
      svc.ClearFaults();
      return Ok();
    }
    const char* usage = "usage: fault KIND error CODE [COUNT] | fault KIND delay DURATION [COUNT] | "
                        "fault KIND drop [COUNT] | fault KIND noresponse [COUNT] | fault clear";
    std::optional<OpKind> kind = k ? ParseOpKind(*k) : std::nullopt;
    std::optional<std::string_view> type = w.Next();
    if (!kind || !type) return Err(usage);
    Fault f;
    if (*type == "error") {
      std::optional<std::string_view> v = w.Next();
      std::optional<uint64_t> code = v ? ParseUint(*v) : std::nullopt;
      // An error code must be between 1 and UINT32_MAX.
      if (!code || *code == 0 || *code > UINT32_MAX) return Err(usage);
      f.type = Fault::Type::Error;
      f.code = static_cast<uint32_t>(*code);
    } else if (*type == "delay") {
      std::optional<std::string_view> v = w.Next();
      std::optional<std::chrono::milliseconds> d = v ? ParseDuration(*v) : std::nullopt;
      if (!d) return Err(usage);
      f.type = Fault::Type::Delay;
      f.delay = *d;
    } else if (*type == "drop") {
      f.type = Fault::Type::Drop;
    } else if (*type == "noresponse") {
      f.type = Fault::Type::NoResponse;
    } else {
      return Err(usage);
    }
    // A count, when given, must be the last word; without one the Fault keeps its default count.
    if (std::optional<std::string_view> v = w.Next()) {
      std::optional<uint64_t> count = ParseUint(*v);
      if (!count || !w.AtEnd()) return Err(usage);
      f.count = *count;
    }
    svc.InjectFault(*kind, f);
    return Ok();
  }

  if (*cmd == "watch-timeout") {
    std::optional<std::string_view> v = w.Next();
    std::optional<std::chrono::milliseconds> d = v ? ParseDuration(*v) : std::nullopt;
    if (!d || !w.AtEnd()) return Err("usage: watch-timeout DURATION");
    svc.SetWatchTimeout(*d);
    return Ok();
  }

  // The answer lists every counter as space-separated name=value words, the form
  // ControlClient::Counters reads.
  if (*cmd == "counters") {
    if (!w.AtEnd()) return Err("usage: counters");
    std::string out;
    for (const auto& [name, value] : svc.Counters()) {
      if (!out.empty()) out += ' ';
      out += name + "=" + std::to_string(value);
    }
    return Ok(out);
  }

  return Err("unknown command: " + std::string(*cmd));
}

base::Error SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, and partial sends
    // are resumed from where they stopped.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Bytes from 0x21 to 0x7e other than '%' stay; everything else, blank and line feed included,
// becomes %XX in uppercase hex: "a b%" gives "a%20b%25".
std::string Escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Upper- or lowercase hex is accepted, and any other byte, raw blanks included, is copied as is.
base::Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%': "%4" at the end fails with "bad %-escape at byte 0",
    // while "%41" gives "A".
    int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
    if (lo < 0) return {{}, base::NewError("bad %-escape at byte " + std::to_string(i))};
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return {std::move(out), {}};
}

// One trailing carriage return is dropped, so lines ending in CR LF parse like plain ones.
std::string ExecuteControl(Service& service, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Execute(service, line);
}

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  // Split at the last colon; the port must be a number from 0 to 65535, and the host may be empty:
  // "localhost:80" gives ("localhost", 80).
  size_t colon = address.rfind(':');
  std::optional<uint64_t> port = colon == std::string::npos ? std::nullopt : ParseUint(address.substr(colon + 1));
  if (!port || *port > 65535) return {{}, base::NewError("bad address \"" + address + "\": want HOST:PORT")};
  return {{address.substr(0, colon), static_cast<uint16_t>(*port)}, {}};
}

// --- ControlServer ------------------------------------------------------------------------------

ControlServer::ControlServer(Service& service, int listen_fd, int wake_fd, std::string address)
    : service_(service), listen_fd_(listen_fd), wake_fd_(wake_fd), address_(std::move(address)) {}

// Stop joins the thread first, so it no longer uses the descriptors when they are closed.
ControlServer::~ControlServer() {
  Stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

// Only IPv4 literals are taken, with "localhost" mapped to 127.0.0.1.
base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(Service& service, const std::string& host,
                                                                  uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
    return {nullptr, base::NewError("control address must be an IPv4 address: " + host)};
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Errno("socket")};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With port 0 the kernel picks a free port; getsockname reads the port actually bound, so
  // address_ holds it.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, which could change errno.
    base::Error err = Errno("control listen on " + host + ":" + std::to_string(port));
    ::close(fd);
    return {nullptr, err};
  }
  // Stop writes to this eventfd to end Run.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    base::Error err = Errno("eventfd");
    ::close(fd);
    return {nullptr, err};
  }
  std::unique_ptr<ControlServer> s(
      new ControlServer(service, fd, wake, h + ":" + std::to_string(ntohs(addr.sin_port))));
  // The raw pointer stays valid because the destructor joins the thread before the object goes
  // away.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return {std::move(s), {}};
}

// A second call finds no joinable thread and returns, so Stop followed by the destructor is fine.
void ControlServer::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  // Any value makes the eventfd readable, which ends the poll in Run; the write's result is
  // ignored.
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
  thread_.join();
}

void ControlServer::Run() {
  // Every connection is non-blocking and has its own output: a client that does not read its
  // answers only stops its own connection (no more of its lines are read once kMaxPending bytes
  // of answers wait), never the others.
  constexpr size_t kMaxPending = 1 << 20;
  // One client connection: bytes not yet forming a line in `in`.
  struct Conn {
    int fd;
    std::string in;
    std::string out;  // answers not yet written
    bool closing = false;  // close once `out` is written (the line was too long)
  };
  std::vector<Conn> conns;
  // Returns whether to keep the connection: true when the send would block, or when everything is
  // written and no close is due; false when the peer is gone, or when everything is written and
  // the connection is closing.
  auto flush = [](Conn& c) {
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A send returning 0 also counts as a gone peer.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // false: the peer is gone
    }
    return !c.closing;
  };
  for (;;) {
    // Rebuilt each round: the wake fd first, the listener second, then the connections in order,
    // so fds[i + 2] belongs to conns[i].
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Conn& c : conns) {
      // Reading stops once 1 MiB of answers is waiting or a close is due. A client that never
      // reads then has only POLLOUT asked for, while the others are still served.
      short events = c.out.size() < kMaxPending && !c.closing ? POLLIN : 0;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    // No timeout: only the eventfd, the listener or a connection wakes the loop; any poll error
    // other than EINTR ends the thread.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the eventfd ends the loop; the connections still open are closed after it.
    if (fds[0].revents) break;
    std::vector<Conn> kept;
    if (fds[1].revents & POLLIN) {
      // One accept per round; the new connection goes into kept ahead of the existing ones.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) kept.push_back({fd, {}, {}});  // polled from the next round on
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      bool open = true;
      const short revents = fds[i + 2].revents;
      // Hang-ups and errors also lead to a recv, which then reports 0 or an error, so the
      // connection is dropped.
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        // One recv of up to 4096 bytes per connection per round.
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
          open = false;
        } else if (n < 0) {
          // Interrupted or would-block keeps the connection; any other error drops it.
          open = errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        } else {
          c.in.append(buf, static_cast<size_t>(n));
          size_t nl;
          // Every complete line is run in order and its answer queued, so one chunk holding
          // several lines yields several answers.
          while ((nl = c.in.find('\n')) != std::string::npos) {
            c.out += ExecuteControl(service_, std::string_view(c.in).substr(0, nl)) + "\n";
            c.in.erase(0, nl + 1);
          }
          // Checked after the complete lines are taken out, so only the unfinished tail counts
          // against the limit; the rest of the input is discarded.
          if (c.in.size() > kMaxLine) {
            c.out += "err line too long\n";
            c.in.clear();
            c.closing = true;
          }
        }
      }
      // A flush is tried every round, with or without POLLOUT; a connection already found closed
      // skips it and is closed.
      if (open) open = flush(c);
      if (open) {
        kept.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    // The connections closed this round are left out here.
    conns = std::move(kept);
  }
  for (const Conn& c : conns) ::close(c.fd);
}

// --- ControlClient ------------------------------------------------------------------------------

ControlClient::~ControlClient() {
  // fd_ is -1 when never connected or moved from.
  if (fd_ >= 0) ::close(fd_);
}

// The source gets -1, so only one object closes the socket.
ControlClient::ControlClient(ControlClient&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }

// A self-move is skipped; otherwise the old socket is closed before the other one is taken over.
ControlClient& ControlClient::operator=(ControlClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buffer_ = std::move(o.buffer_);
    o.fd_ = -1;
  }
  return *this;
}

// Resolves IPv4 addresses only and tries just the first result.
base::Result<ControlClient> ControlClient::Connect(const std::string& address, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return {ControlClient(-1), hp.err};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.value.first.c_str(), std::to_string(hp.value.second).c_str(), &hints, &res);
  if (rc != 0) return {ControlClient(-1), base::NewError("resolve " + address + ": " + ::gai_strerror(rc))};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return {ControlClient(-1), Errno("socket")};
  }
  // The timeout bounds every send and receive on the socket, so Command fails instead of hanging:
  // 2500 ms gives {2, 500000}.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    base::Error err = Errno("connect " + address);
    ::close(fd);
    return {ControlClient(-1), err};
  }
  return {ControlClient(fd), {}};
}

// One request and one answer line; bytes past the answer's line feed stay in buffer_ for the next
// call.
base::Result<std::string> ControlClient::Command(std::string_view line) {
  if (fd_ < 0) return {{}, base::NewError("control client not connected")};
  // An embedded line feed would make the server run two commands and put the answers out of step.
  if (line.find('\n') != std::string_view::npos) return {{}, base::NewError("command holds a line feed")};
  std::string req(line);
  req += '\n';
  if (base::Error err = SendAll(fd_, req)) return {{}, err};
  size_t nl;
  // When the receive timeout runs out, recv fails and the error is returned.
  while ((nl = buffer_.find('\n')) == std::string::npos) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Errno("control answer")};
    if (n == 0) return {{}, base::NewError("control connection closed")};
    buffer_.append(buf, static_cast<size_t>(n));
  }
  std::string answer = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  // "ok" gives an empty string, "ok X" gives X, "err T" gives an error with text T.
  if (answer == "ok") return {"", {}};
  if (answer.starts_with("ok ")) return {answer.substr(3), {}};
  if (answer.starts_with("err ")) return {{}, base::NewError(answer.substr(4))};
  return {{}, base::NewError("unexpected control answer: " + answer)};
}

namespace {

// name=value words of an answer.
std::map<std::string, std::string> Fields(const std::string& answer) {
  // Splits on whitespace and keeps only words holding '=', split at the first one: "gen=5 ttl=0
  // value=a%20b" gives three fields. A repeated name keeps its last value.
  std::map<std::string, std::string> out;
  std::istringstream in(answer);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// A failed answer passes its error on; a missing or non-numeric field becomes an error quoting the
// answer.
base::Result<uint64_t> Field(const base::Result<std::string>& answer, const std::string& name) {
  if (!answer.ok()) return {0, answer.err};
  auto fields = Fields(answer.value);
  auto it = fields.find(name);
  std::optional<uint64_t> v = it == fields.end() ? std::nullopt : ParseUint(it->second);
  if (!v) return {0, base::NewError("control answer without " + name + ": " + answer.value)};
  return {*v, {}};
}

// Always written in milliseconds, a form ParseDuration accepts.
std::string Duration(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

}  // namespace

base::Result<uint64_t> ControlClient::Put(std::string_view key, std::string_view value,
                                          std::chrono::milliseconds ttl) {
  // The ttl word always goes first, so that a key that itself starts with "ttl=" stays a key.
  std::string line = "put ttl=" + Duration(ttl) + " " + Escape(key) + " " + Escape(value);
  // An empty value leaves a trailing blank, which the server's Rest() removes, so it arrives as
  // the empty value.
  return Field(Command(line), "gen");
}

base::Result<uint64_t> ControlClient::Delete(std::string_view key) { return Field(Command("del " + Escape(key)), "gen"); }

base::Result<std::optional<Item>> ControlClient::Get(std::string_view key) {
  auto answer = Command("get " + Escape(key));
  if (!answer.ok()) {
    // The server's "not found" text is turned into an empty result rather than an error.
    if (answer.err.Text() == "not found") return {std::nullopt, {}};
    return {std::nullopt, answer.err};
  }
  auto fields = Fields(answer.value);
  // operator[] yields "" for a missing field: a missing value reads as empty, while a missing gen
  // or ttl fails ParseUint.
  auto value = Unescape(fields["value"]);
  std::optional<uint64_t> gen = ParseUint(fields["gen"]);
  std::optional<uint64_t> ttl = ParseUint(fields["ttl"]);
  if (!value.ok() || !gen || !ttl) return {std::nullopt, base::NewError("bad control answer: " + answer.value)};
  // The key is the one asked for; the last member is set to 0, since the answer does not carry it.
  return {Item{std::string(key), value.value, *gen, *ttl, 0}, {}};
}

base::Error ControlClient::SetClusterStatus(uint64_t status) {
  return Command("status cluster " + std::to_string(status)).err;
}

base::Error ControlClient::SetServerStates(const std::vector<uint32_t>& states) {
  std::string line = "status servers";
  // An empty list sends "status servers" alone, which sets an empty list.
  for (uint32_t s : states) line += " " + std::to_string(s);
  return Command(line).err;
}

base::Result<uint64_t> ControlClient::Compact(std::optional<uint64_t> upto) {
  return Field(Command(upto ? "compact " + std::to_string(*upto) : "compact"), "floor");
}

base::Error ControlClient::InjectError(std::string_view kind, uint32_t code, uint64_t count) {
  // The count is always sent, so the server's default count is never used from here.
  return Command("fault " + std::string(kind) + " error " + std::to_string(code) + " " + std::to_string(count)).err;
}

base::Error ControlClient::InjectDelay(std::string_view kind, std::chrono::milliseconds delay, uint64_t count) {
  return Command("fault " + std::string(kind) + " delay " + Duration(delay) + " " + std::to_string(count)).err;
}

base::Error ControlClient::InjectDrop(std::string_view kind, uint64_t count) {
  return Command("fault " + std::string(kind) + " drop " + std::to_string(count)).err;
}

base::Error ControlClient::InjectNoResponse(std::string_view kind, uint64_t count) {
  return Command("fault " + std::string(kind) + " noresponse " + std::to_string(count)).err;
}

base::Error ControlClient::ClearFaults() { return Command("fault clear").err; }

base::Error ControlClient::SetWatchTimeout(std::chrono::milliseconds timeout) {
  return Command("watch-timeout " + Duration(timeout)).err;
}

// A single non-numeric counter makes the whole call fail.
base::Result<std::map<std::string, uint64_t>> ControlClient::Counters() {
  auto answer = Command("counters");
  if (!answer.ok()) return {{}, answer.err};
  std::map<std::string, uint64_t> out;
  for (const auto& [name, value] : Fields(answer.value)) {
    std::optional<uint64_t> v = ParseUint(value);
    if (!v) return {{}, base::NewError("bad counter " + name + "=" + value)};
    out[name] = *v;
  }
  return {std::move(out), {}};
}

}  // namespace qdbus::mdssim
