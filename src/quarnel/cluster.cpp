#include "quarnel/cluster.h"

#include <cstring>

#include "quarnel/errors.h"
#include "quarnel/internal/stat/convert.h"

namespace qdbus::quarnel {

namespace {

// JUQ_MDS_MONITOR_REQ: 64 bytes in all; of what follows the header only the 32-bit word at
// byte 52 is set (to 0).
constexpr uint32_t kMonitorReqType = 532;
constexpr uint32_t kMonitorReqSize = 64;
constexpr size_t kMonitorReqWordOffset = 52;

// Read by Ping; its value is not looked at.
constexpr const char* kMasterKey = "_/cluster/master";

}  // namespace

internal::retryDecorator kv(internal::Connection& conn, const base::LoggerPtr& logger) {
  return internal::WithRetry(conn.KeyValue(), logger);
}

base::Error cluster::Ping(const base::Context& ctx) {
  auto acquired = conn->Acquire();
  if (!acquired.ok()) return wrapError(acquired.err);
  static const std::string key(kMasterKey);  // made once: too long to be kept in place
  base::Result<kvstore::GetResponse> r = kv(*acquired.value.conn).Get(ctx, key);
  acquired.value.release();
  return wrapError(r.err);
}

base::Result<stat::Cluster> cluster::Stat(const base::Context& ctx) {
  auto acquired = conn->Acquire();
  if (!acquired.ok()) return {stat::Cluster{}, wrapError(acquired.err)};
  // Every return from here on releases the share last.
  struct ShareGuard {
    internal::ReleaseFunc& release;
    ~ShareGuard() { release(); }
  } share{acquired.value.release};
  rpc::MDSClient& mds = acquired.value.conn->MDSClient();

  auto msg = mds.AllocMsg(kMonitorReqType, kMonitorReqSize);
  if (!msg.ok()) return {stat::Cluster{}, wrapError(msg.err)};
  // ... and the message before it.
  struct MsgGuard {
    const rpc::ClntReqMsg& msg;
    ~MsgGuard() { msg.Release(); }
  } release_msg{msg.value};

  const uint32_t zero = 0;
  std::memcpy(msg.value.Body() + kMonitorReqWordOffset, &zero, sizeof zero);

  if (base::Error err = mds.SubmitMsg(ctx, msg.value)) return {stat::Cluster{}, wrapError(err)};
  std::optional<rpc::Msg> resp = msg.value.GetResponse();
  if (!resp) {
    return {stat::Cluster{}, base::NewError("got unexpected empty response to the JUQ_MDS_MONITOR_REQ request")};
  }
  return internal::stat::Convert(resp->Body(), resp->Size());
}

}  // namespace qdbus::quarnel
