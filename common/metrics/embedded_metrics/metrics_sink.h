// The output of the metrics registry towards the host metrics agent.
#pragma once

#include <memory>
#include <string>

#include "common/metrics/embedded_metrics/metrics.h"
#include "common/metrics/embedded_metrics/metrics_options.h"

namespace mirafs {
namespace embedded_metrics {

// Threads: Init runs once on the thread that starts the registry; EmitStore
// runs on the report thread only.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  // Starts the sink. 0 on success; otherwise the sink's own non-zero code
  // (for the agent sink, the SDK's return code), which fails the registry's
  // start.
  virtual int Init(const MetricsOptions& options) = 0;
  // Stores one field value of `metrics`. 0 on success, -1 when the series has
  // no sink-side metric, otherwise the sink's own code. Failures are logged by
  // the sink; the report loop carries on with the next value.
  virtual int EmitStore(const std::shared_ptr<MetricsBase>& metrics, const std::string& suffix, double value,
                        const MetricsTags& tags) = 0;
};

}  // namespace embedded_metrics
}  // namespace mirafs
