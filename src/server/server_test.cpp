#include "server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/testing/capture_log.h"
#include "server/cluster_path.h"
#include "server/dbus/introspection.h"
#include "server/internal.h"
#include "server/servererror.h"
#include "server/testing/bus_client.h"
#include "server/testing/private_bus.h"

namespace qdbus::server {
namespace {

using testing::BusClient;
using testing::CallResult;
using testing::PrivateBus;

constexpr auto kGuard = std::chrono::minutes(1);  // bounds a wait that should never run out

// A library failure as the back-end sees it: "juq error %d: %s".
class FakeLibraryError final : public base::ErrorKind {
 public:
  FakeLibraryError(uint32_t code, std::string what) : code_(code), what_(std::move(what)) {}
  std::string Text() const override { return "juq error " + std::to_string(code_) + ": " + what_; }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
  std::string what_;
};

// What the back-end makes of a library error at its boundary.
base::Error libraryError(uint32_t code, const std::string& what) {
  base::Error lib = base::MakeError<FakeLibraryError>(code, what);
  return servererror::NewQuarnelError(lib.As<FakeLibraryError>()->code(), lib.Text());
}

// One cluster of the test back-end. Its "connection" is a reader/writer lock like the real one:
// calls hold a read share, Shutdown takes it exclusively, and after Shutdown every call fails.
class FakeCluster final : public Shutdownable, public ClusterAccess, public HeartbeatService, public HeartbeatClient {
 public:
  // ClusterAccess.
  base::Error Ping(const base::Context&) override {
    std::shared_lock<std::shared_mutex> share(conn_mu_);
    if (closed_) return base::NewError("connection is already closed");
    std::unique_lock<std::mutex> lock(mu_);
    ++pings_entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !block_pings_; });
    return err_;
  }
  base::Result<stat::Cluster> Stat(const base::Context&) override {
    std::shared_lock<std::shared_mutex> share(conn_mu_);
    if (closed_) return {{}, base::NewError("connection is already closed")};
    std::lock_guard<std::mutex> lock(mu_);
    return {stat::Cluster{stat::ClusterStatus::kHealthy, {{stat::MDSStatus::kAvailable}, {}}}, err_};
  }
  // HeartbeatClient.
  base::Result<journal::Instance> LoadJournal() override {
    std::shared_lock<std::shared_mutex> share(conn_mu_);
    if (closed_) return {{}, base::NewError("connection is already closed")};
    std::lock_guard<std::mutex> lock(mu_);
    journal::Instance j = journal::New();
    j.records["h"].push_back({journal::Status::kExists, 7, "c"});
    return {j, err_};
  }
  // HeartbeatService.
  base::Result<journal::Instance> Load(const base::Context&) override {
    std::function<void(int)> on_load;
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = ++loads_;
      cv_.notify_all();
      on_load = on_load_;
    }
    if (on_load) on_load(n);
    std::unique_lock<std::mutex> lock(mu_);
    // A load that cannot reach the cluster keeps retrying until the shutdown cancels it.
    cv_.wait(lock, [&] { return !block_loads_ || shutdown_entered_; });
    if (block_loads_) return {{}, base::ErrCanceled()};
    if (!load_errors_.empty()) {
      base::Error err = load_errors_.front();
      load_errors_.pop_front();
      return {{}, err};
    }
    return {journal::New(), base::Error()};
  }
  base::Error Store(const base::Context&, const journal::Instance&) override { return base::Error(); }
  base::Result<heartbeat::Watching> Watch(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++watches_;
    heartbeat::Watching w;
    channels_.push_back(w.events);
    return {std::move(w), base::Error()};
  }
  // Every watch handed out ends by itself.
  void EndWatches() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : channels_) c.Close();
  }
  // Shutdownable.
  void Shutdown(const base::Context&) override {
    std::function<void()> on_begin, on_closed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_entered_ = true;
      cv_.notify_all();
      on_begin = on_begin_;
      on_closed = on_closed_;
    }
    if (on_begin) on_begin();
    {
      std::unique_lock<std::shared_mutex> exclusive(conn_mu_);
      closed_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++shutdowns_;
    }
    if (on_closed) on_closed();
  }

  // Test controls.
  void SetError(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
  }
  void FailNextLoad(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    load_errors_.push_back(std::move(err));
  }
  void BlockLoads(bool block) {
    std::lock_guard<std::mutex> lock(mu_);
    block_loads_ = block;
    cv_.notify_all();
  }
  bool WaitLoadsEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return loads_ >= n; });
  }
  void BlockPings(bool block) {
    std::lock_guard<std::mutex> lock(mu_);
    block_pings_ = block;
    cv_.notify_all();
  }
  bool WaitPingsEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return pings_entered_ >= n; });
  }
  bool WaitShutdownEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return shutdown_entered_; });
  }
  // Run on the thread of each Load as it begins, with the number of loads so far.
  void OnLoad(std::function<void(int)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    on_load_ = std::move(f);
  }
  // Run on the thread of Shutdown: when it begins, and once the connection is closed.
  void OnShutdown(std::function<void()> begin, std::function<void()> closed) {
    std::lock_guard<std::mutex> lock(mu_);
    on_begin_ = std::move(begin);
    on_closed_ = std::move(closed);
  }
  int pings() {
    std::lock_guard<std::mutex> lock(mu_);
    return pings_entered_;
  }
  int loads() {
    std::lock_guard<std::mutex> lock(mu_);
    return loads_;
  }
  int watches() {
    std::lock_guard<std::mutex> lock(mu_);
    return watches_;
  }
  int shutdowns() {
    std::lock_guard<std::mutex> lock(mu_);
    return shutdowns_;
  }

 private:
  std::shared_mutex conn_mu_;
  bool closed_ = false;  // guarded by conn_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  base::Error err_;                             // guarded by mu_
  std::deque<base::Error> load_errors_;         // guarded by mu_
  bool block_pings_ = false;                    // guarded by mu_
  bool block_loads_ = false;                    // guarded by mu_
  int pings_entered_ = 0;                       // guarded by mu_
  int loads_ = 0;                               // guarded by mu_
  int watches_ = 0;                             // guarded by mu_
  std::vector<base::Channel<std::vector<heartbeat::State>>> channels_;  // guarded by mu_
  int shutdowns_ = 0;                           // guarded by mu_
  bool shutdown_entered_ = false;               // guarded by mu_
  std::function<void()> on_begin_, on_closed_;  // guarded by mu_
  std::function<void(int)> on_load_;            // guarded by mu_
};

