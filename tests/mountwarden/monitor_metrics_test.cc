/*
 * Tests the mountwarden monitor's twenty metric families: each pool's name variable is checked
 * against its dotted exported name, the families tagged from outside input are checked against one
 * shared series limit, and every family is made to yield a series in the global registry. The last
 * test starts the metrics system through StartMonitorMetrics with the identity flags set and
 * records through the monitor's helper functions. It then checks both the Prometheus text the
 * registry pulls and the stores the push side sends. The registry and the pools are process-wide,
 * so that test stops and resets them first and puts the flags back when it ends.
 */
#include "mountwarden/monitor_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/version.h"
#include "metrics_sdk/metrics.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/common/metrics/embedded_metrics/promtool_check.h"
#include "tests/support/http_server/no_metadata_service.h"

namespace mirafs {
namespace mountwarden {
namespace {

// Registered during static initialization so gtest sets the environment up before any test here
// runs; the pointer is kept only so that the registration happens.
testing::Environment* const kNoMetadata =
    testing::AddGlobalTestEnvironment(new testing_support::NoMetadataServiceEnvironment);

using embedded_metrics::MetricsRegistry;
using embedded_metrics::MetricsType;

struct Row {
  const std::string& name;
  std::string pool_name;
  std::string exported;
  MetricsType kind;
  MetricTagPairs tags;
};

// Returns the series of `pool` for `tags`; the tests rely on it giving a live series on the first
// call and the very same shared object on later calls with equal tags.
template <typename T>
std::shared_ptr<T> Record(const std::unique_ptr<TagMetricsPool<T>>& pool, const MetricTagPairs& tags) {
  return pool->GetMetrics(FastTags(tags), true);
}

// One series in each family that the BPF tracer and the kernel-module
// monitor record.
void RecordKernelFamilies() {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  // This family has no tags, so it gets its one series under the empty tag set.
  Record(METRICS_bpf_failed_count, {})->Increment();
  // The loop walks pointers to the pools because each pool is a const unique_ptr, which cannot be
  // copied into the initializer list.
  for (const auto* pool : {&METRICS_kernel_latency_ns, &METRICS_kernel_latency_sched_ns,
                           &METRICS_kernel_latency_daemon_ns, &METRICS_kernel_latency_complete_ns}) {
    // The value is arbitrary; the tests that call this only count families and TYPE lines, not
    // these values.
    Record(*pool, {{"dev", "8388608"}, {"method", "READ"}})->Set(1200);
  }
  // The hang family carries five tags, the widest set among the kernel families.
  Record(METRICS_kernel_hang_s, {{"dev", "1"}, {"fstag", "f"}, {"subtype", "s"}, {"unique", "42"}, {"method", "WRITE"}})
      ->Set(60);
  Record(METRICS_kernel_msg_timeout_count, {{"fstag", "vduse0"}})->Increment();
  // These four gauge families share the single kmod tag, so one loop covers them.
  for (const auto* pool : {&METRICS_kernel_warn_num, &METRICS_kernel_err_num, &METRICS_kernel_warn_on_num,
                           &METRICS_remaining_vduse_num}) {
    Record(*pool, {{"kmod", "pelk"}})->Set(0);
  }
  Record(METRICS_kernel_wrong_mod_version, {})->Set(1);
}

// Each pool's name variable must equal its exported text, and no two may be equal, and none may
// take a name from the builtin list.
TEST(MonitorMetricsTest, TwentyFamiliesUnderTheirExportedNames) {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  // One pool per kind is pinned at compile time: counter, gauge and histogram.
  static_assert(std::is_same_v<decltype(METRICS_monitor_failed_ops),
                               const std::unique_ptr<TagMetricsPool<Counter>>>);
  static_assert(std::is_same_v<decltype(METRICS_mirafs_log_size), const std::unique_ptr<TagMetricsPool<Gauge>>>);
  static_assert(std::is_same_v<decltype(METRICS_kernel_hang_s), const std::unique_ptr<TagMetricsPool<Histogram>>>);

  // Pointers to the name variables are stored so that the check reads each variable itself.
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
  // The set drops duplicates, so a size of 20 proves that all twenty names differ.
  std::set<std::string> distinct;
  for (const auto& [name, exported] : names) {
    EXPECT_EQ(*name, exported);
    distinct.insert(*name);
  }
  EXPECT_EQ(distinct.size(), 20u);
  for (const char* builtin : {"memory_usage.bytes", "memory_usage.percent", "cpu.total.usage.percent", "pool.alert"}) {
    EXPECT_EQ(distinct.count(builtin), 0u);
  }
  // The pool reports the same name as its variable and is expected not to be a customized metric.
  EXPECT_EQ(METRICS_kernel_latency_ns->name(), "kernel.latency.ns");
  EXPECT_FALSE(METRICS_kernel_latency_ns->customized_metric());
}

// Families tagged with values from outside (reports, replies, the kernel)
// keep a bounded number of series; the others have no limit.
TEST(MonitorMetricsTest, FamiliesWithOutsideTagsHaveASeriesLimit) {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  // The nine families listed here must each have exactly kOutsideSeriesLimit as their limit.
  const std::pair<const char*, size_t> limits[] = {
      {"monitor_failed_ops", METRICS_monitor_failed_ops->series_limit()},
      {"heartbeat_timeout", METRICS_heartbeat_timeout->series_limit()},
      {"mountkeeper_restart_count", METRICS_mountkeeper_restart_count->series_limit()},
      {"quarn_util_exec_error_count", METRICS_quarn_util_exec_error_count->series_limit()},
      {"kernel_hang_s", METRICS_kernel_hang_s->series_limit()},
      {"kernel_msg_timeout_count", METRICS_kernel_msg_timeout_count->series_limit()},
      {"mount_e2e_ops", METRICS_mount_e2e_ops->series_limit()},
      {"mount_total_latency_us", METRICS_mount_total_latency_us->series_limit()},
      {"mount_phase_latency_us", METRICS_mount_phase_latency_us->series_limit()},
  };
  for (const auto& [what, limit] : limits) {
    SCOPED_TRACE(what);
    EXPECT_EQ(limit, kOutsideSeriesLimit);
  }
}

TEST(MonitorMetricsTest, EveryRowYieldsItsSeries) {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  // The tags are given as method, target_instance, status.
  auto failed = Record(METRICS_monitor_failed_ops,
                       {{"method", "start_mountkeeper"}, {"target_instance", "nevo"}, {"status", "1"}});
  ASSERT_TRUE(failed);
  failed->Increment();
  // Asserted before Set so that a null series fails the test instead of crashing it.
  ASSERT_TRUE(Record(METRICS_mirafs_log_size, {}));
  Record(METRICS_mirafs_log_size, {})->Set(1024);
  Record(METRICS_heartbeat_timeout, {{"target_instance", "nevo"}})->Set(31);
  Record(METRICS_mountkeeper_restart_count, {{"target_instance", "nevo"}, {"restart_rmsg", "default"}})->Increment();
  // An empty error_code is still recorded as a tag value.
  Record(METRICS_quarn_util_exec_error_count, {{"exec_mode", "m"}, {"error_code", ""}, {"error_msg", "unknown"}})
      ->Increment();
  RecordKernelFamilies();
  Record(METRICS_mount_e2e_ops, {{"target_instance", "unknown"}, {"result", "255"}})->Increment();
  Record(METRICS_mount_total_latency_us, {{"target_instance", "unknown"}, {"vip", "unknown"}, {"result", "255"}})
      ->Set(0);
  Record(METRICS_mount_phase_latency_us, {{"target_instance", "a"}, {"vip", "v"}, {"phase", "auth"}})->Set(7);

  // Groups every registered series by exported name; twenty keys means every family yielded at
  // least one series.
  const auto families = MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
  EXPECT_EQ(families.at("monitor.failed.ops").size(), 1u);
  // The unique name lists tags in alphabetical order, method, status, target_instance, whatever
  // the order they were given in: status was given last but sits second here.
  EXPECT_EQ(families.at("monitor.failed.ops")[0]->uniq_name(),
            "monitor.failed.ops|method=start_mountkeeper|status=1|target_instance=nevo");
  EXPECT_EQ(families.size(), 20u);
  // Purging leaves the pool's series in place: asking again returns the same object, and the count
  // of one from the single Increment is kept.
  EXPECT_EQ(Record(METRICS_monitor_failed_ops,
                   {{"method", "start_mountkeeper"}, {"target_instance", "nevo"}, {"status", "1"}}),
            failed);
  EXPECT_EQ(failed->GetValue(), 1);
}

// What the twenty families are called outside the process when the monitor
// starts the metrics system: the registry prefix "mirafs.mountwarden." on the
// push side, and "quarn_mountwarden_" plus the id in the Prometheus text (the
// prefix's "mirafs" becomes "quarn"; the id's own "mirafs" stays), with the
// monitor's common tags first on every line.
TEST(MonitorMetricsTest, ExportedNamesUnderTheMonitorsPrefix) {
  using namespace metrics_Counter;    // NOLINT
  using namespace metrics_Gauge;      // NOLINT
  using namespace metrics_Histogram;  // NOLINT
  // Stopping the registry and clearing the fake's recorded stores lets this test start from a
  // known state, whatever earlier tests started.
  MetricsRegistry& registry = MetricsRegistry::GetGlobalRegistry();
  registry.Stop();
  METRICS::testing::Reset();
  // Set for this run only; the end of the test puts it back to 1.
  FLAGS_common_metrics_mode = 3;
  FLAGS_common_metrics_report_interval_secs = 3600;  // the report thread makes one pass, then waits
  FLAGS_common_metrics_prometheus_cache_timeout_ms = 0;
  // The node tags come from the identity flags (no metadata service).
  FLAGS_common_instance_id = "i-test";
  FLAGS_common_region_id = "test-region";
  FLAGS_common_owner_account_id = "1000";
  // The three arguments become the hostname, kernel_version and deploy_mode common tags: "host-1",
  // "6.1.0" and "default" in the expected text below.
  ASSERT_TRUE(StartMonitorMetrics("host-1", "6.1.0", "default"));
  // Starting the metrics system also turns this flag on.
  ASSERT_TRUE(FLAGS_mountwarden_enable_metrics);
  // The report thread's first pass sends the five built-in gauges; record
  // only after it, so that the pass below is the one that sends the table.
  for (int i = 0; i < 6000 && METRICS::testing::Stores().size() < 5; ++i) {
    // Polls every 5 ms up to 6000 times, about 30 seconds, before the assert below gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(METRICS::testing::Stores().size(), 5u);

  // Tag values of their own: series that other tests registered before the
  // metrics system started stay registered (without an agent metric).
  CountFailedOp("start_mountkeeper", "nevo-7", "1");
  CountUtilExecError("mount", "", "unknown");  // an empty error code is counted with that code
  Record(METRICS_mirafs_log_size, {})->Set(4096);
  Record(METRICS_heartbeat_timeout, {{"target_instance", "nevo"}})->Set(31);
  Record(METRICS_mountkeeper_restart_count, {{"target_instance", "nevo"}, {"restart_rmsg", "default"}})->Increment();
  RecordKernelFamilies();
  CountMountE2e("unknown", "255");
  RecordMountTotalLatency("unknown", "unknown", "255", 0);
  // Only the family and its TYPE lines are checked for this series, not its vip.
  RecordMountPhaseLatency("a", "10.0.0.1:/vol", "auth", 7);

  const std::string text = registry.PullAllMetrics(embedded_metrics::MetricsFormat::kPrometheus);
  // Thirteen counter and gauge families, each exported under a single TYPE line.
  const char* const kPlain[] = {"mirafs_log_size",      "monitor_failed_ops",       "heartbeat_timeout",
                                "mountkeeper_restart_count", "quarn_util_exec_error_count", "bpf_failed_count",
                                "kernel_msg_timeout_count",  "kernel_warn_num",          "kernel_err_num",
                                "kernel_warn_on_num",        "remaining_vduse_num",      "kernel_wrong_mod_version",
                                "mount_e2e_ops"};
  // Seven histogram families, each split into three statistic families in the text.
  const char* const kHistograms[] = {"kernel_latency_ns",      "kernel_latency_sched_ns", "kernel_latency_daemon_ns",
                                     "kernel_latency_complete_ns", "kernel_hang_s",       "mount_total_latency_us",
                                     "mount_phase_latency_us"};
  // Counting restarts one byte past each match, so every "# TYPE " is counted once: 13 plain lines
  // plus 7 × 3 histogram lines plus 3 built-in lines gives 37.
  size_t type_lines = 0;
  for (size_t at = text.find("# TYPE "); at != std::string::npos; at = text.find("# TYPE ", at + 1)) ++type_lines;
  // Histograms give avg, pct99 and max in degraded mode; three built-in families.
  EXPECT_EQ(type_lines, 13u + 7u * 3u + 3u) << text;
  // Every plain family is typed gauge in the text, counters such as monitor_failed_ops included.
  for (const std::string id : kPlain) {
    EXPECT_NE(text.find("# TYPE quarn_mountwarden_" + id + " gauge\n"), std::string::npos) << id << "\n" << text;
  }
  for (const std::string id : kHistograms) {
    for (const char* statistic : {"_avg", "_pct99", "_max"}) {
      EXPECT_NE(text.find("# TYPE quarn_mountwarden_" + id + statistic + " gauge\n"), std::string::npos)
          << id << statistic << "\n" << text;
    }
  }
  // The common tags in the order they lead every sample line: name, host, version, kernel, deploy
  // mode, then the three node tags.
  const std::string common = std::string("instance_name=\"mountwarden\",hostname=\"host-1\",version=\"") +
                             common::kReleaseVersion + "\",kernel_version=\"6.1.0\",deploy_mode=\"default\"" +
                             ",instance_id=\"i-test\",AccountId=\"1000\",Region=\"test-region\"";
  // After the common tags come the series' own tags in the order the helper gave them, not the
  // sorted order of uniq_name, and the value is 1.
  EXPECT_NE(text.find("\nquarn_mountwarden_monitor_failed_ops{" + common +
                      ",method=\"start_mountkeeper\",target_instance=\"nevo-7\",status=\"1\"} 1\n"),
            std::string::npos)
      << text;
  // The empty error code is written as an empty quoted value.
  EXPECT_NE(text.find("\nquarn_mountwarden_quarn_util_exec_error_count{" + common +
                      ",exec_mode=\"mount\",error_code=\"\",error_msg=\"unknown\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nquarn_mountwarden_mirafs_log_size{" + common + "} 4096\n"), std::string::npos) << text;
  // The promtool check runs only where the tool is found, so the test still passes without it.
  if (testing_support::HavePromtool()) {
    EXPECT_EQ(testing_support::PromtoolProblems(text), "") << text;
  }

  // The push side names the family by the prefix as configured and the
  // exported name; the series tags end with the kind tag and the node tags.
  registry.ReportNow();
  bool found = false;
  for (const auto& store : METRICS::testing::Stores()) {
    // Picks the failed-ops store whose second tag is nevo-7, skipping the nevo series of other
    // tests; the size check guards the index.
    if (store.metric != "monitor.failed.ops" || store.tags.size() < 2 || store.tags[1].value != "nevo-7") continue;
    found = true;
    // The prefix comes without its trailing dot.
    EXPECT_EQ(store.prefix, "mirafs.mountwarden");
    EXPECT_EQ(store.tenant, "default");
    EXPECT_EQ(store.value, 1);
    // The push tags are the series' tags in the order given, then the kind tag, then the node
    // tags; hostname and version do not appear in them.
    EXPECT_EQ(store.tags, (std::vector<vexil::MetricTag>{{"method", "start_mountkeeper"},
                                                         {"target_instance", "nevo-7"},
                                                         {"status", "1"},
                                                         {"_quarn_metric_type", "counter"},
                                                         {"instance_id", "i-test"},
                                                         {"AccountId", "1000"},
                                                         {"Region", "test-region"}}));
  }
  EXPECT_TRUE(found);

  // Puts the registry and the flags back to the values the other tests run with, and clears the
  // stores.
  registry.Stop();
  FLAGS_common_metrics_mode = 1;
  FLAGS_common_metrics_report_interval_secs = 30;
  FLAGS_common_metrics_prometheus_cache_timeout_ms = 1000;
  METRICS::testing::Reset();
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
