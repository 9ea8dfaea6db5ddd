/*
 * Tests the Prometheus text that MetricsRegistry::PullAllMetrics renders: series and family names,
 * label order and escaping, number format, histogram statistic families, the render cache,
 * unsupported formats, built-in families, idle-series purging and tag values sent through
 * TagMetricsPool. Each fixture test installs a fake monotonic clock, and Render moves it past the
 * cache time-out so every call renders afresh. Histogram windows only advance when a test calls
 * bvar::TickSamplingForTest. Where promtool is installed, its parser checks the rendered text as
 * well.
 */
#include <bvar/sampler.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <random>
#include <sstream>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/metric_tags.h"
#include "common/metrics/tag_metrics_pool.h"
#include "tests/common/metrics/embedded_metrics/promtool_check.h"
#include "tests/support/log_capture.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

using testing_support::LogCapture;

// Registered as a global environment, so bvar switches to manual sampling before any test runs;
// histogram statistics then change only at an explicit tick.
class ManualSampling : public ::testing::Environment {
 public:
  void SetUp() override { bvar::UseManualSamplingForTest(); }
};
// The pointer is kept only so the registration happens during static initialisation; gtest owns
// the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualSampling);

// Atomic, so any thread that reads the registry's clock sees the value the test last wrote.
std::atomic<int64_t> g_mono_ms{1000000};
int64_t FakeMonotonic() { return g_mono_ms.load(); }

class PrometheusTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetricsRegistry::SetMonotonicClockForTest(&FakeMonotonic);
    // Render advances the clock by 2000 ms, twice this time-out, so only tests that call
    // PullAllMetrics directly can see a cached rendering.
    FLAGS_common_metrics_prometheus_cache_timeout_ms = 1000;
    FLAGS_common_metrics_histogram_degraded_mode = true;
  }
  void TearDown() override {
    MetricsRegistry::SetMonotonicClockForTest(nullptr);
    // Restores degraded mode because HistogramFamiliesPerStatistic turns it off partway through.
    FLAGS_common_metrics_histogram_degraded_mode = true;
  }
  // A fresh rendering: the cache is left behind by moving the clock.
  static std::string Render(MetricsRegistry& registry) {
    g_mono_ms += 2000;
    return registry.PullAllMetrics(MetricsFormat::kPrometheus);
  }
  static MetricsOptions Options(const std::string& prefix = "") {
    MetricsOptions options;
    // Mode 2 accepts only MetricsFormat::kPrometheus, as the error line checked in
    // OnlyThePrometheusFormatInPrometheusMode shows.
    options.mode = 2;
    options.common_prefix = prefix;
    // With built-ins off, a registry renders only the series a test registers; an empty registry
    // renders "".
    options.disable_builtin_metrics = true;
    return options;
  }
  // Unchecked cast: callers must have registered the series as MetricsType::kGauge.
  static Gauge* AsGauge(const std::shared_ptr<MetricsBase>& m) { return static_cast<Gauge*>(m.get()); }
};

TEST_F(PrometheusTextTest, PlainGauge) {
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(Options()), 0);
  AsGauge(registry.Register("a.b", {}, MetricsType::kGauge, true, nullptr, false))->Set(2.5);
  EXPECT_EQ(Render(registry), "# TYPE a_b gauge\na_b 2.5\n");
}

