/*
 * Runs every key-value operation of kv_ through exponential back-off retries. Each public
 * operation wraps its call in retried, which hands it to do_. do_ builds a fresh
 * ExponentialBackOff from RetryBackOffSettings and clock_, and base::Retry then repeats the
 * attempt, using IsRetryable to decide which failures are tried again. Only library errors
 * carrying one of four transient codes count as retryable.
 */
#include "quarnel/internal/retry.h"

#include <chrono>
#include <optional>
#include <utility>

#include "juq_io/juqerr/error.h"

namespace qdbus::quarnel::internal {

base::BackOffSettings RetryBackOffSettings() {
  base::BackOffSettings s;
  // Doubling from 100 ms with no randomization, the intervals run 100, 200, 400 ms and so on, each
  // exactly that long.
  s.initial_interval = std::chrono::milliseconds(100);
  s.multiplier = 2.0;
  s.randomization_factor = 0;
  s.max_interval = std::chrono::seconds(60);
  s.max_elapsed_time = std::chrono::minutes(15);
  s.max_retries = 3;
  return s;
}

bool IsRetryable(const base::Error& err) {
  // Only the library error itself: one that merely wraps it has been judged by someone else.
  std::optional<uint32_t> code = juqerr::CodeOf(err);
  // An error without a library code, whether from elsewhere or wrapping a library error, is given
  // back at once.
  if (!code) return false;
  switch (*code) {
    case juqerr::kServerBusy:
    case juqerr::kServiceUnavailable:
    case juqerr::kTimedOut:
    case juqerr::kTemporarilyUnavailable:
      return true;
    default:
      return false;
  }
}

base::Error retryDecorator::do_(const std::function<base::Error()>& attempt) {
  // Built anew for each call, so one operation's waits never carry into the next.
  base::ExponentialBackOff backoff(RetryBackOffSettings(), clock_);
  return base::Retry(backoff, attempt, IsRetryable, [this](const base::Error& err, base::Clock::Duration) {
    // The wait passed beside the error is not logged.
    logger_->Error(err, "will retry key-value operation after failure");
  });
}

template <class R, class Op>
base::Result<R> retryDecorator::retried(Op op) {
  base::Result<R> last;
  // Each attempt keeps its whole result in last and gives base::Retry only its error.
  base::Error err = do_([&] {
    last = op();
    return last.err;
  });
  // The value is that of the final attempt; the error is whatever base::Retry returned.
  last.err = std::move(err);
  return last;
}

base::Result<kvstore::GetResponse> retryDecorator::Get(const base::Context& ctx, const std::string& key,
                                                       const kvstore::OpOpts& options) {
  // The lambda captures by reference, which is sound only because retried runs it before
  // returning.
  return retried<kvstore::GetResponse>([&] { return kv_.Get(ctx, key, options); });
}

base::Result<kvstore::GetResponse> retryDecorator::GetFull(const base::Context& ctx, const std::string& key,
                                                           const kvstore::OpOpts& options) {
  return retried<kvstore::GetResponse>([&] { return kv_.GetFull(ctx, key, options); });
}

base::Result<kvstore::GetFullAndWatchResponse> retryDecorator::GetFullAndWatch(const base::Context& ctx,
                                                                               const std::string& key,
                                                                               const kvstore::OpOpts& options) {
  return retried<kvstore::GetFullAndWatchResponse>([&] { return kv_.GetFullAndWatch(ctx, key, options); });
}

base::Result<kvstore::PutResponse> retryDecorator::Put(const base::Context& ctx, const std::string& key,
                                                       const std::string& val, const kvstore::OpOpts& options) {
  return retried<kvstore::PutResponse>([&] { return kv_.Put(ctx, key, val, options); });
}

base::Result<kvstore::DeleteResponse> retryDecorator::Delete(const base::Context& ctx, const std::string& key,
                                                             const kvstore::OpOpts& options) {
  return retried<kvstore::DeleteResponse>([&] { return kv_.Delete(ctx, key, options); });
}

}  // namespace qdbus::quarnel::internal
