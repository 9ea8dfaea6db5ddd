// The monitor: owns every component of the supervisor and the threads it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/metrics/embedded_metrics/exposition_merge.h"
#include "common/state.h"
#include "common/subprocess.h"
#include "mountwarden/daemon_pool.h"
#include "platform/sockline/sockline.h"
#include "proto/base.h"

namespace mirafs {
namespace common {
class LogCleaner;
class ResourceGuard;
}  // namespace common
namespace embedded_metrics {
class PrometheusEndpoint;
}  // namespace embedded_metrics

namespace mountwarden {

class HeartBeat;
class BpfTracer;
class KmodMonitor;
class RuntimeMonitor;

class MountWarden {
 public:
  // Values copied from the flags once, when the monitor is built.
  struct Opts {
    Opts();
    Opts(Opts&&) = default;

    std::filesystem::path deploy_dir;
    std::filesystem::path conf_dir;
    std::filesystem::path work_dir;
    std::filesystem::path log_dir;
    bool enable_clean_daemon;
    int64_t empty_mounts_mountkeeper_maximum_survival_time_sec;
    int64_t cleaned_mountkeeper_residence_time_ms;
    int64_t clean_daemon_interval_sec;
    int64_t daemon_heartbeat_timeout_sec;
    // Seconds a start or stop script may run (at least 1).
    int64_t script_time_limit_sec;
    bool enable_heartbeat;
    std::string metrics_prometheus_listening_endpoint;
    int32_t socket_poller_num;
    std::string deploy_mode;
  };

  // One mount keeper that sent heartbeats; a zero `cleaned_time` means it has
  // not been stopped by the cleaning loop.
  struct MountKeeperInfo {
    std::chrono::system_clock::time_point last_report_time;
    std::chrono::system_clock::time_point last_report_nonempty_mounts_time;
    std::chrono::system_clock::time_point cleaned_time;
  };

  class UDSHandler : public sockline::Handler {
   public:
    explicit UDSHandler(MountWarden* monitor) : monitor_(monitor) {}
    ~UDSHandler() override {}
    bool HandleRequest(std::shared_ptr<sockline::Connection> connection, char* data, size_t length) override;

   private:
    MountWarden* monitor_;
  };

  explicit MountWarden(Opts opts);
  ~MountWarden();
  MountWarden(const MountWarden&) = delete;
  MountWarden& operator=(const MountWarden&) = delete;

  Error Init();
  Error StopAllServices();

  // The whole request path: parse, version answer, ready gate, dispatch.
  std::string ProcessSocketRequest(const std::string& request);

  // Mount-keeper reports.
  std::string ProcessMountKeeperHeartbeat(const proto::UDSMessage& request);
  std::string ProcessReportMountKeeperEventRequest(const proto::UDSMessage& request);
  std::string ProcessReportUtilExecMsg(const proto::UDSMessage& request);
  std::string ProcessStopKmodTracer(const proto::UDSMessage& request);
  std::string ProcessReportMountTraceRequest(const proto::UDSMessage& request);

  // Start and check-mount requests.
  std::string ProcessStartMountKeeperRequest(const proto::UDSMessage& request);
  std::string ProcessCheckMountRequest(const proto::UDSMessage& request);

  // Requests to the mount keepers' own sockets.
  Error SetMountKeeperState(const std::string& instance_name, const proto::DaemonState& state,
                            const std::string& uds_path);
  proto::ListMountpointRsp ListMountpoint(const std::string& instance_name);
  std::string GetMetrics(const std::string& instance_name);
  // One scrape: the registry's text merged with every known keeper's. The
  // keepers are asked concurrently (at most kScrapeParallelism at a time)
  // under one deadline (mountwarden_metrics_scrape_deadline_ms, at most
  // kMaxScrapeDeadlineMs); a keeper that misses it is left out and counted in
  // monitor_failed_ops. Called on the endpoint's threads.
  std::string GetAllMetrics();

  // Below a scraper's usual 10 s time-out.
  static constexpr int kMaxScrapeDeadlineMs = 9500;
  static constexpr size_t kScrapeParallelism = 8;

  // Start and stop scripts. Each runs one script at a time (scripts_mutex_),
  // within the script time limit, and never holds daemons_mutex_ meanwhile.
  Error StartMountKeeperService(const proto::StartMountKeeperReq& req);
  Error StopMountKeeperService(const std::string& instance_name);

  // Cleaning loop. A pass decides under daemons_mutex_ which keepers to stop,
  // then talks to them and runs the stop scripts without it.
  void CleanMountKeeper();
  // Caller does not hold daemons_mutex_; `info` is the caller's copy, whose
  // `cleaned_time` is set when the keeper counts as stopped.
  Error FrozenAndStopMountKeeperService(const std::string& instance_name, MountKeeperInfo& info);

  void StartPrometheusEndpoint();

  // Pool mode (daemon_pool_loop.cc): the pool thread's body, and the stop of
  // one surplus slot (empty Error when its daemon was stopped).
  void RunDaemonPool();
  Error StopExcludedPoolSlot(const DaemonPool::Slot& slot);

