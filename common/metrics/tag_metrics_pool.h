// TagMetricsPool<T>: one metric family (a series name and a kind) with one
// series per tag set. The pool remembers the series it handed out (weakly; the
// registry owns them) so the registry is asked only for tag sets it has not
// seen yet or whose series was purged.
//
//   auto counter = METRICS_pool_alert->GetMetrics(FastTags{{"reason", reason}}, true);
//   if (counter) counter->Increment();
//
// GetMetrics returns an empty pointer when the registry refuses the
// registration (a series of another kind holds the same unique name), so
// every caller tests the result before updating it.
//
// A family whose tag values come from outside (reports, replies) gets a series
// limit: once it holds that many live series, a new tag set gets the family's
// one series with every tag value "overflow" instead; those samples are
// counted, and the first is logged.
//
// Threads: every member may be called on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <glog/logging.h>

#include "common/metrics/embedded_metrics/metrics.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/metric_tags.h"

namespace mirafs {

using embedded_metrics::Counter;
using embedded_metrics::Gauge;
using embedded_metrics::Histogram;

template <typename T>
struct MetricsTypeOf;
template <>
struct MetricsTypeOf<Gauge> {
  static constexpr embedded_metrics::MetricsType value = embedded_metrics::MetricsType::kGauge;
};
template <>
struct MetricsTypeOf<Counter> {
  static constexpr embedded_metrics::MetricsType value = embedded_metrics::MetricsType::kCounter;
};
template <>
struct MetricsTypeOf<Histogram> {
  static constexpr embedded_metrics::MetricsType value = embedded_metrics::MetricsType::kHistogram;
};

template <typename T>
class TagMetricsPool {
 public:
  explicit TagMetricsPool(std::string name, bool customized_metric = false)
      : state_(std::make_shared<State>()), name_(std::move(name)), customized_metric_(customized_metric) {}
  TagMetricsPool(const TagMetricsPool&) = delete;
  TagMetricsPool& operator=(const TagMetricsPool&) = delete;

  // The series of this family for `tags`, registered on first use;
  // `can_purge` applies only when the series is created.
  std::shared_ptr<T> GetMetrics(const FastTags& tags, bool can_purge) {
    const std::string& key = tags.text();
    {
      std::shared_lock<std::shared_mutex> lock(state_->rwlock_);
      if (std::shared_ptr<T> found = Lookup(key)) return found;
    }
    std::unique_lock<std::shared_mutex> lock(state_->rwlock_);
    if (std::shared_ptr<T> found = Lookup(key)) return found;
    if (!AtSeriesLimit()) return Register(tags, can_purge);
    CountOverflow();
    const FastTags overflow = OverflowTags(tags);
    if (std::shared_ptr<T> found = Lookup(overflow.text())) return found;
    return Register(overflow, can_purge);
  }

  // At most `limit` live series of their own tags (0: no limit). The
  // overflow series is made past the limit when a new tag set finds it
  // reached, and while it lives it takes one of the `limit` places too, so
  // the family holds at most `limit` + 1 series.
  void set_series_limit(size_t limit) { series_limit_.store(limit); }
  size_t series_limit() const { return series_limit_.load(); }
  // Samples that went to the overflow series.
  uint64_t overflowed() const { return overflowed_.load(); }

  const std::string& name() const { return name_; }
  bool customized_metric() const { return customized_metric_; }
  // Entries of the map, stale ones included.
  size_t size() const {
    std::shared_lock<std::shared_mutex> lock(state_->rwlock_);
    return state_->weak_metrics_map_.size();
  }
  // Holds the pool's lock shared while `fn` runs (purge-consent tests).
  template <typename Fn>
  void WithSharedLockForTest(Fn&& fn) const {
    std::shared_lock<std::shared_mutex> lock(state_->rwlock_);
    fn();
  }

 private:
  // The map and its lock, shared with the purge-consent callbacks so that a
  // callback outliving its pool finds it gone instead of freed memory.
  struct State {
    mutable std::shared_mutex rwlock_;
    std::unordered_map<std::string, std::weak_ptr<T>> weak_metrics_map_;
  };

