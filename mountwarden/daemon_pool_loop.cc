// The pool loop of pool mode: brings the pool up once (record scan, shrink
// plan, surplus slots stopped, the others started), waits out the
// reconciliation window, ends the first reconciliation, and then retires idle
// legacy daemons and reports slots that are not ready, every cleaning
// interval. Scripts run as /bin/bash with an argument vector, never through a
// shell, within the script time limit, ended when the monitor stops, and
// never while the pool's lock is held.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "common/flag_util.h"
#include "common/mount_record.h"
#include "common/pool_alert.h"
#include "common/string_util.h"
#include "common/subprocess.h"
#include "common/time_util.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace mountwarden {

namespace {

// Scripts are run through this absolute interpreter path, not looked up in PATH.
constexpr char kBash[] = "/bin/bash";
// Runs `script` through /bin/bash with `args` after it, its output dropped,
// within `limits`; the exit code.
int RunScript(const std::filesystem::path& script, std::vector<std::string> args,
              const common::CommandLimits& limits) {
  // The script path goes first, so bash runs it as the script and the caller's arguments become
  // its positional parameters.
  args.insert(args.begin(), script.string());
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // -1 when /dev/null cannot be opened; callers treat any non-zero code as a failed run, and the
  // script is then not run at all.
  if (null_fd < 0) return -1;
  const int exit_code = common::RunCommandToDescriptor(kBash, args, null_fd, limits).exit_code;
  ::close(null_fd);
  return exit_code;
}

// Runs a callable when it goes out of scope, unless disarmed.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (action_) action_();
  }
  void Disarm() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

}  // namespace

// Fails with kInvalidArgument, leaving *pool untouched, unless the deploy mode is "faas" and the
// four pool flags parse into matching configs.
Error MountWarden::BuildPool(std::unique_ptr<DaemonPool>* pool) const {
  PoolConfigs configs;
  if (opts_.deploy_mode != "faas" ||
      !ParsePoolConfigs(FLAGS_mountwarden_pool_process_counts, FLAGS_mountwarden_pool_affinity_soft_limits,
                        FLAGS_mountwarden_pool_daemon_memory_max_bytes, FLAGS_mountwarden_pool_memory_max_bytes,
                        &configs)) {
    LOG(ERROR) << "pool_config_error=invalid_config deploy_mode=" << common::EscapeForLog(opts_.deploy_mode)
               << " expected=faas_with_matching_unsigned_combination_maps";
    return Error::kInvalidArgument;
  }
  *pool = std::make_unique<DaemonPool>(std::move(configs),
                                       common::ClampSeconds(opts_.daemon_heartbeat_timeout_sec));
  return Error();
}

bool MountWarden::WaitWhileRunning(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(daemons_mutex_);
  // The predicate covers spurious wakeups and a stop that was set before the wait began.
  clean_cv_.wait_until(lock, deadline, [this] { return state_.load() != common::kRunning; });
  // True only when the deadline passed with the monitor still running; false means it is stopping
  // and the caller should return.
  return state_.load() == common::kRunning;
}

void MountWarden::StartPoolSlot(const DaemonPool::Slot& slot) {
  std::vector<std::string> args = {
      "--mountkeeper_process_name=" + slot.name,
      "--mountkeeper_combination_name=" + slot.combination,
      "--mountkeeper_support_instance_list=" + slot.combination,
      "--common_deploy_mode=" + opts_.deploy_mode,
      "--common_conf_dir=" + opts_.conf_dir.string(),
      "--common_work_dir=" + opts_.work_dir.string(),
      "--common_log_dir=" + opts_.log_dir.string(),
      "--mountkeeper_memory_max_bytes=" + std::to_string(daemon_pool_->DaemonMemoryMaxBytes(slot.combination)),
  };
  const std::pair<const char*, std::string> pass_through[] = {
      {"mountkeeper_metrics_agent_name", common::GetStringFlag("mountwarden_metrics_agent_name")},
      {"mountkeeper_metrics_agent_group", common::GetStringFlag("mountwarden_metrics_agent_group")},
      {"mountkeeper_metrics_agent_runtime_tag", common::GetStringFlag("mountwarden_metrics_agent_runtime_tag")},
      {"common_metrics_override_tags", common::GetStringFlag("mountwarden_mountkeeper_common_metrics_override_tags")},
  };
  // Optional flags are forwarded only when set, so the daemon keeps its own defaults otherwise.
  for (const auto& option : pass_through) {
    if (!option.second.empty()) args.push_back(std::string("--") + option.first + "=" + option.second);
  }
  const uint64_t purge = FLAGS_mountwarden_mountkeeper_common_metrics_purge_metrics_timeout_ms;
  if (purge != 0) args.push_back("--common_metrics_purge_metrics_timeout_ms=" + std::to_string(purge));
  if (FLAGS_mountwarden_mountkeeper_vhost_user_fast_fail_on_umount) {
    args.push_back("--mountkeeper_vhost_user_fast_fail_on_umount");
  }
  const int exit_code = RunScript(opts_.deploy_dir / "tools" / "start_mountkeeper.sh", std::move(args), ScriptLimits());
  // A failed start is only alerted; this method does not retry, and each pass reports the slot as
  // not ready while it fails Healthy.
  if (exit_code != 0) {
    common::RecordPoolAlert("start_failed");
    LOG(ERROR) << "pool_alert=start_failed process_name=" << slot.name << " exit_code=" << exit_code;
  }
}

