/*
 * Checks HiveletSink against a test double of the METRICS library whose calls, return codes and
 * created objects are read back through METRICS::testing. Init turns MetricsOptions and two flags
 * into a default and a customized registry configuration and a client. CreateMetric validates
 * series and provider tags and makes SDK handles, EmitStore writes values through a handle, and
 * FlushAndExit and the destructor flush the client. Tags that fail validation are logged as
 * warnings and left out, while SDK errors are logged and their codes returned.
 */
#include "common/metrics/embedded_metrics/hivelet_sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/common_flags.h"
#include "metrics_sdk/metrics.h"
#include "tests/support/log_capture.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

using testing_support::LogCapture;

class HiveletSinkTest : public ::testing::Test {
 protected:
  // Resets the double's recorded state before each test and pins the two flags Init reads, since
  // flags are global and some tests change them.
  void SetUp() override {
    METRICS::testing::Reset();
    FLAGS_common_tob_mode = true;
    FLAGS_common_metrics_hivelet_series_expire_interval = 7200;
  }
  void TearDown() override { METRICS::testing::Reset(); }
  // Leaves the customized prefix empty and sets report interval 30, so tests can see the fallback
  // to the common prefix and the fixed customized interval.
  static MetricsOptions Options() {
    MetricsOptions options;
    options.common_prefix = "mirafs.mountwarden";
    options.report_interval_secs = 30;
    options.default_tenant = "default";
    options.customized_tenant = "custom";
    return options;
  }
  // Wraps a GaugeImpl around a fresh SDK handle; the handle is attached only when CreateMetric
  // returns one, so a failed create gives a series with no handle.
  static std::shared_ptr<MetricsBase> Series(HiveletSink& sink, const MetricsTags& tags, MetricsType type) {
    std::shared_ptr<MetricsBase> series = std::make_shared<GaugeImpl>("s", tags, MetricsType::kGauge, true);
    std::vector<vexil::MetricTag> sdk_tags;
    METRICS::Metric* handle = sink.CreateMetric("s", tags, &sdk_tags, false, type);
    if (handle != nullptr) series->set_sdk_metric(handle, sdk_tags);
    return series;
  }
};

TEST_F(HiveletSinkTest, InitBuildsBothRegistryConfigurations) {
  // With the variable unset, Init sets METRICS_CLOUD_VENDOR to "default".
  unsetenv("METRICS_CLOUD_VENDOR");
  LogCapture log;
  HiveletSink sink;
  MetricsOptions options = Options();
  // Of these common tags only hostname survives: the reserved kind key is dropped without a log,
  // while a key with a space and a value with '=' each draw a warning.
  options.common_tags = {{"_quarn_metric_type", "x"}, {"hostname", "h1"}, {"bad key", "v"}, {"k", "a=b"}};
  ASSERT_EQ(sink.Init(options), 0);
  EXPECT_EQ(log.Count("Init CustomizedClient Succeed.", google::GLOG_INFO), 1u);
  EXPECT_EQ(log.Count("Invalid metric tag key: _quarn_metric_type"), 0u);
  EXPECT_EQ(log.Count("Invalid metric tag key: bad key or value: v", google::GLOG_WARNING), 1u);
  EXPECT_EQ(log.Count("Invalid metric tag key: k or value: a=b", google::GLOG_WARNING), 1u);
  EXPECT_STREQ(getenv("METRICS_CLOUD_VENDOR"), "default");

  const auto& def = sink.default_registry_cfg();
  EXPECT_EQ(def.tenant, "default");
  EXPECT_EQ(def.interval, 30);
  EXPECT_EQ(def.prefix, "mirafs.mountwarden");
  ASSERT_EQ(def.common_tags.size(), 1u);
  EXPECT_EQ(def.common_tags[0], vexil::MetricTag("hostname", "h1"));
  const auto& custom = sink.customized_registry_cfg();
  EXPECT_EQ(custom.tenant, "custom");
  // The customized configuration uses interval 10 whatever report_interval_secs says, and its
  // prefix falls back to the common prefix when the customized one is empty.
  EXPECT_EQ(custom.interval, 10);
  EXPECT_EQ(custom.prefix, "mirafs.mountwarden");  // empty customized prefix
  // Log level 2 and the expire checker come with debug logging off in tob mode.
  EXPECT_EQ(METRICS::testing::LastInitCfg().log_level, 2);
  EXPECT_TRUE(METRICS::testing::LastInitCfg().expire_checker_on);
  EXPECT_EQ(METRICS::testing::LastInitCfg().series_expire_interval_s, 7200u);
}

