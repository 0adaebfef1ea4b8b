// Published idle clusters cost no thread, no socket and no connection, and little memory.
//
// Each run starts quarnel-dbus on a private bus with N cluster directories (none of them ever
// used) and measures, beside the same daemon with no cluster in the same run:
// - start-up: from the daemon's spawn until ListClusters returns all N names;
// - the daemon's resident memory (VmRSS), threads and open descriptors once it serves.
// Targets for N = 1,000: start-up under 2 s, RSS under 30 MB, threads and descriptors equal to
// the run without clusters. Run as root (the daemon runs in a mount namespace).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "harness.h"
#include "server/testing/private_bus.h"

namespace qdbus::e2e {
namespace {

using namespace std::chrono_literals;

struct Figures {
  double startup_ms = 0;
  double rss_mb = 0;
  double threads = 0;
  double fds = 0;
};

// Lines "Name:\tvalue kB" of /proc/<pid>/status.
double StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return -1;
}

double CountFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

Figures RunOnce(int clusters, benchmark::State& state) {
  Figures f;
  std::string root = MakeTempDir("quarnel-idle-bench");
  std::string etc = root + "/quarnel";
  mkdir(etc.c_str(), 0755);
  std::ofstream(etc + "/host_id") << "bench\n";
  mkdir((etc + "/clusters").c_str(), 0755);
  for (int i = 0; i < clusters; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/clusters/c%04d", i);
    mkdir((etc + name).c_str(), 0755);
  }
  auto bus = server::testing::PrivateBus::Start();
  if (!bus.ok()) {
    state.SkipWithError(bus.err.Text().c_str());
    return f;
  }
  auto client = OpenWatchingClient(bus.value->address());
  {
    auto start = std::chrono::steady_clock::now();
    Daemon daemon(QUARNEL_DBUS_BINARY, etc, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.value->address()});
    WaitForOwner(*client, "io.corvane.Quarnel1");
    auto listed = client->Call("io.corvane.Quarnel1", "/io/corvane/Quarnel1", "io.corvane.Quarnel1.Node",
                               "ListClusters");
    auto end = std::chrono::steady_clock::now();
    if (!listed.ok() || listed.strings.size() != static_cast<size_t>(clusters)) {
      state.SkipWithError(("ListClusters: " + listed.error_name + " " + std::to_string(listed.strings.size())).c_str());
    }
    f.startup_ms = std::chrono::duration<double, std::milli>(end - start).count();
    f.rss_mb = StatusField(daemon.pid(), "VmRSS") / 1024.0;
    f.threads = StatusField(daemon.pid(), "Threads");
    f.fds = CountFds(daemon.pid());
    daemon.Signal(SIGTERM);
    if (daemon.Wait(30s) != 0) state.SkipWithError("the daemon did not exit with status 0");
  }
  std::system(("rm -rf '" + root + "'").c_str());
  return f;
}

std::map<int, Figures> results;

void BM_IdleClusters(benchmark::State& state) {
  int clusters = static_cast<int>(state.range(0));
  Figures sum;
  int n = 0;
  for (auto _ : state) {
    Figures f = RunOnce(clusters, state);
    state.SetIterationTime(f.startup_ms / 1000.0);
    sum.startup_ms += f.startup_ms;
    sum.rss_mb += f.rss_mb;
    sum.threads += f.threads;
    sum.fds += f.fds;
    ++n;
  }
  if (n == 0) return;
  Figures avg{sum.startup_ms / n, sum.rss_mb / n, sum.threads / n, sum.fds / n};
  state.counters["startup_ms"] = avg.startup_ms;
  state.counters["rss_MB"] = avg.rss_mb;
  state.counters["threads"] = avg.threads;
  state.counters["fds"] = avg.fds;
  results[clusters] = avg;
}
BENCHMARK(BM_IdleClusters)->Arg(0)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qdbus::e2e

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = qdbus::e2e::results;
  if (r.count(0) && r.count(1000)) {
    const auto &base = r[0], &big = r[1000];
    std::printf(
        "\n1,000 idle clusters beside none (same run):\n"
        "  start-up to all listed: %.0f ms (none: %.0f ms; target < 2000 ms)\n"
        "  daemon RSS:             %.1f MB (none: %.1f MB; target < 30 MB)\n"
        "  threads:                %.0f (none: %.0f; target: equal)\n"
        "  open descriptors:       %.0f (none: %.0f; target: equal)\n",
        big.startup_ms, base.startup_ms, big.rss_mb, base.rss_mb, big.threads, base.threads, big.fds, base.fds);
  }
  return 0;
}
