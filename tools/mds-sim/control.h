// The simulator's control interface: a line protocol on a loopback TCP port through which tests
// and the demo act as other parties of the cluster (write and delete keys, with a time to live),
// set the statuses that the monitor request reports, compact the history, inject faults and read
// counters.
//
// One request per line, one answer line per request: "ok" followed by the results as
// name=value words, or "err " and a message. Keys and values are taken with %XX escapes
// decoded (so that spaces, line feeds and any byte can be given) and given back escaped.
// The commands are listed in tools/mds-sim/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "service.h"

namespace qdbus::mdssim {

// %XX escapes: Escape leaves bytes 0x21-0x7e other than '%' as they are.
std::string Escape(std::string_view bytes);
base::Result<std::string> Unescape(std::string_view text);

// Runs one control command line (without its line feed) and returns the answer line.
std::string ExecuteControl(Service& service, std::string_view line);

// Serves the control protocol for one service on a loopback TCP address, on a thread of its own.
// Any number of connections, each non-blocking with its own output, so that a client that does
// not read its answers holds up only itself.
class ControlServer {
 public:
  ~ControlServer();  // Stop()
  // Listens on host:port (port 0 picks one); the service must outlive the server.
  static base::Result<std::unique_ptr<ControlServer>> Start(Service& service, const std::string& host, uint16_t port);
  // "host:port" actually listened on.
  const std::string& Address() const { return address_; }
  // Closes every connection and joins the thread. Idempotent.
  void Stop();

 private:
  ControlServer(Service& service, int listen_fd, int wake_fd, std::string address);
  void Run();

  Service& service_;
  const int listen_fd_;
  const int wake_fd_;  // eventfd that Stop writes
  const std::string address_;
  std::thread thread_;
};

// A client of the control protocol, for C++ tests. Not thread-safe: one connection, one request
// at a time. Every call fails with the server's "err" text or a connection error.
class ControlClient {
 public:
  ~ControlClient();
  ControlClient(ControlClient&&) noexcept;
  ControlClient& operator=(ControlClient&&) noexcept;

  // Connects to "host:port" (IPv4 or a host name). Answers are awaited for at most `timeout`.
  static base::Result<ControlClient> Connect(const std::string& address,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends one command line; returns the text after "ok" (without the leading blank).
  base::Result<std::string> Command(std::string_view line);

  base::Result<uint64_t> Put(std::string_view key, std::string_view value,
                             std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  base::Result<uint64_t> Delete(std::string_view key);  // 0: nothing removed
  base::Result<std::optional<Item>> Get(std::string_view key);
  base::Error SetClusterStatus(uint64_t status);
  base::Error SetServerStates(const std::vector<uint32_t>& states);
  base::Result<uint64_t> Compact(std::optional<uint64_t> upto = std::nullopt);  // the new floor
  base::Error InjectError(std::string_view kind, uint32_t code, uint64_t count = 1);
  base::Error InjectDelay(std::string_view kind, std::chrono::milliseconds delay, uint64_t count = 1);
  base::Error InjectDrop(std::string_view kind, uint64_t count = 1);
  base::Error InjectNoResponse(std::string_view kind, uint64_t count = 1);
  base::Error ClearFaults();
  base::Error SetWatchTimeout(std::chrono::milliseconds timeout);
  base::Result<std::map<std::string, uint64_t>> Counters();

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;  // bytes read past the last answer
};

// Splits "host:port". Fails on a missing or bad port.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address);

}  // namespace qdbus::mdssim
