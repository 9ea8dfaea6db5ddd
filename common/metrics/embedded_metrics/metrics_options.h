// Options of the metrics system, filled from the common_metrics_ flags at
// start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/metrics/embedded_metrics/metrics.h"

namespace mirafs {
namespace embedded_metrics {

using MetricsTagsProvider = std::function<MetricsTags()>;

enum MetricsMode : uint32_t {
  kMetricsModePush = 1,        // host metrics agent, with the report thread
  kMetricsModePrometheus = 2,  // Prometheus text
};

struct MetricsOptions {
  std::string common_prefix;
  MetricsTags common_tags;
  MetricsTagsProvider common_tags_provider;
  uint32_t mode = 1;
  std::string host = "127.0.0.1";  // not read
  uint16_t port = 9123;            // not read
  int64_t reserved_1 = 1;          // not read
  int32_t reserved_2 = 0;          // not read
  int64_t report_interval_secs = 10;
  int64_t customized_report_interval_secs = 10;
  int32_t window_size_secs = 30;
  uint64_t purge_metrics_timeout_ms = 7200000;
  bool enable_logging = false;
  bool sdk_enable_debug_log = false;
  bool disable_builtin_metrics = false;
  std::string default_tenant = "default";
  std::string customized_tenant;
  std::string customized_prefix;
};

}  // namespace embedded_metrics
}  // namespace mirafs