void MountWarden::RunDaemonPool() {
  // Taken before the startup work, so the reconciliation window counts from here: with a 30 s
  // window and a startup taking 8 s, the wait below lasts about 22 s.
  const auto begin = std::chrono::steady_clock::now();
  const auto reconcile = std::chrono::seconds(FLAGS_mountwarden_pool_reconcile_sec);

  // Scanning first fills in each slot's leases and record errors before PlanResize and the shrink
  // checks below use them.
  daemon_pool_->ScanRecords();
  daemon_pool_->PlanResize();
  for (const DaemonPool::Slot& slot : daemon_pool_->Slots()) {
    if (state_.load() != common::kRunning) return;
    // Legacy slots are neither started nor stopped here; they leave the pool through legacy
    // cleanup once idle.
    if (slot.legacy) continue;
    if (slot.excluded) {
      // An excluded slot that still holds leases or whose records could not all be read is left
      // running.
      if (slot.leases != 0 || slot.record_errors != 0) continue;
      Error err = StopExcludedPoolSlot(slot);
      if (!err.IsOk()) {
        LOG(WARNING) << "pool_shrink_deferred=true process_name=" << slot.name << " error=" << err.Message();
      }
      continue;
    }
    StartPoolSlot(slot);
  }

  // The window lets daemons come up and heartbeat before the pool answers acquires; a stop during
  // it ends the loop.
  if (!WaitWhileRunning(begin + reconcile)) return;
  // The second scan picks up records written during the window, before FinishReconcile marks the
  // pool ready and queues idle legacy slots.
  daemon_pool_->ScanRecords();
  daemon_pool_->FinishReconcile();
  LOG(INFO) << "pool_ready=true";
  // FinishReconcile has run even if a stop came meanwhile; only the passes are skipped.
  if (state_.load() != common::kRunning) return;

  // A period below one second would make the passes spin.
  const auto interval = common::ClampSeconds(opts_.clean_daemon_interval_sec, 1);
  // The first pass runs right after the pool is ready, then one per interval until the monitor
  // stops.
  do {
    RunPoolPass();
  } while (WaitWhileRunning(std::chrono::steady_clock::now() + interval));
}

void MountWarden::RunPoolPass() {
  const std::filesystem::path manifest = opts_.conf_dir / "conf" / "legacy_bootstrap.json";
  // The take empties the queue; each slot is stopped by script with the pool lock not held, and
  // only a zero exit retires it.
  for (const DaemonPool::Slot& slot : daemon_pool_->TakeLegacyCleanup()) {
    const int exit_code = RunScript(opts_.deploy_dir / "tools" / "stop_legacy_daemons.sh",
                                    {"--manifest=" + manifest.string(), "--process_name=" + slot.name},
                                    ScriptLimits());
    if (exit_code == 0) {
      // RetireLegacy rechecks under the lock that the slot is still legacy and unleased.
      daemon_pool_->RetireLegacy(slot.name);
    } else {
      common::RecordPoolAlert("legacy_cleanup_failed");
      LOG(ERROR) << "pool_alert=legacy_cleanup_failed process_name=" << slot.name;
    }
  }
  // One time point for the whole pass, so every slot is judged against the same instant.
  const auto now = DaemonPool::Clock::now();
  for (const DaemonPool::Slot& slot : daemon_pool_->Slots()) {
    // Legacy and excluded slots are leaving the pool, so only active slots that fail Healthy are
    // reported, once per pass each.
    if (slot.legacy || slot.excluded || daemon_pool_->Healthy(slot, now)) continue;
    LOG(ERROR) << "pool_alert=slot_not_ready process_name=" << slot.name;
    common::RecordPoolAlert("slot_not_ready");
  }
}

Error MountWarden::StopExcludedPoolSlot(const DaemonPool::Slot& slot) {
  // Refuses with kInvalidArgument anything but an excluded, unleased pool slot with clean records
  // and a socket path to reach it.
  if (slot.legacy || !slot.excluded || slot.leases != 0 || slot.record_errors != 0 || slot.uds_path.empty()) {
    return Error::kInvalidArgument;
  }
  Error err = SetMountKeeperState(slot.name, proto::kFrozen, slot.uds_path);
  if (!err.IsOk()) return err;
  // Every return after a successful freeze, except the final success, runs this guard and sets the
  // daemon back to running.
  ScopeGuard thaw([this, &slot] {
    if (!SetMountKeeperState(slot.name, proto::kRunning, slot.uds_path).IsOk()) {
      common::RecordPoolAlert("shrink_thaw_failed");
      LOG(ERROR) << "pool_alert=shrink_thaw_failed process_name=" << slot.name;
    }
  });
  common::ReadMountRecordsResult records = common::ReadMountRecords(slot.work_dir, slot.combination);
  // Records are reread after the freeze: any mount record, or any unreadable one, aborts the
  // shrink and the guard thaws the daemon.
  if (!records.records.empty() || records.errors != 0) return Error::kMonitorOperationFailed;
  const int exit_code = RunScript(opts_.deploy_dir / "tools" / "stop_mountkeeper.sh",
                                  {"--mountkeeper_process_name=" + slot.name,
                                   "--mountkeeper_combination_name=" + slot.combination,
                                   "--common_conf_dir=" + opts_.conf_dir.string()},
                                  ScriptLimits());
  if (exit_code != 0) {
    common::RecordPoolAlert("shrink_stop_failed");
    LOG(ERROR) << "pool_alert=shrink_stop_failed process_name=" << slot.name << " exit_code=" << exit_code;
    return Error::kMonitorOperationFailed;
  }
  // Only a successful stop skips the thaw.
  thaw.Disarm();
  return Error();
}

}  // namespace mountwarden
}  // namespace mirafs
