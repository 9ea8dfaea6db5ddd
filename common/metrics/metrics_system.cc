/*
 * Builds the metrics options from the common_metrics_ flags and starts the process-wide registry
 * with them. StartMetricsSystem first publishes the override policy from
 * FLAGS_common_metrics_override_tags, then passes the common tags, and the provider's tags on each
 * fetch, through that policy. It logs the options it used, and sets g_metrics_system_started only
 * when the registry's Initialize returns 0. The prefix-and-tags overload only builds options
 * through MetricsOptionsFromFlags and hands them to the options overload.
 */
#include "common/metrics/metrics_system.h"

#include <glog/logging.h>

#include <sstream>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/tag_metrics_pool.h"
#include "common/string_util.h"

namespace mirafs {

// Set only after a successful Initialize; a failed start leaves it as it was.
std::atomic<bool> g_metrics_system_started{false};

// For example "pool_alert" becomes "pool.alert".
std::string MetricIdToName(const std::string& id) { return common::ReplaceAll(id, "_", "."); }

embedded_metrics::MetricsOptions MetricsOptionsFromFlags(const std::string& common_prefix,
                                                         const MetricTagPairs& common_tags,
                                                         const std::function<MetricTagPairs()>& common_tags_provider) {
  embedded_metrics::MetricsOptions options;
  options.common_prefix = common_prefix;
  options.common_tags = common_tags;
  options.common_tags_provider = common_tags_provider;
  options.mode = static_cast<uint32_t>(FLAGS_common_metrics_mode);
  options.report_interval_secs = static_cast<int64_t>(FLAGS_common_metrics_report_interval_secs);
  options.window_size_secs = FLAGS_common_metrics_window_size_secs;
  options.purge_metrics_timeout_ms = FLAGS_common_metrics_purge_metrics_timeout_ms;
  options.enable_logging = FLAGS_common_metrics_enable_logging;
  options.sdk_enable_debug_log = FLAGS_common_metrics_sdk_enable_debug_log;
  options.disable_builtin_metrics = FLAGS_common_metrics_disable_builtin_metrics;
  options.default_tenant = FLAGS_common_metrics_default_tenant;
  // An empty customized-tenant flag falls back to the default tenant, so customized_tenant is
  // never left empty unless both flags are.
  options.customized_tenant = !FLAGS_common_metrics_customized_tenant.empty() ? FLAGS_common_metrics_customized_tenant
                                                                               : FLAGS_common_metrics_default_tenant;
  options.customized_prefix = FLAGS_common_metrics_customized_prefix;
  return options;
}

bool StartMetricsSystem(const std::string& common_prefix, const MetricTagPairs& common_tags,
                        const std::function<MetricTagPairs()>& common_tags_provider) {
  return StartMetricsSystem(MetricsOptionsFromFlags(common_prefix, common_tags, common_tags_provider));
}

bool StartMetricsSystem(const embedded_metrics::MetricsOptions& options) {
  // This has to run before OverrideMetricTags below, which reads the published policy; each start
  // replaces the previous policy.
  ConfigureMetricsTagOverridePolicy(FLAGS_common_metrics_override_tags);

  embedded_metrics::MetricsOptions effective = options;
  effective.common_tags = OverrideMetricTags(options.common_tags);
  // An empty provider stays empty. A set one is wrapped, capturing a copy, so every later fetch is
  // overridden under the policy that is current at that time.
  if (options.common_tags_provider) {
    effective.common_tags_provider = [provider = options.common_tags_provider]() {
      return OverrideMetricTags(provider());
    };
  }
  std::string tags_text;
  // The log shows the tags after override, each as "|key=value": {("a","1"),("b","2")} gives
  // "|a=1|b=2". The other logged fields are the options as passed in.
  for (const auto& [key, value] : effective.common_tags) tags_text += "|" + key + "=" + value;

  std::ostringstream fields;
  fields << "common_prefix " << options.common_prefix << ", common_tags " << tags_text << ", mode " << options.mode
         << ", report_interval_secs " << options.report_interval_secs << ", purge_metrics_timeout_ms "
         << options.purge_metrics_timeout_ms << ", enable_logging " << (options.enable_logging ? 1 : 0)
         << ", sdk_enable_debug_log " << (options.sdk_enable_debug_log ? 1 : 0) << ", disable_builtin_metrics "
         << (options.disable_builtin_metrics ? 1 : 0) << ", default_tenant " << options.default_tenant
         << ", customized_tenant " << options.customized_tenant << ", customized_prefix "
         << options.customized_prefix;

  if (embedded_metrics::MetricsRegistry::GetGlobalRegistry().Initialize(effective) != 0) {
    LOG(ERROR) << "Failed to start metrics system, " << fields.str();
    return false;
  }
  // The seq_cst store pairs with the seq_cst load in IsMetricsSystemStarted.
  g_metrics_system_started.store(true, std::memory_order_seq_cst);
  LOG(INFO) << "Succeed to start metrics system, " << fields.str();
  return true;
}

bool IsMetricsSystemStarted() { return g_metrics_system_started.load(std::memory_order_seq_cst); }

}  // namespace mirafs
