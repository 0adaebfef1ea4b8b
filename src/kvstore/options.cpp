// Options of one request and their validation.
#include <utility>

#include "base/fatal.h"
#include "kvstore/internal.h"

namespace qdbus::kvstore {

void opCtx::setRange() {
  rangeReq = true;
  if (op == OpGet) op = OpGetRange;
}

void opCtx::prepare() {
  // Invalid combinations are the caller's mistakes, checked in this order.
  if (!multi && (!key || key->empty())) base::Fatal("kv: empty key");
  if (rangeReq && op != OpGetRange && op != OpWatch)
    base::Fatal("kv: range requests can be used only with GET and WATCH");
  if (storGen != 0 && itemGen > storGen) base::Fatal("kv: item generation can't be greater than storage generation");
  if (contKey && !rangeReq) base::Fatal("kv: WithContinue can only be used with ranged requests");
  if (multi && op != OpPut && op != OpDelete) base::Fatal("kv: incorrect MULTI command, only PUT and DELETE supported");
  if (multi && key) base::Fatal("kv: non-empty key for multi command");
  if (multi && val) base::Fatal("kv: non-empty val for multi command");
  if (multi && itemFlags != 0) base::Fatal("kv: non-empty item flags for multi command");
  if (multi && itemGen != 0) base::Fatal("kv: non-zero item generation for multi command");
  if (multi && ttl != 0) base::Fatal("kv: non-zero TTL for multi command");
  if (multi && rangeReq) base::Fatal("kv: range request for multi command");

  if (contKey) {
    msgFlags |= FlagContinue;
    key = *contKey;
  }
  if ((op == OpWatch || (op == OpGet && getRanged)) && !rangeReq) {
    std::string end = key.value_or(std::string());
    end.push_back('\0');
    val = std::move(end);
    setRange();
  }
}

opCtx buildOpCtx(Op op, std::optional<std::string> key, std::optional<std::string> val, bool multi,
                 const OpOpts& options) {
  opCtx c;
  c.op = op;
  c.key = std::move(key);
  c.val = std::move(val);
  c.multi = multi;
  for (const auto& o : options) o(c);
  c.prepare();
  return c;
}

std::optional<std::string> getPrefix(const std::string& key) {
  std::string end = key;
  for (size_t i = end.size(); i > 0; --i) {
    auto& b = reinterpret_cast<unsigned char&>(end[i - 1]);
    if (b < 0xFF) {
      ++b;
      end.resize(i);
      return end;
    }
  }
  return std::nullopt;
}

OpOpt WithPrefix() {
  return [](opCtx& c) {
    c.val = getPrefix(c.key.value_or(std::string()));
    c.setRange();
  };
}

OpOpt WithContinue(std::string key) {
  return [key = std::move(key)](opCtx& c) { c.contKey = key; };
}

OpOpt WithStorageGeneration(uint64_t generation) {
  return [generation](opCtx& c) { c.storGen = generation; };
}

OpOpt WithItemGeneration(uint64_t generation) {
  return [generation](opCtx& c) { c.itemGen = generation; };
}

OpOpt WithWatchHandleError(std::function<base::Error(base::Error)> handler) {
  return [handler = std::move(handler)](opCtx& c) { c.watchHandleErrorFn = handler; };
}

OpOpt WithWatchDeliver(WatchDeliverFn deliver) {
  // Shared, so that the options applied to each request of the watch copy no function.
  auto shared = std::make_shared<const WatchDeliverFn>(std::move(deliver));
  return [shared = std::move(shared)](opCtx& c) { c.watchDeliverFn = shared; };
}

OpOpt WithRequestHold(std::shared_ptr<const void> hold) {
  return [hold = std::move(hold)](opCtx& c) { c.hold = hold; };
}

OpOpt WithGivenUpEnd(std::function<void(base::Error)> ended) {
  auto shared = std::make_shared<const std::function<void(base::Error)>>(std::move(ended));
  return [shared = std::move(shared)](opCtx& c) { c.givenUpEnd = shared; };
}

OpOpt withFlags(Flag flags) {
  return [flags](opCtx& c) { c.msgFlags |= flags; };
}

OpOpt withGetRanged() {
  return [](opCtx& c) { c.getRanged = true; };
}

const base::Error& ErrMaxMsgSize() {
  static const base::Error err = base::NewError("kv: max message size exceeded");
  return err;
}

namespace {
// Made at start-up, before any operation.
[[maybe_unused]] const base::Error& errMaxMsgSizeAtStart = ErrMaxMsgSize();
}  // namespace

}  // namespace qdbus::kvstore
