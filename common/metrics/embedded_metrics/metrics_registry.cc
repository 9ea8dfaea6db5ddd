/*
 * Keeps the process-wide table of metric series keyed by unique name (name plus sorted tags),
 * creates series on demand and, in push mode, attaches an SDK metric from the HiveletSink.
 * Initialize fixes the options, builds the sink and the built-in series and starts the report
 * thread; Stop wakes and joins that thread, then drops the sink, the cached text and every series.
 * Report passes take the live series through GetAndPurgeMetricsByName, which also removes series
 * idle past the timeout. mu_ guards the table, options, sink and thread; cache_mu_ guards the
 * cached text.
 */
#include "common/metrics/embedded_metrics/metrics_registry.h"

#include <glog/logging.h>

#include <utility>

#include "common/metrics/embedded_metrics/hivelet_sink.h"
#include "zither/time.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

constexpr char kClassName[] = "MetricsRegistry";

int64_t WallNowMs() { return zither::Time::Now().ToNanoseconds() / 1000000; }

bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Names are 1 to 255 bytes of letters, digits and % - . / : _; an empty string is refused.
bool IsValidString(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (IsNameByte(c)) continue;
    switch (c) {
      case '%':
      case '-':
      case '.':
      case '/':
      case ':':
      case '_':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool IsTagValueChar(unsigned char c) {
  if (IsNameByte(c)) return true;
  switch (c) {
    case ' ':
    case '%':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '[':
    case ']':
    case '_':
      return true;
    default:
      return false;
  }
}

// Tag values also allow space, comma and square brackets: "disk[0], ssd" passes here but not
// IsValidString.
bool IsValidTagValue(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (!IsTagValueChar(c)) return false;
  }
  return true;
}

MetricsRegistry& MetricsRegistry::GetGlobalRegistry() {
  // Built on the first call; the language runs that construction once even when threads race to
  // it.
  static MetricsRegistry registry;
  return registry;
}

MetricsRegistry::MetricsRegistry() {
  common::GetHostStat(&host_stat_);
  LOG(INFO) << "host stat: cpu_hz_ " << host_stat_.clock_ticks << ", cpu_cores_ " << host_stat_.nprocs << "("
            << host_stat_.nprocs_conf << "), total_memory_bytes_ "
            << static_cast<uint64_t>(host_stat_.page_size) * host_stat_.phys_pages;
}

MetricsRegistry::~MetricsRegistry() {
  // Stop runs here too, so a registry never stopped still joins its report thread before its
  // members are destroyed.
  Stop();
  LOG(INFO) << "Succeed to deallocate metrics registry.";
}

int MetricsRegistry::Initialize(const MetricsOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!common::StartSwitch(state_, kClassName, this, google::GLOG_WARNING)) {
    // A refused start reports success only when the registry is already running.
    return state_.load(std::memory_order_acquire) == common::kRunning ? 0 : 1;
  }
  options_ = options;
  // A non-empty prefix gets a trailing dot unless it has one: "fs" becomes "fs.".
  if (!options_.common_prefix.empty() && options_.common_prefix.back() != '.') options_.common_prefix += '.';
  if (!options_.customized_prefix.empty() && options_.customized_prefix.back() != '.') {
    options_.customized_prefix += '.';
  }
  mode_.store(options_.mode, std::memory_order_release);

  bool failed = false;
  if (options_.mode & kMetricsModePush) {
    // The sink is made once and reused by later Initialize calls.
    if (!sink_) sink_ = std::make_unique<HiveletSink>();
    const int rc = sink_->Init(options);
    if (rc == 0) {
      LOG(INFO) << "Succeed to initialize HiveletSink";
    } else {
      LOG(ERROR) << "Failed to initialize HiveletSink, err:" << rc;
      failed = true;
    }
  } else if (!(options_.mode & kMetricsModePrometheus)) {
    LOG(ERROR) << "Unknown metric mode: " << options_.mode;
    return 1;
  }

  if (!options_.disable_builtin_metrics) CreateBuiltinMetricsLocked();

  prometheus_prefix_ = options_.common_prefix;
  // Only the first "mirafs" is replaced: "mirafs.meta." gives "quarn.meta.".
  const size_t pos = prometheus_prefix_.find("mirafs");
  if (pos != std::string::npos) prometheus_prefix_.replace(pos, 6, "quarn");

  // The report thread starts only when push mode's sink initialized; a failed sink still leaves
  // the built-in series and prefix set before 1 is returned.
  if (!failed && (options_.mode & kMetricsModePush)) report_thread_ = std::thread(&MetricsRegistry::ReportLoop, this);
  if (failed) return 1;
  LOG(INFO) << "Succeed to initialize metrics registry with mode " << options_.mode;
  return 0;
}

