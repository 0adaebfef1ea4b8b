#include "quarnel/factory.h"

namespace qdbus::quarnel {

namespace {

// Until the clusters' RPC back-end is wired in, every cluster exists on the bus but answers each
// operation with this error.
const base::Error& ErrUnavailable() {
  static const base::Error* e = new base::Error(base::NewError("cluster back-end is not available"));
  return *e;
}

class UnavailableCluster final : public server::Shutdownable,
                                 public server::ClusterAccess,
                                 public server::HeartbeatService,
                                 public server::HeartbeatClient {
 public:
  void Shutdown(const base::Context&) override {}
  base::Error Ping(const base::Context&) override { return ErrUnavailable(); }
  base::Result<stat::Cluster> Stat(const base::Context&) override { return {stat::Cluster{}, ErrUnavailable()}; }
  base::Result<journal::Instance> Load() override { return {journal::New(), ErrUnavailable()}; }
  base::Error Store(const journal::Instance&) override { return ErrUnavailable(); }
  base::Result<heartbeat::Watching> Watch() override { return {heartbeat::Watching{}, ErrUnavailable()}; }
  base::Result<journal::Instance> LoadJournal() override { return {journal::New(), ErrUnavailable()}; }
};

class UnavailableFactory final : public server::ClusterFactory {
 public:
  server::Cluster MakeCluster(const std::string&) override {
    auto c = std::make_shared<UnavailableCluster>();
    return server::Cluster{c, c, c, c};
  }
};

}  // namespace

std::shared_ptr<server::ClusterFactory> NewFactory(base::LoggerPtr) { return std::make_shared<UnavailableFactory>(); }

}  // namespace qdbus::quarnel
