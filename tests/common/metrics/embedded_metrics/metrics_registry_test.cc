/*
 * Checks MetricsRegistry, which holds series keyed by name, tags and type and moves between
 * Stopped and Running. Each GetAndPurgeMetricsByName pass returns the series grouped by family,
 * stamps idle series and removes those idle past purge_metrics_timeout_ms. Initialize normalizes
 * prefixes, picks a mode (2 with no sink, 3 with a HiveletSink) and may add built-in gauges, while
 * Register works both before and after it. Time comes from a fake clock installed through zither,
 * and the METRICS double stands in for the SDK.
 */
#include "common/metrics/embedded_metrics/metrics_registry.h"

#include <gtest/gtest.h>

#include "common/metrics/embedded_metrics/hivelet_sink.h"
#include "metrics_sdk/metrics.h"
#include "tests/support/log_capture.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

using testing_support::LogCapture;

// Wall time in milliseconds for the fake clock; FakeNow hands zither nanoseconds (1 ms = 1000000
// ns), and tests move it forward or back to age series.
std::atomic<int64_t> g_now_ms{1700000000000};
int64_t FakeNow() { return g_now_ms.load() * 1000000; }

class MetricsRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    METRICS::testing::Reset();
    ResetSeriesLinesForTest();
    // Installed before each test and removed in TearDown, so registries created here read
    // g_now_ms.
    zither::SetTimeSourceForTest(&FakeNow);
  }
  void TearDown() override {
    zither::SetTimeSourceForTest(nullptr);
    METRICS::testing::Reset();
  }
  // Mode 2 starts no sink and no report thread, and without built-ins only registered series
  // appear in passes.
  static MetricsOptions PromOptions() {
    MetricsOptions options;
    options.mode = 2;
    options.disable_builtin_metrics = true;
    return options;
  }
};

TEST_F(MetricsRegistryTest, PrefixesGetTheirDotAndPrometheusName) {
  struct Case {
    std::string prefix;
    std::string stored;
    std::string prometheus;
  } cases[] = {
      {"a.b", "a.b.", "a.b."},
      {"a.b.", "a.b.", "a.b."},
      {"", "", ""},
      {"mirafs.mountwarden", "mirafs.mountwarden.", "quarn.mountwarden."},
      {"x.mirafs.mirafs", "x.mirafs.mirafs.", "x.quarn.mirafs."},
  };
  // A dot is appended unless the prefix is empty or already ends in one; the Prometheus prefix
  // replaces only the first mirafs component with quarn, so "x.mirafs.mirafs" gives
  // "x.quarn.mirafs.".
  for (const Case& c : cases) {
    MetricsRegistry registry;
    MetricsOptions options = PromOptions();
    options.common_prefix = c.prefix;
    options.customized_prefix = c.prefix;
    ASSERT_EQ(registry.Initialize(options), 0);
    EXPECT_EQ(registry.options().common_prefix, c.stored);
    EXPECT_EQ(registry.options().customized_prefix, c.stored);
    EXPECT_EQ(registry.prometheus_prefix(), c.prometheus);
  }
}

TEST_F(MetricsRegistryTest, ModesAndStateSwitches) {
  LogCapture log;
  {
    MetricsRegistry registry;
    MetricsOptions options = PromOptions();
    options.disable_builtin_metrics = false;
    ASSERT_EQ(registry.Initialize(options), 0);
    EXPECT_FALSE(registry.has_sink());
    EXPECT_FALSE(registry.report_thread_running());
    EXPECT_EQ(registry.state(), common::kRunning);
    const auto families = registry.GetAndPurgeMetricsByName();
    // Built-in gauges show up in passes, two memory series per family and one CPU series, but are
    // not counted by size().
    EXPECT_EQ(families.at("memory_usage.bytes").size(), 2u);
    EXPECT_EQ(families.at("memory_usage.percent").size(), 2u);
    EXPECT_EQ(families.at("cpu.total.usage.percent").size(), 1u);
    EXPECT_EQ(registry.size(), 0u);  // built-in gauges are not registered series
    // A second Initialize while running returns 0 and only logs that the state switch failed.
    EXPECT_EQ(registry.Initialize(options), 0);  // already running
    EXPECT_EQ(log.Count(", due to being unable to switch state from Stopped to Running, state: kRunning",
                        google::GLOG_WARNING),
              1u);
    EXPECT_EQ(registry.Stop(), 0);
    EXPECT_EQ(registry.state(), common::kStopped);
    // Stop returns 0 when it stops the registry and 1 when it is already stopped or never started.
    EXPECT_EQ(registry.Stop(), 1);
    ASSERT_EQ(registry.Initialize(options), 0);  // a stopped registry starts again
  }
  {
    MetricsRegistry registry;
    MetricsOptions options = PromOptions();
    options.mode = 0;
    // An unknown mode returns 1 and logs an error, though the state has already become Running.
    EXPECT_EQ(registry.Initialize(options), 1);
    EXPECT_EQ(log.Count("Unknown metric mode: 0", google::GLOG_ERROR), 1u);
    EXPECT_EQ(registry.state(), common::kRunning);
  }
  {
    MetricsRegistry never_started;
    EXPECT_EQ(never_started.Stop(), 1);
  }
  // Each of the three registries logs on destruction, whatever its state.
  EXPECT_GE(log.Count("Succeed to deallocate metrics registry."), 3u);
}

