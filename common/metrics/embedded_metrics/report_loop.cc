// The push side of the registry: the report thread, the emission of changed
// series into the sink, and the built-in process gauges.
#include <glog/logging.h>
#include <sys/times.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>

#include "common/common_flags.h"
#include "common/host_stat.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

constexpr HistogramType kStatistics[] = {HistogramType::kAvg, HistogramType::kPct50, HistogramType::kPct99,
                                         HistogramType::kPct999, HistogramType::kMax};

bool SkippedInDegradedMode(HistogramType t) {
  return FLAGS_common_metrics_histogram_degraded_mode && (t == HistogramType::kPct50 || t == HistogramType::kPct999);
}

MetricsTags JoinTags(const MetricsTags& a, const MetricsTags& b) {
  MetricsTags out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct BuiltinSpec {
  const char* name;
  const char* type;
};

constexpr BuiltinSpec kBuiltins[5] = {
    {"memory_usage.bytes", "virtual"},
    {"memory_usage.bytes", "physical"},
    {"memory_usage.percent", "virtual"},
    {"memory_usage.percent", "physical"},
    {"cpu.total.usage.percent", "process"},
};

void SetGauge(const std::shared_ptr<MetricsBase>& metrics, double value) {
  if (metrics) static_cast<Gauge*>(metrics.get())->Set(value);
}

}  // namespace

void MetricsRegistry::ReportLoop() {
  int64_t interval = options().report_interval_secs;
  if (interval < 1) interval = 1;  // a zero or negative interval would spin
  LOG(INFO) << "Succeed to start metrics registry report loop, report_interval_secs: " << interval;
  std::unique_lock<std::mutex> lock(mu_);
  while (state_.load(std::memory_order_acquire) == common::kRunning) {
    if (sink_) {
      // A pass that throws (an allocation that fails, a tag provider's
      // exception) is given up and logged; the next one comes as usual.
      try {
        if (!options_.disable_builtin_metrics) UpdateBuiltinMetricsLocked();
        MetricsList list = GetAndPurgeMetrics();
        lock.unlock();
        EmitMetrics(list);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to report metrics, this pass is given up: " << e.what();
      } catch (...) {
        LOG(ERROR) << "Failed to report metrics, this pass is given up: unknown exception";
      }
      if (!lock.owns_lock()) lock.lock();
    }
    if (state_.load(std::memory_order_acquire) != common::kRunning) break;
    // Any wake-up ends the wait, as Stop's notification does.
    cv_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(interval));
  }
  LOG(INFO) << "Succeed to stop metrics registry report loop.";
}

void MetricsRegistry::ReportNow() {
  MetricsList list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sink_) return;
    if (!options_.disable_builtin_metrics) UpdateBuiltinMetricsLocked();
    list = GetAndPurgeMetrics();
  }
  EmitMetrics(list);
  LOG(INFO) << "Succeed to report metrics, metrics_vec size: " << list.size();
}

void MetricsRegistry::EmitMetrics(const MetricsList& metrics_list) {
  MetricsTags common_tags;
  MetricsSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    common_tags = options_.common_tags;
    sink = sink_.get();  // lives until Stop, which joins the only emitter first
  }
  const uint64_t now_ms = static_cast<uint64_t>(zither::Time::Now().ToNanoseconds() / 1000000);
  for (const auto& metrics : metrics_list) {
    const bool updated = metrics->TakeUpdated();
    switch (metrics->type()) {
      case MetricsType::kGauge: {
        auto* gauge = static_cast<GaugeImpl*>(metrics.get());
        const double value = gauge->GetValue();
        if (!gauge->TakeUnsent(updated, value)) break;
        LogMetric(metrics->uniq_name(), value, "gauge");
        if (sink != nullptr) sink->EmitStore(metrics, "", value, JoinTags(metrics->tags(), common_tags));
        break;
      }
      case MetricsType::kCounter: {
        auto* counter = static_cast<CounterImpl*>(metrics.get());
        counter->RecomputeRate(now_ms);
        if (!counter->TakeUnsent(updated, counter->Total())) break;
        const double value = counter->GetValue();
        LogMetric(metrics->uniq_name(), value, "counter");
        if (sink != nullptr) sink->EmitStore(metrics, "", value, JoinTags(metrics->tags(), common_tags));
        break;
      }
      case MetricsType::kHistogram: {
        auto* histogram = static_cast<HistogramImpl*>(metrics.get());
        if (!histogram->TakeUnsent(updated)) break;
        for (HistogramType t : kStatistics) {
          if (SkippedInDegradedMode(t)) continue;
          const double value = histogram->GetPct(t);
          LogMetric(metrics->uniq_name(), value, FromHistogramType(t));
          if (sink != nullptr) sink->EmitStore(metrics, FromHistogramType(t), value, JoinTags(metrics->tags(), common_tags));
        }
        break;
      }
    }
  }
}

