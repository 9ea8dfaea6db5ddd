/*
 * Wraps each of the monitor's metric recordings in a plain function. Each recorder returns at once
 * while mountwarden_enable_metrics is false. Otherwise it builds the tags, gets the series from
 * the family's pool with GetMetrics(tags, true) and updates it. Tag values that arrive from
 * reports and replies first pass through Outside, which masks credentials. The start functions
 * bring up the metrics system and an HTTP endpoint, and PullRegistryMetrics hands back the whole
 * global registry as Prometheus text.
 */
#include "mountwarden/monitor_hooks.h"

#include <glog/logging.h>

#include "common/node_tags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/embedded_metrics/prometheus_endpoint.h"
#include "common/metrics/metrics_system.h"
#include "common/log_mask.h"
#include "common/version.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace mountwarden {

namespace {

// Tag values that come from reports and replies are masked like a log line;
// the tag set then cuts them to the tag length limit.
std::string Outside(const std::string& text) { return common::MaskCredentials(text); }

}  // namespace

bool StartMonitorMetrics(const std::string& hostname, const std::string& kernel_version,
                         const std::string& deploy_mode) {
  // These five tags, together with those supplied by GetCommonEcsTags, are the common labels; the
  // return value is only the result of StartMetricsSystem.
  MetricTagPairs tags = {
      {"instance_name", "mountwarden"},
      {"hostname", hostname},
      {"version", common::kReleaseVersion},
      {"kernel_version", kernel_version},
      {"deploy_mode", deploy_mode},
  };
  // The node tags (instance, account, region, cluster) join every series.
  return StartMetricsSystem("mirafs.mountwarden", tags, common::GetCommonEcsTags);
}

void CountFailedOp(const std::string& method, const std::string& instance, const std::string& status) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  // An empty status would produce an empty tag value, so it is shown as "unknown status" instead;
  // the method tag is passed through without masking.
  const std::string& shown = status.empty() ? std::string("unknown status") : status;
  auto series = metrics_Counter::METRICS_monitor_failed_ops->GetMetrics(
      FastTags{{"method", method}, {"target_instance", Outside(instance)}, {"status", Outside(shown)}}, true);
  // GetMetrics can hand back no series; that case is skipped rather than dereferenced, and the
  // same check follows every lookup below.
  if (series) series->Increment();
}

void SetHeartbeatTimeout(const std::string& instance, double age_seconds) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Gauge::METRICS_heartbeat_timeout->GetMetrics(FastTags{{"target_instance", Outside(instance)}}, true);
  // The gauge holds the latest age for that instance, so a later call replaces the earlier value
  // rather than adding to it.
  if (series) series->Set(age_seconds);
}

void CountRestart(const std::string& instance, const std::string& restart_msg) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Counter::METRICS_mountkeeper_restart_count->GetMetrics(
      FastTags{{"target_instance", Outside(instance)}, {"restart_rmsg", Outside(restart_msg)}}, true);
  // The restart message is masked before it becomes a tag, so any credentials in it do not reach
  // the exported label.
  if (series) series->Increment();
}

void CountUtilExecError(const std::string& exec_mode, const std::string& error_code, const std::string& error_msg) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Counter::METRICS_quarn_util_exec_error_count->GetMetrics(
      FastTags{{"exec_mode", Outside(exec_mode)}, {"error_code", Outside(error_code)}, {"error_msg", Outside(error_msg)}}, true);
  if (series) series->Increment();
}

void CountMountE2e(const std::string& instance, const std::string& result) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Counter::METRICS_mount_e2e_ops->GetMetrics(
      FastTags{{"target_instance", Outside(instance)}, {"result", Outside(result)}}, true);
  if (series) series->Increment();
}

void RecordMountTotalLatency(const std::string& instance, const std::string& vip, const std::string& result,
                             int64_t latency_us) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Histogram::METRICS_mount_total_latency_us->GetMetrics(
      FastTags{{"target_instance", Outside(instance)}, {"vip", Outside(vip)}, {"result", Outside(result)}}, true);
  // On a histogram, Set records one sample, here the total latency in microseconds for this
  // instance, vip and result.
  if (series) series->Set(latency_us);
}

void RecordMountPhaseLatency(const std::string& instance, const std::string& vip, const std::string& phase,
                             int64_t latency_us) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Histogram::METRICS_mount_phase_latency_us->GetMetrics(
      FastTags{{"target_instance", Outside(instance)}, {"vip", Outside(vip)}, {"phase", Outside(phase)}}, true);
  // Same as the total latency above, but the third tag names the phase instead of the result.
  if (series) series->Set(latency_us);
}

bool StartMonitorEndpoint(std::function<std::string()> body, const std::string& endpoint,
                          std::unique_ptr<embedded_metrics::PrometheusEndpoint>* out) {
  *out = std::make_unique<embedded_metrics::PrometheusEndpoint>(std::move(body), endpoint, "/metrics");
  // The endpoint is built into *out before Start runs, so the caller owns it either way; only a
  // return of 0 from Start counts as listening.
  return (*out)->Start() == 0;
}

std::shared_ptr<const std::string> PullRegistryMetrics() {
  // The text comes from the global registry, so it covers every pool that monitor_metrics.cc
  // defines.
  return embedded_metrics::MetricsRegistry::GetGlobalRegistry().PullAllMetricsShared(
      embedded_metrics::MetricsFormat::kPrometheus);
}

}  // namespace mountwarden
}  // namespace mirafs