int MetricsRegistry::Stop() {
  if (!common::StopSwitch(state_, kClassName, this, google::GLOG_WARNING)) return 1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  // Joined before the sink is reset, so the thread never reports through a freed sink.
  if (report_thread_.joinable()) report_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    sink_.reset();
  }
  {
    std::unique_lock<std::shared_mutex> lock(cache_mu_);
    cache_text_.reset();
    cache_time_ms_.store(0, std::memory_order_release);
  }
  // The table's keys view the series' own names, so the table is swapped out whole and destroyed
  // together with its series.
  std::unordered_map<std::string_view, std::shared_ptr<MetricsBase>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(metrics_map_);
  }
  dropped.clear();  // series destructors log; not under the mutex
  if (!common::FinishStopSwitch(state_, kClassName, this)) return 1;
  common::LogStopped(kClassName, this);
  return 0;
}

std::shared_ptr<MetricsBase> MetricsRegistry::Register(const std::string& name, const MetricsTags& tags,
                                                       MetricsType type, bool can_purge, PurgeConsent purge_consent,
                                                       bool customized_metric) {
  const std::string uniq_name = MetricsBase::UniqNameWithTags(name, tags);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = metrics_map_.find(uniq_name);
  if (it != metrics_map_.end()) {
    // An existing series of the same type is returned as it is; the new can_purge, consent and
    // customized flag are ignored.
    if (it->second->type() == type) return it->second;
    LOG(ERROR) << "Failed to register metrics with same name but with different type, "
               << ", old: " << FromMetricsType(it->second->type()) << ", new: " << FromMetricsType(type);
    // Same name and tags with another type yields null, which the caller must check.
    return nullptr;
  }
  std::shared_ptr<MetricsBase> metrics = CreateMetricsLocked(name, tags, type, can_purge, customized_metric);
  metrics->set_purge_consent(std::move(purge_consent));
  // The key views the series' own uniq_name and stays valid as long as the entry holds the series.
  metrics_map_.emplace(std::string_view(metrics->uniq_name()), metrics);
  VLOG(40) << "insert metrics to metrics_map_, name: " << uniq_name;
  return metrics;
}

std::shared_ptr<MetricsBase> MetricsRegistry::CreateMetrics(const std::string& name, const MetricsTags& tags,
                                                            MetricsType type, bool can_purge, bool customized_metric) {
  // The series is not entered in the table, so Register does not find it and the report pass sees
  // it only if it is kept among the built-in series.
  std::lock_guard<std::mutex> lock(mu_);
  return CreateMetricsLocked(name, tags, type, can_purge, customized_metric);
}

std::shared_ptr<MetricsBase> MetricsRegistry::CreateMetricsLocked(const std::string& name, const MetricsTags& tags,
                                                                  MetricsType type, bool can_purge,
                                                                  bool customized_metric) {
  std::shared_ptr<MetricsBase> metrics;
  const char* kind = "kGauge";
  switch (type) {
    case MetricsType::kGauge:
      metrics = std::make_shared<GaugeImpl>(name, tags, type, can_purge);
      break;
    case MetricsType::kCounter:
      metrics = std::make_shared<CounterImpl>(name, tags, type, can_purge);
      kind = "kCounter";
      break;
    case MetricsType::kHistogram:
      metrics = std::make_shared<HistogramImpl>(name, tags, type, can_purge, options_.window_size_secs);
      kind = "kHistogram";
      break;
  }
  // Null only for a type outside the enumeration.
  if (!metrics) {
    FromMetricsType(type);  // stops the process with the range check
    return nullptr;
  }
  // If no SDK metric comes back, the series is still returned and updates locally, just without an
  // SDK handle.
  if ((options_.mode & kMetricsModePush) && sink_) {
    auto* hivelet = dynamic_cast<HiveletSink*>(sink_.get());
    std::vector<vexil::MetricTag> sdk_tags;
    METRICS::Metric* handle =
        hivelet != nullptr ? hivelet->CreateMetric(name, tags, &sdk_tags, customized_metric, type) : nullptr;
    if (handle != nullptr) {
      metrics->set_sdk_metric(handle, std::move(sdk_tags));
    } else {
      LOG(ERROR) << "Create Vantix " << kind << " metrics failed, uniqname " << metrics->uniq_name();
    }
  }
  LOG_LIMITED(SeriesLine()) << "Create " << kind << " metrics succeed, uniqname " << metrics->uniq_name();
  return metrics;
}