TEST_F(HiveletSinkTest, InitFlagsAndEnvironment) {
  setenv("METRICS_CLOUD_VENDOR", "inherited", 1);
  FLAGS_common_tob_mode = false;
  // 2^32 + 5 reaches the SDK as 5: the interval is cut to 32 bits.
  FLAGS_common_metrics_hivelet_series_expire_interval = (1ULL << 32) + 5;
  HiveletSink sink;
  MetricsOptions options = Options();
  options.sdk_enable_debug_log = true;
  options.customized_prefix = "custom.prefix";
  ASSERT_EQ(sink.Init(options), 0);
  // A vendor already in the environment is left as it is.
  EXPECT_STREQ(getenv("METRICS_CLOUD_VENDOR"), "inherited");
  // With debug logging on and tob mode off, the SDK log level becomes 0.
  EXPECT_EQ(METRICS::testing::LastInitCfg().log_level, 0);
  EXPECT_EQ(METRICS::testing::LastInitCfg().series_expire_interval_s, 5u);
  EXPECT_EQ(sink.customized_registry_cfg().prefix, "custom.prefix");
  unsetenv("METRICS_CLOUD_VENDOR");
}

TEST_F(HiveletSinkTest, FailedInitReturnsTheCode) {
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kCustomizedClient, METRICS::kBufferFull);
  LogCapture log;
  HiveletSink sink;
  // Init returns the client's error code and logs its text.
  EXPECT_EQ(sink.Init(Options()), METRICS::kBufferFull);
  EXPECT_EQ(log.Count("Init CustomizedClient Failed with error: buffer full", google::GLOG_ERROR), 1u);
  std::vector<vexil::MetricTag> tags;
  log.Clear();
  // After a failed Init there is no client: CreateMetric returns null without logging and leaves
  // the tag vector untouched.
  EXPECT_EQ(sink.CreateMetric("m", {}, &tags, false, MetricsType::kGauge), nullptr);  // no client: no log
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(tags.empty());
}

TEST_F(HiveletSinkTest, SeriesTagsAndTheKindTag) {
  HiveletSink sink;
  MetricsOptions options = Options();
  options.common_tags_provider = [] { return MetricsTags{{"_quarn_metric_type", "p"}, {"node id", "n1"}, {"az", "a1"}}; };
  ASSERT_EQ(sink.Init(options), 0);
  // The caller's reserved kind tag keeps its place but its value is replaced by the series type
  // name, here counter.
  EXPECT_EQ(sink.AggregationTags({{"a", "1"}, {"_quarn_metric_type", "x"}}, MetricsType::kCounter),
            (MetricsTags{{"a", "1"}, {"_quarn_metric_type", "counter"}}));

  LogCapture log;
  // Four of these fail validation (a 256-byte key, an empty key, an empty value and a value with
  // '='); the reserved key draws no warning and is overwritten instead.
  const MetricsTags tags = {{std::string(256, 'k'), "v"}, {"", "v"}, {"e", ""}, {"eq", "a=b"},
                            {"ok", "Ab c,[d]"}, {"_quarn_metric_type", "y"}};
  std::vector<vexil::MetricTag> sdk_tags;
  METRICS::Metric* metric = sink.CreateMetric("m", tags, &sdk_tags, false, MetricsType::kCounter);
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(sdk_tags, (std::vector<vexil::MetricTag>{{"ok", "Ab c,[d]"}, {"_quarn_metric_type", "counter"}}));
  EXPECT_EQ(log.Count("Invalid metric tag key: ", google::GLOG_WARNING), 4u);
  // Provider tags are checked too: the reserved key and a key with a space are warned about and
  // left out, while az is kept.
  EXPECT_EQ(log.Count("Invalid common metric tag key: _quarn_metric_type", google::GLOG_WARNING), 1u);
  EXPECT_EQ(log.Count("Invalid common metric tag key: node id", google::GLOG_WARNING), 1u);
  const auto created = METRICS::testing::CreatedMetrics();
  ASSERT_EQ(created.size(), 1u);
  // az reaches the created metric's tag names but not sdk_tags, which holds only the series' own
  // tags; the tenant is default because the customized flag is false.
  EXPECT_EQ(created[0].tag_keys, (std::vector<std::string>{"ok", "_quarn_metric_type", "az"}));
  EXPECT_EQ(created[0].tenant, "default");
}