TEST_F(PrometheusTextTest, LabelOrderCommonProviderSeries) {
  MetricsRegistry registry;
  MetricsOptions options = Options("mirafs.mountwarden");
  int provider_calls = 0;
  options.common_tags_provider = [&provider_calls]() {
    ++provider_calls;
    return MetricsTags{{"r", "1"}};
  };
  ASSERT_EQ(registry.Initialize(options), 0);
  static_cast<Counter*>(registry.Register("x.y", {{"k", "v"}}, MetricsType::kCounter, true, nullptr, false).get())
      ->Add(5);
  // Provider tags come before series tags. A counter is still declared with TYPE gauge. The
  // provider runs once for this rendering.
  EXPECT_EQ(Render(registry), "# TYPE quarn_mountwarden_x_y gauge\nquarn_mountwarden_x_y{r=\"1\",k=\"v\"} 5\n");
  EXPECT_EQ(provider_calls, 1);

  // Without common tags and series tags: no braces, and the provider is not asked.
  MetricsRegistry bare;
  ASSERT_EQ(bare.Initialize(options), 0);
  AsGauge(bare.Register("z", {}, MetricsType::kGauge, true, nullptr, false))->Set(1);
  EXPECT_EQ(Render(bare), "# TYPE quarn_mountwarden_z gauge\nquarn_mountwarden_z 1\n");
  EXPECT_EQ(provider_calls, 1);

  MetricsRegistry with_common;
  // Static common tags come first, then the provider's r, then the series' own s.
  options.common_tags = {{"instance_name", "mountwarden"}, {"hostname", "h1"}};
  ASSERT_EQ(with_common.Initialize(options), 0);
  AsGauge(with_common.Register("z", {{"s", "t"}}, MetricsType::kGauge, true, nullptr, false))->Set(1);
  EXPECT_EQ(Render(with_common),
            "# TYPE quarn_mountwarden_z gauge\n"
            "quarn_mountwarden_z{instance_name=\"mountwarden\",hostname=\"h1\",r=\"1\",s=\"t\"} 1\n");
}

TEST_F(PrometheusTextTest, LabelValuesEscapedAndBadLabelNamesLeftOut) {
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(Options()), 0);
  AsGauge(registry.Register("e", {{"k", "a\"b\\c\nd"}, {"bad\"key", "x"}, {"9x", "y"}, {"ok_2", "z"}},
                            MetricsType::kGauge, true, nullptr, false))
      ->Set(1);
  AsGauge(registry.Register("only.bad", {{"bad key", "x"}}, MetricsType::kGauge, true, nullptr, false))->Set(2);
  const std::string text = Render(registry);
  EXPECT_NE(text.find("e{k=\"a\\\"b\\\\c\\nd\",ok_2=\"z\"} 1\n"), std::string::npos) << text;
  // A series whose only tag has an invalid name is written with no braces at all.
  EXPECT_NE(text.find("only_bad 2\n"), std::string::npos) << text;
  if (testing_support::HavePromtool()) {
    EXPECT_EQ(testing_support::PromtoolProblems(text), "");
  }
}

TEST_F(PrometheusTextTest, HistogramFamiliesPerStatistic) {
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(Options("p")), 0);
  auto* h = static_cast<Histogram*>(registry.Register("h", {{"k", "v"}}, MetricsType::kHistogram, true, nullptr, false).get());
  h->Set(1);
  h->Set(2);
  // Closes the sampling second, so both samples join the window that avg, pct99 and max read.
  bvar::TickSamplingForTest();
  EXPECT_EQ(Render(registry),
            "# TYPE p_h_avg gauge\np_h_avg{k=\"v\"} 1\n"
            "# TYPE p_h_pct99 gauge\np_h_pct99{k=\"v\"} 2\n"
            "# TYPE p_h_max gauge\np_h_max{k=\"v\"} 2\n");
  // The flag is read at render time: the same series now yields five families, adding pct50 and
  // pct999.
  FLAGS_common_metrics_histogram_degraded_mode = false;
  EXPECT_EQ(Render(registry),
            "# TYPE p_h_avg gauge\np_h_avg{k=\"v\"} 1\n"
            "# TYPE p_h_pct50 gauge\np_h_pct50{k=\"v\"} 1\n"
            "# TYPE p_h_pct99 gauge\np_h_pct99{k=\"v\"} 2\n"
            "# TYPE p_h_pct999 gauge\np_h_pct999{k=\"v\"} 2\n"
            "# TYPE p_h_max gauge\np_h_max{k=\"v\"} 2\n");
}

