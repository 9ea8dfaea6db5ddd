#include <bvar/sampler.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/common_flags.h"
#include "common/host_stat.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "metrics_sdk/metrics.h"
#include "tests/support/alloc_fault.h"  // replaces operator new and delete
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

class ManualSampling : public ::testing::Environment {
 public:
  void SetUp() override { bvar::UseManualSamplingForTest(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualSampling);

std::atomic<int64_t> g_now_ms{1700000000000};
int64_t FakeNow() { return g_now_ms.load() * 1000000; }

// Waits until `done`, bounded far past the one-second report interval.
bool Waited(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ReportLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    METRICS::testing::Reset();
    zither::SetTimeSourceForTest(&FakeNow);
    FLAGS_common_metrics_histogram_degraded_mode = true;
    FLAGS_common_metrics_use_counter_rate = false;
  }
  void TearDown() override {
    zither::SetTimeSourceForTest(nullptr);
    common::SetSystemRoot("");
    METRICS::testing::Reset();
    FLAGS_common_metrics_histogram_degraded_mode = true;
    FLAGS_common_metrics_use_counter_rate = false;
  }
  // Push mode without the report thread: the sink is made by hand through a
  // registry whose thread never gets a second pass (one-hour interval).
  static MetricsOptions PushOptions() {
    MetricsOptions options;
    options.mode = 1;
    options.common_prefix = "mirafs.mountwarden";
    options.report_interval_secs = 3600;
    options.disable_builtin_metrics = true;
    options.common_tags = {{"hostname", "h1"}};
    return options;
  }
  // Waits (bounded) until the report thread's first pass has stored `n` values.
  static bool WaitForStores(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (METRICS::testing::Stores().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Starts `registry` in push mode and waits for the report thread's first
  // pass (the five built-in gauges), after which it sleeps for an hour.
  static void StartPush(MetricsRegistry& registry, MetricsOptions options) {
    options.disable_builtin_metrics = false;
    ASSERT_EQ(registry.Initialize(options), 0);
    ASSERT_TRUE(registry.report_thread_running());
    ASSERT_TRUE(WaitForStores(5));
    METRICS::testing::Reset();
  }
  static std::vector<METRICS::testing::StoredValue> StoresOf(const std::string& metric) {
    std::vector<METRICS::testing::StoredValue> out;
    for (auto& s : METRICS::testing::Stores()) {
      if (s.metric == metric) out.push_back(s);
    }
    return out;
  }
};

TEST_F(ReportLoopTest, OnlyChangedSeriesReachTheSink) {
  MetricsRegistry registry;
  StartPush(registry, PushOptions());
  auto gauge = registry.Register("g", {{"k", "v"}}, MetricsType::kGauge, true, nullptr, false);
  auto counter = registry.Register("c", {}, MetricsType::kCounter, true, nullptr, false);
  auto histogram = registry.Register("h", {}, MetricsType::kHistogram, true, nullptr, false);
  auto quiet = registry.Register("q", {}, MetricsType::kGauge, true, nullptr, false);
  ASSERT_NE(gauge->sdk_metric(), nullptr);

  static_cast<Gauge*>(gauge.get())->Set(2);
  static_cast<Counter*>(counter.get())->Add(7);
  static_cast<Histogram*>(histogram.get())->Set(5);
  bvar::TickSamplingForTest();
  registry.ReportNow();
  auto g = StoresOf("g");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].value, 2);
  EXPECT_EQ(g[0].field, "value");
  EXPECT_EQ(g[0].prefix, "mirafs.mountwarden");
  EXPECT_EQ(g[0].tags, (std::vector<vexil::MetricTag>{{"k", "v"}, {"_quarn_metric_type", "gauge"}}));
  ASSERT_EQ(StoresOf("c").size(), 1u);
  EXPECT_EQ(StoresOf("c")[0].value, 7);
  auto h = StoresOf("h");
  ASSERT_EQ(h.size(), 3u);  // degraded mode: avg, pct99, max
  EXPECT_EQ(h[0].field, "avg");
  EXPECT_EQ(h[1].field, "pct99");
  EXPECT_EQ(h[2].field, "max");
  EXPECT_EQ(h[2].value, 5);
  EXPECT_TRUE(StoresOf("q").empty());

  METRICS::testing::Reset();
  registry.ReportNow();  // nothing changed since; only the built-in gauges go out
  EXPECT_EQ(METRICS::testing::Stores().size(), 5u);

  FLAGS_common_metrics_histogram_degraded_mode = false;
  static_cast<Histogram*>(histogram.get())->Set(6);
  registry.ReportNow();
  EXPECT_EQ(StoresOf("h").size(), 5u);
  registry.Stop();
}

// An update that finds the series already marked stores no mark; when a
// pass takes the mark and reads the value just before such an update lands,
// the change must still reach the sink on the next pass.
TEST_F(ReportLoopTest, ChangeWhoseMarkWasTakenEarlyGoesOutNextPass) {
  MetricsRegistry registry;
  StartPush(registry, PushOptions());
  auto gauge = registry.Register("g", {}, MetricsType::kGauge, true, nullptr, false);
  auto counter = registry.Register("c", {}, MetricsType::kCounter, true, nullptr, false);
  static_cast<Gauge*>(gauge.get())->Set(1);
  static_cast<Counter*>(counter.get())->Increment();
  registry.ReportNow();
  ASSERT_EQ(StoresOf("g").size(), 1u);
  ASSERT_EQ(StoresOf("c").size(), 1u);

  // The updates land while their marks are being taken by a pass that has
  // already read the values.
  static_cast<Gauge*>(gauge.get())->Set(2);
  static_cast<Counter*>(counter.get())->Add(4);
  ASSERT_TRUE(gauge->TakeUpdated());
  ASSERT_TRUE(counter->TakeUpdated());
  METRICS::testing::Reset();
  registry.ReportNow();
  ASSERT_EQ(StoresOf("g").size(), 1u);
  EXPECT_EQ(StoresOf("g")[0].value, 2);
  ASSERT_EQ(StoresOf("c").size(), 1u);
  EXPECT_EQ(StoresOf("c")[0].value, 5);

  // Sent once: a quiet pass afterwards sends neither again, while a gauge
  // set to its old value counts as changed.
  METRICS::testing::Reset();
  registry.ReportNow();
  EXPECT_TRUE(StoresOf("g").empty());
  EXPECT_TRUE(StoresOf("c").empty());
  static_cast<Gauge*>(gauge.get())->Set(2);
  registry.ReportNow();
  EXPECT_EQ(StoresOf("g").size(), 1u);
  registry.Stop();
}

// A histogram sample joins the window when the sampler closes its second: a
// pass between the update and that tick sends the window without the sample,
// and the next pass sends it again with it (and then nothing more).
TEST_F(ReportLoopTest, HistogramSampleClosedAfterThePassGoesOutNextPass) {
  MetricsRegistry registry;
  StartPush(registry, PushOptions());
  auto histogram = registry.Register("h", {}, MetricsType::kHistogram, true, nullptr, false);
  static_cast<Histogram*>(histogram.get())->Set(5);
  registry.ReportNow();  // before the tick: the window is still empty
  auto h = StoresOf("h");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].field, "max");
  EXPECT_EQ(h[2].value, 0);

  bvar::TickSamplingForTest();
  METRICS::testing::Reset();
  registry.ReportNow();
  h = StoresOf("h");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].value, 5);  // avg
  EXPECT_EQ(h[2].value, 5);  // max

  METRICS::testing::Reset();
  bvar::TickSamplingForTest();  // closes an empty second: nothing new
  registry.ReportNow();
  EXPECT_TRUE(StoresOf("h").empty());
  registry.Stop();
}

