// Round trips and throughput of quarnel-dbus on a private bus, beside a bare single-threaded
// sd-bus echo service on the same bus as the baseline.
//
// The set-up (needs root, like the end-to-end tests): a private dbus-daemon
// (bench/bench-bus.conf), the echo service in a child process, and the real quarnel-dbus in a
// mount namespace whose /etc/quarnel holds one cluster "c1". With the interim back-end the
// cluster's Ping answers an error at once, so it measures the front-end's own cost.
//
// Each benchmark is one target and a number of callers, each caller a thread with a connection
// of its own making blocking calls. Counters: calls/s (items_per_second), and per call the
// service process's CPU time (svc_cpu_us), context switches (svc_ctxsw) and allocations
// (svc_allocs, counted in the daemon only: 0 for the echo service); see call_cost.h.
//
//   build/bench/dbus_bench                      every target with 1, 4 and 16 callers
//   build/bench/dbus_bench --benchmark_filter=Ping
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_echo.h"
#include "base/testing/child_process.h"
#include "call_cost.h"
#include "server/testing/etc_mount.h"
#include "server/testing/private_bus.h"

extern char** environ;

namespace {

using qdbus::bench::AllocCountFile;
using qdbus::bench::Connect;
using qdbus::bench::Cost;
using qdbus::bench::ReadCost;
using qdbus::bench::kEchoName;
using qdbus::bench::kEchoPath;
using qdbus::bench::RunEcho;

constexpr const char* kServiceName = "io.corvane.Quarnel1";

struct Target {
  const char* name;
  const char* destination;
  const char* path;
  const char* iface;
  const char* member;
};

const Target kTargets[] = {
    {"echo", kEchoName, kEchoPath, kEchoName, "Echo"},
    {"Ping", kServiceName, "/io/corvane/Quarnel1/Clusters/c1", "io.corvane.Quarnel1.Cluster", "Ping"},
    {"ListClusters", kServiceName, "/io/corvane/Quarnel1", "io.corvane.Quarnel1.Node", "ListClusters"},
};

struct Setup {
  std::unique_ptr<qdbus::server::testing::PrivateBus> bus;
  std::string address;
  pid_t echo = -1;
  pid_t daemon = -1;
  std::string root;
  std::unique_ptr<qdbus::server::testing::EtcMountPoint> mount_point;  // released after the daemon ended
  AllocCountFile allocs;  // the daemon's
};
Setup* g_setup = nullptr;


bool Owned(sd_bus* bus, const char* name) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err, &reply, "s", name);
  int has = 0;
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return has != 0;
}

void WaitOwned(const std::string& address, const char* name) {
  sd_bus* bus = Connect(address);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Owned(bus, name)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s was never owned\n", name);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sd_bus_flush_close_unref(bus);
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (int e = qdbus::base::testing::SpawnChild(&pid, argv.data(), envp.data()); e != 0) {
    std::fprintf(stderr, "start %s: %s\n", argv[0], std::strerror(e));
    std::exit(1);
  }
  return pid;
}

void StartAll() {
  g_setup = new Setup;
  auto bus = qdbus::server::testing::PrivateBus::Start(QUARNEL_BENCH_BUS_CONFIG);
  if (!bus.ok()) {
    std::fprintf(stderr, "private bus: %s\n", bus.err.Text().c_str());
    std::exit(1);
  }
  g_setup->bus = std::move(bus.value);
  g_setup->address = g_setup->bus->address();

  const pid_t self = getpid();
  g_setup->echo = fork();
  if (g_setup->echo == 0) {
    qdbus::base::testing::EndWithParent(self);
    RunEcho(g_setup->address);
  }

  char tmpl[] = "/tmp/quarnel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::exit(1);
  g_setup->root = tmpl;
  g_setup->mount_point = std::make_unique<qdbus::server::testing::EtcMountPoint>();
  mkdir((g_setup->root + "/clusters").c_str(), 0755);
  mkdir((g_setup->root + "/clusters/c1").c_str(), 0755);
  std::ofstream(g_setup->root + "/host_id") << "bench";
  g_setup->daemon = Spawn({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           "mount --bind \"$1\" /etc/quarnel && exec \"$2\" 2>/dev/null", "sh", g_setup->root,
                           QUARNEL_DBUS_BINARY},
                          [] {
                            auto env = g_setup->allocs.Env(QUARNEL_ALLOC_SHIM);
                            env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + g_setup->address);
                            return env;
                          }());
  WaitOwned(g_setup->address, kEchoName);
  WaitOwned(g_setup->address, kServiceName);
}

void StopAll() {
  for (pid_t pid : {g_setup->daemon, g_setup->echo}) {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  }
  g_setup->bus.reset();
  std::system(("rm -rf '" + g_setup->root + "'").c_str());
  delete g_setup;
}

void BM_Call(benchmark::State& state) {
  const Target& t = kTargets[state.range(0)];
  state.SetLabel(t.name);
  const pid_t service = state.range(0) == 0 ? g_setup->echo : g_setup->daemon;
  sd_bus* bus = Connect(g_setup->address);
  const AllocCountFile* allocs = state.range(0) == 0 ? nullptr : &g_setup->allocs;
  Cost before;
  if (state.thread_index() == 0) before = ReadCost(service, allocs);
  for (auto _ : state) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, t.destination, t.path, t.iface, t.member, &err, &reply, "");
    // Ping answers the interim back-end's error: an answer all the same. Anything from the bus
    // itself (no such name, a time-out) is not.
    if (r < 0 && (!err.name || std::string(err.name).rfind("io.corvane.Quarnel1.", 0) != 0)) {
      state.SkipWithError((std::string("call failed: ") + (err.message ? err.message : "?")).c_str());
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
  }
  if (state.thread_index() == 0) {
    double calls = static_cast<double>(state.iterations()) * state.threads();
    qdbus::bench::ReportCost(state, before, ReadCost(service, allocs), calls);
  }
  state.SetItemsProcessed(state.iterations());
  sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_Call)->DenseRange(0, 2)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "dbus_bench needs root: it runs quarnel-dbus in a mount namespace\n");
    return 1;
  }
  StartAll();
  benchmark::RunSpecifiedBenchmarks();
  StopAll();
  benchmark::Shutdown();
  return 0;
}
