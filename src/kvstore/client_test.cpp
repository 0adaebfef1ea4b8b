// The client over the real binding and stand-in: request bytes as they reach a server, every
// operation against the simulator, failures of the submission and malformed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <juq_contract.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "juq_io/juqerr/error.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/testing/kv_harness.h"

namespace qdbus::kvstore {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::CaptureServer;
using Bytes = std::vector<uint8_t>;

const base::Context bg = base::Context::Background();

std::string TestCluster() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return name;
}

// Fails the test on any broken contract or count the library reported while it ran.
class KVTest : public juq_contract::Test {};

// ---- Request bytes ----------------------------------------------------------------------------

struct WantItem {
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
  std::string key;
  std::string value;
};

struct RequestCase {
  const char* name;
  // Performs the operation; returns the bytes of the request it built.
  std::function<Bytes(Client&, CaptureServer&)> run;
  uint32_t len;
  uint32_t op;
  uint32_t flags;
  uint64_t storGen;
  std::vector<WantItem> items;
};

// The last request the server received.
Bytes Sent(CaptureServer& s) {
  auto all = s.Requests();
  return all.empty() ? Bytes() : all.back();
}

// A request built but not sent (the watch's own requests are sent by the watch machinery).
Bytes Built(Client& c, Op op, const std::string& key, const OpOpts& options) {
  auto m = c.newMessage(op, key, "", options);
  EXPECT_FALSE(m.err);
  auto b = m.value.msg.request();
  return Bytes(b.begin(), b.end());
}