TEST_F(MetricsRegistryTest, RegistrationByUniqueNameAndType) {
  MetricsRegistry registry;
  auto a = registry.Register("n", {{"k", "v"}}, MetricsType::kCounter, true, nullptr, false);
  ASSERT_TRUE(a);
  // The same name, tags and type give the same object back; the later can_purge false does not
  // clear the first registration's true.
  EXPECT_EQ(registry.Register("n", {{"k", "v"}}, MetricsType::kCounter, false, nullptr, false), a);
  EXPECT_TRUE(a->can_purge());
  auto b = registry.Register("n", {{"k", "w"}}, MetricsType::kCounter, true, nullptr, false);
  ASSERT_TRUE(b);
  EXPECT_NE(a, b);
  LogCapture log;
  // The same name and tags with a different type are refused with null and an error naming both
  // types.
  EXPECT_FALSE(registry.Register("n", {{"k", "v"}}, MetricsType::kHistogram, true, nullptr, false));
  EXPECT_EQ(log.Count("Failed to register metrics with same name but with different type, , old: counter, "
                      "new: histogram",
                      google::GLOG_ERROR),
            1u);
  EXPECT_EQ(registry.size(), 2u);
  // Registration works before Initialize; the series appear in later passes.
  EXPECT_EQ(registry.GetAndPurgeMetricsByName().at("n").size(), 2u);
}

// Names from outside can create and end series by the thousand: the lines
// logged per series stay a few per interval.
TEST_F(MetricsRegistryTest, LinesPerSeriesAreBounded) {
  constexpr int kSeries = 500;
  LogCapture log;
  {
    MetricsRegistry registry;
    for (int i = 0; i < kSeries; ++i) {
      ASSERT_TRUE(registry.Register("flood", {{"k", std::to_string(i)}}, MetricsType::kGauge, true, nullptr, false));
    }
  }
  // 500 series are created and destroyed with the registry, and the log lines for them must stay
  // under 125 in all.
  const size_t allocated = log.Count("Allocate metrics name: flood", google::GLOG_INFO);
  const size_t created = log.Count("Create kGauge metrics succeed, uniqname flood", google::GLOG_INFO);
  const size_t ended = log.Count("Deallocate metrics name: flood", google::GLOG_INFO);
  EXPECT_GE(allocated + created, 1u);
  // Several intervals may pass on a slow machine; a line per series never.
  EXPECT_LT(allocated + created + ended, static_cast<size_t>(kSeries) / 4);
}