class FakeFactory final : public ClusterFactory {
 public:
  Cluster MakeCluster(const std::string& name) override {
    auto c = std::make_shared<FakeCluster>();
    std::lock_guard<std::mutex> lock(mu_);
    made_[name].push_back(c);
    return Cluster{c, c, c, c};
  }
  // Every record made for the name, oldest first.
  std::vector<std::shared_ptr<FakeCluster>> Made(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return made_[name];
  }
  std::shared_ptr<FakeCluster> Last(const std::string& name) {
    auto all = Made(name);
    return all.empty() ? nullptr : all.back();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<FakeCluster>>> made_;  // guarded by mu_
};

const std::string kIntrospectable =
    R"(<interface name="org.freedesktop.DBus.Introspectable"><method name="Introspect">)"
    R"(<arg name="out" type="s" direction="out"></arg></method></interface>)";

const std::string kNodeDocument =
    std::string(dbus::introspection::kDocType) +
    R"(<node><interface name="io.corvane.Quarnel1.Node"><method name="ListClusters">)"
    R"(<arg type="as" direction="out"></arg></method><signal name="ClusterListModified"></signal>)"
    R"(<property name="HostId" type="s" access="read">)"
    R"(<annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"></annotation>)"
    R"(</property></interface>)"
    R"(<interface name="org.freedesktop.DBus.Properties"><method name="Get">)"
    R"(<arg name="interface" type="s" direction="in"></arg><arg name="property" type="s" direction="in"></arg>)"
    R"(<arg name="value" type="v" direction="out"></arg></method><method name="GetAll">)"
    R"(<arg name="interface" type="s" direction="in"></arg><arg name="props" type="a{sv}" direction="out"></arg>)"
    R"(</method><method name="Set"><arg name="interface" type="s" direction="in"></arg>)"
    R"(<arg name="property" type="s" direction="in"></arg><arg name="value" type="v" direction="in"></arg>)"
    R"(</method><signal name="PropertiesChanged"><arg name="interface" type="s" direction="out"></arg>)"
    R"(<arg name="changed_properties" type="a{sv}" direction="out"></arg>)"
    R"(<arg name="invalidates_properties" type="as" direction="out"></arg></signal></interface>)" +
    kIntrospectable + R"(<node name="Clusters"></node></node>)";