TEST_F(KVTest, RequestBytes) {
  CaptureServer server(TestCluster());
  Conn conn(TestCluster());
  const uint32_t maxMsgSize = conn.mds().MaxMsgSize();
  const std::string ffs("\xff\xff", 2);

  const RequestCase cases[] = {
      {"Get of a 3-byte key", [](Client& c, CaptureServer& s) { (void)c.Get(bg, "abc"); return Sent(s); },
       163, 2, 0, 0, {{0, 0, 0, "abc", ""}}},
      {"Put of a 1-byte key and a 2-byte value",
       [](Client& c, CaptureServer& s) { (void)c.Put(bg, "k", "vv"); return Sent(s); }, 163, 1, 0, 0,
       {{0, 0, 0, "k", "vv"}}},
      {"Get with prefix /ha/client/",
       [](Client& c, CaptureServer& s) { (void)c.Get(bg, "/ha/client/", {WithPrefix()}); return Sent(s); },
       160 + 22, 4, 0, 0, {{0, 0, 0, "/ha/client/", "/ha/client0"}}},
      {"Watch with prefix /ha/client/",
       [](Client& c, CaptureServer&) { return Built(c, OpWatch, "/ha/client/", {WithPrefix()}); }, 160 + 22, 5, 0, 0,
       {{0, 0, 0, "/ha/client/", "/ha/client0"}}},
      {"Get with prefix 61 FF FF",
       [](Client& c, CaptureServer& s) { (void)c.Get(bg, "a\xff\xff", {WithPrefix()}); return Sent(s); },
       160 + 4, 4, 0, 0, {{0, 0, 0, "a\xff\xff", "b"}}},
      {"Get with prefix FF FF: empty end",
       [&](Client& c, CaptureServer& s) { (void)c.Get(bg, ffs, {WithPrefix()}); return Sent(s); }, 160 + 2, 4, 0, 0,
       {{0, 0, 0, ffs, ""}}},
      {"ranged read of one key",
       [](Client& c, CaptureServer& s) { (void)c.Get(bg, "key", {withGetRanged()}); return Sent(s); }, 160 + 7, 4,
       0, 0, {{0, 0, 0, "key", std::string("key\0", 4)}}},
      {"Watch of one key", [](Client& c, CaptureServer&) { return Built(c, OpWatch, "key", {}); }, 160 + 7, 5, 0, 0,
       {{0, 0, 0, "key", std::string("key\0", 4)}}},
      {"Watch from a storage generation",
       [](Client& c, CaptureServer&) { return Built(c, OpWatch, "key", {WithStorageGeneration(77)}); }, 160 + 7, 5,
       0, 77, {{0, 0, 0, "key", std::string("key\0", 4)}}},
      {"continued page",
       [](Client& c, CaptureServer& s) {
         (void)c.Get(bg, "p/", {WithPrefix(), withFlags(FlagContinue), WithContinue("p/x")});
         return Sent(s);
       },
       160 + 3 + 2, 4, 4, 0, {{0, 0, 0, "p/x", "p0"}}},
      {"Create sends item generation 1 whatever the caller gave",
       [](Client& c, CaptureServer& s) { (void)c.Create(bg, "k", "v", {WithItemGeneration(7)}); return Sent(s); },
       162, 1, 0, 0, {{1, 0, 0, "k", "v"}}},
      {"Put with storage and item generation",
       [](Client& c, CaptureServer& s) {
         (void)c.Put(bg, "k", "", {WithStorageGeneration(9), WithItemGeneration(9)});
         return Sent(s);
       },
       161, 1, 0, 9, {{9, 0, 0, "k", ""}}},
      {"KeepAlive", [](Client& c, CaptureServer& s) { (void)c.KeepAlive(bg, "k"); return Sent(s); }, 161, 3, 0, 0,
       {{0, 0, 0, "k", ""}}},
      {"Delete always sends flag 16",
       [](Client& c, CaptureServer& s) { (void)c.Delete(bg, "k"); return Sent(s); }, 161, 6, 16, 0,
       {{0, 0, 0, "k", ""}}},
      {"Delete keeps the caller's flags",
       [](Client& c, CaptureServer& s) { (void)c.Delete(bg, "k", {withFlags(8)}); return Sent(s); }, 161, 6, 24, 0,
       {{0, 0, 0, "k", ""}}},
      {"MultiPut: each record's own fields, TTL 1.9 s sent as 1",
       [](Client& c, CaptureServer& s) {
         (void)c.MultiPut(bg, {KV{"a", "1", 5, ItemFlagDeleted, 1900ms}, KV{"bb", "", 0, 0, 5s}});
         return Sent(s);
       },
       104 + 58 + 58, 1, 0, 0, {{5, 1, 4, "a", "1"}, {0, 5, 0, "bb", ""}}},
      {"MultiDelete sends no flag 16",
       [](Client& c, CaptureServer& s) {
         (void)c.MultiDelete(bg, {KV{"a", "", 3, 0, 0s}, KV{"b", "", 0, 0, 0s}});
         return Sent(s);
       },
       104 + 57 + 57, 6, 0, 0, {{3, 0, 0, "a", ""}, {0, 0, 0, "b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.run(conn.kv(), server);
    ASSERT_EQ(b.size(), c.len);
    EXPECT_EQ(load32(b.data()), c.len) << "header len";
    EXPECT_EQ(load32(b.data() + 4), kMsgType) << "header type";
    EXPECT_EQ(load32(b.data() + kOffOp), c.op);
    EXPECT_EQ(load32(b.data() + kOffMsgFlags), c.flags);
    EXPECT_EQ(load64(b.data() + kOffStorGen), c.storGen);
    EXPECT_EQ(load32(b.data() + kOffMaxMsgSize), maxMsgSize);
    EXPECT_EQ(load32(b.data() + kOffItemsSize), c.len - kMsgHeadSize);
    const uint8_t* item = b.data() + kMsgHeadSize;
    for (const auto& w : c.items) {
      const uint32_t size = uint32_t(kItemHeadSize + w.key.size() + w.value.size());
      ASSERT_LE(item + size, b.data() + b.size());
      EXPECT_EQ(load64(item + kItemGeneration), w.generation);
      EXPECT_EQ(load64(item + kItemTTL), w.ttl);
      EXPECT_EQ(load32(item + kItemFlags), w.flags);
      EXPECT_EQ(load32(item + kItemSize), size);
      EXPECT_EQ(load32(item + kItemKeySize), w.key.size());
      EXPECT_EQ(get_value_offset(item), w.key.size());
      EXPECT_EQ(get_value_size(item), w.value.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(item + kItemHeadSize), w.key.size()), w.key);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(item + kItemHeadSize + w.key.size()), w.value.size()),
                w.value);
      item += size;
    }
    EXPECT_EQ(item, b.data() + b.size()) << "items end with the message";
  }
  // The Put row's value starts 57 bytes into its item.
  Bytes put = cases[1].run(conn.kv(), server);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(put.data() + kMsgHeadSize + 57), 2), "vv");
}

