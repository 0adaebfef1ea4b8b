// Item codec, response walk and option validation, on raw bytes (no connection).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kvstore/internal.h"
#include "kvstore/kvstore.h"

// Raw items below name only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qdbus::kvstore {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One raw item of a response, each field as the server could send it.
struct RawItem {
  // Each field here is written into the head as given, so a case can set a generation or time to
  // live that kv2item would never produce.
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
  // A size of 0 is replaced by the natural size computed in append, which also counts the trailer,
  // so a trailer given without a size lies inside the item.
  uint32_t size = 0;  // 0: 56 + key + value
  std::string key;
  std::string value;
  // UINT32_MAX stands for "derive from the strings", so any other value, zero included, is written
  // as given and can disagree with the bytes carried.
  uint32_t keySize = UINT32_MAX;     // UINT32_MAX: key.size()
  // The default offset equals the key size, the layout kv2item writes, where the value starts
  // right after the key.
  uint32_t valueOffset = UINT32_MAX; // UINT32_MAX: key.size()
  uint32_t valueSize = UINT32_MAX;   // UINT32_MAX: value.size()
  // The trailer is appended after the value; whether the walk treats it as part of this item or as
  // the next item's head depends on size and valueSize.
  std::string trailer;               // bytes behind the value (inside or outside size)
};

// Appends one item's head and bytes to b, writing each head field raw so a case can build both
// valid and broken items.
void append(Bytes& b, const RawItem& it) {
  size_t at = b.size();
  // The 0xA5 fill shows that the reader depends on none of the head bytes that no store below
  // writes.
  b.resize(at + kItemHeadSize, 0xA5);  // reserved and padding hold junk
  // p is only valid until the inserts below, which may reallocate b, so every store through it
  // comes first.
  uint8_t* p = b.data() + at;
  store64(p + kItemGeneration, it.generation);
  store64(p + kItemTTL, it.ttl);
  store32(p + kItemFlags, it.flags);
  // Worked example: key "a", value "1" and no trailer give 56 + 1 + 1 = 58.
  uint32_t natural = uint32_t(kItemHeadSize + it.key.size() + it.value.size() + it.trailer.size());
  store32(p + kItemSize, it.size ? it.size : natural);
  store32(p + kItemKeySize, it.keySize == UINT32_MAX ? uint32_t(it.key.size()) : it.keySize);
  set_value_offset(p, it.valueOffset == UINT32_MAX ? uint32_t(it.key.size()) : it.valueOffset);
  set_value_size(p, it.valueSize == UINT32_MAX ? uint32_t(it.value.size()) : it.valueSize);
  b.insert(b.end(), it.key.begin(), it.key.end());
  b.insert(b.end(), it.value.begin(), it.value.end());
  b.insert(b.end(), it.trailer.begin(), it.trailer.end());
}

// A response message: head, then the items. itemsSize/len override the natural values.
Bytes response(const std::vector<RawItem>& items, uint64_t storGen = 7, uint32_t flags = 0,
               int64_t itemsSize = -1, int64_t len = -1) {
  // The head starts zeroed so any head field not written below reads as 0.
  Bytes b(kMsgHeadSize, 0);
  for (const auto& it : items) append(b, it);
  // The length word at offset 0 is the full message size unless len overrides it.
  store32(b.data(), uint32_t(len >= 0 ? len : int64_t(b.size())));
  store32(b.data() + 4, kMsgType);
  store32(b.data() + kOffMsgFlags, flags);
  store64(b.data() + kOffStorGen, storGen);
  // The natural items size is every byte behind the head; an override lets it claim more or fewer
  // bytes than the message carries.
  store32(b.data() + kOffItemsSize, uint32_t(itemsSize >= 0 ? itemsSize : int64_t(b.size() - kMsgHeadSize)));
  // Only a smaller len cuts the buffer; a larger one changes the length word alone, so the message
  // can end before its items size does.
  if (len >= 0 && size_t(len) < b.size()) b.resize(size_t(len));
  return b;
}

std::span<const uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

