// Costs of the metrics system: a counter update on a held series (against a
// shared atomic and prometheus-cpp's counter), the whole record path of a
// tagged update, and rendering 10,000 series as Prometheus text (against
// prometheus-cpp's text serializer).
#include <benchmark/benchmark.h>
#include <bvar/latency_recorder.h>
#include <bvar/sampler.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/metric_tags.h"
#include "common/metrics/tag_metrics_pool.h"

namespace {

using mirafs::Counter;
using mirafs::FastTags;
using mirafs::TagMetricsPool;
using mirafs::embedded_metrics::Gauge;
using mirafs::embedded_metrics::MetricsFormat;
using mirafs::embedded_metrics::MetricsOptions;
using mirafs::embedded_metrics::MetricsRegistry;
using mirafs::embedded_metrics::MetricsTags;
using mirafs::embedded_metrics::MetricsType;

// Many increments per iteration spread the loop overhead; item counts are iterations times kBatch.
constexpr int kBatch = 64;  // updates per benchmark iteration

// The three counters compared under the same loop: the pool's series, one shared atomic and a
// prometheus-cpp counter.
enum class Impl { kMountwarden, kSharedAtomic, kPrometheusCpp };

// Function-local static, created on first use, so every benchmark and thread here shares one pool
// named "bench.ops".
TagMetricsPool<Counter>& BenchPool() {
  static TagMetricsPool<Counter> pool("bench.ops");
  return pool;
}

// Looked up once and then kept, so the increment rows never enter the pool's lookup; every thread
// increments this same series.
std::shared_ptr<Counter> HeldCounter() {
  static std::shared_ptr<Counter> counter =
      BenchPool().GetMetrics(FastTags{{"method", "start"}, {"target_instance", "nevo"}, {"status", "0"}}, false);
  return counter;
}

// Every thread adds to this one atomic, so the eight-thread row shows the cost of contention on a
// single value.
std::atomic<int64_t> g_shared_atomic{0};

// The registry is allocated with new and never freed, so the counter reference taken from it stays
// valid for the whole process.
prometheus::Counter& PrometheusCppCounter() {
  static auto* registry = new prometheus::Registry();
  static prometheus::Counter& counter =
      prometheus::BuildCounter().Name("bench_ops").Help("ops").Register(*registry).Add({{"method", "start"}});
  return counter;
}

// With Threads(8) each thread runs this loop on the same shared object chosen by impl, so the rows
// compare contended updates.
void BM_CounterIncrement(benchmark::State& state, Impl impl) {
  std::shared_ptr<Counter> counter = HeldCounter();
  prometheus::Counter& prom = PrometheusCppCounter();
  for (auto _ : state) {
    switch (impl) {
      case Impl::kMountwarden:
        for (int i = 0; i < kBatch; ++i) counter->Increment();
        break;
      case Impl::kSharedAtomic:
        for (int i = 0; i < kBatch; ++i) g_shared_atomic.fetch_add(1, std::memory_order_relaxed);
        break;
      case Impl::kPrometheusCpp:
        for (int i = 0; i < kBatch; ++i) prom.Increment();
        break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// UseRealTime reports wall time; with eight threads, CPU time would add up the time of all of
// them.
BENCHMARK_CAPTURE(BM_CounterIncrement, mountwarden, Impl::kMountwarden)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_CounterIncrement, shared_atomic, Impl::kSharedAtomic)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_CounterIncrement, prometheus_cpp, Impl::kPrometheusCpp)->Threads(1)->Threads(8)->UseRealTime();

// Build a three-pair tag set, find its series in the pool, increment it.
void BM_RecordPath(benchmark::State& state) {
  // The strings are built outside the loop, so the timed part is building the tag set, looking up
  // the series and incrementing it.
  const std::string instance = "nevo";
  const std::string status = "0";
  for (auto _ : state) {
    FastTags tags{{"method", "start"}, {"target_instance", instance}, {"status", status}};
    // With true as the second argument the result may be null, so the increment is guarded.
    std::shared_ptr<Counter> counter = BenchPool().GetMetrics(tags, true);
    if (counter) counter->Increment();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPath)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<int64_t> g_monotonic_ms{1};
// Starts at 1 and adds 100,000 on each call: the first call returns 100001, the second 200001.
int64_t AdvancingClock() { return g_monotonic_ms.fetch_add(100000) + 100000; }  // every call is past the cache

MetricsTags SeriesLabels(int i) {
  return {{"method", "start_mountkeeper"},
          {"target_instance", "nevo-" + std::to_string(i % 100)},
          {"status", std::to_string(i % 7)},
          {"vip", "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)},
          {"series", std::to_string(i)}};
}

// A registry serving the Prometheus text, without built-in series.
MetricsRegistry* NewRegistry() {
  // The caller owns the returned registry: the scrape registry keeps it for the process, and the
  // creation benchmark wraps it in a unique_ptr.
  auto* r = new MetricsRegistry();
  MetricsOptions options;
  options.mode = 2;
  options.common_prefix = "mirafs.mountwarden";
  options.disable_builtin_metrics = true;
  r->Initialize(options);
  return r;
}

MetricsRegistry& ScrapeRegistry(int series) {
  // The static lambda runs once with the series count of the first call; later calls return the
  // same registry whatever count they pass. Only 10,000 is registered.
  static MetricsRegistry* registry = [series] {
    MetricsRegistry* r = NewRegistry();
    for (int i = 0; i < series; ++i) {
      // Register returns the base type; the static_cast to Gauge holds because kGauge was asked
      // for. Series i holds i * 1.5.
      auto m = r->Register("bench.scrape", SeriesLabels(i), MetricsType::kGauge, false, nullptr, false);
      static_cast<Gauge*>(m.get())->Set(i * 1.5);
    }
    return r;
  }();
  return *registry;
}

void BM_Scrape(benchmark::State& state) {
  MetricsRegistry& registry = ScrapeRegistry(static_cast<int>(state.range(0)));
  // The clock swap must come before the loop, and it is reset to null afterwards so later
  // benchmarks see the normal clock.
  MetricsRegistry::SetMonotonicClockForTest(&AdvancingClock);  // cache off: every call renders
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.PullAllMetrics(MetricsFormat::kPrometheus);
    // Keeps only the size of the last render, reported once as "bytes".
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  MetricsRegistry::SetMonotonicClockForTest(nullptr);
  state.counters["bytes"] = static_cast<double>(bytes);
  // Items are series rendered, iterations times 10,000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scrape)->Arg(10000)->Unit(benchmark::kMillisecond);

prometheus::Registry& PrometheusCppScrapeRegistry(int series) {
  // Same one-time static init as ScrapeRegistry. The labels are copied into a std::map for
  // prometheus-cpp, and one gauge family holds all the series with the same values i * 1.5.
  static prometheus::Registry* registry = [series] {
    auto* r = new prometheus::Registry();
    auto& family = prometheus::BuildGauge().Name("quarn_mountwarden_bench_scrape").Help("bench").Register(*r);
    for (int i = 0; i < series; ++i) {
      std::map<std::string, std::string> labels;
      for (const auto& [k, v] : SeriesLabels(i)) labels[k] = v;
      family.Add(labels).Set(i * 1.5);
    }
    return r;
  }();
  return *registry;
}

// What a prometheus-cpp exposer does per scrape: collect, then serialize.
void BM_Scrape_PrometheusCpp(benchmark::State& state) {
  prometheus::Registry& registry = PrometheusCppScrapeRegistry(static_cast<int>(state.range(0)));
  prometheus::TextSerializer serializer;
  size_t bytes = 0;
  for (auto _ : state) {
    // Collect and Serialize both run on each scrape, so this row matches the full render above.
    std::string text = serializer.Serialize(registry.Collect());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scrape_PrometheusCpp)->Arg(10000)->Unit(benchmark::kMillisecond);

// The serializer alone, on samples collected once.
void BM_Scrape_PrometheusCppSerializeOnly(benchmark::State& state) {
  // Collected once outside the loop, so only the text serialization is timed.
  const auto families = PrometheusCppScrapeRegistry(static_cast<int>(state.range(0))).Collect();
  prometheus::TextSerializer serializer;
  for (auto _ : state) {
    std::string text = serializer.Serialize(families);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scrape_PrometheusCppSerializeOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

// Creating series: each iteration adds one series with labels not seen
// before, to our registry and to prometheus-cpp's. Bytes per series are the
// heap growth of 10,000 such series, over the series count.
enum class Kind { kGauge, kCounter };

// Bytes that glibc malloc currently has handed out; the difference taken around a loop is the heap
// growth.
size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_SeriesCreate(benchmark::State& state, Kind kind) {
  std::unique_ptr<MetricsRegistry> registry(NewRegistry());
  // Holding every series keeps it alive until the end, so the heap difference includes all of
  // them.
  std::vector<std::shared_ptr<mirafs::embedded_metrics::MetricsBase>> held;
  // Reserved before the "before" reading when max_iterations is between 1 and 10,000,000, so the
  // vector's own regrowth does not count as growth per series. With Iterations(10000), 10,000
  // slots are reserved.
  held.reserve(state.max_iterations > 0 && state.max_iterations < 10000000 ? state.max_iterations : 0);
  int i = 0;
  const size_t before = HeapInUse();
  for (auto _ : state) {
    held.push_back(registry->Register("bench.create", SeriesLabels(i++),
                                      kind == Kind::kGauge ? MetricsType::kGauge : MetricsType::kCounter, false,
                                      nullptr, false));
  }
  // Heap growth over the series count, e.g. 5,000,000 bytes over 10,000 series reports 500.
  // std::max avoids dividing by zero when no iteration ran.
  state.counters["bytes_per_series"] = static_cast<double>(HeapInUse() - before) / std::max(i, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SeriesCreate, gauge, Kind::kGauge)->Iterations(10000);
BENCHMARK_CAPTURE(BM_SeriesCreate, counter, Kind::kCounter)->Iterations(10000);

void BM_SeriesCreate_PrometheusCpp(benchmark::State& state, Kind kind) {
  auto registry = std::make_unique<prometheus::Registry>();
  // Both families are registered before the "before" reading, so only the series added in the loop
  // count; each Add returns a reference the family owns.
  auto& gauges = prometheus::BuildGauge().Name("bench_create_gauge").Help("bench").Register(*registry);
  auto& counters = prometheus::BuildCounter().Name("bench_create_counter").Help("bench").Register(*registry);
  int i = 0;
  const size_t before = HeapInUse();
  for (auto _ : state) {
    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : SeriesLabels(i++)) labels[k] = v;
    if (kind == Kind::kGauge) {
      benchmark::DoNotOptimize(&gauges.Add(labels));
    } else {
      benchmark::DoNotOptimize(&counters.Add(labels));
    }
  }
  state.counters["bytes_per_series"] = static_cast<double>(HeapInUse() - before) / std::max(i, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SeriesCreate_PrometheusCpp, gauge, Kind::kGauge)->Iterations(10000);
BENCHMARK_CAPTURE(BM_SeriesCreate_PrometheusCpp, counter, Kind::kCounter)->Iterations(10000);

// Percentile accuracy: relative error of p50/p99/p999 against the exact
// values, for a burst from one thread (1,000 samples, 2% slow) and for steady
// streams from four threads, beside a model of the former recorder (each
// thread kept 32 uniformly drawn samples per second, weighted by its count).
double RelativeError(double got, double exact) { return exact == 0 ? 0 : std::abs(got - exact) / exact; }

// Nearest rank: rank = ceil(ratio * n), clamped to 1..n. With n = 1000, ratio 0.999 picks the
// 999th smallest value and 0.5 the 500th. The vector is taken by value, so sorting leaves the
// caller's data alone.
int64_t ExactRank(std::vector<int64_t> values, double ratio) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(ratio * static_cast<double>(values.size())));
  rank = std::min(std::max<size_t>(rank, 1), values.size());
  return values[rank - 1];
}

// The former recorder's estimate: per thread a 32-value reservoir, each kept
// value weighing count/kept.
int64_t ReservoirEstimate(const std::vector<std::vector<int64_t>>& per_thread, double ratio, std::mt19937_64& rng) {
  std::vector<std::pair<int64_t, double>> kept;
  for (const auto& values : per_thread) {
    std::vector<int64_t> reservoir;
    for (size_t i = 0; i < values.size(); ++i) {
      // Reservoir sampling: the first 32 values are kept, and value i then replaces slot rng() %
      // (i + 1) only when that slot is below 32, so each value stays with chance 32 / n.
      if (reservoir.size() < 32) {
        reservoir.push_back(values[i]);
      } else if (const size_t slot = rng() % (i + 1); slot < 32) {
        reservoir[slot] = values[i];
      }
    }
    // Each kept value stands for n / kept values, e.g. 5,000 values over 32 kept weigh 156.25
    // each.
    const double weight = static_cast<double>(values.size()) / static_cast<double>(reservoir.size());
    for (int64_t v : reservoir) kept.emplace_back(v, weight);
  }
  // Weighted quantile: the values are sorted and the first one whose running weight reaches ratio
  // * total is returned. The last value is the fallback if rounding leaves the sum just short.
  std::sort(kept.begin(), kept.end());
  double total = 0;
  for (const auto& k : kept) total += k.second;
  double running = 0;
  for (const auto& k : kept) {
    running += k.second;
    if (running >= ratio * total) return k.first;
  }
  return kept.back().first;
}

void BM_PercentileAccuracy(benchmark::State& state) {
  // Argument 0 is the burst: one thread, 1,000 values, where i % 50 == 7 picks 20 slow values of
  // 50,000 to 54,999 (2%) and the rest are 100 to 159. Argument 1 is four threads of 5,000
  // lognormal values each.
  const bool burst = state.range(0) == 0;
  const int threads = burst ? 1 : 4;
  const int per_thread = burst ? 1000 : 5000;
  // A fixed seed repeats the same draws across runs; the generator carries on across trials, so
  // each trial gets new values.
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> steady(6.0, 1.2);
  double ours_max[3] = {0, 0, 0};
  double former_max[3] = {0, 0, 0};
  int trials = 0;
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> drawn(threads);
    // A fresh recorder each trial, so no samples carry over from earlier trials.
    bvar::LatencyRecorder recorder(10);
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < per_thread; ++i) {
        const int64_t v = burst ? (i % 50 == 7 ? 50000 + static_cast<int64_t>(rng() % 5000)
                                               : 100 + static_cast<int64_t>(rng() % 60))
                                : static_cast<int64_t>(steady(rng));
        drawn[t].push_back(v);
      }
    }
    // Recorded from as many threads as were drawn.
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&recorder, &drawn, t] {
        for (int64_t v : drawn[t]) recorder << v;
      });
    }
    for (auto& w : workers) w.join();
    // main switched sampling to manual, so one tick by hand is what brings the recorded values
    // into latency_percentile.
    bvar::TickSamplingForTest();
    std::vector<int64_t> all;
    for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    const double ratios[3] = {0.5, 0.99, 0.999};
    for (int k = 0; k < 3; ++k) {
      const double exact = static_cast<double>(ExactRank(all, ratios[k]));
      // Keeps the worst error over all trials for each percentile, ours and the reservoir model
      // alike.
      ours_max[k] = std::max(ours_max[k], RelativeError(static_cast<double>(recorder.latency_percentile(ratios[k])), exact));
      former_max[k] = std::max(
          former_max[k], RelativeError(static_cast<double>(ReservoirEstimate(drawn, ratios[k], rng)), exact));
    }
    ++trials;
  }
  state.counters["p50_err"] = ours_max[0];
  state.counters["p99_err"] = ours_max[1];
  state.counters["p999_err"] = ours_max[2];
  state.counters["former_p50_err"] = former_max[0];
  state.counters["former_p99_err"] = former_max[1];
  state.counters["former_p999_err"] = former_max[2];
}
// Fifty trials each for the burst (0) and the steady streams (1); the counters are errors, not
// speeds.
BENCHMARK(BM_PercentileAccuracy)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

// The cost of one sample on a held recorder.
void BM_LatencyRecord(benchmark::State& state) {
  // Allocated with new and never freed, so all threads record into one recorder that lives through
  // the run.
  static bvar::LatencyRecorder* recorder = new bvar::LatencyRecorder(10);
  int64_t v = 1;
  for (auto _ : state) {
    *recorder << (v = v * 1103515245 + 12345) % 100000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatencyRecord)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before any recorder exists, so that the accuracy benchmark controls sampling through
  // TickSamplingForTest.
  bvar::UseManualSamplingForTest();
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = 2;  // series creation logs at INFO; keep the output to results
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
