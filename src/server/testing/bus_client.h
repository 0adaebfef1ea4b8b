// A plain blocking D-Bus client for tests, on a connection of its own (raw sd-bus, so that the
// tests do not go through the layer they test).
//
// Replies are rendered as text in the manner of busctl: the signature, then the values separated
// by blanks; strings quoted with \" \\ and \xNN escapes for control bytes; an array as its length
// and its elements; a variant as its signature and value; structs and dict entries as their
// members. Examples: `s "x"`, `as 2 "a" "b"`, `a{sv} 1 "HostId" s "h"`, `is 8 "juq error 8: ..."`.
//
// Not thread-safe: one thread uses a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/dbus/value.h"

namespace qdbus::server::testing {

struct CallResult {
  std::string error_name;            // empty for a successful reply
  std::string body;                  // the rendered body, for replies and errors alike
  std::vector<std::string> strings;  // every string value of the body, unescaped, in order

  bool ok() const { return error_name.empty(); }
};

class BusClient {
 public:
  static base::Result<std::unique_ptr<BusClient>> Open(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // A call that waits for its reply. A failure to send or a timeout is returned as an error
  // result with the local error's name.
  CallResult Call(const std::string& destination, const std::string& path, const std::string& interface,
                  const std::string& member, const std::vector<dbus::Value>& args = {});
  // org.freedesktop.DBus.Properties.Set of a string property (value as a variant of type s).
  CallResult CallSetString(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& property, const std::string& value);
  // A call whose reply is kept, in arrival order, for Replies(); returns at once.
  void CallAsync(const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& member);
  // How long a call waits for its reply before it fails with NoReply (sd-bus's default: 25 s).
  void SetCallTimeout(std::chrono::microseconds timeout);
  // Reads and dispatches messages until the predicate holds (checked after every message).
  void ProcessUntil(const std::function<bool()>& done);
  // Dispatches what has been read already, without waiting.
  void Drain();

  const std::vector<CallResult>& Replies() const { return replies_; }

  // Counts the signals that match (broadcast signals of this interface and member from this
  // path). The match is registered with the bus before this returns.
  void WatchSignal(const std::string& path, const std::string& interface, const std::string& member);
  int SignalCount() const { return signals_; }

 private:
  BusClient() = default;

  void* bus_ = nullptr;  // sd_bus*
  std::vector<CallResult> replies_;
  int signals_ = 0;
};

// The rendered body of a message (see above), and its strings if asked. m is an sd_bus_message*.
std::string RenderBody(void* m, std::vector<std::string>* strings = nullptr);

}  // namespace qdbus::server::testing