TEST_F(ReportLoopTest, CounterRateAndValueLog) {
  FLAGS_common_metrics_use_counter_rate = true;
  MetricsRegistry registry;
  MetricsOptions options = PushOptions();
  options.enable_logging = true;
  StartPush(registry, options);
  auto counter = registry.Register("rate", {}, MetricsType::kCounter, true, nullptr, false);
  for (int i = 0; i < 30; ++i) static_cast<Counter*>(counter.get())->Increment();
  g_now_ms += 30000;
  LogCapture log;
  registry.ReportNow();
  auto stores = StoresOf("rate");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].value, 1.0);
  EXPECT_EQ(log.Count("Metrics name: rate, value: 1, type: counter", google::GLOG_INFO), 1u);
  static_cast<Counter*>(counter.get())->Add(10);
  g_now_ms += 500;  // under a second: the rate stays
  registry.ReportNow();
  ASSERT_EQ(StoresOf("rate").size(), 2u);
  EXPECT_EQ(StoresOf("rate")[1].value, 1.0);
  registry.Stop();
}

TEST_F(ReportLoopTest, ReportThreadRunsAtOnceAndStopsPromptly) {
  LogCapture log;
  MetricsRegistry registry;
  MetricsOptions options = PushOptions();
  options.disable_builtin_metrics = false;
  options.report_interval_secs = 0;  // clamped
  ASSERT_EQ(registry.Initialize(options), 0);
  ASSERT_TRUE(WaitForStores(5));  // the five built-in gauges of the first pass
  EXPECT_EQ(log.Count("Succeed to start metrics registry report loop, report_interval_secs: 1"), 1u);
  EXPECT_EQ(StoresOf("memory_usage.bytes").size() >= 2, true);
  EXPECT_EQ(registry.Stop(), 0);
  EXPECT_EQ(log.Count("Succeed to stop metrics registry report loop."), 1u);
  EXPECT_FALSE(registry.has_sink());
  EXPECT_EQ(METRICS::testing::Flushes(), 1);
}