// ---- Answers that are not what they should be --------------------------------------------------

// A response of the capture server: 104-byte head and raw item bytes.
Bytes Answer(uint64_t storGen, uint32_t flags, const Bytes& items, int64_t itemsSize = -1) {
  Bytes b(kMsgHeadSize + items.size(), 0);
  store32(b.data(), uint32_t(b.size()));
  store32(b.data() + 4, kMsgType);
  store32(b.data() + kOffMsgFlags, flags);
  store64(b.data() + kOffStorGen, storGen);
  store32(b.data() + kOffItemsSize, uint32_t(itemsSize >= 0 ? itemsSize : int64_t(items.size())));
  std::copy(items.begin(), items.end(), b.begin() + kMsgHeadSize);
  return b;
}

Bytes Items(const std::vector<KV>& kvs) {
  size_t n = 0;
  for (const auto& kv : kvs) n += kItemHeadSize + kv.Key.size() + kv.Value.size();
  Bytes b(n, 0);
  uint8_t* p = b.data();
  for (const auto& kv : kvs) p = kv2item(p, kv);
  return b;
}

TEST_F(KVTest, MalformedAnswersGiveCode2AndNoResult) {
  CaptureServer server(TestCluster());
  Conn conn(TestCluster());
  Client& kv = conn.kv();

  // Items size 0 with the more bit: an empty list, and More follows bit 0.
  server.QueueAnswer(Answer(5, 1, {}));
  auto empty = kv.Get(bg, "k", {WithPrefix()});
  ASSERT_FALSE(empty.err) << empty.err.Text();
  EXPECT_TRUE(empty.value.KVs.empty());
  EXPECT_TRUE(empty.value.More);
  EXPECT_EQ(empty.value.StorageGeneration, 5u);

  // A second item whose size runs past the items size: the first was read, nothing is returned.
  Bytes two = Items({KV{"a", "1", 2, 0, 0s}, KV{"b", "2", 3, 0, 0s}});
  store32(two.data() + 57 + kItemSize, 500);
  server.QueueAnswer(Answer(5, 0, two));
  auto overrun = kv.Get(bg, "a", {WithPrefix()});
  EXPECT_TRUE(juqerr::Is(overrun.err, 2)) << overrun.err.Text();
  EXPECT_TRUE(overrun.value.KVs.empty());
  EXPECT_EQ(overrun.value.StorageGeneration, 0u);

  // Items size beyond the message, for a multi request.
  server.QueueAnswer(Answer(5, 0, Items({KV{"a", "", 2, 0, 0s}}), 400));
  auto multi = kv.MultiPut(bg, {KV{"a", "", 0, 0, 0s}});
  EXPECT_TRUE(juqerr::Is(multi.err, 2)) << multi.err.Text();
  EXPECT_TRUE(multi.value.Items.empty());

  // No first item: the single-key writes never read past the answer.
  for (int i = 0; i < 4; ++i) server.QueueAnswer(Answer(5, 0, {}));
  EXPECT_TRUE(juqerr::Is(kv.Put(bg, "k", "v").err, 2));
  EXPECT_TRUE(juqerr::Is(kv.Create(bg, "k", "v").err, 2));
  EXPECT_TRUE(juqerr::Is(kv.KeepAlive(bg, "k").err, 2));
  EXPECT_TRUE(juqerr::Is(kv.Delete(bg, "k").err, 2));

  // An answer shorter than its head.
  server.QueueAnswer(Bytes(64, 0));
  EXPECT_TRUE(juqerr::Is(kv.Get(bg, "k").err, 2));
}