const std::string kClusterDocument =
    std::string(dbus::introspection::kDocType) +
    R"(<node><interface name="io.corvane.Quarnel1.Cluster"><method name="Ping"></method>)"
    R"(<method name="Stat"><arg type="s" direction="out"></arg></method></interface>)"
    R"(<interface name="io.corvane.Quarnel1.Cluster.Heartbeat.Client"><method name="GetJournal">)"
    R"(<arg type="s" direction="out"></arg></method></interface>)"
    R"(<interface name="io.corvane.Quarnel1.Cluster.Heartbeat.Service"><method name="Start"></method>)"
    R"(<method name="Stop"></method></interface>)" +
    kIntrospectable + "</node>";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.err.Text();
    bus_ = std::move(bus.value);
    auto conn = dbus::Connection::Open(bus_->address());
    ASSERT_TRUE(conn.ok()) << conn.err.Text();
    conn_ = conn.value;
    factory_ = std::make_shared<FakeFactory>();
    auto server = NewServer(conn_, factory_, {std::any(HostIdOption{"host-1"}), std::any(log_.logger)});
    ASSERT_TRUE(server.ok()) << server.err.Text();
    server_ = server.value;
    ASSERT_FALSE(NewBusName(kBusName, conn_).Acquire());
    client_ = NewClient();
    client_->WatchSignal(kNodePath, kNodeInterface, "ClusterListModified");
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (conn_) conn_->Close();
  }

  std::unique_ptr<BusClient> NewClient() {
    auto client = BusClient::Open(bus_->address());
    EXPECT_TRUE(client.ok()) << client.err.Text();
    return std::move(client.value);
  }

  CallResult CallNode(const std::string& interface, const std::string& member,
                      const std::vector<dbus::Value>& args = {}) {
    return client_->Call(kBusName, kNodePath, interface, member, args);
  }
  CallResult CallCluster(const std::string& name, const std::string& interface, const std::string& member) {
    return client_->Call(kBusName, internal::MakeClusterPath(name), interface, member);
  }
  std::vector<std::string> Listed() {
    CallResult r = CallNode(kNodeInterface, "ListClusters");
    EXPECT_TRUE(r.ok()) << r.error_name;
    std::sort(r.strings.begin(), r.strings.end());
    return r.strings;
  }
  // ClusterListModified signals seen so far. A call's reply comes after every signal the server
  // sent before it, so once the reply is in, so are they.
  int Signals() {
    (void)CallNode("org.freedesktop.DBus.Peer", "Ping");
    client_->Drain();
    return client_->SignalCount();
  }
  // Journal services of the server that have stopped (each logs "stopped" as its thread ends).
  int StoppedServices() {
    int n = 0;
    for (const auto& e : log_.sink->Entries()) {
      if (e.name == "dbus-service.heartbeat.heartbeat" && e.message == "stopped") ++n;
    }
    return n;
  }

  base::testing::CaptureLog log_;
  std::unique_ptr<PrivateBus> bus_;
  std::shared_ptr<dbus::Connection> conn_;
  std::shared_ptr<FakeFactory> factory_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<BusClient> client_;
};

TEST_F(ServerTest, NodeObject) {
  CallResult doc = CallNode(dbus::kIntrospectableInterface, "Introspect");
  ASSERT_TRUE(doc.ok()) << doc.error_name;
  ASSERT_EQ(doc.strings.size(), 1u);
  EXPECT_EQ(doc.strings[0], kNodeDocument);

  EXPECT_EQ(CallNode(dbus::kPropertiesInterface, "Get", {std::string(kNodeInterface), std::string("HostId")}).body,
            "v s \"host-1\"");
  EXPECT_EQ(CallNode(dbus::kPropertiesInterface, "GetAll", {std::string(kNodeInterface)}).body,
            "a{sv} 1 \"HostId\" s \"host-1\"");
  EXPECT_EQ(client_->CallSetString(kBusName, kNodePath, kNodeInterface, "HostId", "other").error_name,
            "org.freedesktop.DBus.Error.PropertyReadOnly");
  EXPECT_EQ(CallNode(dbus::kPropertiesInterface, "Get", {std::string(kNodeInterface), std::string("HostId")}).body,
            "v s \"host-1\"");
  EXPECT_EQ(CallNode(kNodeInterface, "ListClusters").body, "as 0");
  // Creating the server logs nothing.
  EXPECT_TRUE(log_.sink->Entries().empty());
}

TEST_F(ServerTest, HostIdProperty) {
  struct Case {
    std::vector<std::any> options;
    std::string want;
  } cases[] = {
      {{}, "v s \"\""},
      {{std::any(HostIdOption{"a"}), std::any(HostIdOption{"b"})}, "v s \"b\""},
      // Bytes that are not UTF-8 cannot travel in a D-Bus string: they arrive as U+FFFD.
      {{std::any(HostIdOption{"h\xff"})}, "v s \"h\xEF\xBF\xBD\""},
  };
  for (auto& c : cases) {
    server_->Stop();
    auto server = NewServer(conn_, factory_, c.options);
    ASSERT_TRUE(server.ok()) << server.err.Text();
    server_ = server.value;
    EXPECT_EQ(CallNode(dbus::kPropertiesInterface, "Get", {std::string(kNodeInterface), std::string("HostId")}).body,
              c.want);
  }
}

