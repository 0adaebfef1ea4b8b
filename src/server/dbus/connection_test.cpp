#include "server/dbus/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/dbus/introspection.h"
#include "server/testing/bus_client.h"
#include "server/testing/private_bus.h"

namespace qdbus::server::dbus {
namespace {

using testing::BusClient;
using testing::CallResult;
using testing::PrivateBus;

constexpr char kName[] = "io.corvane.Quarnel1";
constexpr char kIface[] = "io.corvane.Quarnel1.Test";

// Counts arrivals and lets waiters block until a number of them has been reached.
class Gate {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  // False if the count was not reached in time (a failure guard, not a timing assumption).
  bool WaitFor(int n, std::chrono::minutes patience = std::chrono::minutes(1)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.err.Text();
    bus_ = std::move(bus.value);
    auto conn = Connection::Open(bus_->address());
    ASSERT_TRUE(conn.ok()) << conn.err.Text();
    conn_ = conn.value;
    auto owned = conn_->RequestName(kName, kNameDoNotQueue);
    ASSERT_TRUE(owned.ok()) << owned.err.Text();
    ASSERT_EQ(owned.value, kRequestNamePrimaryOwner);
    auto client = BusClient::Open(bus_->address());
    ASSERT_TRUE(client.ok()) << client.err.Text();
    client_ = std::move(client.value);
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  CallResult Call(const std::string& path, const std::string& iface, const std::string& member,
                  const std::vector<Value>& args = {}) {
    return client_->Call(kName, path, iface, member, args);
  }

  std::unique_ptr<PrivateBus> bus_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<BusClient> client_;
};

MethodTable EchoTable() {
  MethodTable t;
  t["Echo"] =
      Method{"s", "s", [](MethodCall& call) { call.Reply({std::string(call.member() + " from " + call.path())}); }};
  t["Fail"] = Method{"", "", [](MethodCall& call) {
                       call.ReplyError("io.corvane.Quarnel1.Error.Test", {int32_t{-5}, std::string("broken")});
                     }};
  t["Silent"] = Method{"", "", [](MethodCall&) {}};
  t["Bytes"] = Method{"", "s", [](MethodCall& call) { call.Reply({std::string("a\xFF") + "b"}); }};
  return t;
}

TEST_F(ConnectionTest, MethodsRepliesAndErrors) {
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, EchoTable()));

  EXPECT_EQ(Call("/t", kIface, "Echo", {std::string("x")}).body, "s \"Echo from /t\"");
  // Without an interface the member is looked up in every exported one.
  EXPECT_EQ(Call("/t", "", "Echo", {std::string("x")}).body, "s \"Echo from /t\"");

  CallResult fail = Call("/t", kIface, "Fail");
  EXPECT_EQ(fail.error_name, "io.corvane.Quarnel1.Error.Test");
  EXPECT_EQ(fail.body, "is -5 \"broken\"");

  // A handler that forgets to reply still answers the caller.
  EXPECT_EQ(Call("/t", kIface, "Silent").error_name, "org.freedesktop.DBus.Error.Failed");
  // Bytes that are not UTF-8 would make the bus drop us; they travel as U+FFFD.
  EXPECT_EQ(Call("/t", kIface, "Bytes").body, std::string("s \"a\xEF\xBF\xBD") + "b\"");

