// Merging read results: inserting one change, copying a result, and the changes between two.
#include <algorithm>
#include <utility>

#include "kvstore/kvstore.h"

namespace qdbus::kvstore {

namespace {

using KVPtr = std::shared_ptr<KV>;

// Bytewise unsigned order of keys; a key that is a prefix of another sorts first.
template <class K>
bool KeyLess(const K& a, const K& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](auto x, auto y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

KVPtr MarkedCopy(const KV& kv, ItemFlag add) {
  KVPtr c = kv.copy();
  c->Flags |= add;
  if (c->TTL.count() != 0 && (c->Flags & ItemFlagDeleted) != 0) c->Flags |= ItemFlagExpired;
  return c;
}

}  // namespace

std::shared_ptr<KV> KV::copy() const {
  auto c = std::make_shared<KV>();
  c->Key = Key;
  c->Value = Value;
  c->Generation = Generation;
  c->Flags = Flags;
  c->TTL = TTL;
  return c;
}

void GetResponse::update(std::shared_ptr<KV> kv) {
  auto it = std::lower_bound(KVs.begin(), KVs.end(), kv->Key,
                             [](const KVPtr& e, const auto& key) { return KeyLess(e->Key, key); });
  if (it != KVs.end() && !KeyLess(kv->Key, (*it)->Key)) {
    // Same key: only a strictly newer change replaces the entry.
    if (kv->Generation > (*it)->Generation) *it = std::move(kv);
    return;
  }
  KVs.insert(it, std::move(kv));
}

GetResponse GetResponse::copy() const {
  GetResponse c;
  c.StorageGeneration = StorageGeneration;
  c.More = More;
  c.KVs.reserve(KVs.size());
  for (const auto& kv : KVs) c.KVs.push_back(kv->copy());
  return c;
}

std::vector<std::shared_ptr<KV>> GetResponse::diff(const GetResponse* older, const GetResponse* newer) {
  if (newer == nullptr) return {};
  if (older == nullptr) return newer->KVs;

  std::vector<KVPtr> changes;
  const auto& o = older->KVs;
  const auto& n = newer->KVs;
  size_t i = 0, j = 0;
  while (i < o.size() || j < n.size()) {
    if (j == n.size() || (i < o.size() && KeyLess(o[i]->Key, n[j]->Key))) {
      changes.push_back(MarkedCopy(*o[i++], ItemFlagDeleted));
    } else if (i == o.size() || KeyLess(n[j]->Key, o[i]->Key)) {
      changes.push_back(MarkedCopy(*n[j++], 0));
    } else {
      if (o[i]->Generation != n[j]->Generation) changes.push_back(MarkedCopy(*n[j], 0));
      ++i;
      ++j;
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const KVPtr& a, const KVPtr& b) { return a->Generation < b->Generation; });
  if (!changes.empty() && (changes.back()->Flags & ItemFlagDeleted) != 0) {
    changes.back()->Generation = newer->StorageGeneration;
  }
  return changes;
}

}  // namespace qdbus::kvstore
