/*
 * Exercises the control protocol at two levels: ExecuteControl run straight against a Service
 * whose clock the test advances, the Escape and Unescape pair, and a ControlServer driven by
 * ControlClient over loopback TCP. The fixture's ManualScheduler makes TTL expiry happen only on
 * Advance, so generations and expiries can be checked exactly. The TCP tests check that typed
 * client calls reach the same Service, and that one stalled connection holds up no other.
 */
#include "control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_messages.h"

namespace qdbus::mdssim {
namespace {

using namespace std::chrono_literals;

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    ServiceOptions o;
    o.scheduler = clock;
    o.watch_timeout = 100ms;
    svc = std::make_unique<Service>(o);
  }
  // Handed to the service as its scheduler, so time moves only when the test calls Advance.
  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  std::unique_ptr<Service> svc;
};

TEST_F(ControlTest, CommandsActOnTheStore) {
  // A fresh service is at generation 1 (see the check at the end of BadCommandsAnswerErr), so the
  // first put gets 2; the key's %20 and the value's %25 are decoded.
  EXPECT_EQ(ExecuteControl(*svc, "put ttl=1500ms /a%20b hello world %25"), "ok gen=2");
  std::optional<Item> item = svc->Get("/a b");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, "hello world %");
  EXPECT_EQ(item->ttl, 2u);  // whole seconds, rounded up
  EXPECT_EQ(ExecuteControl(*svc, "get /a%20b"), "ok gen=2 ttl=2 value=hello%20world%20%25");
  EXPECT_EQ(ExecuteControl(*svc, "put /empty"), "ok gen=3");
  EXPECT_EQ(ExecuteControl(*svc, "get /empty"), "ok gen=3 ttl=0 value=");
  EXPECT_EQ(ExecuteControl(*svc, "del /empty"), "ok gen=4");
  // Deleting a key that is already gone uses no generation and answers gen=0.
  EXPECT_EQ(ExecuteControl(*svc, "del /empty"), "ok gen=0");
  EXPECT_EQ(ExecuteControl(*svc, "get /empty"), "err not found");
  clock->Advance(1500ms);
  EXPECT_EQ(ExecuteControl(*svc, "get /a%20b"), "err not found");
  // The floor is 5 rather than 4 because the expiry of "/a b" after the 1500ms advance took
  // generation 5; "compact 3", below the floor, leaves it at 5.
  EXPECT_EQ(ExecuteControl(*svc, "compact"), "ok floor=5");
  EXPECT_EQ(ExecuteControl(*svc, "compact 3"), "ok floor=5");

  EXPECT_EQ(ExecuteControl(*svc, "status cluster degraded"), "ok");
  EXPECT_EQ(ExecuteControl(*svc, "status servers available stale 9"), "ok");
  EXPECT_EQ(ExecuteControl(*svc, "fault get error 12 2"), "ok");
  EXPECT_EQ(ExecuteControl(*svc, "watch-timeout 5s"), "ok");
  Reply r;
  svc->Handle(testing::KVRequest(OpGet, 0, 0, testing::kMaxMsg, {{"/x", ""}}), [&r](Reply got) { r = std::move(got); });
  EXPECT_EQ(r.code, 12u);
  testing::RawMonitor m;
  svc->Handle(testing::MonitorRequest(), [&m](Reply got) { m = testing::ParseMonitor(got.message); });
  // "degraded" became 2; in the server list "available" became 2, "stale" 1, and the bare 9 stayed
  // 9.
  EXPECT_EQ(m.status, 2u);
  EXPECT_EQ(m.server_states, (std::vector<uint32_t>{2, 1, 9}));
  // Only the faulted protocol get and the monitor request count as requests, so put=0 despite the
  // control puts; faults=1 because one of the two injected get errors fired.
  EXPECT_EQ(ExecuteControl(*svc, "counters"),
            "ok delete=0 faults=1 generation=5 get=1 getrange=0 history_floor=5 keepalive=0 keys=0 malformed=0 "
            "monitor=1 put=0 watch=0 watches_pending=0");
}

// Each line is malformed, for example a ttl or timeout with no unit, an error code of 0, or an
// extra word.
TEST_F(ControlTest, BadCommandsAnswerErr) {
  for (const char* line : {"", "frobnicate", "put", "put ttl=5 /k v", "put ttl=xs /k", "put /k%zz v", "get",
                           "get /a /b", "status cluster", "status cluster sick", "status servers up",
                           "compact x", "fault nothing error 3", "fault get error 0", "fault get error x",
                           "fault get delay 5", "fault get explode", "fault get drop x", "watch-timeout 10",
                           "counters now"}) {
    std::string answer = ExecuteControl(*svc, line);
    EXPECT_TRUE(answer.starts_with("err ")) << "'" << line << "' gave " << answer;
  }
  // No rejected command changed the store: the generation is still the initial 1.
  EXPECT_EQ(svc->Generation(), 1u);
}

TEST(ControlEscapeTest, EscapeRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string escaped = Escape(all);
  // No whitespace survives, so an escaped key or value always stays a single word of the line.
  EXPECT_EQ(escaped.find_first_of(" \n\r\t"), std::string::npos);
  auto back = Unescape(escaped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value, all);
  // A truncated escape (one hex digit, or none) must fail rather than decode.
  EXPECT_FALSE(Unescape("%4").ok());
  EXPECT_FALSE(Unescape("%").ok());
}

