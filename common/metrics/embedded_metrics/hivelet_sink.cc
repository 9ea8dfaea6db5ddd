/*
 * Connects the embedded metrics layer to the Hivelet metrics SDK: Init builds one SDK client and
 * two registry configs (default and customized), CreateMetric registers a metric's tag keys in one
 * of them, and EmitStore writes one value with its tags. Tags under kMetricTypeTagKey are reserved
 * for the sink. Init drops callers' tags with that key, and AggregationTags sets it from the
 * metric type. Tags from common_tags_provider_ are read both when a metric is created (their keys
 * become tag keys) and on every store (their values are attached). A file-scope pointer to the
 * last client lets a quick_exit handler flush it.
 */
#include "common/metrics/embedded_metrics/hivelet_sink.h"

#include <glog/logging.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/string_util.h"

namespace mirafs {
namespace embedded_metrics {

// Tag key for the metric type; user tags and provider tags with this key are skipped throughout,
// so only AggregationTags can set it.
const char kMetricTypeTagKey[] = "_quarn_metric_type";

namespace {

// The client of the last successful Init, for the quick-exit flush.
METRICS::MetricClient* kHiveletClient = nullptr;

// Appends the code's text when the SDK has one.
std::string CodeText(METRICS::ReturnCode code) {
  const char* text = METRICS::MetricGetErrorCodeStr(code);
  // A null text from the SDK gives an empty string, so the log line just ends after "error: ".
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

HiveletSink::~HiveletSink() {
  if (client_) {
    // Cleared before the flush so the quick_exit handler, if it runs later, finds no client and
    // leaves the released one alone.
    kHiveletClient = nullptr;
    client_->FlushAndExit();
    client_.reset();
  }
}

int HiveletSink::Init(const MetricsOptions& options) {
  // Set before CustomizedClient is called, and it overwrites any value already in the environment.
  if (FLAGS_common_tob_mode) setenv("METRICS_CLOUD_VENDOR", "default", 1);

  std::vector<vexil::MetricTag> registry_tags;
  for (const auto& [key, value] : options.common_tags) {
    if (key == kMetricTypeTagKey) continue;
    if (!IsValidString(key) || !IsValidTagValue(value)) {
      LOG(WARNING) << "Invalid metric tag key: " << key << " or value: " << value;
      continue;
    }
    registry_tags.emplace_back(key, value);
  }
  // Only the provider function is kept here; it is called again at each CreateMetric and
  // EmitStore.
  common_tags_provider_ = options.common_tags_provider;

  METRICS::SDKInitCfg cfg;
  cfg.enable_self_metrics = false;
  cfg.expire_checker_on = FLAGS_common_metrics_hivelet_expire_checker_on;
  cfg.enable_compression = false;
  cfg.send_timeout_s = 15;
  cfg.expire_check_period_s = 60;
  cfg.series_expire_interval_s = static_cast<uint32_t>(FLAGS_common_metrics_hivelet_series_expire_interval);
  cfg.max_buffer_bytes = 10000000;
  cfg.use_shared_memory = false;
  cfg.reserved = 0;
  cfg.log_level = options.sdk_enable_debug_log ? 0 : 2;

  auto [client, code] = METRICS::CustomizedClient(cfg);
  if (code != METRICS::kSuccess) {
    LOG(ERROR) << "Init CustomizedClient Failed with error: " << CodeText(code);
    return code;
  }
  LOG(INFO) << "Init CustomizedClient Succeed.";

  default_registry_cfg_.tenant = options.default_tenant;
  default_registry_cfg_.interval = static_cast<int32_t>(options.report_interval_secs);
  default_registry_cfg_.prefix = options.common_prefix;
  default_registry_cfg_.common_tags = registry_tags;
  customized_registry_cfg_.tenant = options.customized_tenant;
  customized_registry_cfg_.interval = static_cast<int32_t>(options.customized_report_interval_secs);
  // An empty customized prefix falls back to the common prefix.
  customized_registry_cfg_.prefix =
      !options.customized_prefix.empty() ? options.customized_prefix : options.common_prefix;
  customized_registry_cfg_.common_tags = registry_tags;

  client_.reset(client);  // an earlier client goes without a flush
  kHiveletClient = client;
  static std::once_flag hivelet_client_flag;
  // Registered only once per process even if Init succeeds again; the handler reads
  // kHiveletClient, so it flushes whichever client the latest Init installed.
  std::call_once(hivelet_client_flag, [] { at_quick_exit(&HiveletSink::FlushAndExit); });
  return 0;
}

MetricsTags HiveletSink::AggregationTags(const MetricsTags& tags, MetricsType type) const {
  MetricsTags result;
  result.reserve(tags.size() + 1);
  for (const auto& tag : tags) {
    if (tag.first != kMetricTypeTagKey) result.push_back(tag);
  }
  // Only gauge, counter and histogram get the type tag; for example, {(type key, "x"), ("a", "1")}
  // with kCounter becomes {("a", "1"), (type key, FromMetricsType(kCounter))}.
  switch (type) {
    case MetricsType::kGauge:
    case MetricsType::kCounter:
    case MetricsType::kHistogram:
      result.emplace_back(kMetricTypeTagKey, FromMetricsType(type));
      break;
  }
  return result;
}

METRICS::Metric* HiveletSink::CreateMetric(const std::string& name, const MetricsTags& tags,
                                           std::vector<vexil::MetricTag>* series_tags, bool customized_metric,
                                           MetricsType type) {
  if (!client_) return nullptr;
  std::vector<std::string> tag_keys;
  // Valid tags go both to series_tags (keys with values) and to tag_keys; invalid ones are logged
  // and left out of both.
  for (const auto& [key, value] : AggregationTags(tags, type)) {
    if (IsValidString(key) && IsValidTagValue(value)) {
      series_tags->emplace_back(key, value);
      tag_keys.push_back(key);
    } else {
      LOG(WARNING) << "Invalid metric tag key: " << key << " or value: " << value;
    }
  }
  if (common_tags_provider_) {
    for (const auto& tag : common_tags_provider_()) {
      if (IsValidString(tag.first) && tag.first != kMetricTypeTagKey) {
        VLOG(30) << "Add common metric tag key: " << tag.first;
        // Only the provider's keys are declared here; EmitStore attaches their values on each
        // store.
        tag_keys.push_back(tag.first);
      } else {
        LOG(WARNING) << "Invalid common metric tag key: " << tag.first;
      }
    }
  }
  METRICS::MetricInstanceCfg instance;
  instance.name = name;
  instance.tag_keys = tag_keys;

  auto [metric, code] =
      client_->CreateMetric(customized_metric ? customized_registry_cfg_ : default_registry_cfg_, instance);
  auto describe = [&]() {
    std::ostringstream os;
    os << "name: " << name << ", customized_metric: " << (customized_metric ? 1 : 0)
       << ", default_tenant: " << default_registry_cfg_.tenant
       << ", customized_tenant: " << customized_registry_cfg_.tenant
       << ", default_prefix: " << default_registry_cfg_.prefix
       << ", customized_prefix: " << customized_registry_cfg_.prefix;
    return os.str();
  };
  if (code != METRICS::kSuccess) {
    LOG(ERROR) << "CreateMetric Failed with error: " << CodeText(code) << ", " << describe();
    return nullptr;
  }
  if (metric == nullptr || metric->GetImpl() == nullptr) {
    LOG(ERROR) << "CreateMetric returned null metric, " << describe();
    return nullptr;
  }
  const std::vector<std::string>& names = metric->GetImpl()->tag_names();
  const std::set<std::string> name_set(names.begin(), names.end());
  // A series tag missing from the metric's tag names is only logged; the metric is still returned.
  for (const vexil::MetricTag& tag : *series_tags) {
    if (name_set.count(tag.key) == 0) {
      LOG(ERROR) << "Predefined metric tag key: " << tag.key
                 << " not found in metric tag names: " << common::StrJoin(names, "|");
    }
  }
  return metric;
}

int HiveletSink::EmitStore(const std::shared_ptr<MetricsBase>& metrics, const std::string& suffix, double value,
                           const MetricsTags& /*tags*/) {
  METRICS::Metric* handle = metrics->sdk_metric();
  if (handle == nullptr || handle->GetImpl() == nullptr) {
    LOG(ERROR) << "Emit without valid metric; metric name: " << metrics->uniq_name() << ", metric_suffix: " << suffix;
    return -1;
  }
  // Copied for each store so that the provider's current tags can be appended without changing the
  // stored set.
  std::vector<vexil::MetricTag> store_tags = metrics->sdk_tags();
  if (common_tags_provider_) {
    for (const auto& tag : common_tags_provider_()) {
      if (tag.first == kMetricTypeTagKey) continue;
      VLOG(30) << "Add common_tags_provider tag: key: " << tag.first << ", value: " << tag.second;
      store_tags.emplace_back(tag.first, tag.second);
    }
  }
  // The tagged handle is released right after Store, so none is kept between emits.
  std::shared_ptr<METRICS::TaggedMetric> tagged = handle->GetImpl()->WithTags(store_tags);
  METRICS::MetricFieldValue field;
  field.name = METRICS::WithSuffix(suffix);
  field.kind = 1;
  field.value = value;
  const METRICS::ReturnCode code = tagged->Store({field});
  tagged.reset();
  if (code != METRICS::kSuccess) {
    LOG(ERROR) << " Emit Failed with error: " << CodeText(code) << ", metric name: " << metrics->uniq_name()
               << ", metric_suffix: " << suffix;
    return code;
  }
  return 0;
}

void HiveletSink::FlushAndExit() {
  if (kHiveletClient != nullptr) {
    // The pointer is cleared afterwards, so a second call does nothing.
    kHiveletClient->FlushAndExit();
    kHiveletClient = nullptr;
  }
}

}  // namespace embedded_metrics
}  // namespace mirafs
