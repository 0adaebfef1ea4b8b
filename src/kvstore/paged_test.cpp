// Paged reads and watch requests byte by byte, against a server that records every request and
// answers with scripted bytes.
#include <gtest/gtest.h>
#include <juq_contract.h>

#include <string>
#include <vector>

#include "juq_io/juqerr/error.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/testing/kv_harness.h"
#include "kvstore/testing/watch_testing.h"

namespace qdbus::kvstore {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::CaptureServer;
using testing::Conn;
using testing::Show;

class PagedTest : public juq_contract::Test {
 protected:
  std::string Cluster() { return "paged-" + std::to_string(n_++); }
  int n_ = 0;
};

KV Item(std::string key, uint64_t gen, ItemFlag flags = 0, std::string value = "v") {
  KV kv;
  kv.Key = std::move(key);
  kv.Value = std::move(value);
  kv.Generation = gen;
  kv.Flags = flags;
  return kv;
}

// An answer: the 104-byte head and the items.
Bytes Answer(uint64_t storGen, bool more, const std::vector<KV>& kvs) {
  Bytes b(kMsgHeadSize, 0);
  size_t n = 0;
  for (const auto& kv : kvs) n += kItemHeadSize + kv.Key.size() + kv.Value.size();
  b.resize(kMsgHeadSize + n);
  uint8_t* p = b.data() + kMsgHeadSize;
  for (const auto& kv : kvs) p = kv2item(p, kv);
  store32(b.data(), uint32_t(b.size()));
  store32(b.data() + 4, kMsgType);
  store32(b.data() + kOffMsgFlags, more ? uint32_t(FlagMore) : 0);
  store64(b.data() + kOffStorGen, storGen);
  store32(b.data() + kOffItemsSize, uint32_t(n));
  return b;
}

struct Req {
  uint32_t op, flags;
  uint64_t storGen;
  std::string key, value;
};

Req Parse(const Bytes& b) {
  Req r{};
  r.op = load32(b.data() + kOffOp);
  r.flags = load32(b.data() + kOffMsgFlags);
  r.storGen = load64(b.data() + kOffStorGen);
  const uint8_t* item = b.data() + kMsgHeadSize;
  uint32_t ks = load32(item + kItemKeySize);
  r.key.assign(reinterpret_cast<const char*>(item + kItemHeadSize), ks);
  r.value.assign(reinterpret_cast<const char*>(item + kItemHeadSize + get_value_offset(item)), get_value_size(item));
  return r;
}

// Three pages, then a catch-up from the first page's generation: changes up to the result's
// generation are merged in (a deletion stays, marked), the first change above it ends the
// catch-up unapplied.
TEST_F(PagedTest, ThreePagesThenCatchUp) {
  std::string cluster = Cluster();
  CaptureServer server(cluster);
  server.QueueAnswer(Answer(10, true, {Item("/k/a", 3), Item("/k/b", 4)}));
  server.QueueAnswer(Answer(12, true, {Item("/k/c", 5), Item("/k/d", 11)}));
  server.QueueAnswer(Answer(15, false, {Item("/k/e", 14)}));
  server.QueueAnswer(
      Answer(17, false, {Item("/k/b", 12, ItemFlagDeleted, ""), Item("/k/f", 13), Item("/k/g", 16), Item("/k/h", 9)}));
  Conn conn(cluster);
  auto r = conn.kv().GetFull(base::Context::Background(), "/k/", {WithPrefix()});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.StorageGeneration, 15u);
  EXPECT_FALSE(r.value.More);
  EXPECT_EQ(Show(r.value.KVs), "/k/a@3 /k/b@12/4 /k/c@5 /k/d@11 /k/e@14 /k/f@13");

  auto reqs = server.Requests();
  ASSERT_GE(reqs.size(), 4u);
  struct Want {
    uint32_t op, flags;
    uint64_t storGen;
    const char* key;
  } want[] = {{4, 0, 0, "/k/"}, {4, 4, 0, "/k/b"}, {4, 4, 0, "/k/d"}, {5, 8, 10, "/k/"}};
  for (size_t i = 0; i < 4; ++i) {
    Req q = Parse(reqs[i]);
    EXPECT_EQ(q.op, want[i].op) << i;
    EXPECT_EQ(q.flags, want[i].flags) << i;
    EXPECT_EQ(q.storGen, want[i].storGen) << i;
    EXPECT_EQ(q.key, want[i].key) << i;
    EXPECT_EQ(q.value, "/k0") << i << ": the range's end";
  }
}

