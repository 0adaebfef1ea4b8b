// What a call costs a process, beside its time: CPU time, context switches and allocations,
// read before and after a run and divided by the calls the run made.
//
//  - CPU: user + system time of the whole process (ended threads included), /proc/<pid>/stat.
//  - Context switches: voluntary + involuntary, summed over the threads that exist when read
//    (/proc/<pid>/task/*/status); those of a thread that ended between the two readings are
//    lost, so the figure can only be low, never high, and the daemon's threads live through a
//    run (its loop threads for good, its idle handler threads for seconds).
//  - Allocations: the calls of malloc and its kin counted by alloc_count.cpp, preloaded into the
//    daemon with its count in a shared file (AllocCountFile), or linked into this process
//    (quarnel_alloc_count()).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qdbus::bench {

// User and system CPU time of a process (all its threads, ended ones included), in microseconds.
inline double CpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches of the threads a process has now.
inline double ContextSwitches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  double sum = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        sum += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(d);
  return sum;
}

// The shared count of a preloaded alloc_count.cpp: give Env() to the process to be counted.
class AllocCountFile {
 public:
  AllocCountFile() {
    char tmpl[] = "/tmp/quarnel-alloc-count-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return;
    path_ = tmpl;
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) count_ = static_cast<const unsigned long long*>(p);
  }
  ~AllocCountFile() {
    if (count_ != nullptr) munmap(const_cast<unsigned long long*>(count_), 4096);
    if (!path_.empty()) unlink(path_.c_str());
  }
  AllocCountFile(const AllocCountFile&) = delete;
  AllocCountFile& operator=(const AllocCountFile&) = delete;

  // The environment that preloads the counter (at shim) and points it at this file.
  std::vector<std::string> Env(const std::string& shim) const {
    return {"LD_PRELOAD=" + shim, "QUARNEL_ALLOC_COUNT_FILE=" + path_};
  }
  double Count() const { return count_ ? static_cast<double>(__atomic_load_n(count_, __ATOMIC_RELAXED)) : 0; }

 private:
  std::string path_;
  const unsigned long long* count_ = nullptr;
};

// One reading of a process's costs.
struct Cost {
  double cpu_us = 0;
  double ctxsw = 0;
  double allocs = 0;
};

inline Cost ReadCost(pid_t pid, const AllocCountFile* allocs) {
  return Cost{CpuMicros(pid), ContextSwitches(pid), allocs ? allocs->Count() : 0};
}

// Sets the counters svc_cpu_us, svc_ctxsw and svc_allocs: the costs between two readings per call.
template <class State>
void ReportCost(State& state, const Cost& before, const Cost& after, double calls) {
  if (calls <= 0) return;
  state.counters["svc_cpu_us"] = (after.cpu_us - before.cpu_us) / calls;
  state.counters["svc_ctxsw"] = (after.ctxsw - before.ctxsw) / calls;
  state.counters["svc_allocs"] = (after.allocs - before.allocs) / calls;
}

}  // namespace qdbus::bench