TEST_F(PrometheusTextTest, NumberFormat) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "Nan"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {100, "100"},
      {123456789.125, "123456789.125"},
      {3, "3"},
      {0.5, "0.5"},
      {1e20, "1e+20"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2, "-2"},
      {0, "0"},
      {-0.0, "-0"},
      {1e15, "1000000000000000"},
      {1e16, "1e+16"},
      {999999999999999, "999999999999999"},
      {1e-7, "1e-07"},
  };
  for (const Case& c : cases) {
    MetricsRegistry registry;
    ASSERT_EQ(registry.Initialize(Options()), 0);
    AsGauge(registry.Register("v", {}, MetricsType::kGauge, true, nullptr, false))->Set(c.value);
    EXPECT_EQ(Render(registry), "# TYPE v gauge\nv " + c.text + "\n") << c.text;
  }
  // Any other value prints as a stream with the classic locale and precision 16 does.
  std::mt19937_64 random(42);
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(Options()), 0);
  auto* gauge = AsGauge(registry.Register("v", {}, MetricsType::kGauge, true, nullptr, false));
  for (int i = 0; i < 300; ++i) {
    // Exponents from -30 to 29 cover both fixed and exponent notation.
    const int exponent = static_cast<int>(random() % 60) - 30;
    // Shifting by 11 leaves a 53-bit integer, which a double holds exactly, so the value is not
    // rounded before it is scaled.
    double value = std::ldexp(static_cast<double>(random() >> 11), exponent) * ((random() & 1) ? -1 : 1);
    // Every third value is an integer, to check that integers print without a decimal point.
    if (i % 3 == 0) value = std::round(value);
    gauge->Set(value);
    std::ostringstream expected;
    expected.imbue(std::locale::classic());
    expected.precision(16);
    expected << "# TYPE v gauge\nv " << value << "\n";
    ASSERT_EQ(Render(registry), expected.str()) << value;
  }
}

TEST_F(PrometheusTextTest, CacheServesTheLastRenderingWithinItsTimeout) {
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(Options()), 0);
  auto* gauge = AsGauge(registry.Register("c", {}, MetricsType::kGauge, true, nullptr, false));
  gauge->Set(1);
  const std::string first = Render(registry);
  gauge->Set(2);
  // The cache boundary is inclusive: 1000 ms after the rendering, with a 1000 ms time-out, the old
  // text is still returned.
  g_mono_ms += 1000;  // exactly the time-out: still fresh
  EXPECT_EQ(registry.PullAllMetrics(MetricsFormat::kPrometheus), first);
  // One more millisecond makes the cache stale, so the new value 2 appears.
  g_mono_ms += 1;
  EXPECT_EQ(registry.PullAllMetrics(MetricsFormat::kPrometheus), "# TYPE c gauge\nc 2\n");
  registry.Stop();  // empties the cache
  // No clock move here: the fresh value 3 shows that Stop dropped the cached text, not that time
  // passed.
  ASSERT_EQ(registry.Initialize(Options()), 0);
  gauge = AsGauge(registry.Register("c", {}, MetricsType::kGauge, true, nullptr, false));
  gauge->Set(3);
  EXPECT_EQ(registry.PullAllMetrics(MetricsFormat::kPrometheus), "# TYPE c gauge\nc 3\n");
}

TEST_F(PrometheusTextTest, OnlyThePrometheusFormatInPrometheusMode) {
  LogCapture log;
  MetricsRegistry registry;
  ASSERT_EQ(registry.Initialize(Options()), 0);
  // Format 1 in mode 2 returns an empty string and logs exactly one error.
  EXPECT_EQ(registry.PullAllMetrics(static_cast<MetricsFormat>(1)), "");
  EXPECT_EQ(log.Count("Not supported metrics format, mode: 2, format: 1", google::GLOG_ERROR), 1u);
  MetricsRegistry never_started;  // default mode 1
  // A registry that was never initialised reports mode 1 and rejects even kPrometheus.
  EXPECT_EQ(never_started.PullAllMetrics(MetricsFormat::kPrometheus), "");
  EXPECT_EQ(log.Count("Not supported metrics format, mode: 1, format: 0", google::GLOG_ERROR), 1u);
}

