// The cleaning loop: reports silent mount keepers, freezes and stops idle
// ones, and forgets stopped ones after a short residence.
#include <algorithm>

#include <glog/logging.h>

#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

namespace {

using Clock = std::chrono::system_clock;

// Periods beyond this many seconds (about a hundred years) are taken as this
// long: far past any real setting, and short enough that clock arithmetic in
// nanoseconds cannot overflow.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

std::chrono::seconds CappedSeconds(int64_t value) {
  return std::chrono::seconds(std::clamp<int64_t>(value, -kLongestSeconds, kLongestSeconds));
}

int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000000000;
}

}  // namespace

void MountWarden::CleanMountKeeper() {
  LOG(INFO) << "Begin to clean mountkeeper, interval: " << opts_.clean_daemon_interval_sec << "s";
  const auto residence = std::chrono::milliseconds(std::clamp<int64_t>(
      opts_.cleaned_mountkeeper_residence_time_ms, -kLongestSeconds * 1000, kLongestSeconds * 1000));
  const auto heartbeat_timeout = CappedSeconds(opts_.daemon_heartbeat_timeout_sec);
  const auto survival = CappedSeconds(opts_.empty_mounts_mountkeeper_maximum_survival_time_sec);
  // An interval below one second would make the passes spin.
  const auto interval = CappedSeconds(std::max<int64_t>(1, opts_.clean_daemon_interval_sec));
  const bool keep_idle = opts_.deploy_mode == "faas" || opts_.deploy_mode == "dunmo";
  std::vector<std::string> erase;

  std::unique_lock<std::mutex> lock(daemons_mutex_);
  while (state_.load() == common::kRunning) {
    erase.clear();
    for (auto& entry : daemons_) {
      const std::string& name = entry.first;
      MountKeeperInfo& info = entry.second;
      const auto now = Clock::now();
      VLOG(20) << "try to clean " << name << " mountkeeper"
               << ", current time: " << Seconds(now) << ", last_report_time: " << Seconds(info.last_report_time)
               << ", last_report_nonempty_mounts_time: " << Seconds(info.last_report_nonempty_mounts_time);
      if (info.cleaned_time != Clock::time_point()) {
        if (now - info.cleaned_time > residence) erase.push_back(name);
        continue;
      }
      if (now - info.last_report_time > heartbeat_timeout) {
        const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - info.last_report_time).count();
        LOG(ERROR) << "heartbeat from mountkeeper is timeout, combo_name: " << name << ", time: " << age;
        SetHeartbeatTimeout(name, static_cast<double>(age));
        continue;
      }
      if (now - info.last_report_nonempty_mounts_time <= survival) continue;
      if (keep_idle) continue;
      // Every failure is logged inside; a keeper that was not stopped keeps
      // its entry and is tried again on the next pass.
      static_cast<void>(FrozenAndStopMountKeeperService(name, info));
    }
    for (const auto& name : erase) {
      daemons_.erase(name);
      LOG(INFO) << "Succeed to clean memory for " << name;
    }
    clean_cv_.wait_until(lock, Clock::now() + interval);
  }
  LOG(INFO) << "Succeed stop to clean mountkeeper";
}

Error MountWarden::FrozenAndStopMountKeeperService(const std::string& instance_name, MountKeeperInfo& info) {
  const auto mark = Clock::now();
  Error err = SetMountKeeperState(instance_name, proto::kFrozen, "");
  if (!err.IsOk()) {
    LOG(ERROR) << "Failed to set daemon state to frozen, combo_name: " << instance_name << ", error: " << err;
    if (err == Error::kConnectFailed) {
      Error stop = StopMountKeeperService(instance_name);
      if (!stop.IsOk()) {
        LOG(ERROR) << "Need ignore! Failed to stop mountkeeper service, combo_name: " << instance_name
                   << ", error: " << stop;
      }
      info.cleaned_time = mark;
    }
    return err;
  }
  Error stop = StopMountKeeperService(instance_name);
  if (stop.IsOk()) {
    info.cleaned_time = mark;
    LOG(INFO) << "Frozen and stop mountkeeper service success, combo_name: " << instance_name;
    return Error();
  }
  LOG(ERROR) << "Failed to stop mountkeeper service, combo_name: " << instance_name << ", error: " << stop;
  Error thaw = SetMountKeeperState(instance_name, proto::kRunning, "");
  if (thaw.IsOk()) {
    LOG(WARNING) << "Set daemon state back to running success, combo_name: " << instance_name;
    return Error();
  }
  if (thaw == Error::kConnectFailed) {
    LOG(WARNING) << "StopMountkeeper failed, but mountkeeper already stopped, combo_name: " << instance_name;
    info.cleaned_time = mark;
    return Error();
  }
  LOG(ERROR) << "Failed to set daemon state to running, combo_name: " << instance_name << ", error: " << thaw;
  return stop;
}

}  // namespace mountwarden
}  // namespace mirafs