void MetricsRegistry::LogMetric(const std::string& name, double value, const char* type) {
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    enabled = options_.enable_logging;
  }
  if (enabled) LOG(INFO) << "Metrics name: " << name << ", value: " << value << ", type: " << type;
}

void MetricsRegistry::CreateBuiltinMetrics() {
  std::lock_guard<std::mutex> lock(mu_);
  CreateBuiltinMetricsLocked();
}

void MetricsRegistry::UpdateBuiltinMetrics() {
  std::lock_guard<std::mutex> lock(mu_);
  UpdateBuiltinMetricsLocked();
}

void MetricsRegistry::CreateBuiltinMetricsLocked() {
  for (size_t i = 0; i < builtin_metrics_.size(); ++i) {
    builtin_metrics_[i] =
        CreateMetricsLocked(kBuiltins[i].name, {{"type", kBuiltins[i].type}}, MetricsType::kGauge, false, false);
  }
  cpu_last_clock_ = times(&cpu_samples_[0]);
  cpu_index_ = 1;
}

void MetricsRegistry::UpdateBuiltinMetricsLocked() {
  const long phys_pages = sysconf(_SC_PHYS_PAGES);  // NOLINT(runtime/int)
  if (phys_pages > 0) host_stat_.phys_pages = static_cast<uint64_t>(phys_pages);
  const uint64_t limit = common::GetPodMemLimit();
  const uint64_t page_size = host_stat_.page_size > 0 ? static_cast<uint64_t>(host_stat_.page_size) : 4096;
  const uint64_t host_pages = host_stat_.phys_pages > 0 ? host_stat_.phys_pages : 1;

  uint64_t statm[7] = {};
  bool read_ok = false;
  {
    std::ifstream in(common::SystemPath("/proc/self/statm"));
    read_ok = in.is_open();
    for (int i = 0; read_ok && i < 7; ++i) read_ok = static_cast<bool>(in >> statm[i]);
  }
  if (!read_ok) {
    if (statm_failures_++ % 100 == 0) {
      LOG(WARNING) << "Failed to read /proc/self/statm, skip updating memory usage metrics";
    }
  } else {
    const uint64_t size = statm[0];
    const uint64_t resident = statm[1];
    uint64_t limit_pages = host_pages;
    if (limit != 0 && limit >= page_size && limit / page_size < host_pages) limit_pages = limit / page_size;
    SetGauge(builtin_metrics_[0], static_cast<double>(size * page_size));
    SetGauge(builtin_metrics_[1], static_cast<double>(resident * page_size));
    SetGauge(builtin_metrics_[2], static_cast<double>(size) * 100.0 / static_cast<double>(host_pages));
    SetGauge(builtin_metrics_[3], static_cast<double>(resident) * 100.0 / static_cast<double>(limit_pages));
  }

  struct tms& sample = cpu_samples_[cpu_index_];
  const struct tms& other = cpu_samples_[1 - cpu_index_];
  const clock_t now = times(&sample);
  cpu_index_ = 1 - cpu_index_;
  double cpu = 0;
  if (now != static_cast<clock_t>(-1) && cpu_last_clock_ != static_cast<clock_t>(-1) && now > cpu_last_clock_) {
    const double used = static_cast<double>((sample.tms_utime + sample.tms_stime) - (other.tms_utime + other.tms_stime));
    cpu = used * 100.0 / static_cast<double>(now - cpu_last_clock_);
  }
  SetGauge(builtin_metrics_[4], cpu);
  cpu_last_clock_ = now;
}

}  // namespace embedded_metrics
}  // namespace mirafs
