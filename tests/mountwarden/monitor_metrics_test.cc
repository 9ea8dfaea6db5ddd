#include "mountwarden/monitor_metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "common/metrics/embedded_metrics/metrics_registry.h"

namespace mirafs {
namespace mountwarden {
namespace {

using embedded_metrics::MetricsRegistry;
using embedded_metrics::MetricsType;

struct Row {
  const std::string& name;
  std::string pool_name;
  std::string exported;
  MetricsType kind;
  MetricTagPairs tags;
};

template <typename T>
std::shared_ptr<T> Record(const std::unique_ptr<TagMetricsPool<T>>& pool, const MetricTagPairs& tags) {
  return pool->GetMetrics(FastTags(tags), true);
}

TEST(MonitorMetricsTest, TwentyFamiliesUnderTheirExportedNames) {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  static_assert(std::is_same_v<decltype(METRICS_monitor_failed_ops),
                               const std::unique_ptr<TagMetricsPool<Counter>>>);
  static_assert(std::is_same_v<decltype(METRICS_mirafs_log_size), const std::unique_ptr<TagMetricsPool<Gauge>>>);
  static_assert(std::is_same_v<decltype(METRICS_kernel_hang_s), const std::unique_ptr<TagMetricsPool<Histogram>>>);

  const std::pair<const std::string*, const char*> names[] = {
      {&metric_mirafs_log_size, "mirafs.log.size"},
      {&metric_monitor_failed_ops, "monitor.failed.ops"},
      {&metric_heartbeat_timeout, "heartbeat.timeout"},
      {&metric_mountkeeper_restart_count, "mountkeeper.restart.count"},
      {&metric_quarn_util_exec_error_count, "quarn.util.exec.error.count"},
      {&metric_bpf_failed_count, "bpf.failed.count"},
      {&metric_kernel_latency_ns, "kernel.latency.ns"},
      {&metric_kernel_latency_sched_ns, "kernel.latency.sched.ns"},
      {&metric_kernel_latency_daemon_ns, "kernel.latency.daemon.ns"},
      {&metric_kernel_latency_complete_ns, "kernel.latency.complete.ns"},
      {&metric_kernel_hang_s, "kernel.hang.s"},
      {&metric_kernel_msg_timeout_count, "kernel.msg.timeout.count"},
      {&metric_kernel_warn_num, "kernel.warn.num"},
      {&metric_kernel_err_num, "kernel.err.num"},
      {&metric_kernel_warn_on_num, "kernel.warn.on.num"},
      {&metric_remaining_vduse_num, "remaining.vduse.num"},
      {&metric_kernel_wrong_mod_version, "kernel.wrong.mod.version"},
      {&metric_mount_e2e_ops, "mount.e2e.ops"},
      {&metric_mount_total_latency_us, "mount.total.latency.us"},
      {&metric_mount_phase_latency_us, "mount.phase.latency.us"},
  };
  std::set<std::string> distinct;
  for (const auto& [name, exported] : names) {
    EXPECT_EQ(*name, exported);
    distinct.insert(*name);
  }
  EXPECT_EQ(distinct.size(), 20u);
  for (const char* builtin : {"memory_usage.bytes", "memory_usage.percent", "cpu.total.usage.percent", "pool.alert"}) {
    EXPECT_EQ(distinct.count(builtin), 0u);
  }
  EXPECT_EQ(METRICS_kernel_latency_ns->name(), "kernel.latency.ns");
  EXPECT_FALSE(METRICS_kernel_latency_ns->customized_metric());
}

TEST(MonitorMetricsTest, EveryRowYieldsItsSeries) {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  auto failed = Record(METRICS_monitor_failed_ops,
                       {{"method", "start_mountkeeper"}, {"target_instance", "nevo"}, {"status", "1"}});
  ASSERT_TRUE(failed);
  failed->Increment();
  ASSERT_TRUE(Record(METRICS_mirafs_log_size, {}));
  Record(METRICS_mirafs_log_size, {})->Set(1024);
  Record(METRICS_heartbeat_timeout, {{"target_instance", "nevo"}})->Set(31);
  Record(METRICS_mountkeeper_restart_count, {{"target_instance", "nevo"}, {"restart_rmsg", "default"}})->Increment();
  Record(METRICS_quarn_util_exec_error_count, {{"exec_mode", "m"}, {"error_code", ""}, {"error_msg", "unknown"}})
      ->Increment();
  Record(METRICS_bpf_failed_count, {})->Increment();
  for (const auto* pool : {&METRICS_kernel_latency_ns, &METRICS_kernel_latency_sched_ns,
                           &METRICS_kernel_latency_daemon_ns, &METRICS_kernel_latency_complete_ns}) {
    Record(*pool, {{"dev", "8388608"}, {"method", "READ"}})->Set(1200);
  }
  Record(METRICS_kernel_hang_s,
         {{"dev", "1"}, {"fstag", "f"}, {"subtype", "s"}, {"unique", "42"}, {"method", "WRITE"}})
      ->Set(60);
  Record(METRICS_kernel_msg_timeout_count, {{"fstag", "vduse0"}})->Increment();
  for (const auto* pool : {&METRICS_kernel_warn_num, &METRICS_kernel_err_num, &METRICS_kernel_warn_on_num,
                           &METRICS_remaining_vduse_num}) {
    Record(*pool, {{"kmod", "pelk"}})->Set(0);
  }
  Record(METRICS_kernel_wrong_mod_version, {})->Set(1);
  Record(METRICS_mount_e2e_ops, {{"target_instance", "unknown"}, {"result", "255"}})->Increment();
  Record(METRICS_mount_total_latency_us, {{"target_instance", "unknown"}, {"vip", "unknown"}, {"result", "255"}})
      ->Set(0);
  Record(METRICS_mount_phase_latency_us, {{"target_instance", "a"}, {"vip", "v"}, {"phase", "auth"}})->Set(7);

  const auto families = MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
  EXPECT_EQ(families.at("monitor.failed.ops").size(), 1u);
  EXPECT_EQ(families.at("monitor.failed.ops")[0]->uniq_name(),
            "monitor.failed.ops|method=start_mountkeeper|status=1|target_instance=nevo");
  EXPECT_EQ(families.size(), 20u);
  EXPECT_EQ(Record(METRICS_monitor_failed_ops,
                   {{"method", "start_mountkeeper"}, {"target_instance", "nevo"}, {"status", "1"}}),
            failed);
  EXPECT_EQ(failed->GetValue(), 1);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