  const Opts& opts() const { return opts_; }
  // Set only in pool mode; its presence is what the rest takes as pool mode.
  DaemonPool* daemon_pool() const { return daemon_pool_.get(); }
  common::State state() const { return state_.load(); }

 private:
  // Blocks the calling request until start-up opens the gate (or gives up).
  // False when the monitor will never become ready.
  bool WaitForReady(const std::string& request);
  void OpenReadyGate();
  // Builds the BPF tracer and the kernel-module monitor under tracer_mutex_.
  void StartTracers();
  // One keeper's metrics text for a scrape; `missed` when it did not come
  // before the scrape's deadline.
  struct KeeperText {
    std::optional<embedded_metrics::ExpositionPart> part;  // read on the asking thread
    bool missed = false;
  };
  // The metrics exchange with the given time-outs: the text, or the error.
  std::pair<Error, std::string> FetchMetrics(const std::string& instance_name, int send_timeout_ms,
                                             int recv_timeout_ms);
  std::vector<KeeperText> FetchAllKeeperMetrics(const std::vector<std::string>& names);
  // One raw exchange of a scrape; the stop interrupts it (see
  // InterruptScrapes), so a keeper that never answers cannot hold the stop.
  std::pair<Error, std::string> ScrapeExchange(const std::string& path, const std::string& request,
                                               int send_timeout_ms, int recv_timeout_ms);
  // Fails every scrape exchange under way and every later one.
  void InterruptScrapes();
  void StopPollers();
  Error StartControlSocket();
  void TakeLeaderLock();
  // Parses the pool flags, builds the pool and discovers its slots.
  Error SetUpPool();
  // Waits on clean_cv_ until `deadline` or until the state leaves kRunning;
  // true while still running.
  bool WaitWhileRunning(std::chrono::steady_clock::time_point deadline);
  // One pass of the pool loop: legacy retirement and the readiness report.
  void RunPoolPass();
  void StartPoolSlot(const DaemonPool::Slot& slot);
  std::string ProcessPoolRequest(const proto::UDSMessage& request);
  void StartHeartBeat(const std::string& kernel_version);
  // The time limit and canceller every script runs with.
  common::CommandLimits ScriptLimits() const;
  // Whether `endpoint` names the control socket's own file.
  bool IsControlSocket(const std::filesystem::path& endpoint) const;

  Opts opts_;
  std::shared_ptr<UDSHandler> uds_handler_;
  std::unique_ptr<sockline::Pollers> pollers_;
  // Where the control socket listens; empty until start-up places it.
  std::filesystem::path control_socket_path_;
  std::unique_ptr<DaemonPool> daemon_pool_;
  std::thread pool_thread_;
  // The cloud heartbeat; empty when it is off. Stopped (last report) by the
  // destructor.
  std::unique_ptr<HeartBeat> heartbeat_;
  std::unique_ptr<RuntimeMonitor> runtime_monitor_;
  std::mutex scrape_clients_mutex_;
  std::set<sockline::BlockingClient*> scrape_clients_;  // guarded by scrape_clients_mutex_
  bool scrapes_interrupted_ = false;                     // guarded by scrape_clients_mutex_
  std::unique_ptr<common::LogCleaner> log_cleaner_;
  std::unique_ptr<common::ResourceGuard> resource_guard_;
  std::unique_ptr<embedded_metrics::PrometheusEndpoint> prometheus_endpoint_;
  std::mutex daemons_mutex_;
  std::unordered_map<std::string, MountKeeperInfo> daemons_;  // guarded by daemons_mutex_
  // Held for the run of a start or stop script: one script at a time.
  std::mutex scripts_mutex_;
  // Cancelled when the monitor stops: running scripts are ended and no new
  // one starts.
  common::CommandCanceller script_canceller_;
  std::atomic<bool> uds_ready_{false};
  // Set when start-up failed after the pollers started: held requests are
  // released and answered instead of waiting for a gate that never opens.
  std::atomic<bool> uds_abandoned_{false};
  std::mutex uds_ready_mutex_;
  std::condition_variable uds_ready_cv_;
  std::condition_variable clean_cv_;
  std::thread clean_thread_;
  std::atomic<common::State> state_{common::kStopped};
  std::unordered_map<std::string, uint64_t> last_reported_pids_;
  std::mutex tracer_mutex_;
  std::unique_ptr<BpfTracer> bpf_tracer_;      // guarded by tracer_mutex_
  std::unique_ptr<KmodMonitor> kmod_monitor_;  // guarded by tracer_mutex_
};

// Cuts <log_dir>/mountwarden/<log_name> to its last 10000 lines.
void ShellLogControl(const std::filesystem::path& log_dir, const std::string& log_name);

// Non-zero for the instance names a mount keeper can be started for.
uint8_t GetType(const std::string& instance_name);

}  // namespace mountwarden
}  // namespace mirafs
