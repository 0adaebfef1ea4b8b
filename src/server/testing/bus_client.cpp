/*
 * A test-side D-Bus client over sd-bus opens a connection to a given address, sends method calls
 * and property writes, and renders each reply as a text line: its signature followed by its
 * values. Every string-like value read along the way is also collected. Call waits on an
 * asynchronous call by pumping the bus in ProcessUntil until its handler fills a stack result.
 * CallAsync and WatchSignal only register handlers, so replies_ and signals_ grow only while
 * ProcessUntil or Drain process the bus. Local failures come back as error names starting with
 * "local:".
 */
#include "server/testing/bus_client.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <system_error>

namespace qdbus::server::testing {

namespace {

// 120 seconds in microseconds, the unit sd_bus_call_async takes.
constexpr uint64_t kCallTimeoutUsec = 120ull * 1000 * 1000;

// Quote and backslash get a backslash, and control bytes and DEL become lowercase \xNN, so a
// newline renders as \x0a; bytes from 0x80 up pass through unchanged.
void RenderString(std::string* out, const char* s) {
  out->push_back('"');
  for (const char* p = s; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// Renders the one complete value at the read position; returns 0 at the end of the container.
int RenderOne(sd_bus_message* m, std::string* out, std::vector<std::string>* strings) {
  char type;
  const char* contents = nullptr;
  // Peek returns 0 at the end of the current container, and passing it on is what stops the loops
  // in callers.
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  // The typed local chosen by each case makes the read width match the D-Bus type code; to_string
  // prints doubles with six decimals, e.g. 1.5 as 1.500000.
  auto number = [&](auto v) -> int {
    int rr = sd_bus_message_read_basic(m, type, &v);
    if (rr < 0) return rr;
    out->append(std::to_string(v));
    return 1;
  };
  switch (type) {
    case 's':
    case 'o':
    case 'g': {
      const char* s;
      r = sd_bus_message_read_basic(m, type, &s);
      if (r < 0) return r;
      RenderString(out, s);
      // Strings, object paths and signatures are recorded in read order, including those nested
      // inside containers.
      strings->push_back(s);
      return 1;
    }
    case 'b': {
      // sd-bus reads a boolean into an int.
      int b;
      r = sd_bus_message_read_basic(m, type, &b);
      if (r < 0) return r;
      out->append(b ? "true" : "false");
      return 1;
    }
    case 'y':
      return number(uint8_t{});
    case 'n':
      return number(int16_t{});
    case 'q':
      return number(uint16_t{});
    case 'i':
    case 'h':
      return number(int32_t{});
    case 'u':
      return number(uint32_t{});
    case 'x':
      return number(int64_t{});
    case 't':
      return number(uint64_t{});
    case 'd':
      return number(double{});
    case 'a':
    case 'v':
    case 'r':
    case 'e': {
      // contents is the inner signature from the peek above, which entering the container needs.
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      std::string inner;
      int count = 0;
      for (;;) {
        std::string one;
        r = RenderOne(m, &one, strings);
        if (r < 0) return r;
        if (r == 0) break;
        // Elements are separated by spaces, and arrays also get a leading space after their count:
        // an int array {1,2} renders as "2 1 2", an empty one as "0", and a struct (1,"a") as 1
        // "a" with no brackets.
        if (count++ > 0 || type == 'a') inner.push_back(' ');
        inner.append(one);
      }
      r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      if (type == 'a') {
        out->append(std::to_string(count));
      } else if (type == 'v') {
        // A variant is prefixed by its contained signature, so a variant string x renders as s
        // "x".
        out->append(contents);
        out->push_back(' ');
      }
      out->append(inner);
      return 1;
    }
    default:
      // An unhandled type code fails the whole rendering.
      return -EBADMSG;
  }
}

// Top-level values are joined by single spaces until the end of the body (0) or an error
// (negative).
int RenderValues(sd_bus_message* m, std::string* out, std::vector<std::string>* strings) {
  for (int n = 0;; ++n) {
    std::string one;
    int r = RenderOne(m, &one, strings);
    if (r <= 0) return r;
    if (n > 0) out->push_back(' ');
    out->append(one);
  }
}

CallResult ResultOf(sd_bus_message* reply) {
  CallResult result;
  // Only error replies get an error name, and "?" stands in when the error has none; the body is
  // rendered in both cases.
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    result.error_name = e && e->name ? e->name : "?";
  }
  result.body = RenderBody(reply, &result.strings);
  return result;
}

// Only the string, int32, uint32 and bool alternatives can be sent; any other stops with -EINVAL,
// leaving the message partly built.
int AppendArgs(sd_bus_message* m, const std::vector<dbus::Value>& args) {
  for (const auto& a : args) {
    int r = 0;
    if (auto* s = std::get_if<std::string>(&a)) {
      r = sd_bus_message_append_basic(m, 's', s->c_str());
    } else if (auto* i = std::get_if<int32_t>(&a)) {
      r = sd_bus_message_append_basic(m, 'i', i);
    } else if (auto* u = std::get_if<uint32_t>(&a)) {
      r = sd_bus_message_append_basic(m, 'u', u);
    } else if (auto* b = std::get_if<bool>(&a)) {
      int v = *b;
      r = sd_bus_message_append_basic(m, 'b', &v);
    } else {
      return -EINVAL;
    }
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace

std::string RenderBody(void* raw, std::vector<std::string>* strings) {
  auto* m = static_cast<sd_bus_message*>(raw);
  // Rewinding lets an already-read message render from its first argument, and the complete flag
  // gives the whole body's signature.
  sd_bus_message_rewind(m, 1);
  std::string out = sd_bus_message_get_signature(m, 1);
  std::string values;
  std::vector<std::string> unused;
  int r = RenderValues(m, &values, strings ? strings : &unused);
  // On a read error the signature is kept but partly rendered values are dropped, although strings
  // already collected stay in the caller's vector.
  if (r < 0) return out + " <unreadable: " + std::system_category().message(-r) + ">";
  // A reply with no arguments renders as its empty signature.
  if (!values.empty()) out += " " + values;
  return out;
}

base::Result<std::unique_ptr<BusClient>> BusClient::Open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only if every earlier one succeeded, so r holds the first failure.
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  const char* unique = nullptr;
  // The unique name is not kept; this call only makes Open fail when no name can be obtained.
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return {nullptr, base::NewError("test client: " + std::system_category().message(-r))};
  }
  std::unique_ptr<BusClient> c(new BusClient());
  c->bus_ = bus;
  return {std::move(c), base::Error()};
}

BusClient::~BusClient() { sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_)); }

CallResult BusClient::Call(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& member, const std::vector<dbus::Value>& args) {
  auto* bus = static_cast<sd_bus*>(bus_);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, destination.c_str(), path.c_str(),
                                         interface.empty() ? nullptr : interface.c_str(), member.c_str());
  if (r >= 0) r = AppendArgs(m, args);
  // Asynchronous underneath, so that an error reply arrives as the message itself (sd_bus_call
  // would keep only a first string argument of it).
  struct Pending {
    bool done = false;
    CallResult result;
  } pending;
  // The lambda captures nothing so it converts to the C callback, and state reaches it through
  // userdata pointing at the stack Pending.
  auto handler = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
    auto* p = static_cast<Pending*>(userdata);
    p->result = ResultOf(reply);
    p->done = true;
    return 1;
  };
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_call_async(bus, &slot, m, handler, &pending, kCallTimeoutUsec);
  sd_bus_message_unref(m);
  // The three fields are error_name, body and strings.
  if (r < 0) return CallResult{"local:" + std::system_category().message(-r), "", {}};
  ProcessUntil([&] { return pending.done; });
  // The slot is dropped only after waiting, so the handler is still registered while ProcessUntil
  // runs.
  sd_bus_slot_unref(slot);
  return pending.result;
}