TEST_F(PagedTest, EmptyReportEndsTheCatchUp) {
  std::string cluster = Cluster();
  CaptureServer server(cluster);
  server.QueueAnswer(Answer(4, true, {Item("/k/a", 3)}));
  server.QueueAnswer(Answer(5, false, {Item("/k/b", 5)}));
  server.QueueAnswer(Answer(5, false, {}));
  Conn conn(cluster);
  auto r = conn.kv().GetFull(base::Context::Background(), "/k/", {WithPrefix()});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Show(r.value.KVs), "/k/a@3 /k/b@5");
  EXPECT_EQ(r.value.StorageGeneration, 5u);
}

// Answers the read cannot go on from: a page that says more follows but carries nothing, and a
// catch-up whose watch fails.
TEST_F(PagedTest, FailuresOfTheRead) {
  {
    std::string cluster = Cluster();
    CaptureServer server(cluster);
    server.QueueAnswer(Answer(4, true, {}));
    Conn conn(cluster);
    auto r = conn.kv().GetFull(base::Context::Background(), "/k/", {WithPrefix()});
    EXPECT_TRUE(juqerr::Is(r.err, juqerr::kMalformed)) << r.err.Text();
    EXPECT_TRUE(r.value.KVs.empty());
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    std::string cluster = Cluster();
    CaptureServer server(cluster);
    server.QueueAnswer(Answer(4, true, {Item("/k/a", 3)}));
    server.QueueAnswer(Answer(5, false, {Item("/k/b", 5)}));
    Bytes bad = Answer(6, false, {Item("/k/a", 6)});
    store32(bad.data() + kMsgHeadSize + kItemSize, 4096);  // the item overruns the answer
    server.QueueAnswer(bad);
    Conn conn(cluster);
    auto r = conn.kv().GetFullAndWatch(base::Context::Background(), "/k/", {WithPrefix()});
    EXPECT_TRUE(juqerr::Is(r.err, juqerr::kMalformed)) << r.err.Text();
    EXPECT_TRUE(r.value.Response.KVs.empty());
    EXPECT_FALSE(r.value.Stop) << "no watch is left to the caller";
  }
}

// GetFullAndWatch: the watch asks from the result's generation, never sends the result itself;
// an answer without the message head is a failed request with code 2.
TEST_F(PagedTest, WatchRequestsAndAnswerWithoutBody) {
  std::string cluster = Cluster();
  CaptureServer server(cluster);
  server.QueueAnswer(Answer(7, false, {Item("/k/a", 3)}));
  server.QueueAnswer(Answer(9, false, {Item("/k/b", 9)}));
  Bytes headerOnly(24, 0);
  store32(headerOnly.data(), 24);
  store32(headerOnly.data() + 4, kMsgType);
  server.QueueAnswer(headerOnly);
  Conn conn(cluster);
  auto r = conn.kv().GetFullAndWatch(base::Context::Background(), "/k/", {WithPrefix()});
  ASSERT_FALSE(r.err) << r.err.Text();
  WatchResponse b;
  ASSERT_FALSE(r.value.Chan.Recv(base::Context::Background(), &b));
  EXPECT_EQ(Show(b.KVs), "/k/b@9");
  EXPECT_EQ(b.StorageGeneration, 9u);
  ASSERT_FALSE(r.value.Chan.Recv(base::Context::Background(), &b));
  EXPECT_TRUE(b.Closed);
  EXPECT_TRUE(juqerr::Is(b.Error, juqerr::kMalformed)) << b.Error.Text();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  Req w1 = Parse(reqs[1]), w2 = Parse(reqs[2]);
  EXPECT_EQ(w1.op, 5u);
  EXPECT_EQ(w1.flags, 0u);
  EXPECT_EQ(w1.storGen, 7u);
  EXPECT_EQ(w2.storGen, 9u) << "the next request asks from the last change";
}

}  // namespace
}  // namespace qdbus::kvstore
