// The baseline of the daemon's D-Bus benchmarks: a bare sd-bus service on one thread with
// sd-bus's own dispatch, answering every Echo call with an empty reply.
#pragma once

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qdbus::bench {

inline constexpr const char* kEchoName = "io.corvane.QuarnelBenchEcho";  // bus name and interface
inline constexpr const char* kEchoPath = "/echo";

// A client connection to the bus at address; the process ends when it cannot be made.
inline sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", address.c_str());
    std::exit(1);
  }
  return bus;
}

inline int EchoMethod(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, nullptr); }
inline const sd_bus_vtable kEchoVtable[] = {SD_BUS_VTABLE_START(0),
                                            SD_BUS_METHOD("Echo", "", "", EchoMethod, SD_BUS_VTABLE_UNPRIVILEGED),
                                            SD_BUS_VTABLE_END};

// Serves Echo on the bus at address until the connection ends; run in a child process.
[[noreturn]] inline void RunEcho(const std::string& address) {
  sd_bus* bus = Connect(address);
  if (sd_bus_add_object_vtable(bus, nullptr, kEchoPath, kEchoName, kEchoVtable, nullptr) < 0 ||
      sd_bus_request_name(bus, kEchoName, 0) < 0) {
    std::fprintf(stderr, "echo service: cannot export or own its name\n");
    _exit(1);
  }
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) _exit(0);
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) _exit(0);
  }
}

}  // namespace qdbus::bench