TEST(ItemCodec, WritesEveryFieldAndReadsItBack) {
  struct Case {
    const char* name;
    KV kv;
    uint64_t wantTTL;
  };
  const Case cases[] = {
      {"key and value", KV{"k", "vv", 9, ItemFlagDeleted | ItemFlagExpired, 0s}, 0},
      {"ttl 1.9s is sent as 1", KV{"key", "", 0, 0, 1900ms}, 1},
      {"ttl 0.999s is sent as 0", KV{"key", "x", 0, 0, 999ms}, 0},
      {"binary key and value", KV{std::string("\0\xff", 2), std::string("a\0b", 3), 1, 0, 5s}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight spare 0xEE bytes behind the item reveal any write past its end and show which head
    // bytes kv2item leaves untouched.
    Bytes b(kItemHeadSize + c.kv.Key.size() + c.kv.Value.size() + 8, 0xEE);
    uint8_t* end = kv2item(b.data(), c.kv);
    // n excludes the spare bytes: for "k" and "vv" it is 56 + 1 + 2 = 59.
    const size_t n = kItemHeadSize + c.kv.Key.size() + c.kv.Value.size();
    EXPECT_EQ(end, b.data() + n);
    EXPECT_EQ(load64(b.data() + kItemGeneration), c.kv.Generation);
    EXPECT_EQ(load64(b.data() + kItemTTL), c.wantTTL);
    EXPECT_EQ(load32(b.data() + kItemFlags), uint32_t(c.kv.Flags));
    EXPECT_EQ(load32(b.data() + kItemSize), n);
    EXPECT_EQ(load32(b.data() + kItemKeySize), c.kv.Key.size());
    EXPECT_EQ(get_value_offset(b.data()), c.kv.Key.size());
    EXPECT_EQ(get_value_size(b.data()), c.kv.Value.size());
    EXPECT_EQ(load64(b.data() + 16), 0xEEEEEEEEEEEEEEEEull) << "reserved words are left alone";
    EXPECT_EQ(load32(b.data() + 52), 0xEEEEEEEEu) << "padding is left alone";
    EXPECT_EQ(b[n], 0xEE) << "nothing is written behind the item";
    KV back = item2kv(b.data());
    EXPECT_EQ(back.Key, c.kv.Key);
    EXPECT_EQ(back.Value, c.kv.Value);
    EXPECT_EQ(back.Generation, c.kv.Generation);
    EXPECT_EQ(back.Flags, c.kv.Flags);
    // The read-back time to live is whole seconds, so 1900ms comes back as 1s and 999ms as 0s.
    EXPECT_EQ(back.TTL, std::chrono::seconds(c.wantTTL));
  }
}

// The value string is empty and the two value bytes come only from the trailer through valueSize,
// so the reader must take the value from the size fields, not from where the key ends.
TEST(ItemCodec, ReadsFlagsZeroExtendedAndValueAtItsOffset) {
  // The value is read at value_offset, which need not follow the key.
  Bytes b = response({RawItem{.flags = 0x80000005u, .key = "key", .value = "", .valueOffset = 3,
                              .valueSize = 2, .trailer = "VV"}});
  // The natural size is 56 + 3 + 0 + 2 = 61, and the value ends at 56 + 3 + 2 = 61, so the item
  // fits exactly and the walk stops at the items size.
  auto got = readItems(span(b));
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0]->Flags, ItemFlag(0x80000005u));
  EXPECT_EQ(got.value[0]->Value, "VV");
}

// 9223372036 equals the longest whole-second count a nanosecond duration holds, so it passes
// unchanged, while 1 << 56 is above it and saturates.
TEST(ItemCodec, HugeTimeToLiveSaturates) {
  auto got = readItems(span(response({{.ttl = uint64_t(1) << 56, .key = "k"}, {.ttl = 9223372036, .key = "l"}})));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0]->TTL, std::chrono::nanoseconds::max());
  EXPECT_EQ(got.value[1]->TTL, 9223372036s);
}

TEST(ResponseWalk, WellFormedResponses) {
  // Items size 0: nothing.
  auto none = readItems(span(response({}, 3, 1)));
  // Items size 0 means the walk loop never runs, so storage generation 3 and flags 1 do not
  // matter.
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  // Two items, in order, with ttl read as seconds.
  auto two = readItems(span(response({{.generation = 4, .ttl = 5, .key = "a", .value = "1"},
                                      {.generation = 5, .key = "b", .value = ""}})));
  ASSERT_FALSE(two.err) << two.err.Text();
  ASSERT_EQ(two.value.size(), 2u);
  EXPECT_EQ(*two.value[0], (KV{"a", "1", 4, 0, 5s}));
  EXPECT_EQ(*two.value[1], (KV{"b", "", 5, 0, 0s}));

  // A size field larger than 56 + key + value: the walk steps by key and value only, so the
  // bytes behind the value are read as the next item's head.
  Bytes inner;
  // The inner item is 57 bytes: a head plus the key "z".
  append(inner, RawItem{.generation = 9, .key = "z"});
  std::string behind(inner.begin(), inner.end());
  // The walk steps 56 + 1 = 57 bytes past the outer item's start, which is exactly where the
  // trailer's copied head begins, so the same bytes are decoded twice.
  auto stepped = readItems(span(response({{.generation = 1, .size = uint32_t(56 + 1 + behind.size()), .key = "x",
                                           .trailer = behind}})));
  ASSERT_FALSE(stepped.err) << stepped.err.Text();
  ASSERT_EQ(stepped.value.size(), 2u);
  EXPECT_EQ(stepped.value[1]->Key, "z");
  EXPECT_EQ(stepped.value[1]->Generation, 9u);
}

