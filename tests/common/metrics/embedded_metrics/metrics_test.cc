/*
 * Tests for the embedded metrics series: how a name and its tags become one unique string, how
 * gauges, counters and histograms store and report values, and how metric and histogram kinds
 * print as text. A global environment puts bvar into manual sampling, so a histogram's window
 * moves only when a test calls TickSamplingForTest. The rate tests swap in a fake clock and flip
 * the counter-rate flag, then put both back before they end. Death tests check that bad arguments
 * stop the process with the expected check message.
 */
#include "common/metrics/embedded_metrics/metrics.h"

#include <bvar/sampler.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/common_flags.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

class ManualSampling : public ::testing::Environment {
 public:
  void SetUp() override { bvar::UseManualSamplingForTest(); }
};
// Created during static initialisation, so manual sampling is on before any test runs; the
// returned pointer is kept only so that the call happens.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualSampling);

int64_t g_now_ms = 1700000000000;
// Multiplies the fake millisecond clock by 1000000, turning it into nanoseconds; tests move time
// by changing g_now_ms.
int64_t FakeNow() { return g_now_ms * 1000000; }

TEST(UniqNameTest, SortsPairsAndKeepsDuplicates) {
  // Pairs are sorted by key and then by value, so dev=nvme0 comes before dev=sda, and both are
  // kept.
  EXPECT_EQ(MetricsBase::UniqNameWithTags("disk.io", {{"op", "read"}, {"dev", "sda"}, {"dev", "nvme0"}}),
            "disk.io|dev=nvme0|dev=sda|op=read");
  EXPECT_EQ(MetricsBase::UniqNameWithTags("disk.io", {}), "disk.io");
  EXPECT_EQ(MetricsBase::UniqNameWithTags("n", {{"b", "1"}, {"a", "2"}}),
            MetricsBase::UniqNameWithTags("n", {{"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(MetricsBase::UniqNameWithTags("n", {{"a", "1"}, {"a", "1"}}), "n|a=1|a=1");
  // The key "a" is a prefix of "ab", so a=2 comes first.
  EXPECT_EQ(MetricsBase::UniqNameWithTags("n", {{"ab", "1"}, {"a", "2"}}), "n|a=2|ab=1");
  // The sorted variant keeps the pairs in the order given, so z stays ahead of a.
  EXPECT_EQ(MetricsBase::UniqNameWithSortedTags("n", {{"z", "1"}, {"a", "2"}}), "n|z=1|a=2");
}

TEST(SeriesTest, GaugeStartsAtZeroUntilSet) {
  GaugeImpl gauge("g", {{"k", "v"}}, MetricsType::kGauge, true);
  EXPECT_EQ(gauge.GetValue(), 0.0);
  EXPECT_FALSE(gauge.updated());
  EXPECT_TRUE(gauge.valid());
  gauge.set_idle_since_ms(5);
  // Set also resets idle_since_ms to 0, as the check below shows.
  gauge.Set(1.5);
  EXPECT_EQ(gauge.GetValue(), 1.5);
  EXPECT_TRUE(gauge.updated());
  EXPECT_EQ(gauge.idle_since_ms(), 0);
  // TakeUpdated returns the flag and clears it, so a second call returns false.
  EXPECT_TRUE(gauge.TakeUpdated());
  EXPECT_FALSE(gauge.TakeUpdated());
  gauge.Set(1.5);  // the same value still counts as a change
  EXPECT_TRUE(gauge.updated());
  EXPECT_EQ(gauge.uniq_name(), "g|k=v");
  EXPECT_EQ(gauge.sdk_metric(), nullptr);
}

TEST(SeriesTest, CounterTotals) {
  // The flag is read when the counter is built; when it is false the counter keeps a running total
  // and has no rate interval.
  FLAGS_common_metrics_use_counter_rate = false;
  CounterImpl counter("c", {}, MetricsType::kCounter, false);
  for (int i = 0; i < 3; ++i) counter.Increment();
  counter.Add(-5);
  EXPECT_EQ(counter.GetValue(), -2);
  counter.Decrement();
  EXPECT_EQ(counter.GetValue(), -3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) counter.Increment();
    });
  }
  for (auto& th : threads) th.join();
  // 3 increments, minus 5, minus 1, plus 4 threads of 1000 each: 3 - 5 - 1 + 4000 = 3997.
  EXPECT_EQ(counter.GetValue(), 3997);
  EXPECT_EQ(counter.rate_interval_ms(), 0u);
}

TEST(SeriesTest, CounterRateIsFixedAtCreation) {
  zither::SetTimeSourceForTest(&FakeNow);
  FLAGS_common_metrics_use_counter_rate = true;
  // Each counter reads the flag only at construction: rate is built in rate mode and total in
  // total mode.
  CounterImpl rate("r", {}, MetricsType::kCounter, true);
  FLAGS_common_metrics_use_counter_rate = false;
  CounterImpl total("t", {}, MetricsType::kCounter, true);
  FLAGS_common_metrics_use_counter_rate = true;  // a later change does not matter
  for (int i = 0; i < 30; ++i) {
    rate.Increment();
    total.Increment();
  }
  EXPECT_EQ(rate.GetValue(), 0);  // nothing computed the rate yet
  EXPECT_EQ(total.GetValue(), 30);
  g_now_ms += 30000;
  rate.RecomputeRate(static_cast<uint64_t>(g_now_ms));
  total.RecomputeRate(static_cast<uint64_t>(g_now_ms));
  // 30 increments over 30 seconds gives 1.0 per second.
  EXPECT_EQ(rate.GetValue(), 1.0);
  EXPECT_EQ(total.GetValue(), 30);
  rate.Add(100);
  // Less than a second after the last recompute, the rate is left at its old value.
  rate.RecomputeRate(static_cast<uint64_t>(g_now_ms + 999));  // less than a second later
  EXPECT_EQ(rate.GetValue(), 1.0);
  rate.RecomputeRate(static_cast<uint64_t>(g_now_ms + 2000));
  // The 100 added over the 2 seconds since the last recompute gives 50 per second.
  EXPECT_EQ(rate.GetValue(), 50.0);
  FLAGS_common_metrics_use_counter_rate = false;
  zither::SetTimeSourceForTest(nullptr);
}

TEST(SeriesTest, CounterRateBelowZeroIsNegative) {
  zither::SetTimeSourceForTest(&FakeNow);
  FLAGS_common_metrics_use_counter_rate = true;
  CounterImpl rate("r", {}, MetricsType::kCounter, true);
  FLAGS_common_metrics_use_counter_rate = false;
  for (int i = 0; i < 3; ++i) rate.Increment();
  rate.Add(-5);  // the total is -2
  g_now_ms += 2000;
  rate.RecomputeRate(static_cast<uint64_t>(g_now_ms));
  EXPECT_EQ(rate.GetValue(), -1.0);  // -2 over two seconds
  rate.Add(6);  // back above zero: 4
  g_now_ms += 1000;
  rate.RecomputeRate(static_cast<uint64_t>(g_now_ms));
  // The change since the last recompute, from -2 to 4, is 6, and over one second that is 6.0.
  EXPECT_EQ(rate.GetValue(), 6.0);
  zither::SetTimeSourceForTest(nullptr);
}

TEST(SeriesTest, HistogramStatistics) {
  HistogramImpl histogram("h", {}, MetricsType::kHistogram, true, 30);
  EXPECT_EQ(histogram.GetPct(HistogramType::kAvg), 0);
  histogram.Set(1);
  histogram.Set(2);
  EXPECT_TRUE(histogram.updated());
  // The sampled statistics are empty until a tick moves the window.
  bvar::TickSamplingForTest();
  // Values 1 and 2 report an average of 1, so the average is truncated to an integer.
  EXPECT_EQ(histogram.GetPct(HistogramType::kAvg), 1);
  EXPECT_EQ(histogram.GetPct(HistogramType::kMax), 2);
  EXPECT_EQ(histogram.GetPct(50), histogram.GetPct(HistogramType::kPct50));
  EXPECT_EQ(histogram.GetPct(99), histogram.GetPct(HistogramType::kPct99));
  EXPECT_EQ(histogram.GetPct(HistogramType::kPct999), 2);
}

TEST(SeriesTest, NonPositiveHistogramWindowIsClamped) {
  // A window of 0 still holds one tick: 9 shows after the first tick and is gone after the second.
  HistogramImpl histogram("h", {}, MetricsType::kHistogram, true, 0);
  histogram.Set(9);
  bvar::TickSamplingForTest();
  EXPECT_EQ(histogram.GetPct(HistogramType::kMax), 9);
  bvar::TickSamplingForTest();
  EXPECT_EQ(histogram.GetPct(HistogramType::kMax), 0);
}

TEST(SeriesTest, PrintedNames) {
  EXPECT_STREQ(FromMetricsType(MetricsType::kGauge), "gauge");
  EXPECT_STREQ(FromMetricsType(MetricsType::kCounter), "counter");
  EXPECT_STREQ(FromMetricsType(MetricsType::kHistogram), "histogram");
  const char* expected[] = {"avg", "pct50", "pct99", "pct999", "max"};
  // Enum values 0 to 4 map in order to these names.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(FromHistogramType(static_cast<HistogramType>(i)), expected[i]);
}

TEST(SeriesDeathTest, ContractChecksStopTheProcess) {
  HistogramImpl histogram("h", {}, MetricsType::kHistogram, true, 30);
  // The integer overload accepts only percentiles from 1 to 99.
  EXPECT_DEATH(histogram.GetPct(0), "Check failed: percentile > 0 && percentile <= 99 ");
  EXPECT_DEATH(histogram.GetPct(100), "Check failed: percentile > 0 && percentile <= 99 ");
  EXPECT_DEATH(histogram.GetPct(static_cast<HistogramType>(5)),
               "Check failed: t >= HistogramType::kPct50 && t <= HistogramType::kPct999 ");
  EXPECT_DEATH(FromMetricsType(static_cast<MetricsType>(3)),
               "Check failed: static_cast<int8_t>\\(input\\) < static_cast<int8_t>\\(count\\) ");
  EXPECT_DEATH(FromHistogramType(static_cast<HistogramType>(-1)), "Check failed");
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