// ---- Against the simulator ---------------------------------------------------------------------

TEST_F(KVTest, EveryOperationAgainstTheSimulator) {
  auto sim = testing::StartSim(TestCluster());
  Conn conn(TestCluster());
  Client& kv = conn.kv();
  auto& svc = sim->service();

  auto put = kv.Put(bg, "/a", "one");
  ASSERT_FALSE(put.err) << put.err.Text();
  EXPECT_GT(put.value.Generation, 1u);
  EXPECT_EQ(put.value.StorageGeneration, svc.Generation());

  auto got = kv.Get(bg, "/a");
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.value.KVs.size(), 1u);
  EXPECT_EQ(*got.value.KVs[0], (KV{"/a", "one", put.value.Generation, 0, 0s}));
  EXPECT_FALSE(got.value.More);

  auto absent = kv.Get(bg, "/none");
  ASSERT_FALSE(absent.err);
  EXPECT_TRUE(absent.value.KVs.empty());

  // Put with a stale item generation: generation 0 in the answer is code 203.
  auto stale = kv.Put(bg, "/a", "two", {WithItemGeneration(put.value.Generation + 100)});
  EXPECT_TRUE(juqerr::Is(stale.err, 203)) << stale.err.Text();
  EXPECT_EQ(stale.value.Generation, 0u);
  auto cas = kv.Put(bg, "/a", "two", {WithItemGeneration(put.value.Generation)});
  ASSERT_FALSE(cas.err) << cas.err.Text();

  // Create: new key once, then 70.
  auto created = kv.Create(bg, "/b", "x", {WithItemGeneration(42)});
  ASSERT_FALSE(created.err) << created.err.Text();
  EXPECT_TRUE(juqerr::Is(kv.Create(bg, "/b", "y").err, 70));
  EXPECT_EQ(svc.Get("/b")->value, "x");

  // KeepAlive: the key's generation; an absent key gives 0 without error.
  auto alive = kv.KeepAlive(bg, "/b");
  ASSERT_FALSE(alive.err);
  EXPECT_EQ(alive.value.Generation, created.value.Generation);
  auto alive0 = kv.KeepAlive(bg, "/none");
  ASSERT_FALSE(alive0.err) << alive0.err.Text();
  EXPECT_EQ(alive0.value.Generation, 0u);
  EXPECT_EQ(alive0.value.StorageGeneration, svc.Generation());

  // Delete: the removal's generation, then 8.
  auto del = kv.Delete(bg, "/b");
  ASSERT_FALSE(del.err) << del.err.Text();
  EXPECT_EQ(del.value.Generation, svc.Generation());
  EXPECT_TRUE(juqerr::Is(kv.Delete(bg, "/b").err, 8));

  // MultiPut and MultiDelete: one item per record, in order; time to live reaches the store.
  auto mp = kv.MultiPut(bg, {KV{"/m/1", "a", 0, 0, 5s}, KV{"/m/2", "b", 0, 0, 0s}, KV{"/m/3", "", 0, 0, 0s}});
  ASSERT_FALSE(mp.err) << mp.err.Text();
  ASSERT_EQ(mp.value.Items.size(), 3u);
  EXPECT_EQ(mp.value.Items[0].Key, "/m/1");
  EXPECT_EQ(mp.value.Items[2].Key, "/m/3");
  EXPECT_LT(mp.value.Items[0].Generation, mp.value.Items[1].Generation);
  EXPECT_EQ(mp.value.StorageGeneration, mp.value.Items[2].Generation);
  auto ttl = kv.Get(bg, "/m/1");
  ASSERT_FALSE(ttl.err);
  ASSERT_EQ(ttl.value.KVs.size(), 1u);
  EXPECT_EQ(ttl.value.KVs[0]->TTL, 5s);

  auto range = kv.Get(bg, "/m/", {WithPrefix()});
  ASSERT_FALSE(range.err);
  ASSERT_EQ(range.value.KVs.size(), 3u);
  EXPECT_EQ(range.value.KVs[1]->Value, "b");

  auto md = kv.MultiDelete(bg, {KV{"/m/2", "", 0, 0, 0s}, KV{"/m/none", "", 0, 0, 0s}});
  ASSERT_FALSE(md.err) << md.err.Text();
  ASSERT_EQ(md.value.Items.size(), 2u);
  EXPECT_EQ(md.value.Items[0], (Item{"/m/2", svc.Generation()}));
  EXPECT_EQ(md.value.Items[1], (Item{"/m/none", 0}));

  // The local address of the connection.
  auto addr = kv.GetLocalAddr();
  ASSERT_FALSE(addr.err) << addr.err.Text();
  EXPECT_THAT(addr.value, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(KVTest, MoreFollowsTheAnswer) {
  auto sim = testing::StartSim(TestCluster(), 4096);
  Conn conn(TestCluster());
  for (int i = 0; i < 6; ++i) sim->service().Put("/big/" + std::to_string(i), std::string(1000, 'x'), 0ms);
  sim->service().Put("/small/a", "1", 0ms);

  auto page = conn.kv().Get(bg, "/big/", {WithPrefix()});
  ASSERT_FALSE(page.err) << page.err.Text();
  EXPECT_TRUE(page.value.More);
  EXPECT_FALSE(page.value.KVs.empty());
  EXPECT_LT(page.value.KVs.size(), 6u);

  auto all = conn.kv().Get(bg, "/small/", {WithPrefix()});
  ASSERT_FALSE(all.err);
  EXPECT_FALSE(all.value.More);
  EXPECT_EQ(all.value.KVs.size(), 1u);
}

TEST_F(KVTest, MultiRequestUpToTheMaximumMessageSize) {
  constexpr uint32_t kMax = 4096;
  auto sim = testing::StartSim(TestCluster(), kMax);
  Conn conn(TestCluster());
  ASSERT_EQ(conn.mds().MaxMsgSize(), kMax);

  // 104 + 2 × 56 + keys + values == kMax exactly.
  const std::string value(kMax - 104 - 2 * 56 - 2 - 1, 'v');
  auto exact = conn.kv().MultiPut(bg, {KV{"a", value, 0, 0, 0s}, KV{"b", "w", 0, 0, 0s}});
  ASSERT_FALSE(exact.err) << exact.err.Text();
  EXPECT_EQ(sim->service().Get("a")->value, value);

  const uint64_t puts = sim->service().Counters()["put"];
  auto over = conn.kv().MultiPut(bg, {KV{"a", value + "v", 0, 0, 0s}, KV{"b", "w", 0, 0, 0s}});
  EXPECT_EQ(over.err, ErrMaxMsgSize()) << over.err.Text();
  EXPECT_EQ(over.err.Text(), "kv: max message size exceeded");
  EXPECT_TRUE(over.value.Items.empty());
  auto overDel = conn.kv().MultiDelete(bg, {KV{std::string(kMax, 'k'), "", 0, 0, 0s}});
  EXPECT_EQ(overDel.err, ErrMaxMsgSize());
  EXPECT_EQ(conn.mds().InFlight(), 0);
  EXPECT_EQ(sim->service().Counters()["put"], puts) << "nothing was sent";

  // A single-key request has no such bound: it is sent, and the connection refuses it.
  auto big = conn.kv().Put(bg, "k", std::string(kMax, 'x'));
  EXPECT_TRUE(juqerr::Is(big.err, 2)) << big.err.Text();
}

TEST_F(KVTest, SubmissionErrorsComeBackUnchanged) {
  auto sim = testing::StartSim(TestCluster());
  Conn conn(TestCluster());
  auto& svc = sim->service();

  svc.InjectFault(mdssim::OpKind::Get, {mdssim::Fault::Type::Error, 12, 0ms, 1});
  auto g = conn.kv().Get(bg, "k");
  EXPECT_TRUE(juqerr::Is(g.err, 12)) << g.err.Text();
  svc.InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Error, 4, 0ms, 1});
  EXPECT_TRUE(juqerr::Is(conn.kv().MultiPut(bg, {KV{"a", "", 0, 0, 0s}}).err, 4));
  // Code 203 from the library itself also becomes 70 in Create.
  svc.InjectFault(mdssim::OpKind::Put, {mdssim::Fault::Type::Error, 203, 0ms, 1});
  EXPECT_TRUE(juqerr::Is(conn.kv().Create(bg, "c", "").err, 70));
  EXPECT_EQ(conn.mds().InFlight(), 0);

  // A context that ends while the server holds the request: the context's error; the
  // abandoned request is released when the library completes it (here: when the client closes).
  svc.InjectFault(mdssim::OpKind::Delete, {mdssim::Fault::Type::Delay, 0, 60s, 1});
  auto [ctx, cancel] = base::WithTimeout(bg, 50ms);
  auto d = conn.kv().Delete(ctx, "k");
  cancel();
  EXPECT_EQ(d.err, base::ErrDeadlineExceeded()) << d.err.Text();
  EXPECT_EQ(conn.mds().InFlight(), 1) << "held for the library";

  // A context cancelled before the call: the cancellation, and the request never goes out.
  const uint64_t puts = svc.Counters()["put"];
  auto [cctx, ccancel] = base::WithCancel(bg);
  ccancel();
  auto p = conn.kv().MultiPut(cctx, {KV{"a", "", 0, 0, 0s}});
  EXPECT_EQ(p.err, base::ErrCanceled()) << p.err.Text();
  EXPECT_TRUE(p.value.Items.empty());
  EXPECT_EQ(conn.mds().InFlight(), 1) << "only the held delete";
  conn.Close();  // returns only once every message was released
  EXPECT_EQ(svc.Counters()["put"], puts);
}

