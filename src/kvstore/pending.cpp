// Placeholder bodies of the paged reads, the watches and the result merging, until their real
// implementation lands. Every operation here fails cleanly; nothing hangs.
#include "base/error.h"
#include "kvstore/internal.h"
#include "kvstore/kvstore.h"
#include "kvstore/watch_internal.h"

namespace qdbus::kvstore {

namespace {
base::Error notYet() { return base::NewError("kv: operation not available yet"); }
}  // namespace

Client::~Client() = default;

std::shared_ptr<KV> KV::copy() const { return std::make_shared<KV>(*this); }

void GetResponse::update(std::shared_ptr<KV>) {}

GetResponse GetResponse::copy() const { return GetResponse{StorageGeneration, {}, More}; }

std::vector<std::shared_ptr<KV>> GetResponse::diff(const GetResponse*, const GetResponse*) { return {}; }

base::Error Client::Close(const base::Context&) { return base::Error(); }

base::Result<GetResponse> Client::GetFull(const base::Context&, const std::string&, const OpOpts&) {
  return {GetResponse{}, notYet()};
}

base::Result<GetFullAndWatchResponse> Client::GetFullAndWatch(const base::Context&, const std::string&,
                                                              const OpOpts&) {
  return {GetFullAndWatchResponse{}, notYet()};
}

WatchStream Client::Watch(const base::Context&, const std::string&, const OpOpts&) {
  WatchStream w;
  w.Chan.TrySend(WatchResponse{0, {}, true, notYet()});
  w.Chan.Close();
  w.Stop = [] {};
  return w;
}

}  // namespace qdbus::kvstore
