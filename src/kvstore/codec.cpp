// Item codec and response walk. Responses are outside input: every length is checked against
// the bytes of the message before anything is read.
#include <chrono>
#include <cstring>

#include "kvstore/internal.h"

namespace qdbus::kvstore {

uint8_t* kv2item(uint8_t* pos, std::string_view key, std::string_view value, uint64_t generation,
                 ItemFlag flags, uint64_t ttlSeconds) {
  const uint32_t keySize = uint32_t(key.size());
  const uint32_t valueSize = uint32_t(value.size());
  store64(pos + kItemGeneration, generation);
  store64(pos + kItemTTL, ttlSeconds);
  store32(pos + kItemFlags, uint32_t(flags));
  store32(pos + kItemSize, uint32_t(kItemHeadSize + key.size() + value.size()));
  store32(pos + kItemKeySize, keySize);
  set_value_offset(pos, keySize);
  set_value_size(pos, valueSize);
  uint8_t* p = pos + kItemHeadSize;
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return p + value.size();
}

uint8_t* kv2item(uint8_t* pos, const KV& kv) {
  // Whole seconds, the fraction dropped (toward zero).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kv.TTL).count();
  return kv2item(pos, kv.Key, kv.Value, kv.Generation, kv.Flags, uint64_t(seconds));
}

KV item2kv(const uint8_t* item) {
  KV kv;
  const uint32_t keySize = load32(item + kItemKeySize);
  const uint8_t* key = item + kItemHeadSize;
  kv.Key.assign(reinterpret_cast<const char*>(key), keySize);
  kv.Value.assign(reinterpret_cast<const char*>(key + get_value_offset(item)), get_value_size(item));
  kv.Generation = load64(item + kItemGeneration);
  kv.Flags = ItemFlag(load32(item + kItemFlags));
  // Whole seconds; a time to live beyond what the duration holds (about 292 years) is kept as
  // the longest one rather than wrapped.
  constexpr uint64_t kMaxSeconds = uint64_t(std::chrono::nanoseconds::max().count() / 1000000000);
  const uint64_t ttl = load64(item + kItemTTL);
  kv.TTL = ttl > kMaxSeconds ? std::chrono::nanoseconds::max()
                             : std::chrono::nanoseconds(std::chrono::seconds(int64_t(ttl)));
  return kv;
}

namespace {

// The items area of a response, or none when the message is shorter than its head or its
// items size runs past the message.
std::optional<std::span<const uint8_t>> itemsArea(std::span<const uint8_t> msg) {
  if (msg.size() < kMsgHeadSize) return std::nullopt;
  const uint64_t itemsSize = load32(msg.data() + kOffItemsSize);
  if (itemsSize > msg.size() - kMsgHeadSize) return std::nullopt;
  return msg.subspan(kMsgHeadSize, size_t(itemsSize));
}

// Whether the item at offset lies whole inside items: its head, its declared size, and its key
// and value inside that size. All sums in 64 bits, so no field can wrap them.
bool itemFits(std::span<const uint8_t> items, uint64_t offset) {
  const uint64_t limit = items.size();
  if (offset + kItemHeadSize > limit) return false;
  const uint8_t* item = items.data() + offset;
  const uint64_t size = load32(item + kItemSize);
  if (offset + size > limit) return false;
  const uint64_t keyEnd = kItemHeadSize + uint64_t(load32(item + kItemKeySize));
  const uint64_t valueEnd = kItemHeadSize + uint64_t(get_value_offset(item)) + get_value_size(item);
  return keyEnd <= size && valueEnd <= size;
}

}  // namespace

base::Error onEachItem(std::span<const uint8_t> msg, const std::function<void(const uint8_t* item)>& cb) {
  auto items = itemsArea(msg);
  if (!items) return errMalformed();
  const uint64_t limit = items->size();
  uint64_t offset = 0;
  while (offset < limit) {
    if (!itemFits(*items, offset)) return errMalformed();
    const uint8_t* item = items->data() + offset;
    cb(item);
    // Steps by the key and value actually carried, never by the size field.
    offset += kItemHeadSize + uint64_t(load32(item + kItemKeySize)) + get_value_size(item);
  }
  return base::Error();
}

base::Result<std::vector<std::shared_ptr<KV>>> readItems(std::span<const uint8_t> msg) {
  std::vector<std::shared_ptr<KV>> kvs;
  base::Error err = onEachItem(msg, [&](const uint8_t* item) { kvs.push_back(std::make_shared<KV>(item2kv(item))); });
  if (err) return {{}, err};
  return {std::move(kvs), base::Error()};
}

base::Result<uint64_t> firstItemGeneration(std::span<const uint8_t> msg) {
  auto items = itemsArea(msg);
  if (!items || !itemFits(*items, 0)) return {0, errMalformed()};
  return {load64(items->data() + kItemGeneration), base::Error()};
}

}  // namespace qdbus::kvstore
