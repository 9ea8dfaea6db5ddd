// The output of the metrics registry towards the host metrics agent.
#pragma once

#include <memory>
#include <string>

#include "common/metrics/embedded_metrics/metrics.h"
#include "common/metrics/embedded_metrics/metrics_options.h"

namespace mirafs {
namespace embedded_metrics {

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual int Init(const MetricsOptions& options) = 0;
  virtual int EmitStore(const std::shared_ptr<MetricsBase>& metrics, const std::string& suffix, double value,
                        const MetricsTags& tags) = 0;
};

}  // namespace embedded_metrics
}  // namespace mirafs
