// Start and check-mount requests.
#include <glog/logging.h>

#include "common/json.h"
#include "common/log_mask.h"
#include "common/name_check.h"
#include "common/resource_guard.h"
#include "common/string_util.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

// Checks run in order: the body is present, the monitor's own deploy mode allows starts, and any
// requested deploy mode is valid; only then does StartMountKeeperService run, and its error
// message becomes an EBADSYSTEM reply.
std::string MountWarden::ProcessStartMountKeeperRequest(const proto::UDSMessage& request) {
  if (!request.has_start_mountkeeper_req()) {
    return common::InvalidArgumentReply();
  }
  const std::string& mode = opts_.deploy_mode;
  // These are the monitor's configured modes, not the mode named in the request.
  if (mode == "faas" || mode == "dunmo") {
    LOG_LIMITED(request_lines_.start_in_mode.Take())
        << "deploy mode: " << mode << " does not support start mountkeeper";
    return common::GetRespMessage(proto::INVALIDARGUMENT, mode + " mode doesnot support start mountkeeper");
  }
  const auto& req = request.start_mountkeeper_req();
  // The deploy mode of a request becomes a script argument.
  if (req.has_deploy_mode() && !req.deploy_mode().empty() && !common::IsValidDeployMode(req.deploy_mode())) {
    LOG_LIMITED(request_lines_.start_deploy_mode.Take())
        << "Refused start request with invalid deploy mode: " << common::BoundedForLog(req.deploy_mode());
    return common::InvalidArgumentReply();
  }
  Error err = StartMountKeeperService(req);
  if (!err.IsOk()) {
    return common::GetRespMessage(proto::EBADSYSTEM, err.Message());
  }
  return common::SuccessReply();
}

// Each reply is typed CHECKMOUNTRSP; only an admitted request gets its mount request echoed back.
std::string MountWarden::ProcessCheckMountRequest(const proto::UDSMessage& request) {
  proto::UDSMessage reply;
  reply.set_message_type(proto::CHECKMOUNTRSP);
  auto* status = reply.mutable_resp()->mutable_status();
  if (!request.has_mount_req()) {
    LOG_LIMITED(request_lines_.check_no_body.Take()) << "request msg has not found mount_req";
    status->set_code(proto::INVALIDARGUMENT);
    status->set_message("invalid argument");
    return common::ReplyJson(reply);
  }
  if (opts_.deploy_mode != "krell") {
    LOG_LIMITED(request_lines_.check_not_krell.Take()) << "Only krell mode support check mount request";
    status->set_code(proto::INVALIDARGUMENT);
    status->set_message("Only krell mode support check mount request");
    return common::ReplyJson(reply);
  }
  // Without a quota every mount is admitted and no mount keeper is asked.
  if (!resource_guard_ || !resource_guard_->HasNonZeroLimit()) {
    status->set_code(proto::OK);
    return common::ReplyJson(reply);
  }
  proto::MountReq mount_req = request.mount_req();
  std::vector<std::string> names;
  {
    // The names are copied under the lock so that the ListMountpoint calls below run without
    // daemons_mutex_ held.
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    names.reserve(daemons_.size());
    for (const auto& entry : daemons_) names.push_back(entry.first);
  }
  common::ServedMounts served;
  for (const auto& name : names) {
    proto::ListMountpointRsp listed = ListMountpoint(name);
    // A keeper whose listing fails adds nothing to the served set, and the check goes on with the
    // rest.
    if (listed.status().code() != proto::OK) {
      LOG_LIMITED(keeper_lines_.Take(keeper_lines_.list_failed, name))
          << "list mountpoint failed, instance " << name
          << ", error_msg: " << common::BoundedForLog(listed.status().message());
      continue;
    }
    // Each entry is tagged with the keeper's reported deploy mode, or with the monitor's own mode
    // when the keeper reports none.
    const std::string tag =
        listed.daemon_info().has_deploy_mode() ? listed.daemon_info().deploy_mode() : opts_.deploy_mode;
    // Each keeper adds an entry holding only its name, plus one per mount; for example, a keeper
    // with two mounts adds three entries.
    proto::MountInfo keeper;
    keeper.set_instance_name(name);
    served.emplace_back(tag, keeper);
    for (const auto& mount : listed.mount_info()) served.emplace_back(tag, mount);
  }
  Error err = resource_guard_->CanMount(served, mount_req);
  if (!err.IsOk()) {
    const std::string& instance = mount_req.mount_info().instance_name();
    LOG_LIMITED(keeper_lines_.Take(keeper_lines_.check_refused, instance))
        << "check mount req failed, instance " << common::BoundedForLog(instance)
        << ", error msg: " << err;
    // kInvalidArgument maps to INVALIDARGUMENT, and any other refusal maps to RESOURCELIMITED.
    status->set_code(err == Error::kInvalidArgument ? proto::INVALIDARGUMENT : proto::RESOURCELIMITED);
    status->set_message(err.Message());
    return common::ReplyJson(reply);
  }
  status->set_code(proto::OK);
  *reply.mutable_mount_req() = std::move(mount_req);
  return common::ReplyJson(reply);
}

}  // namespace mountwarden
}  // namespace mirafs
