// Pool alerts: the counting side of the daemon pool's alerts. One counter
// family "pool.alert" with one series per reason, counted only once
// EnablePoolAlertMetrics has been called (start-up does so in pool mode after
// the metrics system started). Callers write the alert's log line themselves.
#pragma once

#include <string>

#include "common/metrics/tag_metrics_pool.h"

namespace mirafs {
namespace common {

DECLARE_METRICS_POOL(Counter, pool_alert)

// Turns counting on for the rest of the process. Idempotent.
void EnablePoolAlertMetrics();

// Counts one alert of `reason` when counting is on; otherwise does nothing.
// Never logs, never throws.
void RecordPoolAlert(const std::string& reason);

}  // namespace common
}  // namespace mirafs
