// The back-end's access object of one cluster: its statistics, and the retrying key-value
// access that the cluster's operations go through.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "quarnel/internal/connection.h"
#include "quarnel/internal/retry.h"
#include "stat/stat.h"

namespace qdbus::quarnel {

// The retrying wrapper around the key-value client of an acquired connection, reporting its
// retries on logger. Make a fresh one for every operation; it must not outlive the read share.
internal::retryDecorator kv(internal::Connection& conn, const base::LoggerPtr& logger);

// One published cluster's access object. Thread-safe: any number of calls at once.
class cluster {
 public:
  cluster(std::string name, std::shared_ptr<internal::LazyConnection> conn, base::LoggerPtr logger)
      : name(std::move(name)), conn(std::move(conn)), logger(std::move(logger)) {}

  // The cluster's health from the metadata server's monitor counters: one JUQ_MDS_MONITOR_REQ
  // request (submitted again by the metadata-server client on codes 40 and 9 until ctx ends; not
  // retried here). Errors: the connection's (wrapError: a library code becomes the service
  // error), "got unexpected empty response to the JUQ_MDS_MONITOR_REQ request", or the
  // decoder's. The message and the read share are released on every path, the message first.
  base::Result<stat::Cluster> Stat(const base::Context& ctx);

  // The liveness check: one read of "_/cluster/master" through the retrying wrapper (codes 4,
  // 10, 12 and 200 retried), holding the connection's read share across the whole read. Any
  // successful read, with or without a value, succeeds. Errors: the opening's (plain), the
  // read's (a library code becomes the service error), or ErrConnectionClosed() after the
  // cluster's shutdown.
  base::Error Ping(const base::Context& ctx);

  // kv() with this cluster's logger.
  internal::retryDecorator kv(internal::Connection& c) const { return quarnel::kv(c, logger); }

  const std::string name;
  const std::shared_ptr<internal::LazyConnection> conn;
  const base::LoggerPtr logger;
};

}  // namespace qdbus::quarnel
