// Reports from the mount keepers: heartbeats, restart events, utility runs,
// mount traces, and the stop-tracer request.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "common/json.h"
#include "common/log_mask.h"
#include "common/name_check.h"
#include "common/pool_alert.h"
#include "common/restart_diag.h"
#include "common/string_util.h"
#include "common/time_util.h"
#include "mountwarden/heartbeat.h"
#include "mountwarden/bpf_tracer.h"
#include "mountwarden/kmod_monitor.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/pool_reply_json.h"

namespace mirafs {
namespace mountwarden {

namespace {

// The line about heartbeats refused for a full keeper table is written at
// most this often.
constexpr std::chrono::seconds kFullTableLogInterval(10);

// A pool heartbeat that reports a pid speaks for that process and is accepted
// only from it, while it lives; one that reports none (0) speaks for no
// process (and the pool refuses it). kNoDescriptor when the sender is the
// pid claimed but could not be looked up for want of a free descriptor.
sockline::PeerIdentity::Status SentByItsProcess(const proto::MountKeeperHeartbeatReq& body,
                                                const sockline::PeerIdentity& sender) {
  if (body.pid() == 0) return sockline::PeerIdentity::Status::kAlive;
  if (sender.pid() <= 0 || body.pid() != sender.pid()) return sockline::PeerIdentity::Status::kGone;
  return sender.Check();
}

}  // namespace

std::string MountWarden::ProcessMountKeeperHeartbeat(const proto::UDSMessage& request,
                                                     const sockline::PeerIdentity& sender) {
  const auto& body = request.mountkeeper_heartbeat_req();
  // A mount list over its bounds is refused before anything changes; outside
  // pool mode silent keepers' records make room for it first.
  if (heartbeat_) {
    if (!daemon_pool_ && common::IsValidInstanceName(body.instance_name())) {
      MakeRoomForMountRecords(body.instance_name(), body.mount_info());
    }
    const std::string why =
        heartbeat_->MountListRefusal(body.instance_name(), body.mount_info(), daemon_pool_ ? body.process_name() : "");
    if (!why.empty()) return common::GetRespMessage(proto::RESOURCELIMITED, why);
  }
  if (daemon_pool_) {
    const sockline::PeerIdentity::Status sent = SentByItsProcess(body, sender);
    if (sent == sockline::PeerIdentity::Status::kNoDescriptor) {
      LOG_EVERY_T(WARNING, 10) << "Refused pool heartbeat of process_name=" << common::EscapeForLog(body.process_name())
                               << " pid=" << body.pid() << ": its sender could not be checked, no file descriptor free";
      return common::GetRespMessage(proto::RESOURCELIMITED,
                                    "the sender could not be checked: no file descriptor free, try again");
    }
    if (sent != sockline::PeerIdentity::Status::kAlive) {
      common::RecordPoolAlert("forged_heartbeat");
      LOG(ERROR) << "pool_alert=forged_heartbeat process_name=" << common::EscapeForLog(body.process_name())
                 << " pid=" << body.pid() << " sender_pid=" << sender.pid()
                 << (body.pid() == sender.pid() ? " sender_exited=true" : "");
      return PoolHeartbeatReply(proto::INVALIDARGUMENT);
    }
    // The pool checks the names itself; the daemon table stays empty.
    const proto::StatusCode code = daemon_pool_->Heartbeat(body, std::chrono::steady_clock::now());
    // Only a heartbeat the pool accepted hands its mounts on.
    if (code == proto::OK && heartbeat_) {
      heartbeat_->UpdateMountInfo(body.instance_name(), body.mount_info(), body.process_name());
    }
    return PoolHeartbeatReply(code);
  }
  // The name reaches the stop script and socket paths later on. Outside pool
  // mode the pid is not read.
  if (!common::IsValidInstanceName(body.instance_name())) {
    LOG(ERROR) << "Refused heartbeat with invalid instance name: " << common::MaskForLog(body.instance_name());
    return common::InvalidArgumentReply();
  }
  std::lock_guard<std::mutex> lock(daemons_mutex_);
  const auto now = std::chrono::system_clock::now();
  auto it = daemons_.find(body.instance_name());
  const bool known = it != daemons_.end();
  if (!known && daemons_.size() >= opts_.mountkeeper_table_max_names &&
      !ForgetSilentKeeper(body.instance_name(), now)) {
    return RefuseForFullTable(body.instance_name());
  }
  // Outside pool mode the process name is always empty.
  if (heartbeat_) heartbeat_->UpdateMountInfo(body.instance_name(), body.mount_info(), "");
  if (known) {
    it->second.last_report_time = now;
    if (body.is_exist_mountpoint()) {
      it->second.last_report_nonempty_mounts_time = now;
      it->second.cleaned_time = std::chrono::system_clock::time_point();
    }
    VLOG(20) << "Received heartbeat from mountkeeper: " << body.instance_name();
  } else {
    MountKeeperInfo info;
    info.last_report_time = now;
    info.last_report_nonempty_mounts_time = now;
    daemons_.emplace(body.instance_name(), info);
    LOG(INFO) << "Received heartbeat from new mountkeeper: " << body.instance_name();
  }
  return common::SuccessReply();
}

bool MountWarden::ForgetSilentKeeper(const std::string& instance_name, std::chrono::system_clock::time_point now) {
  const auto timeout = common::ClampSeconds(opts_.daemon_heartbeat_timeout_sec);
  auto oldest = daemons_.end();
  for (auto it = daemons_.begin(); it != daemons_.end(); ++it) {
    if (now - it->second.last_report_time <= timeout) continue;
    if (oldest == daemons_.end() || it->second.last_report_time < oldest->second.last_report_time) oldest = it;
  }
  if (oldest == daemons_.end()) return false;
  const int64_t age =
      std::chrono::duration_cast<std::chrono::seconds>(now - oldest->second.last_report_time).count();
  LOG(WARNING) << "Forgot silent mountkeeper " << oldest->first << " (no heartbeat for " << age
               << "s) to make room for new mountkeeper " << instance_name << ": the mountkeeper table is full ("
               << opts_.mountkeeper_table_max_names << " names)";
  CountFailedOp("track_mountkeeper", "mountwarden", "forgot_silent_for_room");
  // Its mount records go with it, or they would hold room in their bound
  // that no heartbeat ever gives back.
  if (heartbeat_) static_cast<void>(heartbeat_->ForgetMounts(oldest->first));
  daemons_.erase(oldest);
  return true;
}

void MountWarden::MakeRoomForMountRecords(const std::string& instance_name,
                                          const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts) {
  const size_t bytes = HeartBeat::ReckonMountBytes(instance_name, mounts, "");
  if (heartbeat_->MountRecordsFit(instance_name, "", bytes)) return;
  std::lock_guard<std::mutex> lock(daemons_mutex_);
  const auto now = std::chrono::system_clock::now();
  const auto timeout = common::ClampSeconds(opts_.daemon_heartbeat_timeout_sec);
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> silent;
  for (const auto& [name, info] : daemons_) {
    if (name != instance_name && now - info.last_report_time > timeout) silent.emplace_back(info.last_report_time, name);
  }
  std::sort(silent.begin(), silent.end());
  size_t forgot = 0;
  for (const auto& entry : silent) {
    if (heartbeat_->MountRecordsFit(instance_name, "", bytes)) break;
    if (!heartbeat_->ForgetMounts(entry.second)) continue;
    if (forgot++ == 0) {
      LOG(WARNING) << "Forgot the mount records of silent mountkeeper " << entry.second
                   << " to make room for those of mountkeeper " << common::EscapeForLog(instance_name);
    }
    CountFailedOp("track_mount_records", "mountwarden", "forgot_silent_for_room");
  }
  if (forgot > 1) {
    LOG(WARNING) << "Forgot the mount records of " << forgot << " silent mountkeepers in all to make room for those of "
                 << "mountkeeper " << common::EscapeForLog(instance_name);
  }
}

std::string MountWarden::RefuseForFullTable(const std::string& instance_name) {
  ++refused_for_full_table_;
  const auto now = std::chrono::steady_clock::now();
  const bool logged_before = full_table_logged_ != std::chrono::steady_clock::time_point();
  if (!logged_before || now - full_table_logged_ >= kFullTableLogInterval) {
    LOG(ERROR) << "Refused heartbeat of new mountkeeper " << instance_name << ": the mountkeeper table is full ("
               << opts_.mountkeeper_table_max_names << " names); "
               << refused_for_full_table_ << " such heartbeats refused since the last line";
    full_table_logged_ = now;
    refused_for_full_table_ = 0;
  }
  return common::GetRespMessage(proto::RESOURCELIMITED, "too many mountkeepers: the table holds at most " +
                                                            std::to_string(opts_.mountkeeper_table_max_names) +
                                                            " names");
}

void MountWarden::RecordRestartPid(const std::string& instance_name, uint64_t pid) {
  const uint64_t order = ++restart_reports_;
  auto it = last_reported_pids_.find(instance_name);
  if (it != last_reported_pids_.end()) {
    it->second = RestartPid{pid, order};
    return;
  }
  if (last_reported_pids_.size() >= opts_.mountkeeper_table_max_names) {
    auto stalest = last_reported_pids_.begin();
    for (auto at = last_reported_pids_.begin(); at != last_reported_pids_.end(); ++at) {
      if (at->second.order < stalest->second.order) stalest = at;
    }
    // Restart events of invented names may come fast: the line is written
    // at most every ten seconds.
    ++restart_pids_forgotten_;
    const auto now = std::chrono::steady_clock::now();
    if (restart_pids_forgotten_logged_ == std::chrono::steady_clock::time_point() ||
        now - restart_pids_forgotten_logged_ >= kFullTableLogInterval) {
      LOG(WARNING) << "Forgot the restarted pid of mountkeeper " << common::MaskForLog(stalest->first)
                   << " to make room for mountkeeper " << common::MaskForLog(instance_name)
                   << ": the restart table is full (" << opts_.mountkeeper_table_max_names << " names); "
                   << restart_pids_forgotten_ << " names forgotten since the last line";
      restart_pids_forgotten_logged_ = now;
      restart_pids_forgotten_ = 0;
    }
    CountFailedOp("track_restart_pid", "mountwarden", "forgot_stalest_for_room");
    last_reported_pids_.erase(stalest);
  }
  last_reported_pids_.emplace(instance_name, RestartPid{pid, order});
}

std::string MountWarden::ProcessReportMountKeeperEventRequest(const proto::UDSMessage& request) {
  if (!request.has_report_mountkeeper_event_req()) {
    return common::InvalidArgumentReply();
  }
  const auto& body = request.report_mountkeeper_event_req();
  if (body.event() != proto::RESTART) {
    return common::SuccessReply();
  }
  std::string restart_msg = "default";
  uint64_t last_pid = 0;
  {
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    auto it = last_reported_pids_.find(body.instance_name());
    if (it != last_reported_pids_.end()) last_pid = it->second.pid;
  }
  if (last_pid != 0) {
    restart_msg = common::getProcessRestartMsg(last_pid);
  }
  {
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    RecordRestartPid(body.instance_name(), body.mountkeeper_pid());
  }
  CountRestart(body.instance_name(), restart_msg);
  LOG(INFO) << "Succeed to report mountkeeper restart metricm, restart_rmsg: " << restart_msg;
  return common::SuccessReply();
}

std::string MountWarden::ProcessReportUtilExecMsg(const proto::UDSMessage& request) {
  if (!request.has_report_quarn_util_exec_msg_req()) {
    return common::InvalidArgumentReply();
  }
  const auto& body = request.report_quarn_util_exec_msg_req();
  if (body.error_code() == "0") {
    return common::SuccessReply();
  }
  const std::string error_msg = body.error_msg().empty() ? "unknown" : body.error_msg();
  CountUtilExecError(body.exec_mode(), body.error_code(), error_msg);
  LOG(INFO) << "Succeed to report quarn util exec error msg metric: " << common::MaskForLog(body.exec_mode())
            << ", " << common::MaskForLog(body.error_code()) << ", " << common::MaskForLog(error_msg);
  return common::SuccessReply();
}

std::string MountWarden::ProcessStopKmodTracer(const proto::UDSMessage& /*request*/) {
  std::lock_guard<std::mutex> lock(tracer_mutex_);
  // Each stops and joins its threads before it goes.
  bpf_tracer_.reset();
  kmod_monitor_.reset();
  LOG(ERROR) << "INFO: stop kmod tracer";
  return common::SuccessReply();
}

std::string MountWarden::ProcessReportMountTraceRequest(const proto::UDSMessage& request) {
  if (!request.has_mount_trace_report_req()) {
    return common::InvalidArgumentReply();
  }
  const auto& body = request.mount_trace_report_req();
  const std::string trace_id = body.has_trace_id() ? body.trace_id() : "unknown";
  const std::string instance = body.has_instance_name() ? body.instance_name() : "unknown";
  const std::string vip = body.has_vip() ? body.vip() : "unknown";
  const std::string mountpoint = body.has_mountpoint() ? body.mountpoint() : "unknown";
  const std::string result = body.has_ret_code() ? body.ret_code() : "255";
  const int64_t total = body.has_total_latency_us() ? body.total_latency_us() : 0;
  LOG(INFO) << "Received mount trace report: trace_id=" << common::MaskForLog(trace_id)
            << " instance=" << common::MaskForLog(instance) << " vip=" << common::MaskForLog(vip)
            << " mountpoint=" << common::MaskForLog(mountpoint) << " result=" << common::MaskForLog(result)
            << " total_us=" << total;
  CountMountE2e(instance, result);
  RecordMountTotalLatency(instance, vip, result, total);
  for (const auto& phase : body.phase_latency_us()) {
    RecordMountPhaseLatency(instance, vip, phase.first, phase.second);
  }
  proto::UDSMessage reply;
  reply.set_message_type(proto::UDSRESP);
  auto* status = reply.mutable_resp()->mutable_status();
  status->set_code(proto::OK);
  status->set_message("Success");
  return common::ReplyJson(reply);
}

}  // namespace mountwarden
}  // namespace mirafs