// The server thread and the client connection over loopback TCP.
TEST(ControlServerTest, ClientDrivesTheServiceOverTcp) {
  // Real clock here; the short watch timeout keeps any parked watch brief.
  ServiceOptions o;
  o.watch_timeout = 50ms;
  Service svc(o);
  auto server = ControlServer::Start(svc, "127.0.0.1", 0);
  ASSERT_TRUE(server.ok()) << server.err.Text();
  auto client = ControlClient::Connect(server.value->Address());
  ASSERT_TRUE(client.ok()) << client.err.Text();
  ControlClient& c = client.value;

  auto gen = c.Put("/ha/client/h1/c1/heartbeat", "{\"a\": 1}\n", 3s);
  ASSERT_TRUE(gen.ok()) << gen.err.Text();
  auto item = c.Get("/ha/client/h1/c1/heartbeat");
  ASSERT_TRUE(item.ok());
  ASSERT_TRUE(item.value);
  EXPECT_EQ(item.value->value, "{\"a\": 1}\n");
  EXPECT_EQ(item.value->generation, gen.value);
  EXPECT_EQ(item.value->ttl, 3u);
  // A key that looks like the ttl option must still arrive as a key.
  auto odd = c.Put("ttl=1s", "");
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(svc.Get("ttl=1s"));
  ASSERT_TRUE(c.Delete("ttl=1s").ok());
  auto missing = c.Get("/nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value);

  // A base::Error converts to false when there is no error.
  ASSERT_FALSE(c.InjectError("put", 10, 1));
  ASSERT_FALSE(c.InjectDelay("get", 1ms, 1));
  ASSERT_FALSE(c.InjectDrop("watch"));
  ASSERT_FALSE(c.InjectNoResponse("keepalive", 2));
  ASSERT_FALSE(c.SetClusterStatus(3));
  ASSERT_FALSE(c.SetServerStates({0, 2}));
  ASSERT_FALSE(c.SetWatchTimeout(20ms));
  Reply r;
  svc.Handle(testing::KVRequest(OpPut, 0, 0, testing::kMaxMsg, {{"/k", "v"}}), [&r](Reply got) { r = std::move(got); });
  EXPECT_EQ(r.code, 10u);
  ASSERT_FALSE(c.ClearFaults());

  auto del = c.Delete("/ha/client/h1/c1/heartbeat");
  ASSERT_TRUE(del.ok());
  // Four generations since gen: this delete, the two for "ttl=1s" (put, delete), and gen itself;
  // the faulted put at the svc.Handle call took none.
  EXPECT_EQ(del.value, gen.value + 3);
  auto floor = c.Compact();
  ASSERT_TRUE(floor.ok());
  EXPECT_EQ(floor.value, del.value);
  auto counters = c.Counters();
  ASSERT_TRUE(counters.ok());
  // put=1 is the faulted protocol request alone; only the put error fault fired, so faults=1.
  EXPECT_EQ(counters.value["put"], 1u);
  EXPECT_EQ(counters.value["faults"], 1u);
  EXPECT_EQ(counters.value["generation"], del.value);

  auto bad = c.Command("status cluster sick");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(c.Command("ping").ok());  // the connection survives an error
  EXPECT_FALSE(c.Command("two\nlines").ok());

  // A second client is served alongside the first.
  auto other = ControlClient::Connect(server.value->Address());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.value.Command("ping").ok());
  EXPECT_TRUE(c.Command("ping").ok());

  server.value->Stop();
  // Stop closed the connection, so the client's next command fails.
  EXPECT_FALSE(c.Command("ping").ok());
}

// A client that sends commands and never reads the answers holds up only itself.
TEST(ControlServerTest, AClientThatDoesNotReadHoldsUpNoOther) {
  Service svc;
  auto server = ControlServer::Start(svc, "127.0.0.1", 0);
  ASSERT_TRUE(server.ok()) << server.err.Text();
  auto hp = SplitHostPort(server.value->Address());
  ASSERT_TRUE(hp.ok());
  int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer makes the unread answers fill the path between the sockets quickly.
  int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp.value.second);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Many commands with long answers, sent as far as the server takes them without blocking:
  // far more answer bytes than the sockets between the two can hold.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "counters\n";
  size_t sent = 0;
  while (sent < lines.size()) {
    // Non-blocking so the loop ends once the server stops taking input; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE.
    ssize_t n = ::send(slow, lines.data() + sent, lines.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, 0u);

  // A longer wait, since the server is also busy answering the slow client.
  auto other = ControlClient::Connect(server.value->Address(), std::chrono::seconds(20));
  ASSERT_TRUE(other.ok()) << other.err.Text();
  EXPECT_TRUE(other.value.Command("ping").ok());
  auto gen = other.value.Put("/k", "v");
  EXPECT_TRUE(gen.ok()) << gen.err.Text();
  ::close(slow);
  server.value->Stop();
}

}  // namespace
}  // namespace qdbus::mdssim