TEST_F(ServerTest, ClusterObjects) {
  ASSERT_FALSE(server_->Add("a-b"));
  CallResult doc = CallCluster("a-b", dbus::kIntrospectableInterface, "Introspect");
  ASSERT_EQ(doc.strings.size(), 1u) << doc.error_name;
  EXPECT_EQ(doc.strings[0], kClusterDocument);
  EXPECT_EQ(internal::MakeClusterPath("a-b"), "/io/corvane/Quarnel1/Clusters/a_2db");

  EXPECT_TRUE(CallCluster("a-b", "org.freedesktop.DBus.Peer", "Ping").ok());
  EXPECT_TRUE(CallCluster("a-b", kClusterInterface, "Ping").ok());
  EXPECT_EQ(CallCluster("a-b", kClusterInterface, "Stat").strings,
            std::vector<std::string>{R"({"status":"healthy","mds":[{"status":"available"},{}]})"});
  EXPECT_EQ(CallCluster("a-b", kHeartbeatClientInterface, "GetJournal").strings,
            std::vector<std::string>{R"({"records":{"h":[{"status":1,"generation":7,"client_id":"c"}]}})"});
  // No properties on a cluster object.
  EXPECT_FALSE(client_
                   ->Call(kBusName, internal::MakeClusterPath("a-b"), dbus::kPropertiesInterface, "GetAll",
                          {std::string(kClusterInterface)})
                   .ok());

  // The path above the clusters has no object; sd-bus lists the published ones under it.
  ASSERT_FALSE(server_->Add("b"));
  auto children = [&] {
    CallResult r =
        client_->Call(kBusName, "/io/corvane/Quarnel1/Clusters", dbus::kIntrospectableInterface, "Introspect");
    EXPECT_TRUE(r.ok()) << r.error_name;
    return r.strings.empty() ? std::string() : r.strings[0];
  };
  std::string listing = children();
  EXPECT_NE(listing.find("<node name=\"a_2db\"/>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<node name=\"b\"/>"), std::string::npos) << listing;
  ASSERT_FALSE(server_->Remove("a-b"));
  listing = children();
  EXPECT_EQ(listing.find("a_2db"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<node name=\"b\"/>"), std::string::npos) << listing;
  EXPECT_EQ(CallCluster("a-b", kClusterInterface, "Ping").error_name, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(ServerTest, AddAndRemoveListAndSignal) {
  EXPECT_EQ(Signals(), 0);
  ASSERT_FALSE(server_->Add("a-b"));
  ASSERT_FALSE(server_->Add("b"));
  EXPECT_EQ(Signals(), 2);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a-b", "b"}));

  // A name never added: nothing to shut down, but the signal all the same.
  ASSERT_FALSE(server_->Remove("ghost"));
  EXPECT_EQ(Signals(), 3);
  ASSERT_FALSE(server_->Remove("a-b"));
  EXPECT_EQ(Signals(), 4);
  EXPECT_EQ(Listed(), std::vector<std::string>{"b"});
  EXPECT_EQ(factory_->Last("a-b")->shutdowns(), 1);
  EXPECT_EQ(factory_->Last("b")->shutdowns(), 0);
  EXPECT_TRUE(factory_->Made("ghost").empty());

  std::vector<std::string> lines;
  for (const auto& e : log_.sink->Entries()) {
    ASSERT_EQ(e.values.size(), 1u);
    lines.push_back(e.name + " " + e.message + " " + e.values[0].key + "=" + std::get<std::string>(e.values[0].value));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dbus-service add cluster cluster=a-b",
                       "dbus-service add cluster cluster=b",
                       "dbus-service remove cluster cluster=ghost",
                       "dbus-service remove cluster cluster=a-b",
                   }));
}

TEST_F(ServerTest, NamesOfAnyBytes) {
  const std::vector<std::string> names = {
      "with space", "under_score", "\xC3\xA9t\xC3\xA9", "ctl\x01\x1f\x7f", "dots..", "-", "_5f", "x\ny",
  };
  for (const auto& name : names) {
    ASSERT_FALSE(server_->Add(name)) << name;
    EXPECT_TRUE(CallCluster(name, kClusterInterface, "Ping").ok()) << name;
  }
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Listed(), want);

  // A name that is not UTF-8 publishes too; ListClusters can only carry it with U+FFFD in place
  // of the bad byte, and the listing stays readable for the other names.
  ASSERT_FALSE(server_->Add("bad\xff"));
  EXPECT_TRUE(CallCluster("bad\xff", kClusterInterface, "Ping").ok());
  want.push_back("bad\xEF\xBF\xBD");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Listed(), want);
  EXPECT_EQ(Signals(), static_cast<int>(names.size()) + 1);
}

