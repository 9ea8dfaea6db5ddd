// The JSON body of a heartbeat report.
#include <mutex>
#include <shared_mutex>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "mountwarden/heartbeat.h"

namespace mirafs {
namespace mountwarden {

namespace {

nlohmann::json TargetInfo(const MountInfo& record) {
  nlohmann::json target = nlohmann::json::object();
  if (!record.mount_options.empty()) {
    nlohmann::json options = nlohmann::json::object();
    for (const auto& [key, value] : record.mount_options) options[key] = value;
    target["MountOption"] = std::move(options);
  }
  target["OneAccessPointInfo"] = {{"OneAccessPointID", record.one_access_point_id},
                                  {"Version", record.one_access_point_version}};
  target["Status"] = "Mounted";
  target["TargetPath"] = record.target_path;
  return target;
}

}  // namespace

std::string HeartBeat::InstanceToProduct(const std::string& kind) {
  if (kind == "dovan") return "Dovan";
  if (kind == "nevo") return "NEVO";
  if (kind == "nas") return "NAS";
  if (kind == "obx") return "OBX";
  return "Unknown";
}

std::string HeartBeat::SerializeHeartbeatReqBody() {
  nlohmann::json body = nlohmann::json::object();
  body["AccountId"] = info_.account_id;
  body["Version"] = info_.version;
  if (info_.deploy_type == "krell") {
    body["DeployType"] = "KRELL";
    body["KrellClusterInfo"] = {{"ClusterId", info_.cluster_id}, {"NodeName", info_.node_name}};
  }
  body["EcsInfo"] = {{"InstanceId", info_.instance_id}, {"KernelVersion", info_.kernel_version}};
  nlohmann::json mounts = nlohmann::json::array();
  {
    std::shared_lock<std::shared_mutex> lock(mount_infos_mutex_);
    for (const auto& [kind, records] : mount_infos_) {
      const std::string product = InstanceToProduct(kind);
      for (const auto& record : records) {
        nlohmann::json element = nlohmann::json::object();
        element["DataAsset"] = {{"AccessPointId", record.accesspoint_id},
                                {"Product", product},
                                {"ResourceId", record.resource_id},
                                {"SubPath", record.subpath}};
        element["TargetInfos"] = nlohmann::json::array({TargetInfo(record)});
        mounts.push_back(std::move(element));
      }
    }
  }
  body["MountInfo"] = std::move(mounts);
  // Identity and mount texts come from outside: invalid UTF-8 is replaced
  // rather than allowed to throw.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  VLOG(20) << "HeartBeat::SerializeHeartbeatReqBody, body_json: " << text;
  return text;
}

}  // namespace mountwarden
}  // namespace mirafs
