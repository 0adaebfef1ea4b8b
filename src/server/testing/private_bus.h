// A private dbus-daemon for tests.
//
// PrivateBus starts `dbus-daemon --config-file=<tests/bus/system-bus.conf> --nofork --nopidfile
// --print-address=1 --address=unix:path=<fresh temp dir>/bus`, waits until the daemon prints its
// address on the pipe it was given (the daemon is listening by then), and kills and reaps it, and
// removes the directory, when destroyed. The configuration behaves like the system bus for
// quarnel-dbus: "io.corvane.Quarnel1" may be owned and called, nothing else may be owned.
//
// Typical use in a GoogleTest fixture (or around a whole end-to-end test of the daemon):
//
//   auto bus = qdbus::server::testing::PrivateBus::Start();
//   ASSERT_TRUE(bus.ok()) << bus.err.Text();
//   bus.value->SetSystemBusAddress();   // DBUS_SYSTEM_BUS_ADDRESS for this process and children
//   auto conn = qdbus::server::dbus::Connection::OpenSystemBus();   // or Open(bus.value->address())
//   ...
//   // bus.value going out of scope stops the daemon and restores DBUS_SYSTEM_BUS_ADDRESS.
//
// A child process (the daemon under test) inherits the environment, or can be given
// "DBUS_SYSTEM_BUS_ADDRESS=" + address() explicitly. Not thread-safe: create, use and destroy a
// PrivateBus on one thread (SetSystemBusAddress changes the process environment), one that lives
// as long as the bus should: the bus is killed when the thread that started it ends
// (base/testing/child_process.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace qdbus::server::testing {

// The path of tests/bus/system-bus.conf in the source tree.
std::string DefaultBusConfig();

class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start(const std::string& config_file = DefaultBusConfig());

  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address the daemon printed ("unix:path=/tmp/quarnel-bus-XXXXXX/bus,guid=...").
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Points DBUS_SYSTEM_BUS_ADDRESS at this bus and returns the address. The earlier value (or its
  // absence) comes back when the bus is destroyed.
  std::string SetSystemBusAddress();

 private:
  PrivateBus() = default;

  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
  bool env_set_ = false;
  std::optional<std::string> saved_env_;
};

}  // namespace qdbus::server::testing
