// The metric behind pool alerts: one counter family "pool.alert" with one
// series per reason. Start-up enables it in pool mode after the metrics
// system started; from then on every common::RecordPoolAlert is counted.
#pragma once

#include "common/metrics/tag_metrics_pool.h"

namespace mirafs {
namespace common {

DECLARE_METRICS_POOL(Counter, pool_alert)

// Installs the "pool.alert" counter as the pool-alert counter for the rest of
// the process. Idempotent.
void EnablePoolAlertMetrics();

}  // namespace common
}  // namespace mirafs
