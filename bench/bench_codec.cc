// The metrics-SDK support libraries on their hot paths.
//
//   BM_EncodeV4 / BM_EncodeV4Reused   a version 4 package of 1,000 metrics x 10
//                                     series x 4 fields into a fresh Pack, or
//                                     into one rewound Pack (no growth)
//   BM_MemcpyPackage                  memcpy of the same bytes: the yardstick
//                                     of encoding (goal: within 8x)
//   BM_DecodeV4                       the same package decoded into fresh records
//   BM_ShapeOnlyV4                    only building and freeing the records a
//                                     decode hands out (the same vectors and
//                                     strings, no reading): the floor of
//                                     decoding (goal: within 1.3x)
//   BM_EncodeVsMemcpy, BM_DecodeVsShape  the two ratios measured side by side
//                                     in one process (counter "ratio")
//   BM_CachedLookup/threads:8         a copy of the shared discovery client and
//                                     a lookup served from the cache
//   BM_CopyEndpoints/threads:8        a plain copy of the cached endpoint
//                                     vector: the yardstick (goal: within 3x)
//
// The discovery client talks to a fake agent on loopback, started here.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/codec/codec.h"
#include "support/discovery/service_discovery.h"
#include "tests/support_libs/discovery/fake_agent.h"

namespace {

using namespace monitoring_commons::codec;  // NOLINT

constexpr int kMetrics = 1000;
constexpr int kSeries = 10;
constexpr int kFields = 4;

const TenantInfoV4& Package() {
  static const TenantInfoV4* package = [] {
    auto* t = new TenantInfoV4;
    t->tenant = "bench";
    t->sdk_version = "1.0";
    t->flags = 7;
    for (int m = 0; m < kMetrics; ++m) {
      MetricInfoV4 metric;
      metric.metric_type = 7;
      metric.metric_name = "metric_" + std::to_string(m);
      for (int f = 0; f < kFields; ++f) {
        metric.fields.push_back({"f" + std::to_string(f), static_cast<int8_t>(f % 2)});
      }
      for (int s = 0; s < kSeries; ++s) {
        SeriesV4 series;
        series.series_id = static_cast<uint32_t>(m * kSeries + s);
        series.tags = {{"host", "h" + std::to_string(s)}, {"dev", "sda"}};
        for (int f = 0; f < kFields; ++f) {
          SeriesValueV3 v;
          v.has_value = 1;
          v.value.i = m + s + f;
          series.values.push_back(v);
        }
        metric.series.push_back(std::move(series));
      }
      t->metrics.push_back(std::move(metric));
    }
    return t;
  }();
  return *package;
}

const std::string& PackageBytes() {
  static const std::string* bytes = [] {
    ScopedPack pack;
    Encode(Package(), pack.pack());
    return new std::string(pack.bytes());
  }();
  return *bytes;
}

void BM_EncodeV4(benchmark::State& state) {
  for (auto _ : state) {
    ScopedPack pack;
    Encode(Package(), pack.pack());
    benchmark::DoNotOptimize(pack.pack().data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PackageBytes().size()));
}
BENCHMARK(BM_EncodeV4)->Unit(benchmark::kMicrosecond);

void BM_EncodeV4Reused(benchmark::State& state) {
  ScopedPack pack;
  for (auto _ : state) {
    pack.Rewind();
    Encode(Package(), pack.pack());
    benchmark::DoNotOptimize(pack.pack().data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PackageBytes().size()));
}
BENCHMARK(BM_EncodeV4Reused)->Unit(benchmark::kMicrosecond);

void BM_DecodeV4(benchmark::State& state) {
  const std::string& bytes = PackageBytes();
  for (auto _ : state) {
    Unpack u(bytes);
    TenantInfoV4 t;
    if (!Decode(t, u)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t.metrics.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeV4)->Unit(benchmark::kMicrosecond);

// The sizes of everything a decode of the package allocates, taken once.
struct SeriesShape {
  std::vector<std::pair<size_t, size_t>> tags;  // key and value lengths
  size_t field_idx = 0;
  size_t values = 0;
};
struct MetricShape {
  size_t name = 0;
  std::vector<size_t> fields;  // name lengths
  std::vector<SeriesShape> series;
};

const std::vector<MetricShape>& Shape() {
  static const auto* shape = [] {
    auto* out = new std::vector<MetricShape>;
    for (const MetricInfoV4& m : Package().metrics) {
      MetricShape ms;
      ms.name = m.metric_name.size();
      for (const FieldInfo& f : m.fields) ms.fields.push_back(f.name.size());
      for (const SeriesV4& s : m.series) {
        SeriesShape ss;
        for (const TagKV& t : s.tags) ss.tags.emplace_back(t.key.size(), t.value.size());
        ss.field_idx = s.field_idx.size();
        ss.values = s.values.size();
        ms.series.push_back(std::move(ss));
      }
      out->push_back(std::move(ms));
    }
    return out;
  }();
  return *shape;
}

// Builds the records a decode of the package produces (same lists, same
// string lengths, strings copied from a constant buffer) and frees them.
void BuildShape(const std::vector<MetricShape>& shape) {
  static const char kText[4096] = {};
  TenantInfoV4 t;
  t.tenant.assign(kText, Package().tenant.size());
  t.sdk_version.assign(kText, Package().sdk_version.size());
  t.metrics.reserve(kReserveMetrics);
  for (const MetricShape& ms : shape) {
    t.metrics.emplace_back();
    MetricInfoV4& m = t.metrics.back();
    m.metric_name.assign(kText, ms.name);
    m.fields.reserve(ms.fields.size());
    for (size_t n : ms.fields) m.fields.push_back(FieldInfo{std::string(kText, n), 0});
    m.series.reserve(ms.series.size());
    for (const SeriesShape& ss : ms.series) {
      m.series.emplace_back();
      SeriesV4& s = m.series.back();
      s.tags.reserve(ss.tags.size());
      for (const auto& kv : ss.tags) s.tags.push_back(TagKV{std::string(kText, kv.first), std::string(kText, kv.second)});
      s.field_idx.resize(ss.field_idx);
      s.values.resize(ss.values);
    }
  }
  benchmark::DoNotOptimize(t.metrics.data());
}

void BM_ShapeOnlyV4(benchmark::State& state) {
  const std::vector<MetricShape>& shape = Shape();
  for (auto _ : state) BuildShape(shape);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PackageBytes().size()));
}
BENCHMARK(BM_ShapeOnlyV4)->Unit(benchmark::kMicrosecond);

// CPU time of the calling thread, in nanoseconds: time the thread spends
// preempted on a busy machine is not counted.
int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Times `work` and `floor` alternately in the same loop (thread CPU time), so
// that both see the same machine state, and reports work / floor as the
// counter "ratio".
template <typename Work, typename Floor>
void Ratio(benchmark::State& state, Work work, Floor floor) {
  int64_t work_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    const int64_t t0 = ThreadCpuNs();
    work();
    const int64_t t1 = ThreadCpuNs();
    floor();
    const int64_t t2 = ThreadCpuNs();
    work_ns += t1 - t0;
    floor_ns += t2 - t1;
  }
  state.counters["ratio"] = floor_ns > 0 ? static_cast<double>(work_ns) / static_cast<double>(floor_ns) : 0;
}

