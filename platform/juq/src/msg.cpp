// Message records: one allocation holds the record, the library's fields and the bytes.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "internal.h"

namespace juq::detail {
namespace {

static_assert(std::is_standard_layout_v<MsgBlock>, "a record's address must be its block's");
static_assert(sizeof(MsgBlock) % 16 == 0, "the bytes after the block stay 16-byte aligned");

std::atomic<RpcDestroyFn> g_rpc_destroy{nullptr};

void* GetChunk(juq_msg* msg, uint32_t index, uint32_t* size) {
  MsgBlock* b = reinterpret_cast<MsgBlock*>(msg);
  if (index != 0) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = b->capacity;
  return Data(b);
}

// get_chunk of a freed record: the program still uses it.
void* GetChunkOfFreed(juq_msg* msg, uint32_t index, uint32_t* size) {
  juq_bug_at(__FILE__, "use of a freed message", __LINE__);
  return GetChunk(msg, index, size);
}

// `done` of a response record: runs when its last hold is dropped.
void ReleaseResponse(juq_msg* msg) { FreeMsgUnchecked(msg); }

// Freed blocks are given back only after this many later frees or bytes, so that a double free
// or a use soon after the free finds a marked record, not reused memory.
constexpr size_t kQuarantineBlocks = 4096;
constexpr size_t kQuarantineBytes = 16u << 20;

// Blocks that leave the quarantine are kept for new messages of their size class instead of going
// back to the allocator: a request and its response would otherwise cost two allocations and
// two frees each. Classes are powers of two from 256 bytes to 64 KiB (the record included);
// larger blocks are allocated to size and freed. Under AddressSanitizer every block goes back to
// the allocator, so that a use after the quarantine is still caught there.
constexpr uint32_t kMinClassShift = 8;
constexpr uint32_t kClasses = 9;  // 256 bytes .. 64 KiB
constexpr size_t kPoolBytesPerClass = 1u << 20;
constexpr size_t kPoolBlocksPerClass = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

// The size class of a block of `bytes`, or kClasses when it is beyond the largest.
uint32_t ClassOf(size_t bytes) {
  uint32_t c = 0;
  while (c < kClasses && (size_t{1} << (kMinClassShift + c)) < bytes) ++c;
  return c;
}

size_t ClassBytes(uint32_t c) { return size_t{1} << (kMinClassShift + c); }

struct Quarantine {
  BriefMutex mu;
  // A ring of the quarantined blocks, oldest at `head` (one more slot than kept: a block comes in
  // before the oldest leaves).
  MsgBlock* ring[kQuarantineBlocks + 1] = {};  // guarded by mu
  size_t head = 0;                        // guarded by mu
  size_t count = 0;                       // guarded by mu
  size_t bytes = 0;                       // guarded by mu
  std::vector<MsgBlock*> pool[kClasses];  // guarded by mu: blocks free for reuse, by class
};

Quarantine& TheQuarantine() {
  static Quarantine* q = [] {
    auto* made = new Quarantine();  // never destroyed: frees may come at exit
    for (auto& blocks : made->pool) blocks.reserve(kPoolBlocksPerClass);
    return made;
  }();
  return *q;
}

size_t PoolRoom(uint32_t c) { return std::min(kPoolBlocksPerClass, kPoolBytesPerClass / ClassBytes(c)); }

void Quarantined(MsgBlock* b) {
  // Blocks to give back to the allocator, chained through their (dead) bytes.
  MsgBlock* to_free = nullptr;
  {
    Quarantine& q = TheQuarantine();
    std::lock_guard lock(q.mu);
    q.ring[(q.head + q.count) % (kQuarantineBlocks + 1)] = b;
    ++q.count;
    q.bytes += b->capacity;
    while (q.count > kQuarantineBlocks || q.bytes > kQuarantineBytes) {
      MsgBlock* old = q.ring[q.head];
      q.ring[q.head] = nullptr;
      q.head = (q.head + 1) % (kQuarantineBlocks + 1);
      --q.count;
      q.bytes -= old->capacity;
      const uint32_t c = ClassOf(old->block_size);
      if (kPooled && c < kClasses && ClassBytes(c) == old->block_size && q.pool[c].size() < PoolRoom(c)) {
        q.pool[c].push_back(old);
      } else {
        memcpy(Data(old), &to_free, sizeof to_free);
        to_free = old;
      }
    }
  }
  while (to_free != nullptr) {
    MsgBlock* next;
    memcpy(&next, Data(to_free), sizeof next);
    to_free->~MsgBlock();
    free(to_free);
    to_free = next;
  }
}

// Memory for a block of at least `bytes`: a pooled one of its class, or a new one.
void* AllocBlock(size_t bytes, uint32_t* block_size) {
  const uint32_t c = ClassOf(bytes);
  if (!kPooled || c == kClasses) {
    *block_size = static_cast<uint32_t>(bytes);
    return aligned_alloc(alignof(MsgBlock), bytes);
  }
  *block_size = static_cast<uint32_t>(ClassBytes(c));
  {
    Quarantine& q = TheQuarantine();
    std::lock_guard lock(q.mu);
    if (!q.pool[c].empty()) {
      MsgBlock* b = q.pool[c].back();
      q.pool[c].pop_back();
      b->~MsgBlock();
      return b;
    }
  }
  return aligned_alloc(alignof(MsgBlock), ClassBytes(c));
}

}  // namespace

juq_msg* NewMsg(uint32_t capacity, MsgKind kind) {
  if (capacity < JUQ_RPC_HDR_SIZE || capacity > JUQ_MAX_MSG_ALLOC) return nullptr;
  uint32_t block_size = 0;
  void* mem = AllocBlock((sizeof(MsgBlock) + capacity + 15) / 16 * 16, &block_size);
  if (mem == nullptr) return nullptr;
  auto* b = new (mem) MsgBlock{};
  b->block_size = block_size;
  b->magic = kMsgMagic;
  b->capacity = capacity;
  b->kind = kind;
  b->msg.get_chunk = &GetChunk;
  // The header is the library's; the rest is the program's to write, and a field it forgets
  // must not pass for a zero. Received messages are overwritten whole by the bytes received.
  memset(Data(b), 0, JUQ_RPC_HDR_SIZE);
  if (kind != MsgKind::kInput && kind != MsgKind::kResponse) {
    memset(Data(b) + JUQ_RPC_HDR_SIZE, JUQ_MSG_POISON, capacity - JUQ_RPC_HDR_SIZE);
  }
  auto* hdr = reinterpret_cast<juq_rpc_hdr*>(Data(b));
  hdr->len = capacity;
  if (kind == MsgKind::kResponse) {
    // The library's hold while the request's `done` runs.
    b->msg._iocount = 1;
    b->msg.done = &ReleaseResponse;
    Stats().responses.fetch_add(1, std::memory_order_relaxed);
  }
  Stats().msgs.fetch_add(1, std::memory_order_relaxed);
  return &b->msg;
}

MsgBlock* BlockOf(juq_msg* msg) {
  if (msg == nullptr) return nullptr;
  auto* b = reinterpret_cast<MsgBlock*>(msg);
  if (b->magic != kMsgMagic) {
    juq_bug_at(__FILE__, b->magic == kFreedMsgMagic ? "use of a freed message" : "juq_msg", __LINE__);
    return nullptr;
  }
  return b;
}

bool IsFreedMsg(const juq_msg* msg) {
  return msg != nullptr && reinterpret_cast<const MsgBlock*>(msg)->magic == kFreedMsgMagic;
}

MsgBlock* BlockOfHead(const juq_rpc_hdr* hdr) {
  if (hdr == nullptr) return nullptr;
  auto* b = reinterpret_cast<MsgBlock*>(const_cast<char*>(reinterpret_cast<const char*>(hdr)) - sizeof(MsgBlock));
  if (b->magic != kMsgMagic) {
    juq_bug_at(__FILE__, "juq_rpc_hdr", __LINE__);
    return nullptr;
  }
  return b;
}

void FreeMsgUnchecked(juq_msg* msg) {
  MsgBlock* b = reinterpret_cast<MsgBlock*>(msg);
  juq_rpc* rpc = msg->rpc;
  if (b->kind == MsgKind::kResponse) Stats().responses.fetch_sub(1, std::memory_order_relaxed);
  Stats().msgs.fetch_sub(1, std::memory_order_relaxed);
  b->magic = kFreedMsgMagic;
  msg->get_chunk = &GetChunkOfFreed;
  msg->rpc = nullptr;
  msg->response = nullptr;
  msg->done = nullptr;
  memset(Data(b), kFreedPoison, b->capacity);
  Quarantined(b);
  if (rpc != nullptr) RpcPut(rpc, "juq_free_msg");
}

void SetRpcDestroy(RpcDestroyFn fn) { g_rpc_destroy.store(fn, std::memory_order_release); }

void RpcPut(juq_rpc* rpc, const char* site) {
  if (__atomic_load_n(&rpc->refcnt, __ATOMIC_ACQUIRE) <= 0) juq_bug_at(__FILE__, site, __LINE__);
  if (__atomic_sub_fetch(&rpc->refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
    RpcDestroyFn destroy = g_rpc_destroy.load(std::memory_order_acquire);
    if (destroy != nullptr) destroy(rpc);
  }
}

void FreeMsg(juq_msg* msg) {
  if (msg == nullptr) return;
  if (IsFreedMsg(msg)) {
    juq_bug_at(__FILE__, "juq_free_msg of a freed message", __LINE__);
    return;
  }
  MsgBlock* b = BlockOf(msg);
  if (b == nullptr) return;
  if (b->in_library.load(std::memory_order_acquire) != 0) {
    // Still submitted: freeing it would pull it from under the library.
    juq_bug_at(__FILE__, "juq_free_msg", __LINE__);
    return;
  }
  if (b->kind == MsgKind::kResponse && __atomic_load_n(&msg->_iocount, __ATOMIC_ACQUIRE) > 0) {
    juq_bug_at(__FILE__, "juq_free_msg", __LINE__);
    return;
  }
  FreeMsgUnchecked(msg);
}

}  // namespace juq::detail

using juq::detail::BlockOf;
using juq::detail::BlockOfHead;
using juq::detail::MsgBlock;
using juq::detail::MsgKind;
using juq::detail::NewMsg;

extern "C" {

juq_msg* juq_rpc_alloc_output_msg(uint32_t size) {
  juq_msg* msg = NewMsg(size, MsgKind::kOutput);
  if (msg == nullptr) juq::detail::Log(3, "cannot allocate a message of %u bytes", size);
  return msg;
}

juq_msg* juq_alloc_response(const juq_rpc_hdr* req_hdr, uint32_t size) {
  MsgBlock* req = BlockOfHead(req_hdr);
  juq_msg* msg = NewMsg(size, MsgKind::kReply);
  if (msg == nullptr) {
    juq::detail::Log(3, "cannot allocate a response of %u bytes", size);
    return nullptr;
  }
  auto* hdr = juq_msg_head(msg);
  if (req != nullptr) {
    hdr->type = req_hdr->type;
    hdr->xid = req_hdr->xid;
    reinterpret_cast<MsgBlock*>(msg)->answers = &req->msg;
  }
  return msg;
}

void juq_free_msg(juq_msg* msg) {
  if (msg == nullptr) return;
  if (!juq::detail::IsFreedMsg(msg) && !juq::detail::InAnySectionOrLoop()) {
    juq::detail::Log(3, "juq_free_msg called outside a section");
    juq_bug_at(__FILE__, __func__, __LINE__);
  }
  juq::detail::FreeMsg(msg);
}

}  // extern "C"
