// The host's journal across a resync of the heartbeat watch, against the simulated metadata server
// (in-process, over the stand-in transport), with the real journal service on top: every change of
// a client's heartbeat key becomes one record, however often the watch has to read the keys again.
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <juq_contract.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "heartbeat/service.h"
#include "quarnel/heartbeat.h"
#include "quarnel/internal/connection.h"
#include "quarnel/internal/host.h"
#include "juq_server.h"

namespace qdbus::quarnel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCluster = "hbresync";

class HeartbeatResyncTest : public juq_contract::Test {
 public:
  void SetUp() override {
    juq_contract::Test::SetUp();
    char tmpl[] = "/tmp/quarnel-hb-resync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv(JUQ_CLUSTER_MAP_ENV, dir_.c_str(), 1);
    mdssim::JuqServerOptions o;
    o.cluster = kCluster;
    auto s = mdssim::JuqServer::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.err.Text();
    server_ = std::move(s.value);
    conn_ = std::make_shared<internal::LazyConnection>(
        kCluster, [](const std::string& name) { return internal::NewConnection(name); });
    hb_ = newHeartbeatService(conn_, journalKey_, base::Discard());
  }
  void TearDown() override {
    service_.reset();
    if (hb_) hb_->shutdown(base::Context::Background());
    hb_.reset();
    if (conn_) conn_->Close(base::Context::Background());
    conn_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
    juq_contract::Test::TearDown();
  }

 protected:
  mdssim::Service& sim() { return server_->service(); }
  uint64_t Counter(const char* name) { return sim().Counters()[name]; }
  std::string Stored() {
    auto item = sim().Get(journalKey_);
    return item ? item->value : "<absent>";
  }
  // Waits until pred holds, checking again every millisecond (the store announces nothing).
  template <class P>
  void WaitFor(P pred, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out waiting for " << what;
      std::this_thread::sleep_for(1ms);
    }
  }
  void WaitStoredWith(const std::string& text) {
    WaitFor([&] { return Stored().find(text) != std::string::npos; }, "the stored journal to hold " + text);
  }
  void Start() {
    auto r = heartbeat::NewService(hb_, hb_);
    ASSERT_FALSE(r.err) << r.err.Text();
    service_ = std::move(r.value);
  }

 private:
  std::string dir_;
  const std::string journalKey_ = internal::MakeJournalKeyFor("hostA");
  std::unique_ptr<mdssim::JuqServer> server_;
  std::shared_ptr<internal::LazyConnection> conn_;
  std::shared_ptr<heartbeatService> hb_;
  std::unique_ptr<heartbeat::Service> service_;
};

std::string Rec(int status, uint64_t generation, const std::string& client) {
  return R"({"status":)" + std::to_string(status) + R"(,"generation":)" + std::to_string(generation) +
         R"(,"client_id":")" + client + R"("})";
}

// A client's key with a time to live is deleted explicitly; later the history is compacted past
// the watch, which reads every heartbeat key again. The journal holds "exists" and "deleted" for
// that client, and no "expired".
TEST_F(HeartbeatResyncTest, DeletedKeyWithTimeToLiveIsNotRecordedExpiredAtAResync) {
  Start();
  const uint64_t put = sim().Put("/ha/client/h1/c1/heartbeat", "alive", 60s);
  WaitStoredWith(Rec(1, put, "c1"));
  const uint64_t del = sim().Delete("/ha/client/h1/c1/heartbeat");
  WaitStoredWith(Rec(2, del, "c1"));

  WaitFor([&] { return Counter("watches_pending") == 1; }, "the watch to be held");
  const uint64_t reads = Counter("getrange");
  sim().Put("/elsewhere", "x", 0ms);
  sim().Compact(std::nullopt);
  WaitFor([&] { return Counter("getrange") > reads; }, "the resync read");
  // A later change, so that whatever the resync brought is in the journal before it.
  const uint64_t other = sim().Put("/ha/client/h1/c2/heartbeat", "alive", 0ms);
  WaitStoredWith(Rec(1, other, "c2"));

  EXPECT_EQ(Stored(), R"({"records":{"h1":[)" + Rec(1, put, "c1") + "," + Rec(2, del, "c1") + "," +
                          Rec(1, other, "c2") + "]}}");
}

}  // namespace
}  // namespace qdbus::quarnel
