// The Prometheus text exposition of the registry, with its short-lived cache.
#include <glog/logging.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/label_text.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/string_util.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

std::atomic<MetricsRegistry::MonotonicClock> g_monotonic_clock{nullptr};

// Cache ages are measured on the monotonic clock, so a wall-clock step
// neither freezes nor flushes the cache.
int64_t MonotonicMs() {
  MetricsRegistry::MonotonicClock clock = g_monotonic_clock.load(std::memory_order_acquire);
  if (clock != nullptr) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr HistogramType kStatistics[] = {HistogramType::kAvg, HistogramType::kPct50, HistogramType::kPct99,
                                         HistogramType::kPct999, HistogramType::kMax};

// The value as a stream with the classic locale and precision 16 writes it
// (the digits of %.16g), with "Nan", "+Inf" and "-Inf" for the special values.
void AppendValue(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("Nan");
    return;
  }
  if (std::isinf(value)) {
    out->append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[32];
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
    // Whole numbers below 10^15 print as integers under %.16g too.
    const int n = std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));  // NOLINT(runtime/int)
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  const int n = std::snprintf(buf, sizeof(buf), "%.16g", value);
  out->append(buf, static_cast<size_t>(n));
}

void AppendLabel(const std::string& key, const std::string& value, bool* first, std::string* out) {
  if (!IsLabelName(key)) return;  // a name the format cannot carry is left out
  if (!*first) out->push_back(',');
  *first = false;
  out->append(key);
  out->append("=\"");
  AppendLabelValue(value, out);
  out->push_back('"');
}

void AppendTypeLine(const std::string& name, std::string* out) {
  out->append("# TYPE ");
  out->append(name);
  out->append(" gauge\n");
}

void AppendSample(const std::string& name, const MetricsBase& metrics, const MetricsOptions& options, double value,
                  std::string* out) {
  out->append(name);
  if (!options.common_tags.empty() || !metrics.tags().empty()) {
    const size_t mark = out->size();
    out->push_back('{');
    bool first = true;
    for (const auto& tag : options.common_tags) AppendLabel(tag.first, tag.second, &first, out);
    if (options.common_tags_provider) {
      for (const auto& tag : options.common_tags_provider()) AppendLabel(tag.first, tag.second, &first, out);
    }
    for (const auto& tag : metrics.tags()) AppendLabel(tag.first, tag.second, &first, out);
    if (first) {
      out->resize(mark);  // every label was left out: no braces
    } else {
      out->push_back('}');
    }
  }
  out->push_back(' ');
  AppendValue(value, out);
  out->push_back('\n');
}

}  // namespace

void MetricsRegistry::SetMonotonicClockForTest(MonotonicClock clock) {
  g_monotonic_clock.store(clock, std::memory_order_release);
}

std::string MetricsRegistry::PullAllMetrics(MetricsFormat format) { return *PullAllMetricsShared(format); }

std::shared_ptr<const std::string> MetricsRegistry::PullAllMetricsShared(MetricsFormat format) {
  const uint32_t mode = mode_.load(std::memory_order_acquire);
  if (format != MetricsFormat::kPrometheus || !(mode & kMetricsModePrometheus)) {
    LOG(ERROR) << "Not supported metrics format, mode: " << mode << ", format: " << static_cast<int>(format);
    return std::make_shared<const std::string>();
  }
  const int64_t now_ms = MonotonicMs();
  const int64_t last = cache_time_ms_.load(std::memory_order_acquire);
  if (last != 0 && now_ms - last <= static_cast<int64_t>(FLAGS_common_metrics_prometheus_cache_timeout_ms)) {
    std::shared_lock<std::shared_mutex> lock(cache_mu_);
    if (cache_text_) return cache_text_;
  }

  std::unique_lock<std::shared_mutex> cache_lock(cache_mu_);
  cache_time_ms_.store(now_ms != 0 ? now_ms : 1, std::memory_order_release);
  MetricsOptions options;
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(mu_);  // after the cache lock, as the lock order requires
    if (!options_.disable_builtin_metrics) UpdateBuiltinMetricsLocked();
    options = options_;
    prefix = prometheus_prefix_;
  }
  const MetricsByName families = GetAndPurgeMetricsByName();
  std::string text;
  size_t series = 0;
  for (const auto& family : families) series += family.second.size();
  text.reserve(series * 96 + families.size() * 64);
  for (const auto& family : families) WriteFamily(family.first, family.second, options, prefix, &text);
  // The reservation is an estimate; a text well short of it gives the rest back.
  if (text.capacity() > text.size() + text.size() / 4) text.shrink_to_fit();
  cache_text_ = std::make_shared<const std::string>(std::move(text));
  return cache_text_;
}

void MetricsRegistry::WriteFamily(const std::string& name, const MetricsList& list, const MetricsOptions& options,
                                  const std::string& prefix, std::string* out) {
  if (list.empty()) {
    LOG(WARNING) << "Skip empty metrics: " << name;
    return;
  }
  const std::string family = common::ReplaceAll(prefix + name, ".", "_");
  const MetricsType type = list.front()->type();
  switch (type) {
    case MetricsType::kGauge:
    case MetricsType::kCounter:
      AppendTypeLine(family, out);
      for (const auto& metrics : list) {
        // A series of another kind under the same name is left out rather
        // than read through the wrong interface.
        if (metrics->type() != type) continue;
        const double value = type == MetricsType::kGauge ? static_cast<Gauge*>(metrics.get())->GetValue()
                                                         : static_cast<Counter*>(metrics.get())->GetValue();
        AppendSample(family, *metrics, options, value, out);
      }
      return;
    case MetricsType::kHistogram:
      for (HistogramType t : kStatistics) {
        if (FLAGS_common_metrics_histogram_degraded_mode && (t == HistogramType::kPct50 || t == HistogramType::kPct999)) {
          continue;
        }
        const std::string statistic = family + "_" + FromHistogramType(t);
        AppendTypeLine(statistic, out);
        for (const auto& metrics : list) {
          if (metrics->type() != type) continue;
          AppendSample(statistic, *metrics, options, static_cast<Histogram*>(metrics.get())->GetPct(t), out);
        }
      }
      return;
  }
  LOG(ERROR) << "Unknown metrics, name:" << family << ", type: " << static_cast<int>(type);
}

}  // namespace embedded_metrics
}  // namespace mirafs