TEST_F(ServerTest, FailedPublicationIsNeitherCachedNorAnnounced) {
  const std::string path = internal::MakeClusterPath("bad");
  conn_->SetExportFaultForTesting([path](const std::string& p, const std::string& interface) {
    if (p == path && interface == kHeartbeatClientInterface) return base::NewError("export refused");
    return base::Error();
  });
  base::Error err = server_->Add("bad");
  EXPECT_EQ(err.Text(), "export refused");
  EXPECT_EQ(Signals(), 0);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(factory_->Last("bad")->shutdowns(), 0);

  conn_->SetExportFaultForTesting(nullptr);
  ASSERT_FALSE(server_->Add("bad"));
  EXPECT_EQ(Signals(), 1);
  EXPECT_EQ(Listed(), std::vector<std::string>{"bad"});
  EXPECT_TRUE(CallCluster("bad", kHeartbeatClientInterface, "GetJournal").ok());
  EXPECT_EQ(factory_->Made("bad").front()->shutdowns(), 0);
}

TEST_F(ServerTest, ErrorReplies) {
  ASSERT_FALSE(server_->Add("c"));
  auto cluster = factory_->Last("c");
  struct Case {
    base::Error err;
    std::string want_name;
    std::string want_body;
  } cases[] = {
      {libraryError(8, "not found"), kErrorQuarnel, "is 8 \"juq error 8: not found\""},
      {libraryError(2147483648u, "high"), kErrorQuarnel, "is -2147483648 \"juq error 2147483648: high\""},
      {servererror::NewQuarnelError(0x100000005, "wide"), kErrorQuarnel, "is 5 \"wide\""},
      {base::Wrap(libraryError(8, "not found"), "load"), kErrorGeneric, "s \"load: juq error 8: not found\""},
      {base::NewError("connection is already closed"), kErrorGeneric, "s \"connection is already closed\""},
  };
  const std::pair<std::string, std::string> methods[] = {
      {kClusterInterface, "Ping"}, {kClusterInterface, "Stat"}, {kHeartbeatClientInterface, "GetJournal"}};
  for (const auto& c : cases) {
    cluster->SetError(c.err);
    for (const auto& [interface, member] : methods) {
      CallResult r = CallCluster("c", interface, member);
      EXPECT_EQ(r.error_name, c.want_name) << member << " with " << c.err.Text();
      EXPECT_EQ(r.body, c.want_body) << member << " with " << c.err.Text();
    }
  }
}

TEST_F(ServerTest, HeartbeatStartAndStop) {
  ASSERT_FALSE(server_->Add("c"));
  auto cluster = factory_->Last("c");
  auto call = [&](const std::string& member) { return CallCluster("c", kHeartbeatServiceInterface, member); };

  EXPECT_TRUE(call("Stop").ok());
  EXPECT_TRUE(call("Stop").ok());

  cluster->FailNextLoad(libraryError(4, "busy"));
  CallResult failed = call("Start");
  EXPECT_EQ(failed.error_name, kErrorQuarnel);
  EXPECT_EQ(failed.body, "is 4 \"juq error 4: busy\"");
  EXPECT_EQ(cluster->watches(), 0);

  EXPECT_TRUE(call("Start").ok());
  EXPECT_EQ(cluster->loads(), 2);
  EXPECT_EQ(cluster->watches(), 1);
  EXPECT_TRUE(call("Start").ok());  // already running: nothing is created
  EXPECT_EQ(cluster->loads(), 2);

  EXPECT_TRUE(call("Stop").ok());
  EXPECT_EQ(StoppedServices(), 1);
  EXPECT_TRUE(call("Stop").ok());
  EXPECT_TRUE(call("Start").ok());
  EXPECT_EQ(cluster->loads(), 3);

  // Removing the cluster shuts it down, then stops its running service.
  int stopped_at_shutdown = -1;
  cluster->OnShutdown([&] { stopped_at_shutdown = StoppedServices(); }, nullptr);
  ASSERT_FALSE(server_->Remove("c"));
  EXPECT_EQ(stopped_at_shutdown, 1);
  EXPECT_EQ(StoppedServices(), 2);
}

TEST_F(ServerTest, StartReplacesAServiceWhoseWatchHasEnded) {
  ASSERT_FALSE(server_->Add("c"));
  auto cluster = factory_->Last("c");
  ASSERT_TRUE(CallCluster("c", kHeartbeatServiceInterface, "Start").ok());
  cluster->EndWatches();
  // The service ends with its watch (no event tells when; its last line does).
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       StoppedServices() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(StoppedServices(), 1);
  // Start does not answer success over it: it makes a new one.
  EXPECT_TRUE(CallCluster("c", kHeartbeatServiceInterface, "Start").ok());
  EXPECT_EQ(cluster->loads(), 2);
  EXPECT_EQ(cluster->watches(), 2);
  ASSERT_FALSE(server_->Remove("c"));
}

