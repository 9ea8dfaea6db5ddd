/*
 * Checks TagMetricsPool, which hands out one shared metric per tag set under a fixed name and
 * registers it with the global MetricsRegistry. The suite installs a fake clock and a registry
 * with a 10 ms purge time-out, so IdleOut can make series expire on demand. An expired series
 * turns invalid and the pool forgets it, unless it was made non-purgeable or the pool lock is held
 * during the purge. Other tests cover the series limit with its single "overflow" series, type
 * clashes on one name, series outliving their pool, concurrent use and the macro-declared pool.
 */
#include "common/metrics/tag_metrics_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "tests/support/log_capture.h"
#include "zither/time.h"

namespace mirafs {
namespace {

using embedded_metrics::MetricsRegistry;
using testing_support::LogCapture;

// Fake clock in nanoseconds, read through zither::SetTimeSourceForTest; AdvanceMs adds ms ×
// 1,000,000.
std::atomic<int64_t> g_now_ns{1700000000000000000LL};
int64_t FakeNow() { return g_now_ns.load(); }
void AdvanceMs(int64_t ms) { g_now_ns += ms * 1000000; }

// The pools use the process-wide registry: run it in Prometheus mode with a
// purge time-out of 10 ms on a fake clock.
class TagMetricsPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zither::SetTimeSourceForTest(&FakeNow);
    MetricsRegistry::GetGlobalRegistry().Stop();
    embedded_metrics::MetricsOptions options;
    options.mode = 2;
    options.disable_builtin_metrics = true;
    options.purge_metrics_timeout_ms = 10;
    ASSERT_EQ(MetricsRegistry::GetGlobalRegistry().Initialize(options), 0);
  }
  static void TearDownTestSuite() {
    MetricsRegistry::GetGlobalRegistry().Stop();
    zither::SetTimeSourceForTest(nullptr);
  }
  // Two purge passes more than the time-out apart: stamp, then purge.
  static void IdleOut() {
    MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
    // 11 ms is just over the 10 ms time-out.
    AdvanceMs(11);
    MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
  }
};