// The caller holds mu_, as this walks the table and erases from it.
MetricsList MetricsRegistry::GetAndPurgeMetrics() {
  const int64_t now_ms = WallNowMs();
  MetricsList result;
  result.reserve(metrics_map_.size() + builtin_metrics_.size());
  for (auto it = metrics_map_.begin(); it != metrics_map_.end();) {
    const std::shared_ptr<MetricsBase>& metrics = it->second;
    const int64_t idle_since = metrics->idle_since_ms();
    // Each series reads the clock afresh, while now_ms, taken once at the start, sets new idle
    // marks.
    const int64_t duration = idle_since != 0 ? WallNowMs() - idle_since : 0;
    const bool timed_out = idle_since != 0 && duration > 0 &&
                           static_cast<uint64_t>(duration) > options_.purge_metrics_timeout_ms;
    // With the default 7,200,000 ms timeout, a series idle since 1,000,000 and seen at 8,300,000
    // has idled 7,300,000 ms and is removed if it can be purged and its consent, when set, agrees.
    if (timed_out && metrics->can_purge()) {
      LOG(INFO) << "Erase the timeout metrics: " << metrics->uniq_name() << ", type: "
                << FromMetricsType(metrics->type()) << ", duration_ms: " << duration << ", now_ms: " << now_ms;
      const PurgeConsent& consent = metrics->purge_consent();
      if (!consent || consent(metrics.get())) {
        // Invalidated before the erase so holders of the shared pointer can tell it is no longer
        // reported.
        metrics->Invalidate();
        it = metrics_map_.erase(it);
        continue;
      }
      // A refused series stays and is reported; its idle mark is kept, so the next pass asks
      // again.
      LOG(WARNING) << "Erase the timeout metrics failed, name: " << metrics->uniq_name();
    }
    result.push_back(metrics);
    VLOG(40) << "Get the non timeout metrics: " << metrics->name() << ", type: " << FromMetricsType(metrics->type())
             << ", duration_ms: " << duration << ", now_ms: " << now_ms;
    // An update clears the idle mark, so the first pass after it starts the idle time anew.
    if (duration == 0) metrics->set_idle_since_ms(now_ms);
    ++it;
  }
  // Built-in series come after the table, are never purged, and empty slots are skipped.
  if (!options_.disable_builtin_metrics) {
    for (const auto& builtin : builtin_metrics_) {
      if (builtin) result.push_back(builtin);
    }
  }
  return result;
}

MetricsByName MetricsRegistry::GetAndPurgeMetricsByName() {
  MetricsList list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the collection runs under mu_; the grouping by plain name, which puts every tag set of
    // one name in one list, runs after the lock is released.
    list = GetAndPurgeMetrics();
  }
  MetricsByName by_name;
  for (auto& metrics : list) {
    const std::string& name = metrics->name();
    by_name[name].push_back(std::move(metrics));
  }
  return by_name;
}

MetricsOptions MetricsRegistry::options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

std::string MetricsRegistry::prometheus_prefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prometheus_prefix_;
}

size_t MetricsRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_map_.size();
}

bool MetricsRegistry::has_sink() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sink_ != nullptr;
}

bool MetricsRegistry::report_thread_running() const {
  std::lock_guard<std::mutex> lock(mu_);
  // True from the start in Initialize until Stop joins the thread.
  return report_thread_.joinable();
}

}  // namespace embedded_metrics
}  // namespace mirafs