  struct Case {
    std::string path, iface, member;
    std::vector<Value> args;
    std::string want_error;
  } bad[] = {
      {"/t", kIface, "Echo", {}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/t", kIface, "Echo", {std::string("x"), std::string("y")}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/t", kIface, "Fail", {int32_t{1}}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/t", kIface, "Nope", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"/t", "io.corvane.Quarnel1.Other", "Echo", {std::string("x")}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"/elsewhere", kIface, "Echo", {std::string("x")}, "org.freedesktop.DBus.Error.UnknownObject"},
      {"/t", kPropertiesInterface, "GetAll", {std::string(kIface)}, "org.freedesktop.DBus.Error.UnknownInterface"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(Call(c.path, c.iface, c.member, c.args).error_name, c.want_error) << c.path << " " << c.member;
  }
  // sd-bus answers Peer on every path; the objects keep working after all of the above.
  EXPECT_TRUE(Call("/t", "org.freedesktop.DBus.Peer", "Ping").ok());
  EXPECT_EQ(Call("/t", kIface, "Echo", {std::string("x")}).body, "s \"Echo from /t\"");
}

TEST_F(ConnectionTest, PropertiesAndIntrospection) {
  PropertyTables tables;
  tables[kIface]["Name"] = Property{std::string("n"), EmitsChangedSignal::kConst};
  tables[kIface]["Count"] = Property{uint32_t{3}, EmitsChangedSignal::kFalse};
  ASSERT_FALSE(conn_->ExportProperties("/p", tables));
  ASSERT_FALSE(conn_->ExportIntrospection("/p", "<node/>"));

  EXPECT_EQ(Call("/p", kPropertiesInterface, "Get", {std::string(kIface), std::string("Name")}).body, "v s \"n\"");
  EXPECT_EQ(Call("/p", kPropertiesInterface, "GetAll", {std::string(kIface)}).body,
            "a{sv} 2 \"Count\" u 3 \"Name\" s \"n\"");
  EXPECT_EQ(Call("/p", kIntrospectableInterface, "Introspect").body, "s \"<node/>\"");

  struct Case {
    std::string member;
    std::vector<Value> args;
    std::string want_error;
  } bad[] = {
      {"Get", {std::string(kIface), std::string("Nope")}, "org.freedesktop.DBus.Error.UnknownProperty"},
      {"Get",
       {std::string("io.corvane.Quarnel1.Other"), std::string("Name")},
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"Get", {std::string(kIface)}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetAll", {std::string("io.corvane.Quarnel1.Other")}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {"Set", {std::string(kIface)}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Bogus", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(Call("/p", kPropertiesInterface, c.member, c.args).error_name, c.want_error) << c.member;
  }
  EXPECT_EQ(Call("/p", kIntrospectableInterface, "Introspect", {std::string("x")}).error_name,
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(Call("/p", kPropertiesInterface, "Get", {std::string(kIface), std::string("Name")}).body, "v s \"n\"");
}

TEST_F(ConnectionTest, SetIsRefused) {
  PropertyTables tables;
  tables[kIface]["Name"] = Property{std::string("n"), EmitsChangedSignal::kConst};
  ASSERT_FALSE(conn_->ExportProperties("/p", tables));
  CallResult r = client_->CallSetString(kName, "/p", kIface, "Name", "other");
  EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.PropertyReadOnly");
  EXPECT_EQ(client_->CallSetString(kName, "/p", kIface, "Nope", "other").error_name,
            "org.freedesktop.DBus.Error.UnknownProperty");
  EXPECT_EQ(Call("/p", kPropertiesInterface, "Get", {std::string(kIface), std::string("Name")}).body, "v s \"n\"");
}

TEST_F(ConnectionTest, ExportsAreReplacedAndWithdrawn) {
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, EchoTable()));
  ASSERT_FALSE(conn_->ExportIntrospection("/t", "<node/>"));
  MethodTable other;
  other["Echo"] = Method{"s", "s", [](MethodCall& call) { call.Reply({std::string("replaced")}); }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, other));
  EXPECT_EQ(Call("/t", kIface, "Echo", {std::string("x")}).body, "s \"replaced\"");

  conn_->Unexport("/t", kIntrospectableInterface);
  conn_->Unexport("/t", kPropertiesInterface);  // not exported: no change
  EXPECT_EQ(Call("/t", kIface, "Echo", {std::string("x")}).body, "s \"replaced\"");
  conn_->Unexport("/t", kIface);
  EXPECT_EQ(Call("/t", kIface, "Echo", {std::string("x")}).error_name, "org.freedesktop.DBus.Error.UnknownObject");

  EXPECT_TRUE(conn_->ExportMethods("not a path", kIface, EchoTable()));
  EXPECT_TRUE(conn_->ExportMethods("/t", "no-dots", EchoTable()));
  EXPECT_TRUE(conn_->ExportMethods("/t", kPropertiesInterface, EchoTable()));
}

// A call's texts last as long as the call: its handler may withdraw its own export, or reply,
// and read them afterwards.
TEST_F(ConnectionTest, ACallsTextsOutliveItsExport) {
  MethodTable t;
  t["Leave"] = Method{"", "s", [this](MethodCall& call) {
                        conn_->Unexport("/t", kIface);
                        call.Reply({call.path() + " " + call.interface() + "." + call.member()});
                      }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  EXPECT_EQ(Call("/t", kIface, "Leave").body, "s \"/t io.corvane.Quarnel1.Test.Leave\"");
  EXPECT_EQ(Call("/t", kIface, "Leave").error_name, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(ConnectionTest, ACallsTextsOutliveItsReply) {
  Gate moved_on, done;
  std::string seen;
  MethodTable t;
  t["Log"] = Method{"", "", [&](MethodCall& call) {
                      call.Reply();
                      EXPECT_TRUE(moved_on.WaitOpen());
                      seen = call.interface() + "." + call.member() + " on " + call.path();
                      done.Arrive();
                    }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  EXPECT_TRUE(Call("/t", kIface, "Log").ok());
  // Answered by a reading thread once it has let go of the call's message and sent its reply.
  EXPECT_TRUE(Call("/t", "org.freedesktop.DBus.Peer", "Ping").ok());
  moved_on.Open();
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(seen, "io.corvane.Quarnel1.Test.Log on /t");
}

TEST_F(ConnectionTest, CallsRunConcurrentlyEachOnItsOwnThread) {
  constexpr int kCalls = 64;
  Gate gate;
  MethodTable t;
  // Every call waits until all of them have arrived: they can only finish if each has a thread.
  t["Meet"] = Method{"", "s", [&gate](MethodCall& call) {
                       gate.Arrive();
                       call.Reply({std::string(gate.WaitFor(kCalls) ? "met" : "alone")});
                     }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  for (int i = 0; i < kCalls; ++i) client_->CallAsync(kName, "/t", kIface, "Meet");
  client_->ProcessUntil([&] { return client_->Replies().size() == kCalls; });
  for (const auto& r : client_->Replies()) EXPECT_EQ(r.body, "s \"met\"");
}

// A failure guard for waits on events, not a timing assumption.
std::chrono::steady_clock::time_point Patience() { return std::chrono::steady_clock::now() + std::chrono::minutes(1); }

// A connection of its own, with the given worker settings, owning the name on the test's bus.
std::shared_ptr<Connection> OpenOwner(const std::string& address, WorkerSettings workers) {
  auto conn = Connection::Open(address, workers);
  EXPECT_TRUE(conn.ok()) << conn.err.Text();
  if (!conn.ok()) return nullptr;
  auto owned = conn.value->RequestName(kName, kNameDoNotQueue);
  EXPECT_EQ(owned.value, kRequestNamePrimaryOwner) << owned.err.Text();
  return conn.value;
}

TEST_F(ConnectionTest, AThousandBlockedCallsRunAtOnceAndTheirWorkersRetire) {
  conn_->Close();
  // The default cap; only the idle time is short, so that the retirement is seen soon.
  WorkerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(50);
  ASSERT_GE(settings.max_workers, 1000u);
  conn_ = OpenOwner(bus_->address(), settings);
  ASSERT_TRUE(conn_);

  constexpr int kCalls = 1000;
  Gate arrived, release;
  MethodTable t;
  t["Block"] = Method{"", "", [&](MethodCall& call) {
                        arrived.Arrive();
                        release.WaitOpen();
                        call.Reply();
                      }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  // Starting a thousand threads takes a while under the sanitizers on a busy machine: the calls
  // must not give up meanwhile.
  client_->SetCallTimeout(std::chrono::minutes(5));
  for (int i = 0; i < kCalls; ++i) client_->CallAsync(kName, "/t", kIface, "Block");
  // Every handler is inside its call before any is released: none waits for another.
  ASSERT_TRUE(arrived.WaitFor(kCalls, std::chrono::minutes(5)));
  WorkerStats busy = conn_->Workers();
  EXPECT_EQ(busy.workers, size_t{kCalls});
  EXPECT_EQ(busy.queued, 0u);
  release.Open();
  client_->ProcessUntil([&] { return client_->Replies().size() == kCalls; });
  for (const auto& r : client_->Replies()) ASSERT_TRUE(r.ok()) << r.error_name;
  EXPECT_TRUE(conn_->WaitForWorkers([](const WorkerStats& w) { return w.workers == 0; }, Patience()))
      << conn_->Workers().workers << " workers left";
  EXPECT_EQ(conn_->Workers().peak_workers, size_t{kCalls});
}

TEST_F(ConnectionTest, WorkersAreReusedAndCallsBeyondTheCapWaitInAQueue) {
  conn_->Close();
  WorkerSettings settings;
  settings.max_workers = 4;
  conn_ = OpenOwner(bus_->address(), settings);
  ASSERT_TRUE(conn_);

  Gate arrived, release;
  MethodTable t;
  t["Echo"] = Method{"s", "s", [](MethodCall& call) { call.Reply({std::string("echo")}); }};
  t["Block"] = Method{"", "", [&](MethodCall& call) {
                        arrived.Arrive();
                        release.WaitOpen();
                        call.Reply();
                      }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));

  // One call after the other, each once the worker of the one before is idle again: one worker
  // serves them all.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Call("/t", kIface, "Echo", {std::string("x")}).ok());
    ASSERT_TRUE(conn_->WaitForWorkers([](const WorkerStats& w) { return w.idle == w.workers; }, Patience()));
  }
  EXPECT_EQ(conn_->Workers().peak_workers, 1u);

  // Ten blocking calls on four workers: four run, six wait, and all are answered once released.
  for (int i = 0; i < 10; ++i) client_->CallAsync(kName, "/t", kIface, "Block");
  ASSERT_TRUE(arrived.WaitFor(4));
  // A call that would need a fifth worker is queued, not run, whoever sends it.
  auto other = BusClient::Open(bus_->address());
  ASSERT_TRUE(other.ok());
  other.value->CallAsync(kName, "/t", kIface, "Block");
  EXPECT_TRUE(conn_->WaitForWorkers([](const WorkerStats& w) { return w.queued == 7; }, Patience()))
      << conn_->Workers().queued << " queued";
  EXPECT_EQ(conn_->Workers().workers, 4u);
  release.Open();
  client_->ProcessUntil([&] { return client_->Replies().size() == 10; });
  other.value->ProcessUntil([&] { return other.value->Replies().size() == 1; });
  for (const auto& r : client_->Replies()) EXPECT_TRUE(r.ok()) << r.error_name;
  EXPECT_TRUE(other.value->Replies()[0].ok()) << other.value->Replies()[0].error_name;
  EXPECT_EQ(conn_->Workers().peak_workers, 4u);
}

// Many callers, each calling as soon as its last call is answered, with handlers that return at
// once: a dense stream, whose calls the reading thread hands to others while it reads on, and
// whose replies come while it reads. Every caller gets its own answers, and the threads come back
// to rest with nothing left counted busy.
TEST_F(ConnectionTest, ADenseStreamOfShortCallsFromManyCallers) {
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 200;
  MethodTable t;
  t["Same"] = Method{"s", "s", [](MethodCall& call) { call.Reply({call.path() + call.member()}); }};
  t["Own"] = Method{"s", "s", [](MethodCall& call) { call.Reply({call.member()}); }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  ASSERT_FALSE(conn_->ExportMethods("/u", kIface, t));
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto client = BusClient::Open(bus_->address());
      if (!client.ok()) {
        wrong.fetch_add(kCallsEach);
        return;
      }
      const std::string path = c % 2 ? "/t" : "/u";
      const std::string member = c % 4 < 2 ? "Same" : "Own";
      const std::string want = "s \"" + (member == "Same" ? path : "") + member + "\"";
      for (int i = 0; i < kCallsEach; ++i) {
        CallResult r = client.value->Call(kName, path, kIface, member, {std::string("x")});
        if (!r.ok() || r.body != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(conn_->WaitForWorkers([](const WorkerStats& w) { return w.idle == w.workers && w.queued == 0; },
                                    Patience()))
      << conn_->Workers().idle << " of " << conn_->Workers().workers << " idle";
}

// The bus is read whatever the handlers do: with the only handler thread blocked and threads
// that idle for a millisecond ending, the reading must neither stop nor wait for a handler.
TEST_F(ConnectionTest, TheBusIsReadWhileTheOnlyHandlerThreadBlocks) {
  conn_->Close();
  WorkerSettings settings;
  settings.max_workers = 1;
  settings.idle_timeout = std::chrono::milliseconds(1);
  conn_ = OpenOwner(bus_->address(), settings);
  ASSERT_TRUE(conn_);

  Gate arrived, release;
  MethodTable t = EchoTable();
  t["Block"] = Method{"", "", [&](MethodCall& call) {
                        arrived.Arrive();
                        release.WaitOpen();
                        call.Reply();
                      }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  PropertyTables tables;
  tables[kIface]["Name"] = Property{std::string("n"), EmitsChangedSignal::kConst};
  ASSERT_FALSE(conn_->ExportProperties("/t", tables));
  ASSERT_FALSE(conn_->ExportIntrospection("/t", "<node/>"));

  client_->CallAsync(kName, "/t", kIface, "Block");
  ASSERT_TRUE(arrived.WaitFor(1));
  // A call for a handler waits for the blocked one.
  auto other = BusClient::Open(bus_->address());
  ASSERT_TRUE(other.ok());
  other.value->CallAsync(kName, "/t", kIface, "Fail");
  EXPECT_TRUE(conn_->WaitForWorkers([](const WorkerStats& w) { return w.queued == 1; }, Patience()));

  // Meanwhile everything answered without a handler is answered.
  struct Case {
    std::string iface, member;
    std::vector<Value> args;
    std::string want_body, want_error;
  } answered[] = {
      {kPropertiesInterface, "Get", {std::string(kIface), std::string("Name")}, "v s \"n\"", ""},
      {kIntrospectableInterface, "Introspect", {}, "s \"<node/>\"", ""},
      {"org.freedesktop.DBus.Peer", "Ping", {}, "", ""},
      {kIface, "Echo", {}, "", "org.freedesktop.DBus.Error.InvalidArgs"},
      {kIface, "Nope", {}, "", "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : answered) {
    CallResult r = Call("/t", c.iface, c.member, c.args);
    EXPECT_EQ(r.error_name, c.want_error) << c.member;
    if (c.want_error.empty()) {
      EXPECT_EQ(r.body, c.want_body) << c.member;
    }
  }
  // The bus's own replies are read too, and signals go out.
  EXPECT_EQ(conn_->RequestName(kName, kNameDoNotQueue).value, kRequestNameAlreadyOwner);
  other.value->WatchSignal("/t", kIface, "Changed");
  ASSERT_FALSE(conn_->EmitSignal("/t", kIface, "Changed"));
  other.value->ProcessUntil([&] { return other.value->SignalCount() == 1; });

  release.Open();
  client_->ProcessUntil([&] { return client_->Replies().size() == 1; });
  other.value->ProcessUntil([&] { return other.value->Replies().size() == 1; });
  EXPECT_TRUE(client_->Replies()[0].ok()) << client_->Replies()[0].error_name;
  EXPECT_EQ(other.value->Replies()[0].error_name, "io.corvane.Quarnel1.Error.Test");
  EXPECT_EQ(conn_->Workers().peak_workers, 1u);
}

TEST_F(ConnectionTest, SignalsAndNames) {
  client_->WatchSignal("/t", kIface, "Changed");
  ASSERT_FALSE(conn_->EmitSignal("/t", kIface, "Changed"));
  ASSERT_FALSE(conn_->EmitSignal("/t", kIface, "Changed"));
  // The service's reply to a later call comes after the signals it sent before: once the reply is
  // in, so are they. (A reply from the bus itself would not be ordered with them.)
  ASSERT_TRUE(Call("/t", "org.freedesktop.DBus.Peer", "Ping").ok());
  client_->Drain();
  EXPECT_EQ(client_->SignalCount(), 2);

  auto other = Connection::Open(bus_->address());
  ASSERT_TRUE(other.ok()) << other.err.Text();
  EXPECT_EQ(other.value->RequestName(kName, kNameDoNotQueue).value, kRequestNameExists);
  EXPECT_EQ(other.value->ReleaseName(kName).value, kReleaseNameNotOwner);
  EXPECT_EQ(conn_->RequestName(kName, kNameDoNotQueue).value, kRequestNameAlreadyOwner);
  EXPECT_EQ(conn_->ReleaseName(kName).value, kReleaseNameReleased);
  EXPECT_EQ(conn_->ReleaseName(kName).value, kReleaseNameNonExistent);
  EXPECT_EQ(other.value->RequestName(kName, kNameDoNotQueue).value, kRequestNamePrimaryOwner);
  // The bus's policy refuses other names: an error of the request, not a reply code.
  auto refused = conn_->RequestName("io.corvane.Elsewhere", kNameDoNotQueue);
  EXPECT_TRUE(refused.err);
  other.value->Close();
}

// A handler's reply goes out before a signal it emits afterwards, also when the reply waits for
// a reading thread because another thread waits for the connection (the hold stands for it).
TEST_F(ConnectionTest, AReplyGoesOutBeforeASignalItsThreadEmitsAfterIt) {
  MethodTable t;
  t["Notify"] = Method{"", "", [this](MethodCall& call) {
                         conn_->HoldReadingForTesting(true);
                         call.Reply();
                         EXPECT_FALSE(conn_->EmitSignal("/t", kIface, "Changed"));
                         conn_->HoldReadingForTesting(false);
                       }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  client_->WatchSignal("/t", kIface, "Changed");
  client_->CallAsync(kName, "/t", kIface, "Notify");
  client_->ProcessUntil([&] { return client_->Replies().size() == 1; });
  EXPECT_TRUE(client_->Replies()[0].ok()) << client_->Replies()[0].error_name;
  EXPECT_EQ(client_->SignalCount(), 0) << "the signal came before the reply";
  client_->ProcessUntil([&] { return client_->SignalCount() == 1; });
}

TEST_F(ConnectionTest, CloseWaitsForHandlersAndIsIdempotent) {
  Gate entered, release;
  std::atomic<bool> finished{false};
  MethodTable t;
  t["Block"] = Method{"", "", [&](MethodCall& call) {
                        entered.Arrive();
                        release.WaitOpen();
                        call.Reply();
                        finished = true;
                      }};
  ASSERT_FALSE(conn_->ExportMethods("/t", kIface, t));
  client_->CallAsync(kName, "/t", kIface, "Block");
  ASSERT_TRUE(entered.WaitFor(1));
  std::thread closer([&] { conn_->Close(); });
  release.Open();
  closer.join();
  EXPECT_TRUE(finished);
  // The reply went out before the bus was closed.
  client_->ProcessUntil([&] { return client_->Replies().size() == 1; });
  EXPECT_TRUE(client_->Replies()[0].ok()) << client_->Replies()[0].error_name;

  conn_->Close();
  EXPECT_TRUE(conn_->ExportMethods("/t", kIface, t));
  EXPECT_TRUE(conn_->EmitSignal("/t", kIface, "Changed"));
  EXPECT_TRUE(conn_->RequestName(kName, kNameDoNotQueue).err);
}

}  // namespace
}  // namespace qdbus::server::dbus

namespace qdbus::server::dbus {
namespace {

TEST(OpenSystemBus, FollowsDbusSystemBusAddress) {
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.err.Text();
  EXPECT_EQ(bus.value->SetSystemBusAddress(), bus.value->address());
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn.ok()) << conn.err.Text();
  EXPECT_EQ(conn.value->UniqueName().rfind(":1.", 0), 0u) << conn.value->UniqueName();
  EXPECT_EQ(conn.value->RequestName(kName, kNameDoNotQueue).value, kRequestNamePrimaryOwner);
  conn.value->Close();
}

}  // namespace
}  // namespace qdbus::server::dbus
