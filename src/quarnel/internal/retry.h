// The retrying form of the key-value operations the cluster back-end makes.
//
// A retryDecorator runs one operation of a key-value client and, while it fails with a
// transient library error (codes 4, 10, 12 and 200, the error value itself, not one that merely
// wraps it), runs it again with exactly the same arguments after 100, 200 and 400 ms: at most
// four attempts, each retry logged at error level. The waits sleep in the calling thread and do
// not look at the caller's context; an attempt that fails with the context's error ends the
// retrying at once. Every other error is returned unchanged, without a log line. The results
// are those of the last attempt.
//
// A decorator is short-lived: make one (WithRetry) per operation on the client of the connection
// just acquired, call one operation, drop it. It holds references only; the client and the
// logger must outlive it. Any number of decorators may run at once over one client.
#pragma once

#include <functional>
#include <string>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "kvstore/kvstore.h"

namespace qdbus::quarnel::internal {

// The back-off of one retrying call.
base::BackOffSettings RetryBackOffSettings();

// Whether an attempt's error is worth another attempt.
bool IsRetryable(const base::Error& err);

class retryDecorator {
 public:
  // clock: where the waits sleep and elapsed time is measured (tests pass a fake one).
  retryDecorator(kvstore::KVStoreExtended& kv, base::LoggerPtr logger, base::Clock& clock = base::RealClock())
      : kv_(kv), logger_(std::move(logger)), clock_(clock) {}

  base::Result<kvstore::GetResponse> Get(const base::Context& ctx, const std::string& key,
                                         const kvstore::OpOpts& options = {});
  base::Result<kvstore::GetResponse> GetFull(const base::Context& ctx, const std::string& key,
                                             const kvstore::OpOpts& options = {});
  base::Result<kvstore::GetFullAndWatchResponse> GetFullAndWatch(const base::Context& ctx, const std::string& key,
                                                                 const kvstore::OpOpts& options = {});
  base::Result<kvstore::PutResponse> Put(const base::Context& ctx, const std::string& key, const std::string& val,
                                         const kvstore::OpOpts& options = {});
  base::Result<kvstore::DeleteResponse> Delete(const base::Context& ctx, const std::string& key,
                                               const kvstore::OpOpts& options = {});

  // Runs attempt under the rules above; returns the last attempt's error (none on success).
  base::Error do_(const std::function<base::Error()>& attempt);

 private:
  template <class R, class Op>
  base::Result<R> retried(Op op);

  kvstore::KVStoreExtended& kv_;
  const base::LoggerPtr logger_;
  base::Clock& clock_;
};

// A retrying wrapper over kv that reports its retries on logger.
inline retryDecorator WithRetry(kvstore::KVStoreExtended& kv, base::LoggerPtr logger,
                                base::Clock& clock = base::RealClock()) {
  return retryDecorator(kv, std::move(logger), clock);
}

}  // namespace qdbus::quarnel::internal
