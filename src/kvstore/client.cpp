// The client object and the operations that take one request each.
#include <cstring>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/watch_internal.h"
#include "juq_io/juqerr/error.h"
#include "juq_io/rpc/mds_client.h"

namespace qdbus::kvstore {

// ---------------------------------------------------------------------------------------------
// Library errors and request messages.

base::Error libError(uint32_t code) { return juqerr::New(code); }

bool isLibError(const base::Error& err, uint32_t code) { return juqerr::Is(err, code); }

base::Error errMalformed() { return libError(juqerr::kMalformed); }

std::span<uint8_t> requestMsg::request() const {
  return {msg_.Body(), msg_.Size()};
}

std::optional<std::span<const uint8_t>> requestMsg::response() const {
  auto resp = msg_.GetResponse();
  if (!resp) return std::nullopt;
  // The whole response as the library received it: its header's len counts every byte.
  return std::span<const uint8_t>(resp->Body(), resp->Size());
}

void requestMsg::release() {
  if (!msg_) return;
  msg_.Release();
  msg_ = rpc::ClntReqMsg();
}

namespace {

// Sizes on the wire are 32-bit; a request that cannot be described in 32 bits is refused
// rather than allocated too small.
constexpr uint64_t kMaxWireSize = std::numeric_limits<uint32_t>::max();

void writeHead(uint8_t* body, const opCtx& c, uint32_t maxMsgSize, uint32_t itemsSize) {
  store32(body + kOffOp, uint32_t(c.op));
  store32(body + kOffMsgFlags, uint32_t(c.msgFlags));
  store64(body + kOffStorGen, c.storGen);
  store32(body + kOffMaxMsgSize, maxMsgSize);
  store32(body + kOffItemsSize, itemsSize);
}

// Submits a built request and gives its response in place (valid while msg is held). A request
// that succeeded without a response attached is malformed (library code 2).
base::Result<std::span<const uint8_t>> roundTrip(rpc::MDSClient* mds, const base::Context& ctx, requestMsg& msg) {
  if (base::Error err = mds->SubmitMsg(ctx, msg.msg())) return {{}, err};
  auto resp = msg.response();
  if (!resp) return {{}, errMalformed()};
  return {*resp, base::Error()};
}

// Storage generation and first item's generation of a single-key answer.
struct genPair {
  uint64_t storGen = 0;
  uint64_t gen = 0;
};

base::Result<genPair> singleAnswer(rpc::MDSClient* mds, const base::Context& ctx, requestMsg& msg) {
  auto resp = roundTrip(mds, ctx, msg);
  if (resp.err) return {{}, resp.err};
  auto gen = firstItemGeneration(resp.value);
  if (gen.err) return {{}, gen.err};
  return {genPair{load64(resp.value.data() + kOffStorGen), gen.value}, base::Error()};
}

// Every item's key and generation, in order.
base::Result<std::vector<Item>> readKeys(std::span<const uint8_t> msg) {
  std::vector<Item> items;
  base::Error err = onEachItem(msg, [&](const uint8_t* item) {
    items.push_back(Item{std::string(reinterpret_cast<const char*>(item + kItemHeadSize), load32(item + kItemKeySize)),
                         load64(item + kItemGeneration)});
  });
  if (err) return {{}, err};
  return {std::move(items), base::Error()};
}

base::Result<requestMsg> allocRequest(rpc::MDSClient* mds, const opCtx& c, uint32_t size) {
  auto m = mds->AllocMsg(kMsgType, size);
  if (m.err) return {{}, m.err};
  if (c.hold) m.value.HoldUntilFreed(c.hold);
  if (c.givenUpEnd) m.value.OnGivenUpEnd([ended = c.givenUpEnd](base::Error err) { (*ended)(std::move(err)); });
  return {requestMsg(std::move(m.value)), base::Error()};
}

OpOpts plus(const OpOpts& options, OpOpt extra) {
  OpOpts all;
  all.reserve(options.size() + 1);
  all.insert(all.end(), options.begin(), options.end());
  all.push_back(std::move(extra));
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction.

Client::Client(rpc::MDSClient* mds) : mds_(mds), watchers_(std::make_unique<watchRegistry>()) {}

std::unique_ptr<Client> NewClient(rpc::MDSClient* mds) {
  if (mds == nullptr) base::Fatal("kv: mds is nil");
  return std::unique_ptr<Client>(new Client(mds));
}

// ---------------------------------------------------------------------------------------------
// Building requests.

base::Result<newMessageResult> Client::newMessage(Op op, const std::string& key, const std::string& val,
                                                  const OpOpts& options) {
  newMessageResult r;
  r.ctx = buildOpCtx(op, key, val.empty() ? std::nullopt : std::optional<std::string>(val), false, options);
  static const std::string kEmpty;
  const std::string& k = r.ctx.key ? *r.ctx.key : kEmpty;
  const std::string& v = r.ctx.val ? *r.ctx.val : kEmpty;
  const uint64_t itemsSize = kItemHeadSize + uint64_t(k.size()) + v.size();
  const uint64_t total = kMsgHeadSize + itemsSize;
  if (total > kMaxWireSize) return {{}, ErrMaxMsgSize()};
  auto alloc = allocRequest(mds_, r.ctx, uint32_t(total));
  if (alloc.err) return {{}, alloc.err};
  r.msg = std::move(alloc.value);
  uint8_t* body = r.msg.request().data();
  writeHead(body, r.ctx, mds_->MaxMsgSize(), uint32_t(itemsSize));
  kv2item(msg2item(body), k, v, r.ctx.itemGen, r.ctx.itemFlags, r.ctx.ttl);
  return {std::move(r), base::Error()};
}

base::Result<requestMsg> Client::newMultiMessage(Op op, const std::vector<KV>& kvs, const OpOpts& options) {
  if (kvs.empty()) base::Fatal("kv: zero items in multi command");
  opCtx c = buildOpCtx(op, std::nullopt, std::nullopt, true, options);
  uint64_t itemsSize = 0;
  for (const auto& kv : kvs) {
    if (kv.Key.empty()) base::Fatal("kv: empty key");
    itemsSize += kItemHeadSize + uint64_t(kv.Key.size()) + kv.Value.size();
  }
  const uint64_t total = kMsgHeadSize + itemsSize;
  const uint32_t maxMsgSize = mds_->MaxMsgSize();
  if (total > maxMsgSize) return {{}, ErrMaxMsgSize()};
  auto alloc = allocRequest(mds_, c, uint32_t(total));
  if (alloc.err) return {{}, alloc.err};
  uint8_t* body = alloc.value.request().data();
  writeHead(body, c, maxMsgSize, uint32_t(itemsSize));
  uint8_t* pos = msg2item(body);
  for (const auto& kv : kvs) pos = kv2item(pos, kv);
  return {std::move(alloc.value), base::Error()};
}

// ---------------------------------------------------------------------------------------------
// Single requests.

base::Result<getResult> Client::get(const base::Context& ctx, const std::string& key, const OpOpts& options) {
  auto built = newMessage(OpGet, key, std::string(), options);
  if (built.err) return {{}, built.err};
  auto resp = roundTrip(mds_, ctx, built.value.msg);
  if (resp.err) return {{}, resp.err};
  auto kvs = readItems(resp.value);
  if (kvs.err) return {{}, kvs.err};
  getResult r;
  r.resp.StorageGeneration = load64(resp.value.data() + kOffStorGen);
  r.resp.More = (load32(resp.value.data() + kOffMsgFlags) & uint32_t(FlagMore)) != 0;
  r.resp.KVs = std::move(kvs.value);
  r.ctx = std::move(built.value.ctx);
  return {std::move(r), base::Error()};
}

base::Result<GetResponse> Client::Get(const base::Context& ctx, const std::string& key, const OpOpts& options) {
  auto r = get(ctx, key, options);
  if (r.err) return {{}, r.err};
  return {std::move(r.value.resp), base::Error()};
}

base::Result<PutResponse> Client::Put(const base::Context& ctx, const std::string& key, const std::string& val,
                                      const OpOpts& options) {
  auto built = newMessage(OpPut, key, val, options);
  if (built.err) return {{}, built.err};
  auto a = singleAnswer(mds_, ctx, built.value.msg);
  if (a.err) return {{}, a.err};
  if (a.value.gen == 0) return {{}, libError(juqerr::kGenerationMismatch)};
  return {PutResponse{a.value.storGen, a.value.gen}, base::Error()};
}

base::Result<PutResponse> Client::Create(const base::Context& ctx, const std::string& key, const std::string& val,
                                         const OpOpts& options) {
  auto r = Put(ctx, key, val, plus(options, WithItemGeneration(1)));
  if (isLibError(r.err, juqerr::kGenerationMismatch)) return {{}, libError(juqerr::kAlreadyExists)};
  return r;
}

base::Result<KeepAliveResponse> Client::KeepAlive(const base::Context& ctx, const std::string& key,
                                                  const OpOpts& options) {
  auto built = newMessage(OpKeepAlive, key, std::string(), options);
  if (built.err) return {{}, built.err};
  auto a = singleAnswer(mds_, ctx, built.value.msg);
  if (a.err) return {{}, a.err};
  return {KeepAliveResponse{a.value.storGen, a.value.gen}, base::Error()};
}

base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, const std::string& key,
                                            const OpOpts& options) {
  auto built = newMessage(OpDelete, key, std::string(), plus(options, withFlags(FlagDeleteOne)));
  if (built.err) return {{}, built.err};
  auto a = singleAnswer(mds_, ctx, built.value.msg);
  if (a.err) return {{}, a.err};
  if (a.value.gen == 0) return {{}, libError(juqerr::kNotFound)};
  return {DeleteResponse{a.value.storGen, a.value.gen}, base::Error()};
}

namespace {

template <class R>
base::Result<R> multiAnswer(rpc::MDSClient* mds, const base::Context& ctx, base::Result<requestMsg> built) {
  if (built.err) return {{}, built.err};
  auto resp = roundTrip(mds, ctx, built.value);
  if (resp.err) return {{}, resp.err};
  auto items = readKeys(resp.value);
  if (items.err) return {{}, items.err};
  return {R{load64(resp.value.data() + kOffStorGen), std::move(items.value)}, base::Error()};
}

}  // namespace

base::Result<MultiPutResponse> Client::MultiPut(const base::Context& ctx, const std::vector<KV>& kvs,
                                                const OpOpts& options) {
  return multiAnswer<MultiPutResponse>(mds_, ctx, newMultiMessage(OpPut, kvs, options));
}

base::Result<MultiDeleteResponse> Client::MultiDelete(const base::Context& ctx, const std::vector<KV>& kvs,
                                                      const OpOpts& options) {
  return multiAnswer<MultiDeleteResponse>(mds_, ctx, newMultiMessage(OpDelete, kvs, options));
}

base::Result<std::string> Client::GetLocalAddr() { return mds_->GetLocalAddr(); }

}  // namespace qdbus::kvstore