CallResult BusClient::CallSetString(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& property,
                                    const std::string& value) {
  auto* bus = static_cast<sd_bus*>(bus_);
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, destination.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Set", &error,
                             &reply, "ssv", interface.c_str(), property.c_str(), "s", value.c_str());
  CallResult result;
  if (r < 0) {
    // The remote error name is preferred, and the local errno text is used only when there is
    // none.
    result.error_name = error.name ? error.name : "local:" + std::system_category().message(-r);
  } else {
    result = ResultOf(reply);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return result;
}

void BusClient::CallAsync(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& member) {
  auto* bus = static_cast<sd_bus*>(bus_);
  auto handler = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
    static_cast<BusClient*>(userdata)->replies_.push_back(ResultOf(reply));
    return 1;
  };
  // No slot is kept, and the null types argument sends no arguments. The timeout is the bus
  // default from SetCallTimeout, and the handler uses this, so the client must outlive the reply.
  int r = sd_bus_call_method_async(bus, nullptr, destination.c_str(), path.c_str(), interface.c_str(), member.c_str(),
                                   handler, this, nullptr);
  if (r < 0) replies_.push_back(CallResult{"local:" + std::system_category().message(-r), "", {}});
}

void BusClient::SetCallTimeout(std::chrono::microseconds timeout) {
  // This changes the default used by CallSetString and CallAsync; Call passes its own 120-second
  // timeout.
  sd_bus_set_method_call_timeout(static_cast<sd_bus*>(bus_), static_cast<uint64_t>(timeout.count()));
}

void BusClient::ProcessUntil(const std::function<bool()>& done) {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (!done()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // With nothing left to process, it blocks with no deadline until bus activity. A processing
    // error returns even though done may still be false.
    if (r == 0) sd_bus_wait(bus, UINT64_MAX);
  }
}

void BusClient::Drain() {
  auto* bus = static_cast<sd_bus*>(bus_);
  // Handles only what is already queued, without blocking, and stops at the first zero or error
  // result.
  while (sd_bus_process(bus, nullptr) > 0) {
  }
}

void BusClient::WatchSignal(const std::string& path, const std::string& interface, const std::string& member) {
  auto* bus = static_cast<sd_bus*>(bus_);
  std::string rule = "type='signal',path='" + path + "',interface='" + interface + "',member='" + member + "'";
  auto handler = [](sd_bus_message*, void* userdata, sd_bus_error*) -> int {
    ++static_cast<BusClient*>(userdata)->signals_;
    // Returning 0 lets other handlers see the signal too; the match has no slot, so it lasts as
    // long as the bus.
    return 0;
  };
  sd_bus_add_match(bus, nullptr, rule.c_str(), handler, this);
}

}  // namespace qdbus::server::testing