TEST_F(ReportLoopTest, BuiltinGaugesFromRedirectedFiles) {
  TempDir root;
  ASSERT_TRUE(testing_support::WriteFile(root / "proc/self/statm", "1000 200 30 4 0 5 0\n"));
  const long page = sysconf(_SC_PAGESIZE);             // NOLINT(runtime/int)
  const long host_pages = sysconf(_SC_PHYS_PAGES);     // NOLINT(runtime/int)
  const uint64_t limit_pages = static_cast<uint64_t>(host_pages / 4);
  ASSERT_TRUE(testing_support::WriteFile(root / "sys/fs/cgroup/memory/memory.limit_in_bytes",
                                         std::to_string(limit_pages * page) + "\n"));
  common::SetSystemRoot(root.path());
  MetricsRegistry registry;
  MetricsOptions options;
  options.mode = 2;
  ASSERT_EQ(registry.Initialize(options), 0);
  registry.UpdateBuiltinMetrics();
  const auto families = registry.GetAndPurgeMetricsByName();
  auto value = [&](const std::string& name, size_t i) {
    return static_cast<Gauge*>(families.at(name).at(i).get())->GetValue();
  };
  EXPECT_EQ(value("memory_usage.bytes", 0), 1000.0 * page);
  EXPECT_EQ(value("memory_usage.bytes", 1), 200.0 * page);
  EXPECT_DOUBLE_EQ(value("memory_usage.percent", 0), 1000 * 100.0 / host_pages);
  EXPECT_DOUBLE_EQ(value("memory_usage.percent", 1), 200 * 100.0 / limit_pages);
  const double cpu = value("cpu.total.usage.percent", 0);
  EXPECT_TRUE(std::isfinite(cpu));
  EXPECT_GE(cpu, 0);

  // No limit, or one above the host's memory: a share of the host's memory.
  ASSERT_TRUE(testing_support::WriteFile(root / "sys/fs/cgroup/memory/memory.limit_in_bytes",
                                         std::to_string(static_cast<uint64_t>(host_pages) * page * 2) + "\n"));
  registry.UpdateBuiltinMetrics();
  EXPECT_DOUBLE_EQ(value("memory_usage.percent", 1), 200 * 100.0 / host_pages);
}

TEST_F(ReportLoopTest, UnreadableStatmWarnsOnEveryHundredthFailure) {
  TempDir root;
  common::SetSystemRoot(root.path());  // no proc/self/statm there
  MetricsRegistry registry;
  MetricsOptions options;
  options.mode = 2;
  ASSERT_EQ(registry.Initialize(options), 0);
  LogCapture log;
  for (int i = 0; i < 250; ++i) registry.UpdateBuiltinMetrics();
  EXPECT_EQ(log.Count("Failed to read /proc/self/statm, skip updating memory usage metrics", google::GLOG_WARNING),
            3u);
}

TEST_F(ReportLoopTest, ConcurrentScrapesAndReportsShareTheCpuSampling) {
  MetricsRegistry registry;
  MetricsOptions options = PushOptions();
  options.mode = 3;
  options.disable_builtin_metrics = false;
  ASSERT_EQ(registry.Initialize(options), 0);
  FLAGS_common_metrics_prometheus_cache_timeout_ms = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          registry.PullAllMetrics(MetricsFormat::kPrometheus);
        } else {
          registry.UpdateBuiltinMetrics();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  FLAGS_common_metrics_prometheus_cache_timeout_ms = 1000;
  EXPECT_EQ(registry.Stop(), 0);
}

