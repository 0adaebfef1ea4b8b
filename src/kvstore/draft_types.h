// Temporary stand-ins for the package's public records until the public header lands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qdbus::kvstore {

using ItemFlag = int64_t;
inline constexpr ItemFlag ItemFlagExpired = 1;
inline constexpr ItemFlag ItemFlagDeleted = 4;

struct KV {
  std::string Key;
  std::string Value;
  uint64_t Generation = 0;
  ItemFlag Flags = 0;
  std::chrono::nanoseconds TTL{0};

  std::shared_ptr<KV> copy() const;
};

using KVPtr = std::shared_ptr<KV>;

struct GetResponse {
  uint64_t StorageGeneration = 0;
  std::vector<KVPtr> KVs;
  bool More = false;

  void update(KVPtr kv);
  GetResponse copy() const;
  static std::vector<KVPtr> diff(const GetResponse* older, const GetResponse* newer);
};

}  // namespace qdbus::kvstore
