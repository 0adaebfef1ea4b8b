// Merging read results: update, copy and diff, table-driven.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kvstore/kvstore.h"

namespace qdbus::kvstore {
namespace {

using KVPtr = std::shared_ptr<KV>;

using namespace std::chrono_literals;

KVPtr E(std::string key, uint64_t gen, ItemFlag flags = 0, std::chrono::nanoseconds ttl = 0s,
        std::string value = "v") {
  auto kv = std::make_shared<KV>();
  kv->Key = std::move(key);
  kv->Value = std::move(value);
  kv->Generation = gen;
  kv->Flags = flags;
  kv->TTL = ttl;
  return kv;
}

GetResponse R(uint64_t storgen, std::vector<KVPtr> kvs) {
  GetResponse r;
  r.StorageGeneration = storgen;
  r.KVs = std::move(kvs);
  return r;
}

// "key@gen/flags" for every entry, in list order.
std::string Show(const std::vector<KVPtr>& kvs) {
  std::string s;
  for (const auto& kv : kvs) {
    if (!s.empty()) s += ' ';
    for (unsigned char c : kv->Key) {
      if (c >= 0x20 && c < 0x7f) {
        s += static_cast<char>(c);
      } else {
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        s += buf;
      }
    }
    s += '@' + std::to_string(kv->Generation);
    if (kv->Flags != 0) s += '/' + std::to_string(kv->Flags);
  }
  return s;
}

TEST(GetResponseUpdate, Table) {
  struct Case {
    const char* name;
    std::vector<KVPtr> before;
    KVPtr change;
    std::string want;
    bool replaced_by_change;  // the list now holds the change's own record
  };
  const std::string hi("\xff", 1);
  Case cases[] = {
      {"into empty list", {}, E("b", 5), "b@5", true},
      {"first", {E("b", 2), E("d", 3)}, E("a", 9), "a@9 b@2 d@3", true},
      {"middle", {E("b", 2), E("d", 3)}, E("c", 9), "b@2 c@9 d@3", true},
      {"last", {E("b", 2), E("d", 3)}, E("e", 9), "b@2 d@3 e@9", true},
      {"prefix sorts first", {E("ab", 2)}, E("a", 9), "a@9 ab@2", true},
      {"bytes compare unsigned", {E("a", 2), E(hi, 3)}, E("b", 9), "a@2 b@9 \\xff@3", true},
      {"same key, higher generation replaces", {E("b", 2), E("c", 4)}, E("c", 5, ItemFlagDeleted), "b@2 c@5/4", true},
      {"same key, equal generation keeps", {E("b", 2), E("c", 4)}, E("c", 4, ItemFlagDeleted), "b@2 c@4", false},
      {"same key, lower generation keeps", {E("b", 2), E("c", 4)}, E("c", 3), "b@2 c@4", false},
      {"deleted entry revived by newer put", {E("c", 4, ItemFlagDeleted)}, E("c", 6), "c@6", true},
  };
  for (auto& c : cases) {
    GetResponse r = R(10, c.before);
    KVPtr change = c.change;
    r.update(change);
    EXPECT_EQ(Show(r.KVs), c.want) << c.name;
    bool holds = false;
    for (const auto& kv : r.KVs) holds = holds || kv == change;
    EXPECT_EQ(holds, c.replaced_by_change) << c.name << ": the change itself is stored, not a copy";
    EXPECT_EQ(r.StorageGeneration, 10u) << c.name;
  }
}

// A watch's state keeps live keys only.
TEST(GetResponseFollow, Table) {
  struct Case {
    const char* name;
    std::vector<KVPtr> before;
    KVPtr change;
    std::string want;
  };
  Case cases[] = {
      {"a put as update", {E("b", 2)}, E("a", 5), "a@5 b@2"},
      {"a newer put replaces", {E("b", 2)}, E("b", 5), "b@5"},
      {"a newer deletion removes the key", {E("a", 2), E("b", 3), E("c", 4)}, E("b", 6, ItemFlagDeleted), "a@2 c@4"},
      {"an expiry removes the key", {E("b", 3, 0, 1s)}, E("b", 6, ItemFlagDeleted | ItemFlagExpired, 1s), ""},
      {"an older deletion changes nothing", {E("b", 7)}, E("b", 6, ItemFlagDeleted), "b@7"},
      {"a deletion of an absent key adds nothing", {E("a", 2)}, E("b", 6, ItemFlagDeleted), "a@2"},
  };
  for (auto& c : cases) {
    GetResponse r = R(10, c.before);
    r.follow(c.change);
    EXPECT_EQ(Show(r.KVs), c.want) << c.name;
  }
  GetResponse marked = R(10, {E("a", 2, ItemFlagDeleted), E("b", 3), E("c", 4, ItemFlagDeleted | ItemFlagExpired)});
  marked.dropDeleted();
  EXPECT_EQ(Show(marked.KVs), "b@3");
  EXPECT_EQ(marked.StorageGeneration, 10u);
}

TEST(GetResponseCopy, IndependentOfSource) {
  GetResponse empty;
  empty.StorageGeneration = 7;
  empty.More = true;
  GetResponse ec = empty.copy();
  EXPECT_EQ(ec.StorageGeneration, 7u);
  EXPECT_TRUE(ec.More);
  EXPECT_TRUE(ec.KVs.empty());

  GetResponse src = R(9, {E("a", 2, 0, 3s, "one"), E("b", 4, ItemFlagDeleted | ItemFlagExpired, 0s, "")});
  GetResponse c = src.copy();
  ASSERT_EQ(c.KVs.size(), 2u);
  EXPECT_EQ(c.StorageGeneration, 9u);
  EXPECT_FALSE(c.More);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(c.KVs[i], src.KVs[i]);
    EXPECT_EQ(c.KVs[i]->Key, src.KVs[i]->Key);
    EXPECT_EQ(c.KVs[i]->Value, src.KVs[i]->Value);
    EXPECT_EQ(c.KVs[i]->Generation, src.KVs[i]->Generation);
    EXPECT_EQ(c.KVs[i]->Flags, src.KVs[i]->Flags);
    EXPECT_EQ(c.KVs[i]->TTL, src.KVs[i]->TTL);
  }
  c.KVs[0]->Key[0] = 'z';
  c.KVs[0]->Value = "changed";
  c.update(E("c", 5));
  EXPECT_EQ(src.KVs[0]->Key, "a");
  EXPECT_EQ(src.KVs[0]->Value, "one");
  EXPECT_EQ(src.KVs.size(), 2u);
}

TEST(GetResponseDiff, Table) {
  struct Case {
    const char* name;
    bool has_old, has_new;
    std::vector<KVPtr> old_kvs, new_kvs;
    uint64_t new_storgen;
    std::string want;  // sorted by generation; equal generations do not occur in these cases
  };
  Case cases[] = {
      {"no new response", true, false, {E("a", 2)}, {}, 0, ""},
      {"both empty", true, true, {}, {}, 9, ""},
      {"equal generation gives nothing", true, true, {E("a", 2), E("b", 3)}, {E("a", 2), E("b", 3)}, 9, ""},
      {"higher generation gives new entry", true, true, {E("a", 2)}, {E("a", 7)}, 9, "a@7"},
      {"lower generation gives new entry", true, true, {E("a", 7)}, {E("a", 2)}, 9, "a@2"},
      {"only new", true, true, {E("a", 2)}, {E("a", 2), E("b", 5)}, 9, "b@5"},
      {"only old: deleted, last change takes storage generation", true, true, {E("a", 2), E("b", 5)}, {E("a", 2)}, 9,
       "b@9/4"},
      {"only old with TTL: deleted and expired", true, true, {E("a", 6, 0, 5s)}, {E("b", 3)}, 11, "b@3 a@11/5"},
      {"deletion the new read caught up keeps the store's flags", true, true, {E("a", 2), E("b", 3, 0, 2s)},
       {E("a", 2), E("b", 4, ItemFlagDeleted, 2s)}, 8, "b@4/4"},
      {"deleted in new, absent from old: nothing", true, true, {E("a", 2)},
       {E("a", 2), E("b", 4, ItemFlagDeleted | ItemFlagExpired, 2s)}, 8, ""},
      {"deleted in both: nothing", true, true, {E("b", 3, ItemFlagDeleted)}, {E("b", 5, ItemFlagDeleted)}, 8, ""},
      {"deleted in old, back in new", true, true, {E("b", 3, ItemFlagDeleted, 2s)}, {E("b", 6, 0, 2s)}, 8, "b@6"},
      {"old deleted entry missing from new is not reported again", true, true,
       {E("a", 3, ItemFlagDeleted, 5s), E("c", 8)}, {E("c", 8)}, 12, ""},
      {"deletion not last takes the storage generation too", true, true, {E("a", 3), E("b", 4)}, {E("b", 10)}, 12,
       "b@10 a@12/4"},
      {"sorted by generation, remaining tails", true, true, {E("m", 6), E("x", 2)},
       {E("a", 9), E("b", 4), E("m", 6)}, 20, "b@4 a@9 x@20/4"},
      {"generations compare unsigned", true, true, {}, {E("a", ~uint64_t{0}), E("b", 1)}, 5,
       "b@1 a@18446744073709551615"},
  };
  for (auto& c : cases) {
    GetResponse o = R(1, c.old_kvs), n = R(c.new_storgen, c.new_kvs);
    auto changes = GetResponse::diff(c.has_old ? &o : nullptr, c.has_new ? &n : nullptr);
    EXPECT_EQ(Show(changes), c.want) << c.name;
    EXPECT_EQ(n.StorageGeneration, c.new_storgen) << c.name << ": the new response is not changed";
    for (const auto& ch : changes) {
      for (const auto& kv : c.old_kvs) EXPECT_NE(ch, kv) << c.name << ": changes are copies";
      for (const auto& kv : c.new_kvs) EXPECT_NE(ch, kv) << c.name << ": changes are copies";
    }
  }
}

TEST(GetResponseDiff, NoOldResponseGivesTheNewListItself) {
  GetResponse n = R(9, {E("a", 5, 0, 1s), E("b", 2, ItemFlagDeleted)});
  auto changes = GetResponse::diff(nullptr, &n);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], n.KVs[0]);  // the same records, in key order, unmarked
  EXPECT_EQ(changes[1], n.KVs[1]);
  EXPECT_EQ(Show(changes), "a@5 b@2/4");
}

TEST(GetResponseDiff, CopiesAreIndependent) {
  GetResponse o = R(1, {E("a", 2), E("gone", 3, 0, 0s, "old")});
  GetResponse n = R(9, {E("a", 4, 0, 0s, "new")});
  auto changes = GetResponse::diff(&o, &n);
  ASSERT_EQ(changes.size(), 2u);
  changes[0]->Value = "x";
  changes[1]->Value = "y";
  EXPECT_EQ(o.KVs[1]->Value, "old");
  EXPECT_EQ(n.KVs[0]->Value, "new");
  EXPECT_EQ(o.KVs[1]->Flags, 0) << "the old entry is not marked";
}

}  // namespace
}  // namespace qdbus::kvstore
