// HiveletSink: drives the host metrics agent's SDK. It creates one SDK metric
// per registered series and stores each reported value into it. Tags that the
// agent would refuse are dropped here with a warning; the reserved tag key
// "_quarn_metric_type" carries the series kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/embedded_metrics/metrics_sink.h"
#include "metrics_sdk/metrics.h"

namespace mirafs {
namespace embedded_metrics {

extern const char kMetricTypeTagKey[];  // "_quarn_metric_type"

class HiveletSink : public MetricsSink {
 public:
  HiveletSink() = default;
  ~HiveletSink() override;
  HiveletSink(const HiveletSink&) = delete;
  HiveletSink& operator=(const HiveletSink&) = delete;

  // Starts the SDK client; 0, or the SDK's non-zero return code.
  int Init(const MetricsOptions& options) override;
  // The series tags without the reserved key, then the reserved key with the
  // kind's name.
  MetricsTags AggregationTags(const MetricsTags& tags, MetricsType type) const;
  // The SDK metric of one series (null when there is none); fills
  // `series_tags` with the tags the SDK accepts.
  METRICS::Metric* CreateMetric(const std::string& name, const MetricsTags& tags,
                                std::vector<vexil::MetricTag>* series_tags, bool customized_metric, MetricsType type);
  int EmitStore(const std::shared_ptr<MetricsBase>& metrics, const std::string& suffix, double value,
                const MetricsTags& tags) override;

  // Flushes and forgets the client of the last successful Init (registered
  // with at_quick_exit).
  static void FlushAndExit();

  const METRICS::MetricRegistryCfg& default_registry_cfg() const { return default_registry_cfg_; }
  const METRICS::MetricRegistryCfg& customized_registry_cfg() const { return customized_registry_cfg_; }

 private:
  MetricsTagsProvider common_tags_provider_;
  std::unique_ptr<METRICS::MetricClient> client_;
  METRICS::MetricRegistryCfg default_registry_cfg_;
  METRICS::MetricRegistryCfg customized_registry_cfg_;
};

}  // namespace embedded_metrics
}  // namespace mirafs