TEST_F(KVTest, ConcurrentOperationsOnOneClient) {
  auto sim = testing::StartSim(TestCluster());
  Conn conn(TestCluster());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "/t/" + std::to_string(t);
      for (int i = 0; i < 25; ++i) {
        auto p = conn.kv().Put(bg, key, std::to_string(i));
        auto g = conn.kv().Get(bg, key);
        if (p.err || g.err || g.value.KVs.size() != 1 || g.value.KVs[0]->Value != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = conn.kv().Get(bg, "/t/", {WithPrefix()});
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value.KVs.size(), 8u);
}

// ---- Programming errors ------------------------------------------------------------------------

TEST(KVDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewClient(nullptr), ::testing::ExitedWithCode(2), "^kv: mds is nil\n$");
  // Requests that fail validation are refused before anything is allocated: no server needed.
  testing::Map().Servers("death", {juq_harness::UnusedPort()});
  EXPECT_EXIT(Conn("death").kv().MultiPut(bg, {}), ::testing::ExitedWithCode(2),
              "^kv: zero items in multi command\n$");
  EXPECT_EXIT(Conn("death").kv().MultiDelete(bg, {KV{"a", "", 0, 0, 0s}, KV{"", "", 0, 0, 0s}}),
              ::testing::ExitedWithCode(2), "^kv: empty key\n$");
  EXPECT_EXIT(Conn("death").kv().Put(bg, "k", "v", {WithPrefix()}), ::testing::ExitedWithCode(2),
              "^kv: range requests can be used only with GET and WATCH\n$");
  EXPECT_EXIT(Conn("death").kv().Get(bg, "", {WithPrefix()}), ::testing::ExitedWithCode(2), "^kv: empty key\n$");
}

}  // namespace
}  // namespace qdbus::kvstore
