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
// Each also reports what a call costs the process that serves it (call_cost.h): CPU time,
// context switches and allocations per call (svc_cpu_us, svc_ctxsw, svc_allocs): for Ping the
// daemon's, for Echo the echo service's (its allocations are not counted), for Get this
// process's (the client and the simulator together).
// The closing note reports (a) Ping's sequential round trip against Echo + Get (target: at most
// 1.5 x their sum), (b) Ping's throughput with 16 callers against Echo's (target: at least
// 0.7 x) and (c) the daemon's costs per Ping.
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
#include "base/testing/child_process.h"
#include "call_cost.h"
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
  bench::AllocCountFile allocs;  // the daemon's

  Setup() {
    auto b = server::testing::PrivateBus::Start(QUARNEL_BENCH_BUS_CONFIG);
    if (!b.ok()) {
      std::fprintf(stderr, "private bus: %s\n", b.err.Text().c_str());
      std::exit(1);
    }
    bus = std::move(b.value);
    // The echo service forks before this process starts any thread of its own.
    const pid_t self = getpid();
    echo = fork();
    if (echo == 0) {
      base::testing::EndWithParent(self);
      RunEcho(bus->address());
    }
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
    std::vector<std::string> env = allocs.Env(QUARNEL_ALLOC_SHIM);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus->address());
    env.push_back("JUQ_CLUSTER_MAP_DIR=" + map);
    daemon = std::make_unique<Daemon>(QUARNEL_DBUS_BINARY, etc, env);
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

extern "C" unsigned long long quarnel_alloc_count();

// This process's costs (alloc_count.cpp is linked in).
bench::Cost SelfCost() {
  return bench::Cost{bench::CpuMicros(getpid()), bench::ContextSwitches(getpid()),
                     static_cast<double>(quarnel_alloc_count())};
}

// Measures the costs of the serving process around a run (on the first thread).
class CostScope {
 public:
  CostScope(benchmark::State& state, pid_t pid, const bench::AllocCountFile* allocs)
      : state_(state), pid_(pid), allocs_(allocs) {
    if (state_.thread_index() == 0) before_ = Read();
  }
  ~CostScope() {
    if (state_.thread_index() != 0) return;
    bench::ReportCost(state_, before_, Read(), static_cast<double>(state_.iterations()) * state_.threads());
  }

 private:
  bench::Cost Read() const { return pid_ == 0 ? SelfCost() : bench::ReadCost(pid_, allocs_); }

  benchmark::State& state_;
  const pid_t pid_;  // 0: this process
  const bench::AllocCountFile* const allocs_;
  bench::Cost before_;
};

void CallLoop(benchmark::State& state, pid_t service, const bench::AllocCountFile* allocs, const char* dest,
              const char* path, const char* iface, const char* member) {
  sd_bus* bus = Connect(S().bus->address());
  CostScope cost(state, service, allocs);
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

void BM_Echo(benchmark::State& state) { CallLoop(state, S().echo, nullptr, kEchoName, kEchoPath, kEchoName, "Echo"); }
void BM_Ping(benchmark::State& state) {
  CallLoop(state, S().daemon->pid(), &S().allocs, "io.corvane.Quarnel1", "/io/corvane/Quarnel1/Clusters/bench",
           "io.corvane.Quarnel1.Cluster", "Ping");
}
void BM_Get(benchmark::State& state) {
  kvstore::KVStoreExtended& kv = S().conn->KeyValue();
  CostScope cost(state, 0, nullptr);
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
    double cpu_us = 0, ctxsw = 0, allocs = 0;  // per call, of the serving process
  };
  std::map<std::string, Figure> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      Figure f;
      f.ns_per_call = run.GetAdjustedRealTime();  // in the run's time unit (ns by default)
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) f.calls_per_s = it->second;
      auto counter = [&](const char* name) {
        auto c = run.counters.find(name);
        return c == run.counters.end() ? 0.0 : static_cast<double>(c->second);
      };
      f.cpu_us = counter("svc_cpu_us");
      f.ctxsw = counter("svc_ctxsw");
      f.allocs = counter("svc_allocs");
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
    std::printf("(b) 16 callers: Ping %.0f calls/s, echo %.0f calls/s; ratio %.2f (target >= 0.7); bare Get %.0f calls/s\n",
                ping16.calls_per_s, echo16.calls_per_s, ping16.calls_per_s / echo16.calls_per_s,
                get("BM_Get/real_time/threads:16").calls_per_s);
  }
  std::printf("(c) per Ping, daemon: 1 caller %.1f us CPU, %.2f context switches, %.1f allocations; "
              "16 callers %.1f us CPU (target <= 90), %.2f context switches (target <= 5), %.1f allocations "
              "(target <= 20); echo 1 caller %.1f us CPU, %.2f context switches\n",
              ping1.cpu_us, ping1.ctxsw, ping1.allocs, ping16.cpu_us, ping16.ctxsw, ping16.allocs, echo1.cpu_us,
              echo1.ctxsw);
  benchmark::Shutdown();
  delete qdbus::e2e::g_setup;
  return 0;
}
