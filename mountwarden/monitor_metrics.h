// The monitor's metric table: twenty metric families that live for the whole
// process, one pool each, in the namespaces metrics_Counter, metrics_Gauge and
// metrics_Histogram. For an id the table holds `metric_<id>` (the exported
// name: the id with "_" replaced by ".") and `METRICS_<id>` (the pool).
//
// Recording sites, only while mountwarden_enable_metrics is set: build a
// FastTags of the row's tags in the order given below, ask the pool with
// GetMetrics(tags, true), then Increment() a counter, Set(double) a gauge or
// Set(int64) a histogram.
#pragma once

#include "common/metrics/tag_metrics_pool.h"

namespace mirafs {
namespace mountwarden {

// The families whose tag values come from reports and replies (failed ops,
// heartbeat time-outs, restarts, utility errors, mount traces) each create at
// most this many series; further tag sets share one "overflow" series.
constexpr size_t kOutsideSeriesLimit = 1000;

// Gauge, no tags: total bytes of the regular files under the log directory.
DECLARE_METRICS_POOL(Gauge, mirafs_log_size)
// Counter; method, target_instance, status: failed monitor operations.
DECLARE_METRICS_POOL(Counter, monitor_failed_ops)
// Gauge; target_instance: whole seconds since the daemon's last heartbeat.
DECLARE_METRICS_POOL(Gauge, heartbeat_timeout)
// Counter; target_instance, restart_rmsg: reported daemon restarts.
DECLARE_METRICS_POOL(Counter, mountkeeper_restart_count)
// Counter; exec_mode, error_code, error_msg: reported utility failures.
DECLARE_METRICS_POOL(Counter, quarn_util_exec_error_count)
// Counter, no tags: failed BPF tracer starts.
DECLARE_METRICS_POOL(Counter, bpf_failed_count)
// Histograms; dev, method: FUSE request latencies in nanoseconds.
DECLARE_METRICS_POOL(Histogram, kernel_latency_ns)
DECLARE_METRICS_POOL(Histogram, kernel_latency_sched_ns)
DECLARE_METRICS_POOL(Histogram, kernel_latency_daemon_ns)
DECLARE_METRICS_POOL(Histogram, kernel_latency_complete_ns)
// Histogram; dev, fstag, subtype, unique, method: hang time of a hung request.
DECLARE_METRICS_POOL(Histogram, kernel_hang_s)
// Counter; fstag: vduse message time-outs.
DECLARE_METRICS_POOL(Counter, kernel_msg_timeout_count)
// Gauges; kmod: the proxy module's warn_num, err_num and warn_on_num.
DECLARE_METRICS_POOL(Gauge, kernel_warn_num)
DECLARE_METRICS_POOL(Gauge, kernel_err_num)
DECLARE_METRICS_POOL(Gauge, kernel_warn_on_num)
// Gauge; kmod: vduse devices that no mount uses.
DECLARE_METRICS_POOL(Gauge, remaining_vduse_num)
// Gauge, no tags: 1 when a loaded proxy module has an unexpected version.
DECLARE_METRICS_POOL(Gauge, kernel_wrong_mod_version)
// Counter; target_instance, result: mount-trace reports.
DECLARE_METRICS_POOL(Counter, mount_e2e_ops)
// Histogram; target_instance, vip, result: total mount latency in microseconds.
DECLARE_METRICS_POOL(Histogram, mount_total_latency_us)
// Histogram; target_instance, vip, phase: one mount phase's latency in microseconds.
DECLARE_METRICS_POOL(Histogram, mount_phase_latency_us)

}  // namespace mountwarden
}  // namespace mirafs
