// Ping through the daemon against a simulated cluster, beside its parts measured bare in the
// same run.
//
// Set-up (as root: the daemon runs in a mount namespace): a private bus (bench-bus.conf), a bare
// single-threaded sd-bus echo service in a child process, the simulated metadata server of
// cluster "bench" in this process (the stand-in's server on its loop threads), and quarnel-dbus
// with that one cluster. Benchmarks, each caller a thread with a bus connection of its own:
//   Echo     an empty method call to the echo service;
//   Get      the key-value client's one-key read of "_/cluster/master" in this process, against
//            the same simulator (the request Ping makes, without D-Bus);
//   Ping     Ping on the cluster's object (the daemon's read of the same key).
// The closing note reports (a) Ping's sequential round trip against Echo + Get (target: at most
// 1.5 x their sum) and (b) Ping's throughput with 16 callers against Echo's (target: at least
// 0.5 x).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bare_echo.h"
#include "harness.h"
#include "juq_server.h"
#include "quarnel/internal/connection.h"
#include "server/testing/private_bus.h"

namespace qdbus::e2e {
namespace {

using namespace std::chrono_literals;
using bench::Connect;
using bench::kEchoName;
using bench::kEchoPath;
using bench::RunEcho;



struct Setup {
  std::unique_ptr<server::testing::PrivateBus> bus;
  pid_t echo = -1;
  std::string root;
  std::unique_ptr<mdssim::JuqServer> sim;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<quarnel::internal::Connection> conn;

  Setup() {
    auto b = server::testing::PrivateBus::Start(QUARNEL_BENCH_BUS_CONFIG);
    if (!b.ok()) {
      std::fprintf(stderr, "private bus: %s\n", b.err.Text().c_str());
      std::exit(1);
    }
    bus = std::move(b.value);
    // The echo service forks before this process starts any thread of its own.
    echo = fork();
    if (echo == 0) RunEcho(bus->address());
    root = MakeTempDir("quarnel-cluster-bench");
    std::string etc = root + "/quarnel", map = root + "/map";
    mkdir(etc.c_str(), 0755);
    mkdir((etc + "/clusters").c_str(), 0755);
    mkdir((etc + "/clusters/bench").c_str(), 0755);
    mkdir(map.c_str(), 0755);
    std::ofstream(etc + "/host_id") << "bench\n";
    setenv("JUQ_CLUSTER_MAP_DIR", map.c_str(), 1);

    mdssim::JuqServerOptions o;
    o.cluster = "bench";
    o.map_dir = map;
    auto s = mdssim::JuqServer::Start(o);
    if (!s.ok()) {
      std::fprintf(stderr, "simulator: %s\n", s.err.Text().c_str());
      std::exit(1);
    }
    sim = std::move(s.value);
    sim->service().Put("_/cluster/master", "bench-mds", std::chrono::milliseconds(0));

    auto client = OpenWatchingClient(bus->address());
    daemon = std::make_unique<Daemon>(QUARNEL_DBUS_BINARY, etc,
                                      std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(),
                                                               "JUQ_CLUSTER_MAP_DIR=" + map});
    WaitForOwner(*client, "io.corvane.Quarnel1");
    WaitForOwner(*client, kEchoName);

    auto c = quarnel::internal::NewConnection("bench");
    if (!c.ok()) {
      std::fprintf(stderr, "connection: %s\n", c.err.Text().c_str());
      std::exit(1);
    }
    conn = std::move(c.value);
  }

  ~Setup() {
    conn->Close(base::Context::Background());
    daemon->Signal(SIGTERM);
    daemon->Wait(30s);
    daemon.reset();
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    sim->Stop();
    std::system(("rm -rf '" + root + "'").c_str());
  }
};

Setup* g_setup = nullptr;
std::once_flag g_once;
Setup& S() {
  std::call_once(g_once, [] { g_setup = new Setup(); });
  return *g_setup;
}

void CallLoop(benchmark::State& state, const char* dest, const char* path, const char* iface, const char* member) {
  sd_bus* bus = Connect(S().bus->address());
  for (auto _ : state) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, dest, path, iface, member, &err, &reply, "");
    if (r < 0) {
      state.SkipWithError((std::string(member) + ": " + (err.message ? err.message : "failed")).c_str());
      sd_bus_error_free(&err);
      break;
    }
    sd_bus_message_unref(reply);
  }
  state.SetItemsProcessed(state.iterations());
  sd_bus_flush_close_unref(bus);
}

void BM_Echo(benchmark::State& state) { CallLoop(state, kEchoName, kEchoPath, kEchoName, "Echo"); }
void BM_Ping(benchmark::State& state) {
  CallLoop(state, "io.corvane.Quarnel1", "/io/corvane/Quarnel1/Clusters/bench", "io.corvane.Quarnel1.Cluster", "Ping");
}
void BM_Get(benchmark::State& state) {
  kvstore::KVStoreExtended& kv = S().conn->KeyValue();
  for (auto _ : state) {
    auto r = kv.Get(base::Context::Background(), "_/cluster/master");
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Echo)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Get)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Ping)->Threads(1)->Threads(16)->UseRealTime();

// Keeps each run's real time per call and calls per second for the closing note.
class Capture : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns_per_call = 0;
    double calls_per_s = 0;
  };
  std::map<std::string, Figure> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      Figure f;
      f.ns_per_call = run.GetAdjustedRealTime();  // in the run's time unit (ns by default)
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) f.calls_per_s = it->second;
      figures[run.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace qdbus::e2e

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qdbus::e2e::S();
  qdbus::e2e::Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  auto& f = capture.figures;
  auto get = [&](const std::string& name) { return f.count(name) ? f[name] : qdbus::e2e::Capture::Figure{}; };
  auto echo1 = get("BM_Echo/real_time/threads:1"), get1 = get("BM_Get/real_time/threads:1"),
       ping1 = get("BM_Ping/real_time/threads:1"), echo16 = get("BM_Echo/real_time/threads:16"),
       ping16 = get("BM_Ping/real_time/threads:16");
  if (ping1.ns_per_call > 0 && echo1.ns_per_call > 0 && get1.ns_per_call > 0) {
    double sum = echo1.ns_per_call + get1.ns_per_call;
    std::printf("\n(a) Ping round trip %.1f us; echo %.1f us + Get %.1f us = %.1f us; ratio %.2f (target <= 1.5)\n",
                ping1.ns_per_call / 1e3, echo1.ns_per_call / 1e3, get1.ns_per_call / 1e3, sum / 1e3,
                ping1.ns_per_call / sum);
  }
  if (ping16.calls_per_s > 0 && echo16.calls_per_s > 0) {
    std::printf("(b) 16 callers: Ping %.0f calls/s, echo %.0f calls/s; ratio %.2f (target >= 0.5); bare Get %.0f calls/s\n",
                ping16.calls_per_s, echo16.calls_per_s, ping16.calls_per_s / echo16.calls_per_s,
                get("BM_Get/real_time/threads:16").calls_per_s);
  }
  benchmark::Shutdown();
  delete qdbus::e2e::g_setup;
  return 0;
}
