// mds-sim: a simulated metadata server of one cluster, for tests and the demo.
//
//   mds-sim --cluster NAME [--listen ADDR] [--control ADDR] [--map-dir DIR] [--no-register]
//           [--watch-timeout DURATION] [--history-limit N] [--max-msg-size BYTES] [--state FILE]
//
// Prints one line "ready cluster=NAME address=ADDR control=ADDR file=PATH" on standard output
// once it serves, and ends cleanly (status 0) on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "juq_server.h"

namespace {

using qdbus::mdssim::JuqServer;
using qdbus::mdssim::JuqServerOptions;

constexpr const char* kUsage =
    "usage: mds-sim --cluster NAME [--listen ADDR] [--control ADDR] [--map-dir DIR] [--no-register]\n"
    "               [--watch-timeout DURATION] [--history-limit N] [--max-msg-size BYTES] [--state FILE]\n"
    "  ADDR defaults to 127.0.0.1:0 (a free port); DURATION is like 250ms or 10s\n";

bool ParseUint(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

bool ParseDuration(std::string_view s, std::chrono::milliseconds& out) {
  uint64_t n = 0, scale = s.ends_with("ms") ? 1 : s.ends_with("s") ? 1000 : 0;
  if (scale == 0) return false;
  s.remove_suffix(scale == 1 ? 2 : 1);
  if (!ParseUint(s, n) || n > (uint64_t{1} << 40)) return false;
  out = std::chrono::milliseconds(n * scale);
  return true;
}

int Usage(const std::string& problem) {
  std::cerr << "mds-sim: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  JuqServerOptions o;
  o.service.monitor.server_states = {2};  // this server, available
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    if (arg == "--cluster") {
      if (!value(o.cluster)) return Usage("--cluster needs a value");
    } else if (arg == "--listen") {
      if (!value(o.listen)) return Usage("--listen needs a value");
    } else if (arg == "--control") {
      if (!value(o.control)) return Usage("--control needs a value");
    } else if (arg == "--map-dir") {
      if (!value(o.map_dir)) return Usage("--map-dir needs a value");
    } else if (arg == "--no-register") {
      o.register_cluster = false;
    } else if (arg == "--watch-timeout") {
      if (!value(v) || !ParseDuration(v, o.service.watch_timeout)) return Usage("bad --watch-timeout");
    } else if (arg == "--history-limit") {
      if (!value(v) || !ParseUint(v, n) || n == 0) return Usage("bad --history-limit");
      o.service.history_limit = n;
    } else if (arg == "--state") {
      if (!value(o.state_file) || o.state_file.empty()) return Usage("--state needs a file");
    } else if (arg == "--max-msg-size") {
      if (!value(v) || !ParseUint(v, n) || n > UINT32_MAX) return Usage("bad --max-msg-size");
      o.max_msg_size = static_cast<uint32_t>(n);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  if (o.cluster.empty()) return Usage("--cluster is required");

  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // reach only the sigwait below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string cluster = o.cluster;
  auto server = JuqServer::Start(std::move(o));
  if (!server.ok()) {
    std::cerr << "mds-sim: " << server.err.Text() << "\n";
    return 1;
  }
  std::cout << "ready cluster=" << cluster << " address=" << server.value->Address()
            << " control=" << server.value->ControlAddress() << " file=" << server.value->ClusterFile() << std::endl;

  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  server.value->Stop();
  if (server.value->StateError()) {
    std::cerr << "mds-sim: " << server.value->StateError().Text() << "\n";
    return 1;
  }
  return 0;
}
