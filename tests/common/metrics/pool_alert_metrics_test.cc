/*
 * Checks the "pool.alert" counter. RecordPoolAlert counts nothing until EnablePoolAlertMetrics is
 * called; after that it counts per "reason" tag, from many threads, with cleaned reason values.
 * The last test shows the series exported in Prometheus text under the changed prefix.
 */
#include "common/metrics/pool_alert_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/pool_alert.h"

namespace mirafs {
namespace common {
namespace {

using embedded_metrics::MetricsRegistry;

// The values of the "pool.alert" series by reason.
std::map<std::string, double> AlertCounts() {
  std::map<std::string, double> counts;
  // GetAndPurgeMetricsByName returns the series grouped by name; each series of this family must
  // carry exactly one "reason" tag.
  const auto families = MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
  auto it = families.find("pool.alert");
  if (it == families.end()) return counts;
  for (const auto& series : it->second) {
    EXPECT_EQ(series->tags().size(), 1u);
    EXPECT_EQ(series->tags()[0].first, "reason");
    // The cast relies on the pool holding Counters.
    counts[series->tags()[0].second] = static_cast<Counter*>(series.get())->GetValue();
  }
  return counts;
}

TEST(PoolAlertTest, CountsOnlyAfterTheEnableCall) {
  EXPECT_EQ(metrics_Counter::metric_pool_alert, "pool.alert");
  EXPECT_EQ(metrics_Counter::METRICS_pool_alert->name(), "pool.alert");
  RecordPoolAlert("corrupt_record");
  EXPECT_TRUE(AlertCounts().empty());  // nothing registered before the switch

  EnablePoolAlertMetrics();
  // A second enable call changes nothing: the count below is 1, not 2.
  EnablePoolAlertMetrics();
  RecordPoolAlert("corrupt_record");
  EXPECT_EQ(AlertCounts(), (std::map<std::string, double>{{"corrupt_record", 1}}));
  RecordPoolAlert("no_healthy_slot");
  RecordPoolAlert("no_healthy_slot");
  EXPECT_EQ(AlertCounts(), (std::map<std::string, double>{{"corrupt_record", 1}, {"no_healthy_slot", 2}}));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) RecordPoolAlert("soft_limit");
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 100 calls = 400, so no increment is lost.
  EXPECT_EQ(AlertCounts()["soft_limit"], 400);
  RecordPoolAlert("bad|reason=x\n");  // cannot add a tag or a line
  // "|", "=" and "\n" each became ".".
  EXPECT_EQ(AlertCounts()["bad.reason.x."], 1);
}

TEST(PoolAlertTest, ExportedUnderTheMonitorsPrefix) {
  MetricsRegistry& registry = MetricsRegistry::GetGlobalRegistry();
  registry.Stop();
  embedded_metrics::MetricsOptions options;
  options.mode = 2;
  options.common_prefix = "mirafs.mountwarden";
  options.disable_builtin_metrics = true;
  // Builtin metrics are off, so the output holds little besides this family.
  ASSERT_EQ(registry.Initialize(options), 0);
  EnablePoolAlertMetrics();
  RecordPoolAlert("route_conflict");
  const std::string text = registry.PullAllMetrics(embedded_metrics::MetricsFormat::kPrometheus);
  // In Prometheus text, the prefix's first part changes and dots become underscores; this counter
  // is typed as a gauge.
  EXPECT_NE(text.find("# TYPE quarn_mountwarden_pool_alert gauge\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nquarn_mountwarden_pool_alert{reason=\"route_conflict\"} 1\n"), std::string::npos) << text;
  registry.Stop();
}

}  // namespace
}  // namespace common
}  // namespace mirafs
