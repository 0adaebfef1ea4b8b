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

// The first entry whose key is not less than key (bisection), and whether it is that key's.
std::pair<std::vector<KVPtr>::iterator, bool> Find(std::vector<KVPtr>& kvs, const std::string& key) {
  auto it = std::lower_bound(kvs.begin(), kvs.end(), key,
                             [](const KVPtr& e, const auto& k) { return KeyLess(e->Key, k); });
  return {it, it != kvs.end() && !KeyLess(key, (*it)->Key)};
}

bool Deleted(const KV& kv) { return (kv.Flags & ItemFlagDeleted) != 0; }

// The deletion of a key that the newer read no longer has. The store kept no record of it, so it
// carries the newer read's storage generation (the key was gone by then), and the expired mark
// when the key had a time to live.
KVPtr InferredDeletion(const KV& kv, uint64_t gen) {
  KVPtr c = kv.copy();
  c->Flags |= ItemFlagDeleted;
  if (c->TTL.count() != 0) c->Flags |= ItemFlagExpired;
  c->Generation = gen;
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
  auto [it, same] = Find(KVs, kv->Key);
  if (same) {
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

void GetResponse::follow(std::shared_ptr<KV> kv) {
  if (!Deleted(*kv)) {
    update(std::move(kv));
    return;
  }
  // A watch's state keeps live keys only: a newer deletion removes the key's entry.
  auto [it, same] = Find(KVs, kv->Key);
  if (same && kv->Generation > (*it)->Generation) KVs.erase(it);
}

void GetResponse::dropDeleted() {
  std::erase_if(KVs, [](const KVPtr& kv) { return Deleted(*kv); });
}

std::vector<std::shared_ptr<KV>> GetResponse::diff(const GetResponse* older, const GetResponse* newer) {
  if (newer == nullptr) return {};
  if (older == nullptr) return newer->KVs;

  // An entry marked deleted stands for a key that is gone. In the older response it was reported
  // already; in the newer one (a deletion its read caught up) it is reported only when the older
  // response still had the key, with the store's own flags.
  std::vector<KVPtr> changes;
  const auto& o = older->KVs;
  const auto& n = newer->KVs;
  size_t i = 0, j = 0;
  while (i < o.size() || j < n.size()) {
    if (j == n.size() || (i < o.size() && KeyLess(o[i]->Key, n[j]->Key))) {
      const KV& gone = *o[i++];
      if (!Deleted(gone)) changes.push_back(InferredDeletion(gone, newer->StorageGeneration));
    } else if (i == o.size() || KeyLess(n[j]->Key, o[i]->Key)) {
      const KV& added = *n[j++];
      if (!Deleted(added)) changes.push_back(added.copy());
    } else {
      const KV& was = *o[i++];
      const KV& is = *n[j++];
      if (was.Generation != is.Generation && !(Deleted(was) && Deleted(is))) changes.push_back(is.copy());
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const KVPtr& a, const KVPtr& b) { return a->Generation < b->Generation; });
  return changes;
}

}  // namespace qdbus::kvstore