TEST_F(TagMetricsPoolTest, SameTagsSameSeriesAndOrderVariantsShareIt) {
  TagMetricsPool<Counter> pool("pool.same");
  auto a = pool.GetMetrics(FastTags{{"x", "1"}, {"y", "2"}}, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(pool.GetMetrics(FastTags{{"x", "1"}, {"y", "2"}}, true), a);
  // The same pairs in another order give the same series. pool.size() is still 2, so it counts tag
  // texts, not series.
  auto b = pool.GetMetrics(FastTags{{"y", "2"}, {"x", "1"}}, true);
  EXPECT_EQ(b, a);  // one unique name
  EXPECT_EQ(pool.size(), 2u);
  a->Increment();
  b->Add(2);
  EXPECT_EQ(a->GetValue(), 3);
  EXPECT_EQ(a->name(), "pool.same");
  EXPECT_EQ(a->tags(), (MetricTagPairs{{"x", "1"}, {"y", "2"}}));
}

TEST_F(TagMetricsPoolTest, SeriesLimitSendsNewTagSetsToOneOverflowSeries) {
  TagMetricsPool<Counter> pool("pool.limited");
  // At most 3 tag sets get their own series.
  pool.set_series_limit(3);
  LogCapture log;
  std::vector<std::shared_ptr<Counter>> own;
  for (const char* value : {"a", "b", "c"}) {
    own.push_back(pool.GetMetrics(FastTags{{"method", "m"}, {"msg", value}}, true));
    ASSERT_TRUE(own.back());
  }
  // The fourth and fifth tag sets differ in every value, yet both get the single overflow series
  // with every value replaced by "overflow".
  auto first = pool.GetMetrics(FastTags{{"method", "m"}, {"msg", "d"}}, true);
  auto second = pool.GetMetrics(FastTags{{"method", "n"}, {"msg", "e"}}, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->tags(), (MetricTagPairs{{"method", "overflow"}, {"msg", "overflow"}}));
  first->Increment();
  second->Increment();
  EXPECT_EQ(first->GetValue(), 2);
  // overflowed counts the requests sent to the overflow series, 2 here; the warning is logged only
  // once.
  EXPECT_EQ(pool.overflowed(), 2u);
  EXPECT_EQ(log.Count("Metric pool.limited reached its limit of 3 series; further tag sets are counted in one "
                      "series tagged \"overflow\"",
                      google::GLOG_WARNING),
            1u);
  // Series made before the limit keep being handed out.
  EXPECT_EQ(pool.GetMetrics(FastTags{{"method", "m"}, {"msg", "b"}}, true), own[1]);
  // Asking for a tag set that already has a series does not add to overflowed.
  EXPECT_EQ(pool.overflowed(), 2u);

  // Purged series make room again.
  own.clear();
  first.reset();
  second.reset();
  IdleOut();
  auto fresh = pool.GetMetrics(FastTags{{"method", "m"}, {"msg", "f"}}, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->tags(), (MetricTagPairs{{"method", "m"}, {"msg", "f"}}));
  // overflowed is a running total and the purge does not reset it.
  EXPECT_EQ(pool.overflowed(), 2u);
}

TEST_F(TagMetricsPoolTest, PurgedSeriesIsRegisteredAnew) {
  TagMetricsPool<Gauge> pool("pool.purge");
  auto old_series = pool.GetMetrics(FastTags{{"k", "v"}}, true);
  ASSERT_TRUE(old_series);
  old_series->Set(5);
  IdleOut();
  // valid() turns false once the registry has purged the series.
  EXPECT_FALSE(old_series->valid());
  EXPECT_EQ(pool.size(), 0u);  // the pool agreed and forgot it
  auto fresh = pool.GetMetrics(FastTags{{"k", "v"}}, true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old_series);
  // The new series starts from zero; the old value 5 is not carried over.
  EXPECT_EQ(fresh->GetValue(), 0);
  old_series->Set(7);  // still usable by its holder, no longer reported
  const auto families = MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
  ASSERT_EQ(families.count("pool.purge"), 1u);
  EXPECT_EQ(families.at("pool.purge").size(), 1u);
  // Only the fresh series is reported, so the old one's Set(7) never reaches the output.
  EXPECT_EQ(families.at("pool.purge")[0], fresh);
}

TEST_F(TagMetricsPoolTest, BusyPoolPostponesThePurge) {
  TagMetricsPool<Counter> pool("pool.busy");
  auto series = pool.GetMetrics(FastTags{{"k", "v"}}, true);
  ASSERT_TRUE(series);
  MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();
  AdvanceMs(11);
  LogCapture log;
  // The purge runs while the pool's shared lock is held, so the pool cannot consent. The registry
  // keeps the series and logs its name with the tag text.
  pool.WithSharedLockForTest([] { MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName(); });
  EXPECT_TRUE(series->valid());
  EXPECT_EQ(log.Count("Erase the timeout metrics failed, name: pool.busy|k=v", google::GLOG_WARNING), 1u);
  MetricsRegistry::GetGlobalRegistry().GetAndPurgeMetricsByName();  // lock free now
  EXPECT_FALSE(series->valid());
}

TEST_F(TagMetricsPoolTest, NonPurgeableSeriesStaysAndLaterCanPurgeIsIgnored) {
  TagMetricsPool<Counter> pool("pool.keep");
  // false marks the series non-purgeable. A later request with true keeps that mark, and two
  // idle-outs leave the series valid.
  auto series = pool.GetMetrics(FastTags{{"k", "v"}}, false);
  ASSERT_TRUE(series);
  EXPECT_FALSE(series->can_purge());
  EXPECT_EQ(pool.GetMetrics(FastTags{{"k", "v"}}, true), series);
  EXPECT_FALSE(series->can_purge());
  IdleOut();
  IdleOut();
  EXPECT_TRUE(series->valid());
}

TEST_F(TagMetricsPoolTest, OtherKindOfTheSameNameIsRefusedEveryTime) {
  TagMetricsPool<Gauge> gauges("pool.clash");
  TagMetricsPool<Counter> counters("pool.clash");
  ASSERT_TRUE(gauges.GetMetrics(FastTags{{"k", "v"}}, true));
  LogCapture log;
  // A Gauge already holds this name and tag text, so the Counter pool gets null on each request
  // and logs an error each time, not just once.
  EXPECT_FALSE(counters.GetMetrics(FastTags{{"k", "v"}}, true));
  EXPECT_FALSE(counters.GetMetrics(FastTags{{"k", "v"}}, true));
  EXPECT_EQ(log.Count("Failed to register metrics with same name but with different type, , old: gauge, new: counter",
                      google::GLOG_ERROR),
            2u);
  // Other tags give another unique name, so there is no clash.
  EXPECT_TRUE(counters.GetMetrics(FastTags{{"k", "w"}}, true));  // other tags, other unique name
}

TEST_F(TagMetricsPoolTest, SeriesOutlivingItsPoolCanStillBePurged) {
  std::shared_ptr<Counter> series;
  {
    TagMetricsPool<Counter> pool("pool.gone");
    series = pool.GetMetrics(FastTags{{"k", "v"}}, true);
    ASSERT_TRUE(series);
  }
  IdleOut();  // the consent callback finds the pool gone
  EXPECT_FALSE(series->valid());
}

TEST_F(TagMetricsPoolTest, ConcurrentUpdatesOfOneSeries) {
  TagMetricsPool<Counter> pool("pool.concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads, half tagged "even" and half "odd": 4 × 500 = 2000 per series.
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 500; ++i) {
        auto c = pool.GetMetrics(FastTags{{"k", "v"}, {"t", t % 2 == 0 ? "even" : "odd"}}, true);
        if (c) c->Increment();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto even = pool.GetMetrics(FastTags{{"k", "v"}, {"t", "even"}}, true);
  const auto odd = pool.GetMetrics(FastTags{{"k", "v"}, {"t", "odd"}}, true);
  EXPECT_EQ(even->GetValue(), 2000);
  EXPECT_EQ(odd->GetValue(), 2000);
  EXPECT_EQ(pool.size(), 2u);
}

// The macros declare and define a pool reachable as metrics_Histogram::METRICS_sample_latency_us;
// the underscores in the identifier become dots in the metric name.
DECLARE_METRICS_POOL(Histogram, sample_latency_us)
DEFINE_METRICS_POOL(Histogram, sample_latency_us)

TEST_F(TagMetricsPoolTest, DeclarationFormNamesThePool) {
  EXPECT_EQ(metrics_Histogram::metric_sample_latency_us, "sample.latency.us");
  EXPECT_EQ(metrics_Histogram::METRICS_sample_latency_us->name(), "sample.latency.us");
  // A pool from these macros is not marked as a customized metric.
  EXPECT_FALSE(metrics_Histogram::METRICS_sample_latency_us->customized_metric());
  auto h = metrics_Histogram::METRICS_sample_latency_us->GetMetrics(FastTags{}, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type(), embedded_metrics::MetricsType::kHistogram);
}

}  // namespace
}  // namespace mirafs
