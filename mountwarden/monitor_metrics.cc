/*
 * Defines the storage for every metric pool declared in monitor_metrics.h. Then, still during
 * static initialisation, it caps how many series the families tagged with outside text may create.
 * The lambda runs once, when kOutsideSeriesLimited is initialised; the flag's value is never read,
 * and it exists only to run those calls.
 */
#include "mountwarden/monitor_metrics.h"

namespace mirafs {
namespace mountwarden {

// Built during static initialisation in this order, before any thread of the
// monitor starts; never replaced or freed before exit.
DEFINE_METRICS_POOL(Gauge, mirafs_log_size)
DEFINE_METRICS_POOL(Counter, monitor_failed_ops)
DEFINE_METRICS_POOL(Gauge, heartbeat_timeout)
DEFINE_METRICS_POOL(Counter, mountkeeper_restart_count)
DEFINE_METRICS_POOL(Counter, quarn_util_exec_error_count)
DEFINE_METRICS_POOL(Counter, bpf_failed_count)
DEFINE_METRICS_POOL(Histogram, kernel_latency_ns)
DEFINE_METRICS_POOL(Histogram, kernel_latency_sched_ns)
DEFINE_METRICS_POOL(Histogram, kernel_latency_daemon_ns)
DEFINE_METRICS_POOL(Histogram, kernel_latency_complete_ns)
DEFINE_METRICS_POOL(Histogram, kernel_hang_s)
DEFINE_METRICS_POOL(Counter, kernel_msg_timeout_count)
DEFINE_METRICS_POOL(Gauge, kernel_warn_num)
DEFINE_METRICS_POOL(Gauge, kernel_err_num)
DEFINE_METRICS_POOL(Gauge, kernel_warn_on_num)
DEFINE_METRICS_POOL(Gauge, remaining_vduse_num)
DEFINE_METRICS_POOL(Gauge, kernel_wrong_mod_version)
DEFINE_METRICS_POOL(Counter, mount_e2e_ops)
DEFINE_METRICS_POOL(Histogram, mount_total_latency_us)
DEFINE_METRICS_POOL(Histogram, mount_phase_latency_us)

namespace {

// This is defined after the pools in the same translation unit, so it is initialised after them
// and every pool pointer it dereferences is already built.
const bool kOutsideSeriesLimited = [] {
  metrics_Counter::METRICS_monitor_failed_ops->set_series_limit(kOutsideSeriesLimit);
  metrics_Gauge::METRICS_heartbeat_timeout->set_series_limit(kOutsideSeriesLimit);
  metrics_Counter::METRICS_mountkeeper_restart_count->set_series_limit(kOutsideSeriesLimit);
  metrics_Counter::METRICS_quarn_util_exec_error_count->set_series_limit(kOutsideSeriesLimit);
  // Tagged with a per-request id and with names from the kernel.
  metrics_Histogram::METRICS_kernel_hang_s->set_series_limit(kOutsideSeriesLimit);
  metrics_Counter::METRICS_kernel_msg_timeout_count->set_series_limit(kOutsideSeriesLimit);
  // The mount-trace families are capped as well, because their instance, vip, phase and result
  // tags all come from reports.
  metrics_Counter::METRICS_mount_e2e_ops->set_series_limit(kOutsideSeriesLimit);
  metrics_Histogram::METRICS_mount_total_latency_us->set_series_limit(kOutsideSeriesLimit);
  metrics_Histogram::METRICS_mount_phase_latency_us->set_series_limit(kOutsideSeriesLimit);
  return true;
}();

}  // namespace

}  // namespace mountwarden
}  // namespace mirafs
