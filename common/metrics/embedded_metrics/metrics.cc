/*
 * Implements the metric series of metrics.h: the names of both enumerations, the unique name built
 * from a series' name and sorted tags, the process-wide limit on lines logged per series, a
 * counter's per-second rate recomputed by the report pass, and a histogram's statistics read from
 * its latency recorder. Each series logs its creation and its end through SeriesLine, so a burst
 * of new series writes only a bounded number of lines.
 */
#include "common/metrics/embedded_metrics/metrics.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>

#include "common/common_flags.h"
#include "base/log_limit.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

// Indexed by the enumeration's value, so the order must match MetricsType and HistogramType.
constexpr const char* kMetricsTypes[] = {"gauge", "counter", "histogram"};
constexpr const char* kHistogramTypes[] = {"avg", "pct50", "pct99", "pct999", "max"};

int64_t NowMs() { return zither::Time::Now().ToNanoseconds() / 1000000; }

// Series lines written at most in one interval, across the process.
constexpr uint64_t kSeriesLinesPerInterval = 16;
constexpr std::chrono::seconds kSeriesLineInterval(10);

// One limiter shared by every series and thread, so the limit of 16 lines per 10 seconds counts
// all series lines of the process together.
base::LimitedLine series_lines(google::GLOG_INFO, "Lines about metrics series ", kSeriesLineInterval,
                               kSeriesLinesPerInterval);

}  // namespace

base::LineTicket SeriesLine(const char* file, int line) {
  // When INFO lines are not written, a default ticket is returned without calling Take, so a
  // suppressed line uses none of the shared allowance.
  if (!InfoLogged()) return base::LineTicket();
  return series_lines.Take(0, file, line);
}

void ResetSeriesLinesForTest() { series_lines.Reset(); }

const char* FromMetricsType(MetricsType type) {
  const int8_t input = static_cast<int8_t>(type);
  // Only 0, 1 and 2 pass; any other value stops the process before the array is indexed.
  if (input < 0 || input >= 3) LOG(FATAL) << "Check failed: static_cast<int8_t>(input) < static_cast<int8_t>(count) ";
  return kMetricsTypes[input];
}

const char* FromHistogramType(HistogramType type) {
  const int8_t input = static_cast<int8_t>(type);
  if (input < 0 || input >= 5) LOG(FATAL) << "Check failed: static_cast<int8_t>(input) < static_cast<int8_t>(count) ";
  return kHistogramTypes[input];
}

MetricsBase::MetricsBase(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge)
    : name_(name), uniq_name_(UniqNameWithTags(name, tags)), tags_(tags), type_(type), can_purge_(can_purge) {
  LOG_LIMITED(SeriesLine()) << "Allocate metrics name: " << name_ << ", type: " << FromMetricsType(type_)
                            << ", uniq_name: " << uniq_name_ << ", can_purge: " << (can_purge_ ? 1 : 0);
}

MetricsBase::~MetricsBase() {
  LOG_LIMITED(SeriesLine()) << "Deallocate metrics name: " << name_ << ", type: " << FromMetricsType(type_);
}

// Sorting a copy makes the name independent of tag order: for name "rpc", {(op,read),(dc,a)} and
// {(dc,a),(op,read)} both give "rpc|dc=a|op=read".
std::string MetricsBase::UniqNameWithTags(const std::string& name, const MetricsTags& tags) {
  MetricsTags sorted = tags;
  std::sort(sorted.begin(), sorted.end());  // key, then value; byte-wise
  return UniqNameWithSortedTags(name, sorted);
}

std::string MetricsBase::UniqNameWithSortedTags(const std::string& name, const MetricsTags& sorted_tags) {
  size_t size = name.size();
  // Each tag adds its key and value plus '|' and '='; for the example above 3 + (2+1+2) + (2+4+2)
  // = 16, the exact length, so one allocation suffices.
  for (const auto& tag : sorted_tags) size += tag.first.size() + tag.second.size() + 2;
  std::string out;
  out.reserve(size);
  out += name;
  for (const auto& tag : sorted_tags) {
    out += '|';
    out += tag.first;
    out += '=';
    out += tag.second;
  }
  return out;
}

// rate_time_ms_ starts at creation, so the first rate is computed no sooner than one second later;
// until then GetValue in rate mode returns 0.
CounterImpl::CounterImpl(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge)
    : Counter(name, tags, type, can_purge),
      rate_interval_ms_(FLAGS_common_metrics_use_counter_rate ? 1000 : 0),
      rate_time_ms_(static_cast<uint64_t>(NowMs())) {}

double CounterImpl::GetValue() {
  if (rate_interval_ms_ != 0) return rate_.load(std::memory_order_acquire);
  return static_cast<double>(adder_.get_value());
}

void CounterImpl::RecomputeRate(uint64_t now_ms) {
  const uint64_t elapsed = now_ms - rate_time_ms_.load(std::memory_order_acquire);
  // Less than a second since the last computation: the previous rate and baseline stay.
  if (elapsed < 1000) return;
  const uint64_t total = static_cast<uint64_t>(adder_.get_value());
  const uint64_t previous = rate_total_.load(std::memory_order_acquire);
  if (rate_interval_ms_ != 0) {
    // periods is the elapsed time in rate intervals: 2500 ms over a 1000 ms interval gives 2.5, so
    // a total going from 100 to 600 stores 500 / 2.5 = 200 per second.
    const double periods = (static_cast<double>(elapsed) / 1000.0 * 1000.0) / static_cast<double>(rate_interval_ms_);
    // The change is taken as a signed amount: a counter that went below zero
    // (Decrement, a negative Add) gives a negative rate, not one near 2^64.
    const double delta = static_cast<double>(static_cast<int64_t>(total - previous));
    rate_.store(delta / periods, std::memory_order_release);
  }
  // The baseline and time advance in total mode too, where the guard above skips storing a rate.
  rate_total_.store(total, std::memory_order_release);
  rate_time_ms_.store(now_ms, std::memory_order_release);
}

HistogramImpl::HistogramImpl(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge,
                             int32_t window_size_secs)
    : Histogram(name, tags, type, can_purge), recorder_(window_size_secs < 1 ? 1 : window_size_secs) {}

double HistogramImpl::GetPct(HistogramType type) {
  switch (type) {
    case HistogramType::kAvg:
      return static_cast<double>(recorder_.latency());
    case HistogramType::kPct50:
      return static_cast<double>(recorder_.latency_percentile(0.5));
    case HistogramType::kPct99:
      return static_cast<double>(recorder_.latency_percentile(0.99));
    case HistogramType::kPct999:
      return static_cast<double>(recorder_.latency_percentile(0.999));
    case HistogramType::kMax:
      return static_cast<double>(recorder_.max_latency());
  }
  // Reached only for a value outside the enumeration; the process stops here.
  LOG(FATAL) << "Check failed: t >= HistogramType::kPct50 && t <= HistogramType::kPct999 ";
  return 0;
}

double HistogramImpl::GetPct(int percentile) {
  // Whole percentiles 1 to 99 only: 99 asks the recorder for 0.99; 0, negatives and 100 stop the
  // process.
  if (percentile <= 0 || percentile > 99) LOG(FATAL) << "Check failed: percentile > 0 && percentile <= 99 ";
  return static_cast<double>(recorder_.latency_percentile(percentile / 100.0));
}

}  // namespace embedded_metrics
}  // namespace mirafs