TEST_F(MetricsRegistryTest, PurgePassStampsThenRemovesIdleSeries) {
  MetricsRegistry registry;
  MetricsOptions options = PromOptions();
  // With timeout 0, a series goes at the first pass where it has been idle for over 0 ms since its
  // stamp.
  options.purge_metrics_timeout_ms = 0;
  ASSERT_EQ(registry.Initialize(options), 0);
  auto purgeable = registry.Register("p", {}, MetricsType::kGauge, true, nullptr, false);
  auto kept = registry.Register("k", {}, MetricsType::kGauge, false, nullptr, false);
  int consent_calls = 0;
  bool consent = false;
  auto refused = registry.Register("r", {}, MetricsType::kGauge, true,
                                   [&](MetricsBase*) {
                                     ++consent_calls;
                                     return consent;
                                   },
                                   false);
  // The first pass only stamps: each series' idle_since is set to now and nothing is removed, even
  // with timeout 0.
  registry.GetAndPurgeMetricsByName();  // stamps the three
  EXPECT_EQ(purgeable->idle_since_ms(), g_now_ms.load());
  g_now_ms += 1;
  LogCapture log;
  // One millisecond later p has been idle for 1 ms, past the timeout, and is erased; k is never
  // purgeable; r's callback refuses, so r stays and a warning is logged.
  auto families = registry.GetAndPurgeMetricsByName();
  EXPECT_EQ(families.count("p"), 0u);
  EXPECT_FALSE(purgeable->valid());
  EXPECT_EQ(log.Count("Erase the timeout metrics: p, type: gauge, duration_ms: 1, now_ms: "), 1u);
  EXPECT_EQ(families.count("k"), 1u);
  EXPECT_TRUE(kept->valid());
  EXPECT_EQ(families.count("r"), 1u);  // refused: kept in this pass
  EXPECT_EQ(consent_calls, 1);
  EXPECT_EQ(log.Count("Erase the timeout metrics failed, name: r", google::GLOG_WARNING), 1u);

  // Set clears r's idle stamp, so the next pass stamps it again instead of asking the callback,
  // which stays at one call.
  static_cast<Gauge*>(refused.get())->Set(1);  // an update clears the idle time
  g_now_ms += 5;
  registry.GetAndPurgeMetricsByName();
  EXPECT_TRUE(refused->valid());
  EXPECT_EQ(consent_calls, 1);
  consent = true;
  g_now_ms += 5;
  // Five more milliseconds past the new stamp, with consent now given, r is erased.
  registry.GetAndPurgeMetricsByName();
  EXPECT_FALSE(refused->valid());
  g_now_ms += 1000000;
  registry.GetAndPurgeMetricsByName();
  EXPECT_TRUE(kept->valid());
  // After a million milliseconds only k, registered as not purgeable, remains.
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(MetricsRegistryTest, WallClockStepBackDoesNotPurge) {
  MetricsRegistry registry;
  MetricsOptions options = PromOptions();
  options.purge_metrics_timeout_ms = 10;
  ASSERT_EQ(registry.Initialize(options), 0);
  auto series = registry.Register("s", {}, MetricsType::kGauge, true, nullptr, false);
  registry.GetAndPurgeMetricsByName();
  // An idle time that comes out negative is not taken as past the timeout.
  g_now_ms -= 3600 * 1000;  // the clock was set back an hour
  registry.GetAndPurgeMetricsByName();
  EXPECT_TRUE(series->valid());
  // g_now_ms is global, so the hour is put back for later tests.
  g_now_ms += 3600 * 1000;
}

TEST_F(MetricsRegistryTest, StopEmptiesTheRegistry) {
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(PromOptions()), 0);
  registry.Register("s", {}, MetricsType::kGauge, true, nullptr, false);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.Stop(), 0);
  // Stop removes every registered series.
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(MetricsRegistryTest, FailedSinkLeavesRegistrationWorking) {
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kCustomizedClient, METRICS::kBufferFull);
  MetricsRegistry registry;
  MetricsOptions options;
  options.mode = 3;
  options.disable_builtin_metrics = true;
  LogCapture log;
  // With the client failing, Initialize returns 1 and logs the code, yet the state is Running and
  // the sink exists, with no report thread started.
  EXPECT_EQ(registry.Initialize(options), 1);
  EXPECT_EQ(log.Count("Failed to initialize HiveletSink, err:4", google::GLOG_ERROR), 1u);
  EXPECT_EQ(registry.state(), common::kRunning);
  EXPECT_TRUE(registry.has_sink());
  EXPECT_FALSE(registry.report_thread_running());
  // As the state is Running, a second call returns 0 and does not retry the sink.
  EXPECT_EQ(registry.Initialize(options), 0);  // still "running": nothing more happens
  auto series = registry.Register("c", {}, MetricsType::kCounter, true, nullptr, false);
  ASSERT_TRUE(series);
  // Registration still gives a series, without an SDK handle, and both the SDK failure and the
  // local success are logged.
  EXPECT_EQ(series->sdk_metric(), nullptr);
  EXPECT_EQ(log.Count("Create Vantix kCounter metrics failed, uniqname c", google::GLOG_ERROR), 1u);
  EXPECT_EQ(log.Count("Create kCounter metrics succeed, uniqname c", google::GLOG_INFO), 1u);
  // The series is still exposed in Prometheus format.
  EXPECT_FALSE(registry.PullAllMetrics(MetricsFormat::kPrometheus).empty());
}

TEST(NameRulesTest, Table) {
  // Names must be 1 to 255 bytes with no space or '='; '.', '_', '-', ':', '/' and '%' are
  // allowed.
  EXPECT_FALSE(IsValidString(""));
  EXPECT_FALSE(IsValidString(std::string(256, 'a')));
  EXPECT_TRUE(IsValidString(std::string(255, 'a')));
  EXPECT_FALSE(IsValidString("a b"));
  EXPECT_TRUE(IsValidString("a.b_c-1:2/3%"));
  EXPECT_FALSE(IsValidString("a=b"));
  EXPECT_FALSE(IsValidTagValue(""));
  EXPECT_FALSE(IsValidTagValue(std::string(256, 'a')));
  // Tag values follow the same length rule and also allow spaces, commas and brackets, but reject
  // '=', '|' and a newline.
  EXPECT_TRUE(IsValidTagValue("a b,[c]"));
  EXPECT_TRUE(IsValidTagValue("x.y_z-1:2/3%"));
  EXPECT_FALSE(IsValidTagValue("a=b"));
  EXPECT_FALSE(IsValidTagValue("a|b"));
  EXPECT_FALSE(IsValidTagValue("a\nb"));
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
