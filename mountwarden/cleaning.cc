// The cleaning loop: reports silent mount keepers, freezes and stops idle
// ones, and forgets stopped ones after a short residence.
#include <algorithm>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "base/log_limit.h"
#include "common/time_util.h"
#include "mountwarden/keeper_lines.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

namespace {

using Wall = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// A silent keeper is named when it goes silent and again at most this often
// (and no more than a few keepers per interval, see silent_named_log_); every
// pass logs how many are silent.
constexpr std::chrono::minutes kSilentKeeperNamingInterval(5);

int64_t Seconds(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000000000;
}

}  // namespace

void MountWarden::CleanMountKeeper() {
  LOG(INFO) << "Begin to clean mountkeeper, interval: " << opts_.clean_daemon_interval_sec << "s";
  const auto residence = std::chrono::milliseconds(std::clamp<int64_t>(
      opts_.cleaned_mountkeeper_residence_time_ms, -common::kLongestSeconds * 1000, common::kLongestSeconds * 1000));
  const auto survival = common::ClampSeconds(opts_.empty_mounts_mountkeeper_maximum_survival_time_sec);
  // An interval below one second would make the passes spin.
  const auto interval = common::ClampSeconds(opts_.clean_daemon_interval_sec, 1);
  const bool keep_idle = opts_.deploy_mode == "faas" || opts_.deploy_mode == "dunmo";
  // Keepers a pass stops, with the entry as the pass saw it.
  std::vector<std::pair<std::string, MountKeeperInfo>> idle;

  std::unique_lock<std::mutex> lock(daemons_mutex_);
  while (state_.load() == common::kRunning) {
    idle.clear();
    size_t silent = 0;
    for (auto it = daemons_.begin(); it != daemons_.end();) {
      const std::string& name = it->first;
      MountKeeperInfo& info = it->second;
      const auto now = clocks_.steady();
      VLOG(20) << "try to clean " << name << " mountkeeper"
               << ", current time: " << Seconds(clocks_.wall()) << ", last_report_time: " << Seconds(info.last_report_time)
               << ", last_report_nonempty_mounts_time: " << Seconds(info.last_report_nonempty_mounts_time);
      if (info.cleaned_time != Steady::time_point()) {
        if (now - info.cleaned_time > residence) {
          LOG_LIMITED(keeper_lines_.Take(keeper_lines_.clean_memory, name)) << "Succeed to clean memory for " << name;
          keeper_lines_.Left(name);
          it = daemons_.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      if (IsSilent(info, now)) {
        const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - info.last_report_steady).count();
        ++silent;
        // Named once when it goes silent (a heartbeat since the last naming
        // starts a new silence), then at most every few minutes; one not
        // named for want of room in the log is named at a later pass.
        if ((info.silent_named_time < info.last_report_steady ||
             now - info.silent_named_time >= kSilentKeeperNamingInterval) &&
            silent_named_log_.Allow(nullptr, now)) {
          LOG(ERROR) << "heartbeat from mountkeeper is timeout, combo_name: " << name << ", time: " << age;
          info.silent_named_time = now;
        }
        SetHeartbeatTimeout(name, static_cast<double>(age));
      } else if (now - info.last_report_nonempty_mounts_steady > survival && !keep_idle) {
        idle.emplace_back(name, info);
      }
      ++it;
    }
    if (silent > 0) {
      LOG(ERROR) << "heartbeat from mountkeepers is timeout, silent mountkeepers: " << silent << " of "
                 << daemons_.size();
    }
    // The freeze exchange and the stop script may take long (a keeper that
    // never answers, a slow script): heartbeats and other requests go on.
    lock.unlock();
    for (auto& entry : idle) {
      if (state_.load() != common::kRunning) break;
      MountKeeperInfo seen = entry.second;
      // Every failure is logged inside; a keeper that was not stopped keeps
      // its entry and is tried again on the next pass.
      static_cast<void>(FrozenAndStopMountKeeperService(entry.first, entry.second));
      if (entry.second.cleaned_time == Steady::time_point()) continue;
      std::lock_guard<std::mutex> relock(daemons_mutex_);
      auto it = daemons_.find(entry.first);
      // A keeper that reported mounts meanwhile is in use again: it keeps
      // its entry as the heartbeat left it.
      if (it == daemons_.end() ||
          it->second.last_report_nonempty_mounts_steady != seen.last_report_nonempty_mounts_steady) {
        continue;
      }
      it->second.cleaned_time = entry.second.cleaned_time;
    }
    lock.lock();
    if (state_.load() != common::kRunning) break;
    // On the steady clock: a step of the wall clock neither skips nor
    // stretches the wait.
    clean_cv_.wait_for(lock, interval);
  }
  LOG(INFO) << "Succeed stop to clean mountkeeper";
}

Error MountWarden::FrozenAndStopMountKeeperService(const std::string& instance_name, MountKeeperInfo& info) {
  // Every line here is about one keeper (see keeper_lines.h).
  KeeperLines& lines = keeper_lines_;
  const auto mark = clocks_.steady();
  Error err = SetMountKeeperState(instance_name, proto::kFrozen, "");
  if (!err.IsOk()) {
    LOG_LIMITED(lines.Take(lines.freeze_failed, instance_name))
        << "Failed to set daemon state to frozen, combo_name: " << instance_name << ", error: " << err;
    if (err == Error::kConnectFailed) {
      Error stop = StopMountKeeperService(instance_name);
      if (!stop.IsOk()) {
        LOG_LIMITED(lines.Take(lines.gone_stop_failed, instance_name))
            << "Need ignore! Failed to stop mountkeeper service, combo_name: " << instance_name << ", error: " << stop;
      }
      info.cleaned_time = mark;
    }
    return err;
  }
  Error stop = StopMountKeeperService(instance_name);
  if (stop.IsOk()) {
    info.cleaned_time = mark;
    LOG_LIMITED(lines.Take(lines.frozen_stopped, instance_name))
        << "Frozen and stop mountkeeper service success, combo_name: " << instance_name;
    return Error();
  }
  LOG_LIMITED(lines.Take(lines.stop_failed, instance_name))
      << "Failed to stop mountkeeper service, combo_name: " << instance_name << ", error: " << stop;
  Error thaw = SetMountKeeperState(instance_name, proto::kRunning, "");
  if (thaw.IsOk()) {
    LOG_LIMITED(lines.Take(lines.thawed, instance_name))
        << "Set daemon state back to running success, combo_name: " << instance_name;
    return Error();
  }
  if (thaw == Error::kConnectFailed) {
    LOG_LIMITED(lines.Take(lines.thaw_refused, instance_name))
        << "StopMountkeeper failed, but mountkeeper already stopped, combo_name: " << instance_name;
    info.cleaned_time = mark;
    return Error();
  }
  LOG_LIMITED(lines.Take(lines.thaw_failed, instance_name))
      << "Failed to set daemon state to running, combo_name: " << instance_name << ", error: " << thaw;
  return stop;
}

}  // namespace mountwarden
}  // namespace mirafs