// A pass of the report thread that throws (here the tag provider, at its
// first call on that thread) is given up and logged: no exception leaves the
// thread, which goes on, and a later pass reports the series.
TEST_F(ReportLoopTest, APassThatThrowsIsGivenUpAndTheThreadGoesOn) {
  MetricsRegistry registry;
  MetricsOptions options = PushOptions();
  options.report_interval_secs = 1;
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  options.common_tags_provider = [test_thread, &thrown]() -> MetricsTags {
    if (std::this_thread::get_id() != test_thread && !thrown.exchange(true)) throw std::bad_alloc();
    return {};
  };
  LogCapture log;
  ASSERT_EQ(registry.Initialize(options), 0);
  auto gauge = registry.Register("g", {}, MetricsType::kGauge, true, nullptr, false);
  static_cast<Gauge*>(gauge.get())->Set(1);
  ASSERT_TRUE(Waited([&] {
    return log.Count("Failed to report metrics, this pass is given up: std::bad_alloc", google::GLOG_ERROR) == 1;
  }));
  static_cast<Gauge*>(gauge.get())->Set(2);
  EXPECT_TRUE(Waited([] {
    const auto stored = StoresOf("g");
    return !stored.empty() && stored.back().value == 2;
  }));
  registry.Stop();
}

// A pass that throws while it still holds the registry's lock (while the
// list of series is built: here the purge consent of a series that timed
// out, standing for an allocation that fails there) is given up and logged,
// whatever is thrown; the thread does not lock again what it holds, and the
// next pass reports as usual.
TEST_F(ReportLoopTest, APassThatThrowsWhileItHoldsTheLockIsGivenUp) {
  const struct {
    const char* what;
    std::function<void()> fail;
    const char* line;
  } cases[] = {
      {"an allocation failure", [] { throw std::bad_alloc(); }, "given up: std::bad_alloc"},
      {"something not derived from std::exception", [] { throw 7; }, "given up: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsRegistry registry;
    MetricsOptions options = PushOptions();
    options.report_interval_secs = 1;
    options.purge_metrics_timeout_ms = 1000;
    LogCapture log;
    ASSERT_EQ(registry.Initialize(options), 0);
    std::atomic<int> asked{0};
    auto doomed = registry.Register("doomed", {}, MetricsType::kGauge, true,
                                    [&](MetricsBase*) {
                                      // Throws once, then lets the series go.
                                      if (asked.fetch_add(1) == 0) c.fail();
                                      return true;
                                    },
                                    false);
    static_cast<Gauge*>(doomed.get())->Set(1);
    // A pass marks the series idle; past the purge time-out the next one
    // asks for consent.
    ASSERT_TRUE(Waited([] { return !StoresOf("doomed").empty(); }));
    g_now_ms += 60000;
    ASSERT_TRUE(Waited([&] { return log.Count(c.line, google::GLOG_ERROR) == 1; }));
    auto later = registry.Register("later", {}, MetricsType::kGauge, true, nullptr, false);
    static_cast<Gauge*>(later.get())->Set(2);
    EXPECT_TRUE(Waited([] { return !StoresOf("later").empty(); }));
    EXPECT_TRUE(Waited([&] { return asked.load() >= 2; })) << "the series timed out is asked again";
    EXPECT_EQ(registry.Stop(), 0);
    METRICS::testing::Reset();
  }
}

// The threads of this process now.
std::set<pid_t> Threads() {
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return threads;
}

// The report thread's update of its own gauges is part of its pass: an
// allocation that fails there (the first the thread makes in its pass) gives
// the pass up, logged, and the thread goes on and reports at its next pass.
TEST_F(ReportLoopTest, AFailedUpdateOfTheBuiltInGaugesIsGivenUpAndTheThreadGoesOn) {
  const std::set<pid_t> before = Threads();
  MetricsRegistry registry;
  MetricsOptions options = PushOptions();
  options.report_interval_secs = 1;
  LogCapture log;
  StartPush(registry, options);
  std::vector<pid_t> started;
  for (pid_t thread : Threads()) {
    if (before.count(thread) == 0) started.push_back(thread);
  }
  ASSERT_EQ(started.size(), 1u) << "the report thread alone";
  alloc_fault::Arm(1, started[0]);
  ASSERT_TRUE(Waited([&] {
    return log.Count("Failed to report metrics, this pass is given up: std::bad_alloc", google::GLOG_ERROR) == 1;
  }));
  EXPECT_TRUE(alloc_fault::Disarm());
  auto gauge = registry.Register("g", {}, MetricsType::kGauge, true, nullptr, false);
  static_cast<Gauge*>(gauge.get())->Set(3);
  EXPECT_TRUE(Waited([] {
    const auto stored = StoresOf("g");
    return !stored.empty() && stored.back().value == 3;
  }));
  EXPECT_TRUE(Waited([] { return StoresOf("memory_usage.bytes").size() >= 2; })) << "the gauges are updated again";
  registry.Stop();
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
