// The monitor's calls into the metrics system, in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mirafs {
namespace embedded_metrics {
class PrometheusEndpoint;
}  // namespace embedded_metrics

namespace mountwarden {

// Starts the process-wide metrics system with the monitor's common tags.
bool StartMonitorMetrics(const std::string& hostname, const std::string& kernel_version,
                         const std::string& deploy_mode);

// Each records only while mountwarden_enable_metrics is true.
void CountFailedOp(const std::string& method, const std::string& instance, const std::string& status);
void SetHeartbeatTimeout(const std::string& instance, double age_seconds);
void CountRestart(const std::string& instance, const std::string& restart_msg);
void CountUtilExecError(const std::string& exec_mode, const std::string& error_code, const std::string& error_msg);
void CountMountE2e(const std::string& instance, const std::string& result);
void RecordMountTotalLatency(const std::string& instance, const std::string& vip, const std::string& result,
                             int64_t latency_us);
void RecordMountPhaseLatency(const std::string& instance, const std::string& vip, const std::string& phase,
                             int64_t latency_us);

// Builds the endpoint into `*out` (kept there even when it fails to start)
// and starts it serving `body` at "/metrics"; true when it listens.
bool StartMonitorEndpoint(std::function<std::string()> body, const std::string& endpoint,
                          std::unique_ptr<embedded_metrics::PrometheusEndpoint>* out);

// The registry's Prometheus text, shared with its cache (not copied).
std::shared_ptr<const std::string> PullRegistryMetrics();

}  // namespace mountwarden
}  // namespace mirafs
