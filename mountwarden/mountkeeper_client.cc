// Requests the monitor sends to the mount keepers' own sockets.
#include <iomanip>
#include <sstream>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "common/log_mask.h"
#include "common/string_util.h"
#include "common/uds.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

namespace {

std::string MountKeeperSocket(const std::string& instance_name) {
  return common::GetSocketPath("mountkeeper_" + instance_name + ".socket", false).string();
}

std::string Quoted(const std::string& path) {
  std::ostringstream os;
  os << std::quoted(path);
  return os.str();
}

std::pair<Error, proto::UDSMessage> Exchange(const std::string& path, const std::string& json) {
  return common::SendOneMessageToUDS(path, json, FLAGS_common_uds_send_timeout_ms, FLAGS_common_uds_recv_timeout_ms);
}

}  // namespace

Error MountWarden::SetMountKeeperState(const std::string& instance_name, const proto::DaemonState& state,
                                       const std::string& uds_path) {
  proto::UDSMessage request;
  request.set_message_type(proto::SETDAEMONSTATE);
  request.mutable_set_state_req()->set_state(state);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    return Error::kInvalidArgument;
  }
  const std::string path = uds_path.empty() ? MountKeeperSocket(instance_name) : uds_path;
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG(ERROR) << "Failed to send set state request to mountkeeper, instance_name: " << instance_name
               << ", state: " << static_cast<int>(state) << ", error: " << reply.first;
    CountFailedOp("set_mountkeeper_state", instance_name, reply.first.Message());
    return reply.first;
  }
  if (!reply.second.has_resp() || !reply.second.resp().has_status()) {
    LOG(ERROR) << "operation=set_mountkeeper_state reason=malformed_response instance_name=" << instance_name
               << " state=" << static_cast<int>(state) << " uds_path=" << path;
    CountFailedOp("set_mountkeeper_state", instance_name, "malformed_response");
    return Error::kMonitorOperationFailed;
  }
  const auto& status = reply.second.resp().status();
  if (status.code() != proto::OK) {
    LOG(ERROR) << "Failed to set mountkeeper state, instance_name: " << instance_name
               << ", state: " << static_cast<int>(state) << ", error code: " << static_cast<int>(status.code())
               << ", err msg: " << common::MaskForLog(status.message());
    CountFailedOp("set_mountkeeper_state", instance_name, status.message());
    return Error::kMonitorOperationFailed;
  }
  LOG(INFO) << "Succeed to set mountkeeper state, instance_name: " << instance_name
            << ", state: " << static_cast<int>(state);
  return Error();
}

proto::ListMountpointRsp MountWarden::ListMountpoint(const std::string& instance_name) {
  proto::ListMountpointRsp rsp;
  proto::UDSMessage request;
  request.set_message_type(proto::LISTMOUNTPOINTREQ);
  request.mutable_list_req()->set_instance_name(instance_name);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    rsp.mutable_status()->set_code(proto::EBADREQ);
    rsp.mutable_status()->set_message(json.first.Message());
    return rsp;
  }
  const std::string path = MountKeeperSocket(instance_name);
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG(ERROR) << "Failed to send message to daemon, list req: " << json.second << ", socket path: " << Quoted(path)
               << ", error: " << reply.first;
    rsp.mutable_status()->set_code(proto::EBADSTREAM);
    rsp.mutable_status()->set_message(reply.first.Message());
    return rsp;
  }
  if (reply.second.message_type() == proto::LISTMOUNTPOINTRSP) {
    return reply.second.list_rsp();
  }
  LOG(ERROR) << "Failed to get list mountpoint response from mountkeeper: " << instance_name;
  rsp.mutable_status()->set_code(proto::EBADSTREAM);
  rsp.mutable_status()->set_message("list resp not found");
  return rsp;
}

std::string MountWarden::GetMetrics(const std::string& instance_name) {
  proto::UDSMessage request;
  request.set_message_type(proto::GETMETRICSREQ);
  request.mutable_get_metrics_req()->set_instance_name(instance_name);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    return std::string();
  }
  const std::string path = MountKeeperSocket(instance_name);
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG(ERROR) << "Failed to send message to daemon, get metrics req: " << json.second
               << ", socket path: " << Quoted(path) << ", error: " << reply.first;
    return std::string();
  }
  if (reply.second.message_type() == proto::GETMETRICSRSP && reply.second.has_get_metrics_rsp()) {
    return reply.second.get_metrics_rsp().metrics();
  }
  LOG(ERROR) << "Failed to get metrics response from mountkeeper: " << instance_name;
  return std::string();
}

std::string MountWarden::GetAllMetrics() {
  std::string result = PullRegistryMetrics();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    names.reserve(daemons_.size());
    for (const auto& entry : daemons_) names.push_back(entry.first);
  }
  for (const auto& name : names) {
    std::string text = GetMetrics(name);
    if (text.empty()) continue;
    // Keep each mount keeper's text on lines of its own: the text format
    // needs every line, the last one included, ended by a line feed.
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    result += text;
    if (result.back() != '\n') result.push_back('\n');
  }
  return result;
}

}  // namespace mountwarden
}  // namespace mirafs
