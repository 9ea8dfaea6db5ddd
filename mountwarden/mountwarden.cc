#include "mountwarden/mountwarden.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <system_error>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/file_lock.h"
#include "common/host_stat.h"
#include "common/log_cleaner.h"
#include "common/log_links.h"
#include "common/metrics/pool_alert_metrics.h"
#include "mountwarden/freed_memory.h"
#include "mountwarden/heartbeat.h"
#include "common/resource_guard.h"
#include "common/time_util.h"
#include "common/metrics/embedded_metrics/prometheus_endpoint.h"
#include "common/version.h"
#include "mountwarden/bpf_tracer.h"
#include "mountwarden/kmod_monitor.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden_flags.h"
#include "mountwarden/runtime_monitor.h"

namespace mirafs {
namespace mountwarden {

namespace {

// The watchers' settings.
constexpr uint64_t kTracerReconcileSeconds = 30;
constexpr uint64_t kTracerMountCacheSeconds = 300;
constexpr int32_t kExpectedPelkVersion = 30503;

// Room for the longest host name the kernel allows and its terminator: an
// empty name would make the log cleaner take files of every host as ours.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof(buf)) != 0) return std::string();
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

}  // namespace

MountWarden::Opts::Opts()
    : deploy_dir(FLAGS_common_deploy_dir),
      conf_dir(FLAGS_common_conf_dir),
      work_dir(FLAGS_common_work_dir),
      log_dir(FLAGS_common_log_dir),
      enable_clean_daemon(FLAGS_mountwarden_enable_clean_daemon),
      empty_mounts_mountkeeper_maximum_survival_time_sec(
          FLAGS_mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec),
      cleaned_mountkeeper_residence_time_ms(FLAGS_mountwarden_cleaned_mountkeeper_residence_time_ms),
      clean_daemon_interval_sec(FLAGS_mountwarden_clean_daemon_interval_sec),
      daemon_heartbeat_timeout_sec(FLAGS_mountwarden_daemon_heartbeat_timeout_sec),
      script_time_limit_sec(common::ClampSeconds(FLAGS_mountwarden_script_time_limit_sec, 1).count()),
      enable_heartbeat(FLAGS_mountwarden_enable_heartbeat),
      metrics_prometheus_listening_endpoint(FLAGS_common_metrics_prometheus_listening_endpoint),
      socket_poller_num(FLAGS_common_socket_poller_num),
      deploy_mode(FLAGS_common_deploy_mode),
      mountkeeper_table_max_names(
          static_cast<size_t>(std::max<int64_t>(1, FLAGS_mountwarden_mountkeeper_table_max_names))) {}

MountWarden::MountWarden(Opts opts)
    : MountWarden(std::move(opts), Clocks{[] { return std::chrono::system_clock::now(); },
                                          [] { return std::chrono::steady_clock::now(); }}) {}

MountWarden::MountWarden(Opts opts, Clocks clocks) : opts_(std::move(opts)), clocks_(std::move(clocks)) {}

MountWarden::~MountWarden() {
  // A monitor whose services still run (its stop never happened or failed)
  // is brought down here, in the order of an orderly stop.
  if (state_.load() != common::kStopped) {
    state_.store(common::kStopping);
    StopServices();
  }
  if (clean_thread_.joinable()) clean_thread_.join();
  if (pool_thread_.joinable()) pool_thread_.join();
  StopPollers();
  // The heartbeat outlives the orderly stop: its last report goes out here.
  if (heartbeat_) heartbeat_->Stop();
}

void MountWarden::StartHeartBeat(const std::string& kernel_version) {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  QuarnInfo info;
  info.version = common::kReleaseVersion;
  info.deploy_type = opts_.deploy_mode;
  info.kernel_version = kernel_version;
  info.cluster_id = env("QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID");
  info.node_name = env("QUARN_RESOURCE_OWNER_K8S_NODE_NAME");
  heartbeat_ = std::make_unique<HeartBeat>(std::move(info));
  static_cast<void>(heartbeat_->Start());  // a refused start is logged by Start
}

std::filesystem::path MountWarden::LeaderLockPath() const { return opts_.work_dir / "conf" / "monitor.lock"; }

void MountWarden::TakeLeaderLock() {
  const std::filesystem::path lock_path = LeaderLockPath();
  while (true) {
    int fd = common::OpenOrCreateWithFileLock(lock_path, true);
    if (fd > 0) {
      // Held for the rest of the process; released by its exit.
      return;
    }
    if (fd == 0) {
      LOG(ERROR) << "Leader exited with all fuse global conf deleted normally, retry to be leader";
      continue;
    }
    LOG(ERROR) << "Failed to get owner of " << lock_path << ", err: " << -fd << " " << std::strerror(-fd);
    // A persistent error (for example a missing folder) would otherwise spin.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

namespace {

// The poller count the control socket is served with: at least one.
size_t PollerCount(int32_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  LOG(WARNING) << "common_socket_poller_num " << configured << " is out of range, using 1";
  return 1;
}

// The idle time-out of a control-socket connection, in milliseconds; -1
// (none) for a setting of 0 or below, which is said.
int64_t IdleTimeoutMs(int64_t configured_sec) {
  if (configured_sec > 0) return std::chrono::milliseconds(common::ClampSeconds(configured_sec, 1)).count();
  LOG(WARNING) << "mountwarden_socket_idle_timeout_sec " << configured_sec
               << " is 0 or below: idle control-socket connections are never closed";
  return -1;
}

// Logs why the control socket does not listen at `path` (`err`, from
// Listen or AddListener).
void LogListenFailure(const std::filesystem::path& path, const sockline::UnixStreamListener& listener, int err) {
  switch (listener.failed_step()) {
    case sockline::ListenStep::kNotASocket:
      // Not a socket: it is not removed.
      err = ENOTSOCK;
      [[fallthrough]];
    case sockline::ListenStep::kLiveSocket:
    case sockline::ListenStep::kStaleSocket:
      LOG(ERROR) << "Failed to delete old mountwarden socket: " << path << ", error: " << err << " "
                 << std::quoted(std::strerror(err));
      return;
    default: {
      // A lock held past the wait, or a lock file refused, is named.
      const std::string lock = sockline::LockFailureText(path.string(), listener.failed_step(), err);
      LOG(ERROR) << "Failed to listen on mountwarden socket: " << path << ", error: " << err << " "
                 << std::strerror(err) << (lock.empty() ? "" : ", " + lock);
    }
  }
}

}  // namespace

Error MountWarden::StartControlSocket() {
  std::filesystem::path path;
  const std::string configured = FLAGS_common_mountwarden_uds_path;
  if (!configured.empty()) {
    path = configured;
    if (path.has_parent_path() && !common::MakeDirWithMode(path.parent_path(), 0750)) {
      return Error::kMonitorOperationFailed;
    }
  } else {
    path = opts_.work_dir / "socket" / "mountwarden.socket";
    common::MakeDirWithMode(path.parent_path(), 0750);
  }
  if (path.native().size() > sockline::kMaxPathBytes) {
    LOG(ERROR) << "UDS path length must less than 108, path: " << path;
    return Error::kMonitorOperationFailed;
  }
  uds_handler_ = std::make_shared<UDSHandler>(this);
  pollers_ = std::make_unique<sockline::Pollers>(PollerCount(opts_.socket_poller_num), uds_handler_);
  sockline::Limits limits;
  limits.idle_timeout_ms = IdleTimeoutMs(FLAGS_mountwarden_socket_idle_timeout_sec);
  const int64_t max_connections = FLAGS_mountwarden_socket_max_connections;
  limits.max_connections = max_connections <= 0 ? 0 : static_cast<size_t>(max_connections);
  pollers_->SetLimits(limits);
  LOG(INFO) << "Control socket holds at most " << pollers_->max_connections() << " connections";
  // Bound at the path itself. Only a stale socket there is removed; anything
  // else stays and start-up fails. Starts sharing the path take turns; a
  // lock on the path held past sockline::kLockWaitBound fails start-up too.
  auto listener = std::make_shared<sockline::UnixStreamListener>(path.string());
  int rc = listener->Listen();
  if (rc == 0) rc = pollers_->AddListener(listener, -1);
  if (rc != 0) {
    LogListenFailure(path, *listener, rc);
    pollers_.reset();
    uds_handler_.reset();
    return Error::kMonitorOperationFailed;
  }
  rc = pollers_->Start();
  if (rc != 0) {
    LOG(ERROR) << "Failed to start the mountwarden socket pollers, error: " << rc << " " << std::strerror(rc);
    // Those that started may hold requests at the gate already.
    StopPollers();
    return Error::kMonitorOperationFailed;
  }
  control_socket_path_ = path;
  LOG(INFO) << "Start mountwarden uds listener";
  return Error();
}

Error MountWarden::Init() {
  PurgeFreedMemoryInBackground();
  // Bad pool flags fail the start before it waits for the leader lock.
  std::unique_ptr<DaemonPool> pool;
  if (FLAGS_mountwarden_enable_pool_mode) {
    Error built = BuildPool(&pool);
    if (!built.IsOk()) {
      // With no monitor running, the log links show why this one did not
      // start; beside a running one they go on showing its lines.
      if (common::LeaderLockFree(LeaderLockPath())) common::ReleaseLogLinks();
      return built;
    }
  }
  if (!common::SwitchState(state_, common::kStopped, common::kRunning, nullptr)) {
    LOG(WARNING) << "Failed to start MountWarden@" << this
                 << ", due to being unable to switch state from Stopped to Running, state: " << state_.load();
    return Error::kAlreadyExist;
  }
  TakeLeaderLock();
  // This copy leads: the log links show its lines from now on.
  common::ReleaseLogLinks();
  // The pool's slots are found only once this copy leads: a copy that waited
  // for the lock takes over what its leader left, not what was there at its
  // launch.
  if (pool) {
    daemon_pool_ = std::move(pool);
    if (!daemon_pool_->Discover(opts_.work_dir, opts_.conf_dir)) {
      daemon_pool_.reset();
      state_.store(common::kStopped);
      return Error::kInvalidArgument;
    }
  }

  Error err = StartControlSocket();
  if (!err.IsOk()) return err;

  auto guard = common::ResourceGuard::CreateInstance(opts_.conf_dir / "conf" / "quarn_quota.json");
  if (!guard.first.IsOk()) {
    LOG(ERROR) << "Failed to create resource guard, can't parse quota limit and config.";
    // Requests already held at the gate are answered and the pollers stop
    // before the caller ends the process.
    StopPollers();
    return Error::kInvalidArgument;
  }
  resource_guard_ = std::move(guard.second);

  const std::string hostname = HostName();
  const std::string kernel_version = common::GetKernelVersion();
  if (!StartMonitorMetrics(hostname, kernel_version, opts_.deploy_mode)) {
    LOG(ERROR) << "Failed to start MetricsSystem for mountwarden";
  } else if (daemon_pool_) {
    common::EnablePoolAlertMetrics();
  }

  StartTracers();
  StartPrometheusEndpoint();

  if (opts_.enable_clean_daemon && !daemon_pool_) {
    clean_thread_ = std::thread([this] { CleanMountKeeper(); });
  }

  if (opts_.enable_heartbeat) StartHeartBeat(kernel_version);

  OpenReadyGate();

  if (daemon_pool_) {
    pool_thread_ = std::thread([this] { RunDaemonPool(); });
  }

  common::LogCleaner::Options cleaner;
  cleaner.interval_seconds = FLAGS_common_log_cleaner_interval_seconds;
  cleaner.quota_hours = FLAGS_common_log_cleaner_quota_hours;
  cleaner.quota_size_mb = FLAGS_common_log_cleaner_quota_size_mb;
  cleaner.quota_file_num = FLAGS_common_log_cleaner_quota_file_num;
  cleaner.least_file_num_per_severity = FLAGS_common_log_cleaner_least_file_num_per_severity;
  cleaner.hostname = hostname;
  log_cleaner_ = std::make_unique<common::LogCleaner>(std::move(cleaner));
  log_cleaner_->Start();
  runtime_monitor_ = std::make_unique<RuntimeMonitor>();
  runtime_monitor_->Start();

  LOG(INFO) << "Succeed to initialize mountwarden";
  return Error();
}

void MountWarden::StartTracers() {
  std::lock_guard<std::mutex> lock(tracer_mutex_);
  bpf_tracer_ = std::make_unique<BpfTracer>("bpf-tracer", kTracerReconcileSeconds, kTracerMountCacheSeconds);
  bpf_tracer_->Init();
  kmod_monitor_ = std::make_unique<KmodMonitor>(kExpectedPelkVersion);
  const int32_t rc = kmod_monitor_->Init();
  if (rc != 0) {
    LOG(ERROR) << "Init kmod_monitor_ failed " << rc;
    return;
  }
  kmod_monitor_->Start();
}

void MountWarden::OpenReadyGate() {
  {
    std::lock_guard<std::mutex> lock(uds_ready_mutex_);
    uds_ready_.store(true, std::memory_order_release);
  }
  uds_ready_cv_.notify_all();
  LOG(INFO) << "Set mountwarden uds to ready";
}

void MountWarden::StopPollers() {
  if (pollers_) {
    // Requests held at the gate of a start-up that never completed are let
    // go, so the pollers can stop.
    {
      std::lock_guard<std::mutex> lock(uds_ready_mutex_);
      uds_abandoned_.store(true, std::memory_order_release);
    }
    uds_ready_cv_.notify_all();
    for (const auto& poller : pollers_->pollers()) poller->Stop();
    pollers_.reset();
  }
  uds_handler_.reset();
}

void MountWarden::StopServices() {
  // The loops waiting on clean_cv_ see the state that left kRunning.
  {
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    clean_cv_.notify_all();
  }
  // Poller threads and the cleaning loop may wait on a script: it is ended
  // (SIGTERM, then SIGKILL) so they can be joined.
  script_canceller_.Cancel();
  StopPollers();
  if (clean_thread_.joinable()) clean_thread_.join();
  if (pool_thread_.joinable()) pool_thread_.join();
  if (log_cleaner_) log_cleaner_->Stop();
  if (runtime_monitor_) runtime_monitor_->Stop();
  runtime_monitor_.reset();
  // A scrape under way may wait on keepers that never answer; the endpoint's
  // stop waits for it, so its exchanges are cut first.
  InterruptScrapes();
  prometheus_endpoint_.reset();
}

Error MountWarden::StopAllServices() {
  common::State found = common::kRunning;
  if (!common::SwitchState(state_, common::kRunning, common::kStopping, &found)) {
    LOG(WARNING) << "Failed to switch state from Running to Stopping, state: " << found;
    return Error::kMonitorOperationFailed;
  }
  LOG(INFO) << "Stopping all services";
  StopServices();
  if (!common::SwitchState(state_, common::kStopping, common::kStopped, &found)) {
    LOG(ERROR) << "Failed to stop MountWarden@" << this
               << ", due to being unable to switch state from Stopping to Stopped, state: " << found;
    return Error::kMonitorOperationFailed;
  }
  LOG(INFO) << "Succeed to stopped mountwarden";
  return Error();
}

}  // namespace mountwarden
}  // namespace mirafs