TEST_F(PrometheusTextTest, BuiltinFamiliesUnlessDisabled) {
  MetricsRegistry registry;
  MetricsOptions options = Options("mirafs.mountwarden");
  options.disable_builtin_metrics = false;
  ASSERT_EQ(registry.Initialize(options), 0);
  const std::string text = Render(registry);
  // Only the line prefixes are matched, because the values come from the live process.
  for (const char* line : {"# TYPE quarn_mountwarden_memory_usage_bytes gauge\n",
                           "quarn_mountwarden_memory_usage_bytes{type=\"virtual\"} ",
                           "quarn_mountwarden_memory_usage_bytes{type=\"physical\"} ",
                           "quarn_mountwarden_memory_usage_percent{type=\"virtual\"} ",
                           "quarn_mountwarden_memory_usage_percent{type=\"physical\"} ",
                           "quarn_mountwarden_cpu_total_usage_percent{type=\"process\"} "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  MetricsRegistry without;
  ASSERT_EQ(without.Initialize(Options()), 0);
  EXPECT_EQ(Render(without), "");
}

TEST_F(PrometheusTextTest, ScrapePurgesIdleSeries) {
  MetricsRegistry registry;
  MetricsOptions options = Options();
  // A zero purge time-out makes a series idle as soon as one wall-clock millisecond passes without
  // an update.
  options.purge_metrics_timeout_ms = 0;
  ASSERT_EQ(registry.Initialize(options), 0);
  AsGauge(registry.Register("idle", {}, MetricsType::kGauge, true, nullptr, false))->Set(1);
  EXPECT_EQ(Render(registry), "# TYPE idle gauge\nidle 1\n");
  int64_t wall_ms = zither::Time::Now().ToMilliseconds();
  // The purge uses the wall clock, not the fake monotonic one, so the test waits for real time to
  // pass.
  while (zither::Time::Now().ToMilliseconds() <= wall_ms + 1) {
  }  // let at least one wall-clock millisecond pass
  // The scrape itself drops the idle series, leaving no output at all.
  EXPECT_EQ(Render(registry), "");
}

TEST_F(PrometheusTextTest, HostileTagValuesThroughPoolsStayInsideTheirLabel) {
  MetricsRegistry& registry = MetricsRegistry::GetGlobalRegistry();
  // The global registry may hold state from earlier tests, so it is stopped before it is set up
  // again; it is stopped again at the end.
  registry.Stop();
  MetricsOptions options = Options("mirafs.mountwarden");
  options.disable_builtin_metrics = false;
  options.common_tags = {{"instance_name", "mountwarden"}};
  ASSERT_EQ(registry.Initialize(options), 0);
  TagMetricsPool<Counter> pool("hostile.ops");
  // The value holds a quote, a closing brace, newlines and a TYPE line, all of which must stay
  // inside a single label value.
  const std::string hostile = "x\"} 1\nquarn_injected{a=\"b\"} 666\n# TYPE y gauge|z=1";
  auto counter = pool.GetMetrics(FastTags{{"method", hostile}, {"status", "a\\b\r\x01"}}, true);
  ASSERT_TRUE(counter);
  counter->Increment();
  TagMetricsPool<Histogram> histograms("hostile.latency");
  auto histogram = histograms.GetMetrics(FastTags{{"vip", "10.0.0.1:/a b"}}, true);
  histogram->Set(7);
  bvar::TickSamplingForTest();
  const std::string text = Render(registry);
  // As the expected text shows, newline, '=', '|', carriage return and the control byte each
  // become '.', and the quote and backslash are escaped.
  EXPECT_NE(text.find("quarn_mountwarden_hostile_ops{instance_name=\"mountwarden\",method=\"x\\\"} 1.quarn_injected{a."
                      "\\\"b\\\"} 666.# TYPE y gauge.z.1\",status=\"a\\\\b..\"} 1\n"),
            std::string::npos)
      << text;
  // No line may begin with the injected series name.
  EXPECT_EQ(text.find("\nquarn_injected"), std::string::npos);
  // The only "# TYPE y" in the text is the one inside the escaped label value.
  EXPECT_EQ(text.find("# TYPE y"), text.find("# TYPE y gauge.z.1"));
  if (testing_support::HavePromtool()) {
    EXPECT_EQ(testing_support::PromtoolProblems(text), "") << text;
  } else {
    // The text checks above have already run; the skip only marks that promtool did not check the
    // text.
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed; text not checked with it";
  }
  registry.Stop();
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
