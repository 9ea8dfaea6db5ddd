// Reports from the mount keepers: heartbeats, restart events, utility runs,
// mount traces, and the stop-tracer request.
#include <algorithm>
#include <cerrno>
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
#include "platform/sockline/wire.h"

namespace mirafs {
namespace mountwarden {

namespace {

// A pool heartbeat that reports a pid speaks for that process and is accepted
// only from it, while it lives; one that reports none (0) speaks for no
// process (and the pool refuses it). kUnchecked when the sender is the pid
// claimed but could not be looked up (`*error` says why).
sockline::PeerIdentity::Status SentByItsProcess(const proto::MountKeeperHeartbeatReq& body,
                                                const sockline::PeerIdentity& sender, int* error) {
  if (body.pid() == 0) return sockline::PeerIdentity::Status::kAlive;
  if (sender.pid() <= 0 || body.pid() != sender.pid()) return sockline::PeerIdentity::Status::kGone;
  return sender.Check(error);
}

int64_t WholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string MountWarden::ProcessMountKeeperHeartbeat(const proto::UDSMessage& request,
                                                     const sockline::PeerIdentity& sender) {
  const auto& body = request.mountkeeper_heartbeat_req();
  if (daemon_pool_) {
    // The sender is judged before anything the heartbeat reports.
    int error = 0;
    const sockline::PeerIdentity::Status sent = SentByItsProcess(body, sender, &error);
    if (sent == sockline::PeerIdentity::Status::kUnchecked) {
      // A new connection is checked afresh on either route; on the
      // start-time route one whose look at accept failed never is.
      const std::string why = error == EMFILE || error == ENFILE ? "no file descriptor free" : sockline::ErrorText(error);
      static base::LimitedLine unchecked_log(google::GLOG_WARNING, "Refused pool heartbeat of process_name=",
                                             kKeeperLineInterval);
      LOG_LIMITED(unchecked_log.Take()) << "Refused pool heartbeat of process_name="
                                        << common::BoundedForLog(body.process_name()) << " pid=" << body.pid()
                                        << ": its sender could not be checked, " << why;
      return common::GetRespMessage(proto::RESOURCELIMITED,
                                    "the sender could not be checked: " + why + ", try again on a new connection");
    }
    if (sent != sockline::PeerIdentity::Status::kAlive) {
      common::RecordPoolAlert("forged_heartbeat");
      LOG_LIMITED(request_lines_.forged_heartbeat.Take())
          << "pool_alert=forged_heartbeat process_name=" << common::BoundedForLog(body.process_name())
          << " pid=" << body.pid() << " sender_pid=" << sender.pid()
          << (body.pid() == sender.pid() ? " sender_exited=true" : "");
      return PoolHeartbeatReply(proto::INVALIDARGUMENT);
    }
    // The pool checks the names itself; the daemon table stays empty.
    const proto::StatusCode code = daemon_pool_->Heartbeat(body, std::chrono::steady_clock::now());
    // Only a heartbeat the pool accepted hands its mounts on; the pool has
    // taken it whether or not its mount list fits.
    if (code != proto::OK) return PoolHeartbeatReply(code);
    const std::string refusal = RecordMounts(body, clocks_.steady());
    return refusal.empty() ? PoolHeartbeatReply(code) : common::GetRespMessage(proto::RESOURCELIMITED, refusal);
  }
  // The name reaches the stop script and socket paths later on. Outside pool
  // mode the pid is not read.
  if (!common::IsValidInstanceName(body.instance_name())) {
    // Names no keeper can have count toward a flood of names (keeper_lines.h).
    keeper_lines_.Refused(body.instance_name());
    LOG_LIMITED(invalid_name_log_.Take())
        << "Refused heartbeat with invalid instance name: " << common::BoundedForLog(body.instance_name());
    return common::InvalidArgumentReply();
  }
  std::lock_guard<std::mutex> lock(daemons_mutex_);
  const auto wall = clocks_.wall();
  const auto now = clocks_.steady();
  auto it = daemons_.find(body.instance_name());
  if (it == daemons_.end()) {
    const bool full = daemons_.size() >= opts_.mountkeeper_table_max_names;
    if (full && !ForgetSilentKeeper(body.instance_name(), now)) return RefuseForFullTable(body.instance_name());
    MountKeeperInfo info;
    info.last_report_nonempty_mounts_time = wall;
    info.last_report_nonempty_mounts_steady = now;
    it = daemons_.emplace(body.instance_name(), info).first;
    // A keeper from now on, also when it took a silent keeper's place.
    keeper_lines_.Kept(body.instance_name());
    LOG_LIMITED(keeper_lines_.Take(keeper_lines_.new_keeper, body.instance_name()))
        << "Received heartbeat from new mountkeeper: " << body.instance_name();
  } else {
    keeper_lines_.Kept(body.instance_name());
    if (body.is_exist_mountpoint()) {
      it->second.last_report_nonempty_mounts_time = wall;
      it->second.last_report_nonempty_mounts_steady = now;
      it->second.cleaned_time = std::chrono::steady_clock::time_point();
    }
    VLOG(20) << "Received heartbeat from mountkeeper: " << body.instance_name();
  }
  // The keeper is alive whatever becomes of its mount list.
  it->second.last_report_time = wall;
  it->second.last_report_steady = now;
  const std::string refusal = RecordMounts(body, now);
  return refusal.empty() ? common::SuccessReply() : common::GetRespMessage(proto::RESOURCELIMITED, refusal);
}

std::string MountWarden::RecordMounts(const proto::MountKeeperHeartbeatReq& body,
                                      std::chrono::steady_clock::time_point now) {
  if (!heartbeat_) return std::string();
  if (daemon_pool_) {
    return heartbeat_->UpdateMountInfo(body.instance_name(), body.mount_info(), body.process_name()).refusal;
  }
  // Outside pool mode the process name is always empty.
  auto outcome = heartbeat_->UpdateMountInfo(body.instance_name(), body.mount_info(), "",
                                             [&] { return SilentKeepersLocked(now); });
  for (const auto& forgotten : outcome.forgotten) {
    CountFailedOp("track_mount_records", "mountwarden", "forgot_silent_for_room");
    LOG_LIMITED(records_forgotten_log_.Take()) << "Forgot the mount records of silent mountkeeper " << forgotten
                                               << " to make room for those of mountkeeper " << body.instance_name();
  }
  return std::move(outcome.refusal);
}

bool MountWarden::IsSilent(const MountKeeperInfo& info, std::chrono::steady_clock::time_point now) const {
  return now - info.last_report_steady > common::ClampSeconds(opts_.daemon_heartbeat_timeout_sec);
}

std::vector<std::string> MountWarden::SilentKeepersLocked(std::chrono::steady_clock::time_point now) const {
  std::vector<std::pair<std::chrono::steady_clock::time_point, const std::string*>> silent;
  for (const auto& [name, info] : daemons_) {
    if (IsSilent(info, now)) silent.emplace_back(info.last_report_steady, &name);
  }
  std::sort(silent.begin(), silent.end());
  std::vector<std::string> names;
  names.reserve(silent.size());
  for (const auto& entry : silent) names.push_back(*entry.second);
  return names;
}

bool MountWarden::ForgetSilentKeeper(const std::string& instance_name, std::chrono::steady_clock::time_point now) {
  auto oldest = daemons_.end();
  for (auto it = daemons_.begin(); it != daemons_.end(); ++it) {
    if (!IsSilent(it->second, now)) continue;
    if (oldest == daemons_.end() || it->second.last_report_steady < oldest->second.last_report_steady) oldest = it;
  }
  if (oldest == daemons_.end()) return false;
  LOG_LIMITED(silent_forgotten_log_.Take())
      << "Forgot silent mountkeeper " << oldest->first << " (no heartbeat for "
      << WholeSeconds(now - oldest->second.last_report_steady) << "s) to make room for new mountkeeper "
      << instance_name << ": the mountkeeper table is full (" << opts_.mountkeeper_table_max_names << " names)";
  CountFailedOp("track_mountkeeper", "mountwarden", "forgot_silent_for_room");
  // Its mount records go with it, or they would hold room in their bound
  // that no heartbeat ever gives back.
  if (heartbeat_) static_cast<void>(heartbeat_->ForgetMounts(oldest->first));
  keeper_lines_.Left(oldest->first);
  daemons_.erase(oldest);
  return true;
}

std::string MountWarden::RefuseForFullTable(const std::string& instance_name) {
  keeper_lines_.Refused(instance_name);
  LOG_LIMITED(full_table_log_.Take()) << "Refused heartbeat of new mountkeeper " << instance_name
                                      << ": the mountkeeper table is full (" << opts_.mountkeeper_table_max_names
                                      << " names)";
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
    // Restart events of invented names may come fast. The two names share a
    // line's room for request text.
    constexpr size_t kHalf = common::kLoggedTextBytes / 2;
    LOG_LIMITED(restart_pid_forgotten_log_.Take())
        << "Forgot the restarted pid of mountkeeper " << common::BoundedForLog(stalest->first, kHalf)
        << " to make room for mountkeeper " << common::BoundedForLog(instance_name, kHalf)
        << ": the restart table is full ("
        << opts_.mountkeeper_table_max_names << " names)";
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
  LOG_LIMITED(request_lines_.restart_reported.Take())
      << "Succeed to report mountkeeper restart metricm, restart_rmsg: " << restart_msg;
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
  // The three texts share a line's room for request text.
  constexpr size_t kThird = common::kLoggedTextBytes / 3;
  LOG_LIMITED(request_lines_.util_reported.Take())
      << "Succeed to report quarn util exec error msg metric: " << common::BoundedForLog(body.exec_mode(), kThird)
      << ", " << common::BoundedForLog(body.error_code(), kThird) << ", " << common::BoundedForLog(error_msg, kThird);
  return common::SuccessReply();
}

std::string MountWarden::ProcessStopKmodTracer(const proto::UDSMessage& /*request*/) {
  std::lock_guard<std::mutex> lock(tracer_mutex_);
  // Each stops and joins its threads before it goes.
  bpf_tracer_.reset();
  kmod_monitor_.reset();
  LOG_LIMITED(request_lines_.tracer_stopped.Take()) << "INFO: stop kmod tracer";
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
  // The five texts share a line's room for request text.
  constexpr size_t kFifth = common::kLoggedTextBytes / 5;
  LOG_LIMITED(request_lines_.mount_traced.Take())
      << "Received mount trace report: trace_id=" << common::BoundedForLog(trace_id, kFifth)
      << " instance=" << common::BoundedForLog(instance, kFifth) << " vip=" << common::BoundedForLog(vip, kFifth)
      << " mountpoint=" << common::BoundedForLog(mountpoint, kFifth)
      << " result=" << common::BoundedForLog(result, kFifth) << " total_us=" << total;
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