// Every case below must fail with code 2 and return no items, even when earlier items were decoded
// before the failure.
TEST(ResponseWalk, MalformedResponsesGiveCode2AndNothing) {
  // This well-formed item is 56 + 1 + 1 = 58 bytes, and several items sizes below are built from
  // that count.
  const RawItem ok{.generation = 2, .key = "a", .value = "1"};
  struct Case {
    const char* name;
    Bytes msg;
  };
  // In the 32-bit wrap cases, 56 + 0xFFFFFFF0 would wrap to 40 and 56 + 0xFFFFFFFE + 1 to 55, both
  // within the item, so only 64-bit sums catch them.
  const Case cases[] = {
      {"second item's size runs past the items size",
       [&] {
         // The second item starts at 58 and claims 200 bytes, but only 57 remain in the items
         // area.
         Bytes b = response({ok, {.generation = 3, .size = 200, .key = "b"}});
         return b;
       }()},
      {"items size beyond the message", response({ok}, 7, 0, 500)},
      {"items size one byte beyond the message", response({ok}, 7, 0, 56 + 2 + 1)},
      {"key runs past the item", response({ok, {.key = "b", .keySize = 9}})},
      {"value runs past the item", response({ok, {.key = "b", .value = "v", .valueSize = 2}})},
      {"value offset runs past the item", response({ok, {.key = "b", .value = "v", .valueOffset = 4}})},
      {"huge key size does not wrap", response({ok, {.key = "b", .keySize = 0xFFFFFFF0u}})},
      {"huge value offset does not wrap", response({ok, {.key = "b", .value = "v", .valueOffset = 0xFFFFFFFEu}})},
      {"item head cut by the items size", response({ok}, 7, 0, 56 + 2 + 20)},
      {"first item missing: items size below one head", response({ok}, 7, 0, 10)},
      {"message shorter than its head", response({}, 7, 0, 0, 100)},
      {"len shorter than the items", response({ok}, 7, 0, -1, 110)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readItems(span(c.msg));
    // readItems drops the items already decoded when the walk fails, so the value stays empty even
    // after the first good item.
    EXPECT_TRUE(isLibError(got.err, 2)) << got.err.Text();
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(ResponseWalk, FirstItemGeneration) {
  // Only the first item is checked, and its generation is read straight from its head.
  auto g = firstItemGeneration(span(response({{.generation = 42, .key = "k"}})));
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.value, 42u);
  // The failing inputs are: no items; an items size of 40, below one head; a key size of 2 with a
  // one-byte key, giving 58 > 57; and a message cut to 60 bytes.
  for (const Bytes& bad : {response({}), response({{.generation = 42, .key = "k"}}, 7, 0, 40),
                           response({{.generation = 42, .key = "k", .keySize = 2}}), response({}, 1, 0, 0, 60)}) {
    EXPECT_TRUE(isLibError(firstItemGeneration(span(bad)).err, 2));
  }
}

TEST(Options, PrefixEnd) {
  struct Case {
    std::string key;
    std::optional<std::string> end;
  };
  // The expected ends drop trailing 0xff bytes and add one to the last byte left: "/" becomes "0",
  // and "a\xff\xff" becomes "b". An empty key, or one made only of 0xff bytes, has no end.
  const Case cases[] = {
      {"/ha/client/", "/ha/client0"},
      {"a\xff\xff", "b"},
      {"\xff\xff", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0", 2), std::string("a\1", 2)},
      {"\xfe", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(getPrefix(c.key), c.end) << c.key;
}

TEST(Options, Derivations) {
  // Continuation key replaces the key and sets flag 4; the range end stays.
  opCtx c = buildOpCtx(OpGet, "a", std::nullopt, false, {WithPrefix(), WithContinue("ab")});
  EXPECT_EQ(c.op, OpGetRange);
  EXPECT_EQ(c.key, "ab");
  EXPECT_EQ(c.val, "b");
  EXPECT_EQ(c.msgFlags, FlagContinue);
  // An empty continuation key still counts.
  c = buildOpCtx(OpGet, "a", std::nullopt, false, {WithPrefix(), WithContinue("")});
  EXPECT_EQ(c.key, "");
  EXPECT_EQ(c.msgFlags, FlagContinue);
  // A single-key ranged read and a watch: key and one zero byte.
  c = buildOpCtx(OpGet, "k", std::nullopt, false, {withGetRanged()});
  EXPECT_EQ(c.op, OpGetRange);
  EXPECT_EQ(c.val, std::string("k\0", 2));
  c = buildOpCtx(OpWatch, "k", std::nullopt, false, {});
  EXPECT_EQ(c.op, OpWatch);
  EXPECT_TRUE(c.rangeReq);
  EXPECT_EQ(c.val, std::string("k\0", 2));
  // A prefix watch keeps its own end and code.
  c = buildOpCtx(OpWatch, "/ha/client/", std::nullopt, false, {WithPrefix()});
  EXPECT_EQ(c.op, OpWatch);
  EXPECT_EQ(c.val, "/ha/client0");
  // Storage generation 0 lets any item generation pass.
  c = buildOpCtx(OpPut, "k", "v", false, {WithItemGeneration(99)});
  EXPECT_EQ(c.itemGen, 99u);
  c = buildOpCtx(OpPut, "k", "v", false, {WithStorageGeneration(6), WithItemGeneration(6)});
  EXPECT_EQ(c.storGen, 6u);
  // Flags accumulate.
  c = buildOpCtx(OpDelete, "k", std::nullopt, false, {withFlags(8), withFlags(16)});
  // The flags are combined bit by bit: 8 | 16 = 24.
  EXPECT_EQ(c.msgFlags, 24);
}

// Each invalid combination stops the process with status 2 and its message, in this order of
// checks: a case that breaks two rules reports the earlier one.
TEST(OptionsDeathTest, ValidationInOrder) {
  // The threadsafe style runs each death statement in a fresh copy of the test binary, so no other
  // threads are carried into the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    Op op;
    std::optional<std::string> key;
    bool multi;
    std::function<OpOpts()> options;
  };
  // setCtx turns a plain function into an option, so a case can set opCtx fields directly rather
  // than through a named option.
  auto setCtx = [](auto f) { return OpOpts{[f](opCtx& c) { f(c); }}; };
  // The first two cases show that an empty string and a missing key are both rejected as an empty
  // key when the command is not multi.
  const Case cases[] = {
      {"kv: empty key", OpGet, "", false, [] { return OpOpts{WithPrefix()}; }},
      {"kv: empty key", OpPut, std::nullopt, false, [] { return OpOpts{}; }},
      {"kv: range requests can be used only with GET and WATCH", OpPut, "k", false,
       [] { return OpOpts{WithPrefix()}; }},
      {"kv: item generation can't be greater than storage generation", OpPut, "k", false,
       [] { return OpOpts{WithStorageGeneration(5), WithItemGeneration(6)}; }},
      {"kv: WithContinue can only be used with ranged requests", OpGet, "k", false,
       [] { return OpOpts{WithContinue("k")}; }},
      {"kv: WithContinue can only be used with ranged requests", OpPut, std::nullopt, true,
       [] { return OpOpts{WithContinue("k")}; }},
      {"kv: incorrect MULTI command, only PUT and DELETE supported", OpGet, std::nullopt, true,
       [] { return OpOpts{}; }},
      {"kv: non-empty key for multi command", OpPut, "k", true, [] { return OpOpts{}; }},
      {"kv: non-empty val for multi command", OpPut, std::nullopt, true,
       [&] { return setCtx([](opCtx& c) { c.val = "v"; }); }},
      {"kv: non-empty item flags for multi command", OpDelete, std::nullopt, true,
       [&] { return setCtx([](opCtx& c) { c.itemFlags = 4; }); }},
      {"kv: non-zero item generation for multi command", OpPut, std::nullopt, true,
       [] { return OpOpts{WithItemGeneration(1)}; }},
      {"kv: non-zero TTL for multi command", OpPut, std::nullopt, true,
       [&] { return setCtx([](opCtx& c) { c.ttl = 1; }); }},
      // A ranged multi-item request meets the range rule first.
      {"kv: range requests can be used only with GET and WATCH", OpDelete, std::nullopt, true,
       [&] { return setCtx([](opCtx& c) { c.setRange(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The regex is anchored at both ends, so the process must print exactly the message and one
    // newline, with no other output.
    EXPECT_EXIT(buildOpCtx(c.op, c.key, std::nullopt, c.multi, c.options()), testing::ExitedWithCode(2),
                testing::ContainsRegex(std::string("^") + c.message + "\n$"));
  }
}

}  // namespace
}  // namespace qdbus::kvstore