TEST_F(HiveletSinkTest, EmitStoreAddsProviderTagsUnchecked) {
  HiveletSink sink;
  MetricsOptions options = Options();
  options.common_tags_provider = [] { return MetricsTags{{"_quarn_metric_type", "p"}, {"node id", "n1"}}; };
  ASSERT_EQ(sink.Init(options), 0);
  auto series = Series(sink, {{"k", "v"}}, MetricsType::kGauge);
  ASSERT_NE(series->sdk_metric(), nullptr);
  LogCapture log;
  // An empty suffix is stored under the field name "value"; a non-empty one is used as the field
  // name itself.
  EXPECT_EQ(sink.EmitStore(series, "", 3.5, {}), 0);
  EXPECT_EQ(sink.EmitStore(series, "pct99", 4, {}), 0);
  EXPECT_EQ(log.Count("Invalid"), 0u);  // the reserved key is skipped silently here
  const auto stores = METRICS::testing::Stores();
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].field, "value");
  EXPECT_EQ(stores[0].value, 3.5);
  EXPECT_EQ(stores[0].kind, 1);
  // Provider tags are appended after the series tags without validation, so "node id" appears;
  // only the reserved key is left out.
  EXPECT_EQ(stores[0].tags,
            (std::vector<vexil::MetricTag>{{"k", "v"}, {"_quarn_metric_type", "gauge"}, {"node id", "n1"}}));
  EXPECT_EQ(stores[1].field, "pct99");
}

TEST_F(HiveletSinkTest, EmitFailures) {
  HiveletSink sink;
  ASSERT_EQ(sink.Init(Options()), 0);
  LogCapture log;
  auto without = std::make_shared<GaugeImpl>("w", MetricsTags{{"k", "v"}}, MetricsType::kGauge, true);
  // A series without an SDK handle gives -1 and an error naming the series as name|key=value.
  EXPECT_EQ(sink.EmitStore(without, "max", 1, {}), -1);
  EXPECT_EQ(log.Count("Emit without valid metric; metric name: w|k=v, metric_suffix: max", google::GLOG_ERROR), 1u);
  auto series = Series(sink, {}, MetricsType::kGauge);
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kStore, METRICS::kInvalidTag, 1);
  // A Store error is returned to the caller as is, and its text is logged.
  EXPECT_EQ(sink.EmitStore(series, "", 1, {}), METRICS::kInvalidTag);
  EXPECT_EQ(log.Count(" Emit Failed with error: invalid tag, metric name: s, metric_suffix: ", google::GLOG_ERROR), 1u);

  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kCreateMetric, METRICS::kInvalidArgument, 1);
  std::vector<vexil::MetricTag> tags;
  EXPECT_EQ(sink.CreateMetric("m", {}, &tags, true, MetricsType::kGauge), nullptr);
  // The failure log lists both tenants and both prefixes; the customized prefix shows the common
  // one because Options leaves it empty.
  EXPECT_EQ(log.Count("CreateMetric Failed with error: invalid argument, name: m, customized_metric: 1, "
                      "default_tenant: default, customized_tenant: custom, default_prefix: mirafs.mountwarden, "
                      "customized_prefix: mirafs.mountwarden",
                      google::GLOG_ERROR),
            1u);
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kCreateMetric, METRICS::kSuccess, 1);
  // A success code with a null metric is still treated as failure: null is returned and a distinct
  // error is logged.
  EXPECT_EQ(sink.CreateMetric("m", {}, &tags, false, MetricsType::kGauge), nullptr);
  EXPECT_EQ(log.Count("CreateMetric returned null metric, name: m, customized_metric: 0", google::GLOG_ERROR), 1u);

  METRICS::testing::HideTagName("dev");
  tags.clear();
  // A tag name the SDK does not know still gives a metric; the error lists the tag names it does
  // know, here only the kind key.
  EXPECT_NE(sink.CreateMetric("hidden", {{"dev", "sda"}}, &tags, false, MetricsType::kGauge), nullptr);
  EXPECT_EQ(log.Count("Predefined metric tag key: dev not found in metric tag names: _quarn_metric_type",
                      google::GLOG_ERROR),
            1u);
}

TEST_F(HiveletSinkTest, ClientLifecycleAndQuickExitFlush) {
  {
    HiveletSink sink;
    ASSERT_EQ(sink.Init(Options()), 0);
    // Initializing again replaces the client, and the first one is destroyed without a flush.
    ASSERT_EQ(sink.Init(Options()), 0);  // the first client goes without a flush
    EXPECT_EQ(METRICS::testing::ClientsCreated(), 2);
    EXPECT_EQ(METRICS::testing::ClientsDestroyed(), 1);
    EXPECT_EQ(METRICS::testing::Flushes(), 0);
    HiveletSink::FlushAndExit();
    EXPECT_EQ(METRICS::testing::Flushes(), 1);
    // FlushAndExit flushes only once and later calls do nothing, yet the destructor still flushes
    // its own client, raising the count to 2.
    HiveletSink::FlushAndExit();  // forgotten after the first call
    EXPECT_EQ(METRICS::testing::Flushes(), 1);
  }
  EXPECT_EQ(METRICS::testing::Flushes(), 2);  // the destructor flushes its client
  EXPECT_EQ(METRICS::testing::ClientsDestroyed(), 2);
  // Once the sink is destroyed, FlushAndExit has no client to flush.
  HiveletSink::FlushAndExit();  // after the destruction: nothing
  EXPECT_EQ(METRICS::testing::Flushes(), 2);
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