// A Start that waits on an unreachable cluster holds the service object until the cluster's
// shutdown cancels it: Remove must not wait for it before shutting the cluster down.
TEST_F(ServerTest, RemoveEndsAStartThatWaitsOnTheCluster) {
  ASSERT_FALSE(server_->Add("c"));
  auto cluster = factory_->Last("c");
  cluster->BlockLoads(true);
  client_->CallAsync(kBusName, internal::MakeClusterPath("c"), kHeartbeatServiceInterface, "Start");
  ASSERT_TRUE(cluster->WaitLoadsEntered(1));

  std::mutex mu;
  std::condition_variable cv;
  bool removed = false;
  std::thread remover([&] {
    EXPECT_FALSE(server_->Remove("c"));
    std::lock_guard<std::mutex> lock(mu);
    removed = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> lock(mu);
    in_time = cv.wait_for(lock, kGuard, [&] { return removed; });
  }
  if (!in_time) cluster->BlockLoads(false);  // let the hung Remove finish so the test can end
  remover.join();
  EXPECT_TRUE(in_time) << "Remove waited for a Start that only the cluster's shutdown ends";

  client_->ProcessUntil([&] { return client_->Replies().size() == 1; });
  EXPECT_EQ(client_->Replies()[0].error_name, kErrorGeneric);
  EXPECT_EQ(client_->Replies()[0].body, "s \"context canceled\"");
  EXPECT_EQ(cluster->shutdowns(), 1);
  EXPECT_EQ(StoppedServices(), 0);
}

TEST_F(ServerTest, AddOfAPublishedNameEndsTheReplacedRecord) {
  ASSERT_FALSE(server_->Add("a"));
  auto old_cluster = factory_->Last("a");
  ASSERT_TRUE(CallCluster("a", kHeartbeatServiceInterface, "Start").ok());
  int stopped_at_shutdown = -1;
  old_cluster->OnShutdown([&] { stopped_at_shutdown = StoppedServices(); }, nullptr);

  ASSERT_FALSE(server_->Add("a"));
  auto new_cluster = factory_->Last("a");
  ASSERT_NE(old_cluster, new_cluster);
  EXPECT_EQ(old_cluster->shutdowns(), 1);
  EXPECT_EQ(stopped_at_shutdown, 0);
  EXPECT_EQ(StoppedServices(), 1);
  EXPECT_EQ(new_cluster->shutdowns(), 0);
  EXPECT_EQ(Listed(), std::vector<std::string>{"a"});
  EXPECT_EQ(Signals(), 2);
  EXPECT_TRUE(CallCluster("a", kClusterInterface, "Ping").ok());
  EXPECT_EQ(new_cluster->pings(), 1);
  EXPECT_EQ(old_cluster->pings(), 0);
}

TEST_F(ServerTest, StopRemovesEveryClusterThenTheNode) {
  ASSERT_FALSE(server_->Add("a"));
  ASSERT_FALSE(server_->Add("b"));
  server_->Stop();
  EXPECT_EQ(factory_->Last("a")->shutdowns(), 1);
  EXPECT_EQ(factory_->Last("b")->shutdowns(), 1);
  EXPECT_EQ(Signals(), 4);
  EXPECT_EQ(CallNode(kNodeInterface, "ListClusters").error_name, "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(CallCluster("a", kClusterInterface, "Ping").error_name, "org.freedesktop.DBus.Error.UnknownObject");
  server_->Stop();  // nothing left to do
  EXPECT_EQ(factory_->Last("a")->shutdowns(), 1);
}

TEST_F(ServerTest, BusName) {
  auto other = dbus::Connection::Open(bus_->address());
  ASSERT_TRUE(other.ok()) << other.err.Text();
  BusName theirs = NewBusName(kBusName, other.value);
  BusName ours = NewBusName(kBusName, conn_);

  EXPECT_EQ(theirs.Acquire().Text(), "bus name io.corvane.Quarnel1 is already taken");
  EXPECT_EQ(theirs.Release().Text(), "cannot release bus name io.corvane.Quarnel1");
  EXPECT_FALSE(ours.Release());
  EXPECT_EQ(ours.Release().Text(), "cannot release bus name io.corvane.Quarnel1");
  EXPECT_FALSE(theirs.Acquire());
  EXPECT_EQ(ours.Acquire().Text(), "bus name io.corvane.Quarnel1 is already taken");
  EXPECT_EQ(theirs.Acquire().Text(), "bus name io.corvane.Quarnel1 is already taken");  // already the owner
  // A name the bus refuses: the request's own error.
  base::Error refused = NewBusName("io.corvane.Elsewhere", conn_).Acquire();
  EXPECT_TRUE(refused);
  EXPECT_EQ(refused.Text().find("is already taken"), std::string::npos) << refused.Text();
  other.value->Close();
}

TEST_F(ServerTest, BadCallsGetErrorsAndLeaveTheServiceWorking) {
  ASSERT_FALSE(server_->Add("c"));
  const std::string cluster = internal::MakeClusterPath("c");
  struct Case {
    std::string path, interface, member;
    std::vector<dbus::Value> args;
    std::string want_error;
  } cases[] = {
      {kNodePath, kNodeInterface, "Frobnicate", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {kNodePath, kNodeInterface, "ListClusters", {std::string("x")}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {kNodePath, "io.corvane.Quarnel1.Nope", "ListClusters", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {kNodePath,
       dbus::kPropertiesInterface,
       "Get",
       {std::string(kNodeInterface), std::string("Nope")},
       "org.freedesktop.DBus.Error.UnknownProperty"},
      {kNodePath,
       dbus::kPropertiesInterface,
       "Get",
       {std::string(kClusterInterface), std::string("HostId")},
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {kNodePath, dbus::kPropertiesInterface, "Get", {int32_t{1}}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {kNodePath, dbus::kIntrospectableInterface, "Introspect", {int32_t{1}}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {cluster, kClusterInterface, "Ping", {std::string("x")}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {cluster, kClusterInterface, "GetJournal", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {cluster, kHeartbeatServiceInterface, "Start", {int32_t{1}}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {cluster + "x", kClusterInterface, "Ping", {}, "org.freedesktop.DBus.Error.UnknownObject"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->Call(kBusName, c.path, c.interface, c.member, c.args).error_name, c.want_error)
        << c.path << " " << c.interface << "." << c.member;
  }
  EXPECT_EQ(Listed(), std::vector<std::string>{"c"});
  EXPECT_TRUE(CallCluster("c", kClusterInterface, "Ping").ok());
  EXPECT_EQ(factory_->Last("c")->loads(), 0);
}

TEST_F(ServerTest, ManyCallsInFlightOnOneCluster) {
  constexpr int kCalls = 48;
  ASSERT_FALSE(server_->Add("c"));
  auto cluster = factory_->Last("c");
  cluster->BlockPings(true);
  for (int i = 0; i < kCalls; ++i)
    client_->CallAsync(kBusName, internal::MakeClusterPath("c"), kClusterInterface, "Ping");
  ASSERT_TRUE(cluster->WaitPingsEntered(kCalls));
  // Other calls are served while those wait.
  auto other = NewClient();
  EXPECT_TRUE(other->Call(kBusName, internal::MakeClusterPath("c"), kClusterInterface, "Stat").ok());
  EXPECT_TRUE(other->Call(kBusName, kNodePath, kNodeInterface, "ListClusters").ok());
  cluster->BlockPings(false);
  client_->ProcessUntil([&] { return client_->Replies().size() == kCalls; });
  for (const auto& r : client_->Replies()) EXPECT_TRUE(r.ok()) << r.error_name;
}

TEST_F(ServerTest, RemoveWaitsForACallThatHoldsTheCluster) {
  ASSERT_FALSE(server_->Add("c"));
  auto cluster = factory_->Last("c");
  cluster->BlockPings(true);
  client_->CallAsync(kBusName, internal::MakeClusterPath("c"), kClusterInterface, "Ping");
  ASSERT_TRUE(cluster->WaitPingsEntered(1));

  // Between the close of the cluster's connection and the withdrawal of its objects, calls still
  // arrive and fail with the back-end's error.
  auto late = NewClient();
  CallResult late_stat;
  cluster->OnShutdown(
      nullptr, [&] { late_stat = late->Call(kBusName, internal::MakeClusterPath("c"), kClusterInterface, "Stat"); });

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_FALSE(server_->Remove("c"));
    removed = true;
  });
  ASSERT_TRUE(cluster->WaitShutdownEntered());
  // The shutdown waits for the Ping, which waits for us.
  EXPECT_FALSE(removed);
  cluster->BlockPings(false);
  client_->ProcessUntil([&] { return client_->Replies().size() == 1; });
  EXPECT_TRUE(client_->Replies()[0].ok()) << client_->Replies()[0].error_name;
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(late_stat.error_name, kErrorGeneric);
  EXPECT_EQ(late_stat.body, "s \"connection is already closed\"");
  EXPECT_EQ(CallCluster("c", kClusterInterface, "Ping").error_name, "org.freedesktop.DBus.Error.UnknownObject");
}

// Start and Stop on one cluster's Heartbeat.Service object, called as their D-Bus handlers call
// them, with the call bound shortened. The cluster's first Load is held until Release, then fails
// as a load that a server held up does.
class TurnsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Release();
    for (auto& call : calls_) call.wait();
    if (object) object->stop();
  }

  void Make(std::chrono::milliseconds bound) {
    cluster = std::make_shared<FakeCluster>();
    object = std::make_shared<HeartbeatServiceObject>(cluster, log.logger, bound);
    cluster->FailNextLoad(base::ErrDeadlineExceeded());
    cluster->BlockLoads(true);
  }
  void Release() {
    if (cluster) cluster->BlockLoads(false);
  }

  // Calls Start or Stop on a thread of its own and returns once it is in line, the n-th call
  // there; the result is the call's error (none for Stop).
  std::shared_future<base::Error> InLine(const std::string& member, size_t n) {
    std::shared_future<base::Error> call = std::async(std::launch::async, [o = object, member] {
                                             if (member == "Start") return o->start();
                                             o->stop();
                                             return base::Error();
                                           }).share();
    calls_.push_back(call);
    EXPECT_TRUE(object->WaitForCallsInLineForTesting(n, kGuard)) << member << " in line";
    return call;
  }
  static bool Answered(const std::shared_future<base::Error>& call) {
    return call.wait_for(kGuard) == std::future_status::ready;
  }

  base::testing::CaptureLog log;
  std::shared_ptr<FakeCluster> cluster;
  std::shared_ptr<HeartbeatServiceObject> object;

 private:
  std::vector<std::shared_future<base::Error>> calls_;  // waited for before the object goes
};

// A Start held up by the server, a Stop behind it, a second Start behind that: once the first
// Start has answered, the Stop has its turn before the second Start loads. Calls that raced for
// the turn would let the second Start go first about every other time.
TEST_F(TurnsTest, StopWaitsOnlyForCallsThatCameBeforeIt) {
  constexpr int kTrials = 50;
  for (int trial = 0; trial < kTrials && !HasFailure(); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Make(std::chrono::seconds(20));
    // Calls in line when the second Start loads: that Start alone, once the Stop has had its turn.
    auto in_line = std::make_shared<std::atomic<size_t>>(0);
    cluster->OnLoad([in_line, o = object.get()](int n) {
      if (n == 2) *in_line = o->CallsInLineForTesting();
    });
    auto first = InLine("Start", 1);
    ASSERT_TRUE(cluster->WaitLoadsEntered(1));
    auto stop = InLine("Stop", 2);
    auto second = InLine("Start", 3);
    Release();
    ASSERT_TRUE(Answered(stop));
    ASSERT_TRUE(Answered(second));
    EXPECT_EQ(first.get(), base::ErrDeadlineExceeded());
    EXPECT_FALSE(second.get()) << second.get().Text();
    EXPECT_EQ(cluster->loads(), 2);
    EXPECT_EQ(in_line->load(), 1u) << "the Start that came after the Stop loaded while the Stop still waited";
    object->stop();
  }
}

// A Start whose bound passes while it waits in line leaves the line: the call behind it has its
// turn as soon as the call ahead has ended.
TEST_F(TurnsTest, AStartThatGivesUpInLineHoldsUpNoneBehindIt) {
  constexpr auto kBound = std::chrono::milliseconds(1000);
  struct Case {
    const char* behind;
    int want_loads;
  } cases[] = {{"Stop", 1}, {"Start", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.behind) + " behind it");
    Make(kBound);
    auto first = InLine("Start", 1);
    ASSERT_TRUE(cluster->WaitLoadsEntered(1));
    auto gives_up = InLine("Start", 2);
    // A Start behind it comes half a bound later, so that its own bound is far from over when the
    // one ahead of it gives up.
    if (std::string(c.behind) == "Start") std::this_thread::sleep_for(kBound / 2);
    auto behind = InLine(c.behind, 3);
    ASSERT_TRUE(Answered(gives_up));
    EXPECT_EQ(gives_up.get(), base::ErrDeadlineExceeded());
    EXPECT_EQ(object->CallsInLineForTesting(), 2u);  // the first Start, in its turn, and the call behind
    Release();
    ASSERT_TRUE(Answered(behind)) << "the call behind the one that gave up never had its turn";
    EXPECT_FALSE(behind.get()) << behind.get().Text();
    EXPECT_EQ(first.get(), base::ErrDeadlineExceeded());
    EXPECT_EQ(cluster->loads(), c.want_loads);
    EXPECT_EQ(object->CallsInLineForTesting(), 0u);
    object->stop();
  }
}

}  // namespace
}  // namespace qdbus::server
