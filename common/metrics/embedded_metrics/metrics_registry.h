// MetricsRegistry: the one owner of every metric series in the process. The
// metric pools register series through it; its report thread pushes changed
// series into the host metrics agent sink (push mode); PullAllMetrics renders
// every series as Prometheus text (Prometheus mode). Both outputs run the
// purge pass, which drops purgeable series idle for longer than the
// configured time.
//
// Lock order: a pool's lock, or the Prometheus text cache's lock, before the
// registry mutex. The purge pass holds the registry mutex and only try-locks
// a pool (through the pool's purge-consent callback).
#pragma once

#include <sys/times.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/host_stat.h"
#include "common/metrics/embedded_metrics/metrics.h"
#include "common/metrics/embedded_metrics/metrics_options.h"
#include "common/metrics/embedded_metrics/metrics_sink.h"
#include "common/state.h"

namespace mirafs {
namespace embedded_metrics {

enum class MetricsFormat : int { kPrometheus = 0 };

using MetricsList = std::vector<std::shared_ptr<MetricsBase>>;
using MetricsByName = std::unordered_map<std::string, MetricsList>;

// Tag key rule: 1 to 255 bytes of letters, digits and % - . / : _
bool IsValidString(const std::string& s);
// Tag value rule: 1 to 255 bytes of letters, digits and space % , - . / : [ ] _
// A byte allowed inside a tag value (letters, digits and " %,-./:[]_").
bool IsTagValueChar(unsigned char c);
bool IsValidTagValue(const std::string& s);

class MetricsRegistry {
 public:
  // The process-wide registry, built on first use and destroyed at exit.
  static MetricsRegistry& GetGlobalRegistry();

  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // 0 when started (or already running), 1 on failure.
  int Initialize(const MetricsOptions& options);
  // 0 when stopped, 1 when the state does not allow it.
  int Stop();

  // The series of (name, tags), created on first use; null when a series of
  // another type holds the same unique name.
  std::shared_ptr<MetricsBase> Register(const std::string& name, const MetricsTags& tags, MetricsType type,
                                        bool can_purge, PurgeConsent purge_consent, bool customized_metric);
  // One new series, not registered.
  std::shared_ptr<MetricsBase> CreateMetrics(const std::string& name, const MetricsTags& tags, MetricsType type,
                                             bool can_purge, bool customized_metric);

  // Runs the purge pass under the registry mutex and groups the kept series
  // (built-in gauges last) by metric name.
  MetricsByName GetAndPurgeMetricsByName();

  // The Prometheus text of every series; empty (with an ERROR line) for
  // another format or without the Prometheus mode bit.
  std::string PullAllMetrics(MetricsFormat format);
  // The same text without a copy: the cache and every caller within the
  // cache time-out share one string. Never null.
  std::shared_ptr<const std::string> PullAllMetricsShared(MetricsFormat format);

  // One report pass on demand (push mode).
  void ReportNow();
  void EmitMetrics(const MetricsList& metrics);
  void LogMetric(const std::string& name, double value, const char* type);
  // The five built-in process gauges; each takes the registry mutex, which
  // also keeps the CPU sampling state to one thread at a time.
  void CreateBuiltinMetrics();
  void UpdateBuiltinMetrics();

  common::State state() const { return state_.load(std::memory_order_acquire); }
  // A copy of the options in force (with the prefixes as stored).
  MetricsOptions options() const;
  std::string prometheus_prefix() const;
  size_t size() const;
  bool has_sink() const;
  bool report_thread_running() const;

  // Tests replace the monotonic clock of the Prometheus cache (milliseconds);
  // nullptr restores the real one.
  using MonotonicClock = int64_t (*)();
  static void SetMonotonicClockForTest(MonotonicClock clock);

 private:
  void ReportLoop();
  std::shared_ptr<MetricsBase> CreateMetricsLocked(const std::string& name, const MetricsTags& tags,
                                                   MetricsType type, bool can_purge, bool customized_metric);
  void CreateBuiltinMetricsLocked();
  void UpdateBuiltinMetricsLocked();
  // The purge pass; the caller holds mu_.
  MetricsList GetAndPurgeMetrics();
  // Writes one family of the Prometheus text.
  void WriteFamily(const std::string& name, const MetricsList& list, const MetricsOptions& options,
                   const std::string& prefix, std::string* out);

  std::atomic<common::State> state_{common::kStopped};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread report_thread_;
  common::HostStat host_stat_;
  std::array<std::shared_ptr<MetricsBase>, 5> builtin_metrics_;

  // CPU sampling of the built-in metrics; touched only under mu_.
  int cpu_index_ = 0;
  struct tms cpu_samples_[2] = {};
  clock_t cpu_last_clock_ = -1;
  uint64_t statm_failures_ = 0;

  std::unique_ptr<MetricsSink> sink_;
  std::string prometheus_prefix_;

  // The Prometheus text cache (its lock comes before mu_).
  std::shared_mutex cache_mu_;
  std::shared_ptr<const std::string> cache_text_;  // guarded by cache_mu_
  std::atomic<int64_t> cache_time_ms_{0};  // monotonic clock; 0 = none

  MetricsOptions options_;
  std::atomic<uint32_t> mode_{1};  // options_.mode, readable without mu_
  // Keyed by a view of each series' own unique name: the series outlives its entry.
  std::unordered_map<std::string_view, std::shared_ptr<MetricsBase>> metrics_map_;
};

}  // namespace embedded_metrics
}  // namespace mirafs