void BM_EncodeVsMemcpy(benchmark::State& state) {
  const std::string& bytes = PackageBytes();
  std::unique_ptr<char[]> target(new char[bytes.size()]);
  ScopedPack pack;
  Ratio(
      state,
      [&] {
        pack.Rewind();
        Encode(Package(), pack.pack());
        benchmark::DoNotOptimize(pack.pack().data);
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(target.get(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_EncodeVsMemcpy)->Unit(benchmark::kMicrosecond);

void BM_DecodeVsShape(benchmark::State& state) {
  const std::string& bytes = PackageBytes();
  const std::vector<MetricShape>& shape = Shape();
  Ratio(
      state,
      [&] {
        Unpack u(bytes);
        TenantInfoV4 t;
        if (!Decode(t, u)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(t.metrics.data());
      },
      [&] { BuildShape(shape); });
}
BENCHMARK(BM_DecodeVsShape)->Unit(benchmark::kMicrosecond);

void BM_MemcpyPackage(benchmark::State& state) {
  const std::string& bytes = PackageBytes();
  std::unique_ptr<char[]> target(new char[bytes.size()]);
  for (auto _ : state) {
    std::memcpy(target.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyPackage)->Unit(benchmark::kMicrosecond);

// ---- cached lookups ----

std::vector<kitbase::consul::ServiceEndpoint> Endpoints() {
  std::vector<kitbase::consul::ServiceEndpoint> endpoints(3);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    endpoints[i].host = "10.0.0." + std::to_string(i + 1);
    endpoints[i].port = 8080;
    endpoints[i].tags = {{"zone", "a"}, {"weight", "10"}};
  }
  return endpoints;
}

// Starts the fake agent, points the shared client at it and fills the cache.
void PrepareLookups() {
  static mirafs::testing_support::FakeAgent* agent = [] {
    auto* a = new mirafs::testing_support::FakeAgent();
    ::setenv("CONSUL_HTTP_HOST", "127.0.0.1", 1);
    ::setenv("CONSUL_HTTP_PORT", std::to_string(a->port()).c_str(), 1);
    kitbase::consul::ResetSharedDiscoveryForTest();
    kitbase::consul::CachedServiceEndpoints entry;
    entry.timestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    entry.endpoints = Endpoints();
    kitbase::consul::cache().put("svc|||", entry);
    return a;
  }();
  benchmark::DoNotOptimize(agent);
}

void BM_CachedLookup(benchmark::State& state) {
  if (state.thread_index() == 0) PrepareLookups();
  for (auto _ : state) {
    auto endpoints = kitbase::consul::get_sd().lookup_with_cache("svc", "", std::chrono::seconds(3600));
    benchmark::DoNotOptimize(endpoints.data());
  }
}
BENCHMARK(BM_CachedLookup)->Threads(8)->UseRealTime();

void BM_CopyEndpoints(benchmark::State& state) {
  static const auto* cached = new std::vector<kitbase::consul::ServiceEndpoint>(Endpoints());
  for (auto _ : state) {
    auto endpoints = *cached;
    benchmark::DoNotOptimize(endpoints.data());
  }
}
BENCHMARK(BM_CopyEndpoints)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
