// Metric series: one named, tagged value that the daemon updates and the
// registry reports. Gauges hold the last value set, counters a running total
// (or its per-second rate), histograms windowed latency statistics.
//
// Series are created only by the registry and handed out by the metric
// pools; updates are lock-free (a bvar operation on the thread's own cell plus
// at most two atomic stores).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <bvar/latency_recorder.h>
#include <bvar/reducer.h>
#include <bvar/status.h>
#include <glog/logging.h>

#include "base/log_limit.h"
#include "metrics_sdk/metrics.h"
#include "vexil/metric_tag.h"

namespace mirafs {
namespace embedded_metrics {

using MetricsTags = std::vector<std::pair<std::string, std::string>>;

enum class MetricsType : int8_t { kGauge = 0, kCounter = 1, kHistogram = 2 };
enum class HistogramType : int8_t { kAvg = 0, kPct50 = 1, kPct99 = 2, kPct999 = 3, kMax = 4 };

// "gauge", "counter", "histogram"; a value outside the enumeration stops the
// process.
const char* FromMetricsType(MetricsType type);

// Whether INFO lines are written at all: the lines logged per series are
// only formatted then.
inline bool InfoLogged() { return FLAGS_minloglevel <= google::GLOG_INFO; }
// Whether a line logged for one series (its creation or its end) is
// written (for LOG_LIMITED): INFO lines are written at all, and such lines,
// which names from outside can multiply, stay within kSeriesLinesPerInterval
// every kSeriesLineInterval across the process, the next one written
// counting those held back. Any thread.
base::LineTicket SeriesLine(const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Starts the interval afresh (tests that count series lines).
void ResetSeriesLinesForTest();
// "avg", "pct50", "pct99", "pct999", "max"; likewise checked.
const char* FromHistogramType(HistogramType type);

class MetricsBase;
using PurgeConsent = std::function<bool(MetricsBase*)>;

class MetricsBase {
 public:
  MetricsBase(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge);
  virtual ~MetricsBase();
  MetricsBase(const MetricsBase&) = delete;
  MetricsBase& operator=(const MetricsBase&) = delete;

  // The name followed by "|key=value" for each pair, pairs sorted by key and
  // then value (byte-wise); duplicates are kept.
  static std::string UniqNameWithTags(const std::string& name, const MetricsTags& tags);
  static std::string UniqNameWithSortedTags(const std::string& name, const MetricsTags& sorted_tags);

  const std::string& name() const { return name_; }
  const std::string& uniq_name() const { return uniq_name_; }
  const MetricsTags& tags() const { return tags_; }
  MetricsType type() const { return type_; }
  bool can_purge() const { return can_purge_; }

  bool valid() const { return valid_.load(std::memory_order_acquire); }
  void Invalidate() { valid_.store(false, std::memory_order_release); }

  const PurgeConsent& purge_consent() const { return purge_consent_; }
  void set_purge_consent(PurgeConsent consent) { purge_consent_ = std::move(consent); }

  int64_t idle_since_ms() const { return idle_since_ms_.load(std::memory_order_relaxed); }
  void set_idle_since_ms(int64_t ms) { idle_since_ms_.store(ms, std::memory_order_relaxed); }
  bool updated() const { return updated_.load(std::memory_order_relaxed); }
  // Reads and clears the updated flag in one step.
  bool TakeUpdated() { return updated_.exchange(false, std::memory_order_acq_rel); }

  METRICS::Metric* sdk_metric() const { return sdk_metric_; }
  const std::vector<vexil::MetricTag>& sdk_tags() const { return sdk_tags_; }
  void set_sdk_metric(METRICS::Metric* metric, std::vector<vexil::MetricTag> tags) {
    sdk_metric_ = metric;
    sdk_tags_ = std::move(tags);
  }

 protected:
  // Ends every update. A store is skipped when the word already holds its
  // value, so concurrent updaters of one series only read a shared line
  // between two report passes instead of bouncing it between processors.
  // An update that finds the mark set may still be in flight when a pass
  // takes the mark and reads the value; the pass after it sends the change
  // all the same, as it also compares what it finds with what it last sent
  // (TakeUnsent of each kind).
  void MarkUpdated() {
    if (idle_since_ms_.load(std::memory_order_relaxed) != 0) idle_since_ms_.store(0, std::memory_order_relaxed);
    if (!updated_.load(std::memory_order_relaxed)) updated_.store(true, std::memory_order_relaxed);
  }

 private:
  const std::string name_;
  const std::string uniq_name_;
  const MetricsTags tags_;
  const MetricsType type_;
  const bool can_purge_;
  std::atomic<bool> valid_{true};
  PurgeConsent purge_consent_;
  std::atomic<int64_t> idle_since_ms_{0};
  std::atomic<bool> updated_{false};
  METRICS::Metric* sdk_metric_ = nullptr;  // owned by the SDK client
  std::vector<vexil::MetricTag> sdk_tags_;
};

class Gauge : public MetricsBase {
 public:
  using MetricsBase::MetricsBase;
  ~Gauge() override = default;
  virtual void Set(double value) = 0;
  virtual double GetValue() = 0;
};

class Counter : public MetricsBase {
 public:
  using MetricsBase::MetricsBase;
  ~Counter() override = default;
  virtual void Increment() = 0;
  virtual void Decrement() = 0;
  virtual void Add(long delta) = 0;  // NOLINT(runtime/int)
  virtual double GetValue() = 0;
};

class Histogram : public MetricsBase {
 public:
  using MetricsBase::MetricsBase;
  ~Histogram() override = default;
  virtual void Set(long value) = 0;  // NOLINT(runtime/int)
  virtual double GetPct(HistogramType type) = 0;
  virtual double GetPct(int percentile) = 0;
};

class GaugeImpl final : public Gauge {
 public:
  GaugeImpl(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge)
      : Gauge(name, tags, type, can_purge) {}
  void Set(double value) override {
    value_.set_value(value);
    MarkUpdated();
  }
  double GetValue() override { return value_.get_value(); }

  // Whether a report pass has to send `value`: the series was marked updated
  // since the previous pass, or its value differs from the one the previous
  // pass sent. Records `value` as sent. The second test catches an update
  // whose mark was taken by a pass that read the value just before the
  // update landed (an update does not store the mark when it is already set).
  bool TakeUnsent(bool updated, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return emitted_bits_.exchange(bits, std::memory_order_relaxed) != bits || updated;
  }

 private:
  bvar::Status<double> value_{0.0};
  std::atomic<uint64_t> emitted_bits_{0};  // the bits of 0.0: what a new gauge holds
};

class CounterImpl final : public Counter {
 public:
  // Reports its per-second rate instead of its total when
  // common_metrics_use_counter_rate is set at creation.
  CounterImpl(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge);

  void Increment() override {
    adder_ << 1;
    MarkUpdated();
  }
  void Decrement() override {
    adder_ << -1;
    MarkUpdated();
  }
  void Add(long delta) override {  // NOLINT(runtime/int)
    adder_ << delta;
    MarkUpdated();
  }
  double GetValue() override;

  long Total() const { return adder_.get_value(); }  // NOLINT(runtime/int)
  uint64_t rate_interval_ms() const { return rate_interval_ms_; }
  // Recomputes the rate when at least one second has passed since the last
  // computation (called by the report pass only).
  void RecomputeRate(uint64_t now_ms);
  // Whether a report pass has to send this counter: it was marked updated,
  // or its total differs from the total when the previous pass sent it (see
  // GaugeImpl::TakeUnsent). Records `total` as sent.
  bool TakeUnsent(bool updated, long total) {  // NOLINT(runtime/int)
    return emitted_total_.exchange(total, std::memory_order_relaxed) != total || updated;
  }

 private:
  bvar::Adder<long> adder_;  // NOLINT(runtime/int)
  std::atomic<long> emitted_total_{0};  // NOLINT(runtime/int)
  const uint64_t rate_interval_ms_;
  std::atomic<uint64_t> rate_time_ms_;
  std::atomic<uint64_t> rate_total_{0};
  std::atomic<double> rate_{0.0};
};

class HistogramImpl final : public Histogram {
 public:
  // A window of 0 or fewer seconds is taken as one second.
  HistogramImpl(const std::string& name, const MetricsTags& tags, MetricsType type, bool can_purge,
                int32_t window_size_secs);
  void Set(long value) override {  // NOLINT(runtime/int)
    recorder_ << value;
    MarkUpdated();
  }
  double GetPct(HistogramType type) override;
  double GetPct(int percentile) override;

  // Whether a report pass has to send this histogram: it was marked updated,
  // or samples entered its window since the previous pass sent it. A sample
  // joins the window only when the sampler closes its second, so a pass that
  // comes between an update and that tick sends statistics without it; the
  // next pass sends them again with it. Records the window's state as sent.
  bool TakeUnsent(bool updated) {
    const int64_t closed = recorder_.count();
    return emitted_count_.exchange(closed, std::memory_order_relaxed) != closed || updated;
  }

 private:
  bvar::LatencyRecorder recorder_;
  std::atomic<int64_t> emitted_count_{0};  // samples in windows already sent
};

}  // namespace embedded_metrics
}  // namespace mirafs