  // The caller holds the lock exclusively.
  std::shared_ptr<T> Register(const FastTags& tags, bool can_purge) {
    std::weak_ptr<State> weak_state = state_;
    std::shared_ptr<embedded_metrics::MetricsBase> registered =
        embedded_metrics::MetricsRegistry::GetGlobalRegistry().Register(
            name_, tags.ExtractTags(), MetricsTypeOf<T>::value, can_purge,
            [weak_state](embedded_metrics::MetricsBase* metrics) { return PurgeConsent(weak_state, metrics); },
            customized_metric_);
    std::shared_ptr<T> result = std::static_pointer_cast<T>(registered);
    state_->weak_metrics_map_[tags.text()] = result;
    VLOG(40) << "insert metrics to weak_metrics_map_, name: " << tags.text();
    return result;
  }

  // Whether a new series would pass the limit; drops entries of series that
  // are gone first. The caller holds the lock exclusively.
  bool AtSeriesLimit() {
    const size_t limit = series_limit_.load();
    auto& map = state_->weak_metrics_map_;
    if (limit == 0 || map.size() < limit) return false;
    for (auto it = map.begin(); it != map.end();) {
      std::shared_ptr<T> live = it->second.lock();
      it = live && live->valid() ? std::next(it) : map.erase(it);
    }
    return map.size() >= limit;
  }

  void CountOverflow() {
    if (overflowed_.fetch_add(1) == 0) {
      LOG(WARNING) << "Metric " << name_ << " reached its limit of " << series_limit_.load()
                   << " series; further tag sets are counted in one series tagged \"overflow\"";
    }
  }

  static FastTags OverflowTags(const FastTags& tags) {
    MetricTagPairs pairs = tags.ExtractTags();
    for (auto& pair : pairs) pair.second = "overflow";
    return FastTags(pairs);
  }

  // The caller holds the lock (shared or exclusive).
  std::shared_ptr<T> Lookup(const std::string& key) const {
    auto it = state_->weak_metrics_map_.find(key);
    if (it == state_->weak_metrics_map_.end()) return nullptr;
    std::shared_ptr<T> found = it->second.lock();
    if (found && found->valid()) return found;
    return nullptr;
  }

  // Called by the registry's purge pass under the registry mutex: only tries
  // the pool's lock, and refuses while anyone holds it.
  static bool PurgeConsent(const std::weak_ptr<State>& weak_state, embedded_metrics::MetricsBase* metrics) {
    std::shared_ptr<State> state = weak_state.lock();
    if (!state) return true;  // the pool is gone; nothing remembers the series
    std::unique_lock<std::shared_mutex> lock(state->rwlock_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const std::string key = FastTags(metrics->tags()).text();
    VLOG(40) << "erase metrics from weak_metrics_map_, name: " << key;
    state->weak_metrics_map_.erase(key);
    return true;
  }

  std::shared_ptr<State> state_;
  const std::string name_;
  const bool customized_metric_;
  std::atomic<size_t> series_limit_{0};
  std::atomic<uint64_t> overflowed_{0};
};

// The exported name of a metric id: every "_" replaced by ".".
std::string MetricIdToName(const std::string& id);

}  // namespace mirafs

// Declares the pool of a metric id in the namespace metrics_<Kind> of the
// current namespace: `metric_<id>` (the exported name) and `METRICS_<id>`
// (the pool). Kind is Counter, Gauge or Histogram.
#define DECLARE_METRICS_POOL(Kind, id)                                      \
  namespace metrics_##Kind {                                                \
  extern const std::string metric_##id;                                     \
  extern const std::unique_ptr<::mirafs::TagMetricsPool<::mirafs::Kind>> METRICS_##id; \
  }

// Defines them, during static initialisation (name first, then the pool).
#define DEFINE_METRICS_POOL(Kind, id)                                                       \
  namespace metrics_##Kind {                                                                \
  const std::string metric_##id = ::mirafs::MetricIdToName(#id);                           \
  const std::unique_ptr<::mirafs::TagMetricsPool<::mirafs::Kind>> METRICS_##id =            \
      std::make_unique<::mirafs::TagMetricsPool<::mirafs::Kind>>(metric_##id, false);       \
  }
