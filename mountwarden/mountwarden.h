// The monitor: owns every component of the supervisor and the threads it runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "base/log_limit.h"
#include "common/metrics/embedded_metrics/exposition_merge.h"
#include "common/state.h"
#include "common/subprocess.h"
#include "mountwarden/daemon_pool.h"
#include "mountwarden/keeper_exchanges.h"
#include "mountwarden/keeper_lines.h"
#include "mountwarden/request_lines.h"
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

// The monitor of one host: serves the control socket, tracks the mount
// keepers, and owns the cleaning loop, the pool loop, the watchers, the cloud
// heartbeat and the metrics endpoint. Init runs once per monitor: the ready
// gate and the scrape interruption are never reset.
//
// Threads:
// - The main thread (the application's) runs the constructor, Init,
//   StopAllServices and the destructor; they start and join every thread
//   below.
// - The control socket's poller threads (socket_poller_num, several at once)
//   run UDSHandler::HandleRequest, hence ProcessSocketRequest, the Process*
//   handlers, StartMountKeeperService and ListMountpoint. Every request but a
//   version request waits at the ready gate (WaitForReady) until Init opens it.
// - The cleaning thread (clean_thread_; when enable_clean_daemon, and not in
//   pool mode) runs CleanMountKeeper, FrozenAndStopMountKeeperService,
//   SetMountKeeperState and StopMountKeeperService.
// - The pool thread (pool_thread_; pool mode only) runs RunDaemonPool,
//   RunPoolPass, StartPoolSlot, StopExcludedPoolSlot and SetMountKeeperState.
// - The metrics endpoint's connection threads (several at once) run
//   GetAllMetrics, which asks the keepers on the calling thread itself
//   (AskForMetrics: non-blocking sockets and poll, no thread of its own).
// - The heartbeat, runtime-monitor, log-cleaner, BPF-tracer and kmod-monitor
//   threads live inside their own classes and call nothing here; the poller
//   threads hand mounts to the heartbeat (HeartBeat::UpdateMountInfo).
//
// Locks: no function here expects its caller to hold one of the mutexes
// below, except the helpers documented "Caller holds daemons_mutex_"; none
// takes one of them while holding another. Under a held one only locks of
// other classes nest, taken last: under daemons_mutex_ (outside pool mode)
// the heartbeat's mount_infos_mutex_, which RecordMounts and
// ForgetSilentKeeper take through HeartBeat::UpdateMountInfo and
// HeartBeat::ForgetMounts (UpdateMountInfo calls SilentKeepersLocked back
// while it holds it, which takes nothing); the heartbeat never takes a lock of
// this class, so the order is daemons_mutex_, then mount_infos_mutex_. Under
// daemons_mutex_ and scripts_mutex_ also the metric pools' locks (failure
// counters, the time-out gauge) and the log limits'; under scripts_mutex_
// script_canceller_'s. daemons_mutex_ is never held across a script run or an
// exchange with a keeper.
//
// Where the parts live:
//   mountwarden.cc           Opts, construction, Init and its start-up steps
//                            (leader lock, control socket, tracers, ready
//                            gate, heartbeat), StopAllServices and the
//                            destructor (both through StopServices)
//   request_dispatch.cc      UDSHandler, WaitForReady, ProcessSocketRequest,
//                            the pool requests
//   mountkeeper_reports.cc   heartbeats, restart events, utility runs, mount
//                            traces, the tracer stop
//   start_request.cc         the start and check-mount requests
//   scripts.cc               Start/StopMountKeeperService, ScriptLimits,
//                            GetType, ShellLogControl
//   cleaning.cc              the cleaning loop, FrozenAndStopMountKeeperService
//   mountkeeper_client.cc    requests to the keepers' sockets and the scrape
//                            (GetAllMetrics, InterruptScrapes)
//   prometheus_placement.cc  where the metrics endpoint listens, and its start
//   daemon_pool_loop.cc      pool mode: BuildPool, the pool loop, slot start
//                            and stop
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
    // Seconds a start or stop script may run (at least 1, at most
    // common::kLongestSeconds).
    int64_t script_time_limit_sec;
    bool enable_heartbeat;
    std::string metrics_prometheus_listening_endpoint;
    int32_t socket_poller_num;
    std::string deploy_mode;
    // Names the keeper table holds at most (at least 1).
    size_t mountkeeper_table_max_names;
  };

  // One mount keeper that sent heartbeats. Every age is measured on the
  // steady clock; the wall-clock times are those the cleaning loop's verbose
  // line shows.
  struct MountKeeperInfo {
    // Wall clock: its last heartbeat, and the last one that reported a
    // mountpoint.
    std::chrono::system_clock::time_point last_report_time;
    std::chrono::system_clock::time_point last_report_nonempty_mounts_time;
    // The same two moments on the steady clock.
    std::chrono::steady_clock::time_point last_report_steady;
    std::chrono::steady_clock::time_point last_report_nonempty_mounts_steady;
    // When the cleaning loop stopped it; zero while it has not.
    std::chrono::steady_clock::time_point cleaned_time;
    // When the cleaning loop last named it as silent (zero: not during the
    // current silence).
    std::chrono::steady_clock::time_point silent_named_time;
  };

  // The clocks the keeper table reads; tests step them.
  struct Clocks {
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<std::chrono::steady_clock::time_point()> steady;
  };

  // Runs on the poller threads; one reply per request.
  class UDSHandler : public sockline::Handler {
   public:
    explicit UDSHandler(MountWarden* monitor) : monitor_(monitor) {}
    ~UDSHandler() override {}
    bool HandleRequest(std::shared_ptr<sockline::Connection> connection, char* data, size_t length) override;

   private:
    MountWarden* monitor_;
  };

  explicit MountWarden(Opts opts);
  // With `clocks` in place of the system's (for tests).
  MountWarden(Opts opts, Clocks clocks);
  ~MountWarden();
  MountWarden(const MountWarden&) = delete;
  MountWarden& operator=(const MountWarden&) = delete;

  // Main thread.
  Error Init();
  Error StopAllServices();

  // The whole request path: parse, version answer, ready gate, dispatch.
  // `sender` is the process that connected to send the request (the
  // connection's peer). There is no default: a caller says whom it speaks
  // for. This and the handlers below run on the poller threads.
  std::string ProcessSocketRequest(std::string_view request, const sockline::PeerIdentity& sender);

  // Mount-keeper reports. A pool heartbeat that reports a pid is accepted
  // only from that process while it lives (`sender`); outside pool mode the
  // pid is not read.
  std::string ProcessMountKeeperHeartbeat(const proto::UDSMessage& request, const sockline::PeerIdentity& sender);
  std::string ProcessReportMountKeeperEventRequest(const proto::UDSMessage& request);
  std::string ProcessReportUtilExecMsg(const proto::UDSMessage& request);
  std::string ProcessStopKmodTracer(const proto::UDSMessage& request);
  std::string ProcessReportMountTraceRequest(const proto::UDSMessage& request);

  // Start and check-mount requests.
  std::string ProcessStartMountKeeperRequest(const proto::UDSMessage& request);
  std::string ProcessCheckMountRequest(const proto::UDSMessage& request);

  // Requests to the mount keepers' own sockets. Each blocks for up to the
  // socket time-outs; call them with no lock held.
  Error SetMountKeeperState(const std::string& instance_name, const proto::DaemonState& state,
                            const std::string& uds_path);
  proto::ListMountpointRsp ListMountpoint(const std::string& instance_name);
  std::string GetMetrics(const std::string& instance_name);
  // Asks every keeper of `names` for its metrics, all on the calling thread
  // (see RunKeeperExchanges), and hands each one's text or error to `done`
  // (with its index in `names`) as soon as it is known; `limits.admit_reply`
  // sees that index too. The stop interrupts it (see InterruptScrapes), so a
  // keeper that never answers cannot hold the stop. An exception from `done`
  // ends the exchanges and leaves no connection and no stop signal behind.
  // Takes scrape_wakers_mutex_ only around the exchanges. Any thread.
  void AskForMetrics(const std::vector<std::string>& names, KeeperExchangeLimits limits,
                     const std::function<void(size_t, std::pair<Error, std::string>)>& done);
  // One scrape: the registry's text merged with every known keeper's. The
  // keepers are asked concurrently on the calling thread (at most
  // kScrapeParallelism connections at a time) under one deadline
  // (mountwarden_metrics_scrape_deadline_ms, at most kMaxScrapeDeadlineMs):
  // no step of an exchange lasts past it and no keeper is asked after it. A
  // keeper that misses it is left out and counted in monitor_failed_ops, and
  // so is a keeper whose text does not fit in what is left of
  // ScrapeTextBudget. Called on the endpoint's threads.
  std::string GetAllMetrics();

  // Below a scraper's usual 10 s time-out.
  static constexpr int kMaxScrapeDeadlineMs = 9500;
  // Keeper connections open at once during a scrape.
  static constexpr size_t kScrapeParallelism = 32;

  // Start and stop scripts. Each runs one script at a time (takes
  // scripts_mutex_ for the run), within the script time limit; call them
  // with no lock held. Start runs on the poller threads, stop on the
  // cleaning thread. The pool loop's scripts do not take scripts_mutex_.
  Error StartMountKeeperService(const proto::StartMountKeeperReq& req);
  Error StopMountKeeperService(const std::string& instance_name);

  // Cleaning loop, the body of the cleaning thread. A pass decides under
  // daemons_mutex_ which keepers to stop, then talks to them and runs the
  // stop scripts without it; between passes it waits on clean_cv_.
  void CleanMountKeeper();
  // Caller does not hold daemons_mutex_; `info` is the caller's copy, whose
  // `cleaned_time` is set when the keeper counts as stopped.
  Error FrozenAndStopMountKeeperService(const std::string& instance_name, MountKeeperInfo& info);

  // Main thread, from Init.
  void StartPrometheusEndpoint();

  // Pool mode (daemon_pool_loop.cc): the pool thread's body, and the stop of
  // one surplus slot (empty Error when its daemon was stopped).
  void RunDaemonPool();
  Error StopExcludedPoolSlot(const DaemonPool::Slot& slot);

  const Opts& opts() const { return opts_; }
  // Any thread. Set only in pool mode, before any thread starts; its
  // presence is what the rest takes as pool mode.
  DaemonPool* daemon_pool() const { return daemon_pool_.get(); }
  common::State state() const { return state_.load(); }
  // The cloud heartbeat, or null when it is off. Set before the ready gate
  // opens; any thread after.
  HeartBeat* heartbeat() const { return heartbeat_.get(); }

 private:
  // Blocks the calling request until start-up opens the gate (or gives up);
  // takes uds_ready_mutex_ only when the gate is still shut. False when the
  // monitor will never become ready.
  bool WaitForReady(std::string_view request);
  void OpenReadyGate();
  // Builds the BPF tracer and the kernel-module monitor; takes tracer_mutex_.
  void StartTracers();
  // One keeper's metrics text for a scrape; `missed` when it did not come
  // before the scrape's deadline, `over_budget` when it did not fit in what
  // was left of ScrapeTextBudget.
  struct KeeperText {
    std::optional<embedded_metrics::ExpositionPart> part;
    bool missed = false;
    bool over_budget = false;
  };
  // `storage`: buffers to read the texts into (taken from the back); every
  // text is taken from `share` before room is made for it.
  std::vector<KeeperText> FetchAllKeeperMetrics(const std::vector<std::string>& names,
                                                 std::vector<std::string> storage, BudgetShare* share);
  // The keeper texts that the scrapes of this process hold at once
  // (mountwarden_scrape_keeper_texts_max_bytes), shared by every scrape and
  // by the buffers kept between scrapes. Any thread.
  static ByteBudget& ScrapeTextBudget();
  // Keeps a scrape's buffers for the next one (see scrape_storage_), unless
  // those kept already are more.
  void KeepScrapeStorage(std::vector<std::string> storage);
  // Fails every scrape exchange under way and every later one. Main thread,
  // before the endpoint stops.
  void InterruptScrapes();
  void StopPollers();
  // The steps of a stop, in order, shared by StopAllServices and the
  // destructor: the state has already left kRunning. Main thread.
  void StopServices();
  Error StartControlSocket();
  // <work_dir>/conf/monitor.lock, held by the copy that leads.
  std::filesystem::path LeaderLockPath() const;
  void TakeLeaderLock();
  // Parses the pool flags and builds the pool in *pool, its slots not yet
  // discovered (Init does that once it holds the leader lock).
  Error BuildPool(std::unique_ptr<DaemonPool>* pool) const;
  // Waits on clean_cv_ (taking daemons_mutex_) until `deadline` or until the
  // state leaves kRunning; true while still running. Pool thread.
  bool WaitWhileRunning(std::chrono::steady_clock::time_point deadline);
  // One pass of the pool loop: legacy retirement and the readiness report.
  void RunPoolPass();
  void StartPoolSlot(const DaemonPool::Slot& slot);
  std::string ProcessPoolRequest(const proto::UDSMessage& request);
  // Whether the keeper has sent no heartbeat for longer than the heartbeat
  // time-out at `now`.
  bool IsSilent(const MountKeeperInfo& info, std::chrono::steady_clock::time_point now) const;
  // Makes room in the full keeper table for the new name `instance_name` by
  // forgetting the entry silent longest among the silent ones (its mount
  // records go with it); false when none is silent. Logs at most every ten
  // seconds, the new name with it. Caller holds daemons_mutex_.
  bool ForgetSilentKeeper(const std::string& instance_name, std::chrono::steady_clock::time_point now);
  // The silent keepers, silent longest first. Caller holds daemons_mutex_.
  std::vector<std::string> SilentKeepersLocked(std::chrono::steady_clock::time_point now) const;
  // Hands a heartbeat's mounts to the cloud heartbeat; outside pool mode
  // silent keepers' records make room for them. The refusal, or empty when
  // they were recorded. Outside pool mode the caller holds daemons_mutex_.
  std::string RecordMounts(const proto::MountKeeperHeartbeatReq& body, std::chrono::steady_clock::time_point now);
  // The reply to a heartbeat of a new name when the keeper table is full of
  // live keepers; logs at most every ten seconds. Caller holds daemons_mutex_.
  std::string RefuseForFullTable(const std::string& instance_name);
  // Records `pid` as the last restarted process of `instance_name`; at the
  // table's bound the name updated least recently is forgotten first.
  // Caller holds daemons_mutex_.
  void RecordRestartPid(const std::string& instance_name, uint64_t pid);
  void StartHeartBeat(const std::string& kernel_version);
  // The time limit and canceller every script runs with.
  common::CommandLimits ScriptLimits() const;
  // Whether `endpoint` names the control socket's own file: its path, or the
  // same file (device and inode) however named.
  bool IsControlSocket(const std::filesystem::path& endpoint) const;

  // Members without a lock note are written on the main thread only: before
  // the threads that read them start, or before the ready gate opens for
  // the poller threads (heartbeat_, resource_guard_), and read-only after.
  Opts opts_;
  // uds_handler_, pollers_, pool_thread_, clean_thread_, runtime_monitor_,
  // log_cleaner_ and prometheus_endpoint_: main thread only.
  std::shared_ptr<UDSHandler> uds_handler_;
  std::unique_ptr<sockline::Pollers> pollers_;
  // Where the control socket listens; empty until start-up places it.
  std::filesystem::path control_socket_path_;
  std::unique_ptr<DaemonPool> daemon_pool_;  // locks itself
  std::thread pool_thread_;
  // The cloud heartbeat; empty when it is off. Stopped (last report) by the
  // destructor. Locks itself.
  std::unique_ptr<HeartBeat> heartbeat_;
  std::unique_ptr<RuntimeMonitor> runtime_monitor_;
  std::mutex scrape_wakers_mutex_;
  // The stop signals (eventfds) of the scrapes under way.
  std::set<int> scrape_wakers_;       // guarded by scrape_wakers_mutex_
  bool scrapes_interrupted_ = false;  // guarded by scrape_wakers_mutex_
  // The buffers a scrape read the keepers' texts into, kept for the next
  // scrape (up to kScrapeStorageKeptBytes), which then writes into memory
  // already in place rather than mapping it anew each time.
  static constexpr size_t kScrapeStorageKeptBytes = 64 << 20;
  std::mutex scrape_storage_mutex_;
  std::vector<std::string> scrape_storage_;  // guarded by scrape_storage_mutex_
  // The room of scrape_storage_, taken from ScrapeTextBudget while kept.
  BudgetShare scrape_storage_share_{&ScrapeTextBudget()};  // guarded by scrape_storage_mutex_
  std::unique_ptr<common::LogCleaner> log_cleaner_;
  std::unique_ptr<common::ResourceGuard> resource_guard_;  // const once built
  std::unique_ptr<embedded_metrics::PrometheusEndpoint> prometheus_endpoint_;
  // The clocks of the keeper table. Const once built.
  Clocks clocks_;
  static constexpr uint64_t kSilentNamedPerInterval = 8;
  std::mutex daemons_mutex_;
  // Each of these two holds at most opts_.mountkeeper_table_max_names names;
  // a new name at that bound takes the place of the entry silent longest
  // (daemons_: only among those past the heartbeat time-out) or updated
  // least recently (last_reported_pids_).
  std::unordered_map<std::string, MountKeeperInfo> daemons_;  // guarded by daemons_mutex_
  // Instance name to the pid of its last restart report, and the order of
  // that report among all (restart_reports_ counts them).
  struct RestartPid {
    uint64_t pid = 0;
    uint64_t order = 0;
  };
  std::unordered_map<std::string, RestartPid> last_reported_pids_;  // guarded by daemons_mutex_
  uint64_t restart_reports_ = 0;                                    // guarded by daemons_mutex_
  // Lines about many keepers, each at most every ten seconds: names the
  // restart table forgot, heartbeats refused for a full keeper table, silent
  // keepers forgotten for room in it, and silent keepers' records forgotten
  // for room in their bound.
  base::LimitedLine restart_pid_forgotten_log_{google::GLOG_WARNING, "Forgot the restarted pid of mountkeeper ",
                                               kKeeperLineInterval, 1, clocks_.steady};
  base::LimitedLine full_table_log_{google::GLOG_ERROR, "Refused heartbeat of new mountkeeper ", kKeeperLineInterval,
                                    1, clocks_.steady};
  base::LimitedLine silent_forgotten_log_{google::GLOG_WARNING, "Forgot silent mountkeeper ", kKeeperLineInterval, 1,
                                          clocks_.steady};
  base::LimitedLine records_forgotten_log_{google::GLOG_WARNING, "Forgot the mount records of silent mountkeeper ",
                                           kKeeperLineInterval, 1, clocks_.steady};
  // Heartbeats refused for a name no keeper can have; also at most every ten
  // seconds.
  base::LimitedLine invalid_name_log_{google::GLOG_ERROR, "Refused heartbeat with invalid instance name: ",
                                      kKeeperLineInterval, 1, clocks_.steady};
  // The other lines a request's content can cause (see request_lines.h).
  MonitorRequestLines request_lines_{clocks_.steady};
  // Silent keepers the cleaning loop names: a few per interval; each pass
  // counts them all in one line.
  base::LogLimit silent_named_log_{kKeeperLineInterval, kSilentNamedPerInterval};  // guarded by daemons_mutex_
  // The lines about one keeper each (see keeper_lines.h), told what the
  // keeper table (daemons_) takes, keeps, refuses and lets go, under
  // daemons_mutex_.
  KeeperLines keeper_lines_{clocks_.steady, opts_.mountkeeper_table_max_names};
  // Held for the run of a start or stop script: one script at a time.
  std::mutex scripts_mutex_;
  // Cancelled when the monitor stops: running scripts are ended and no new
  // one starts. Any thread.
  common::CommandCanceller script_canceller_;
  // The ready gate. Both flags change under uds_ready_mutex_, so a waiter on
  // uds_ready_cv_ cannot miss them; the request path reads uds_ready_
  // without it first.
  std::atomic<bool> uds_ready_{false};
  // Set when the pollers stop (the stop, or a start-up that failed after they
  // started): held requests are released and answered instead of waiting
  // for a gate that never opens.
  std::atomic<bool> uds_abandoned_{false};
  std::mutex uds_ready_mutex_;
  std::condition_variable uds_ready_cv_;
  // The cleaning and pool loops wait on it under daemons_mutex_ between
  // passes; the stop notifies it under that mutex after leaving kRunning.
  std::condition_variable clean_cv_;
  std::thread clean_thread_;
  std::atomic<common::State> state_{common::kStopped};
  // Init builds both on the main thread; a stop-tracer request destroys them
  // (joining their threads) on a poller thread.
  std::mutex tracer_mutex_;
  std::unique_ptr<BpfTracer> bpf_tracer_;      // guarded by tracer_mutex_
  std::unique_ptr<KmodMonitor> kmod_monitor_;  // guarded by tracer_mutex_
};

// Cuts <log_dir>/mountwarden/<log_name> to its last 10000 lines.
// `lines`: whose lines about script runs to write them with (keeper_lines.h);
// none, lines of this function's own.
void ShellLogControl(const std::filesystem::path& log_dir, const std::string& log_name, KeeperLines* lines = nullptr);

// Non-zero for the instance names a mount keeper can be started for.
uint8_t GetType(const std::string& instance_name);

}  // namespace mountwarden
}  // namespace mirafs
