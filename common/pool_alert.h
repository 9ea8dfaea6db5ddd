// Pool alerts: the counting side of the daemon pool's alerts. Callers write
// the alert's log line themselves and call RecordPoolAlert; the count goes to
// whatever counter is installed. The metrics library installs one (one counter
// family "pool.alert" with one series per reason, see
// common/metrics/pool_alert_metrics.h) once start-up enables it in pool mode.
// Until then, and in programs without metrics, an alert is not counted.
#pragma once

#include <string>

namespace mirafs {
namespace common {

// Counts one alert of `reason`. Must be safe to call from any thread and must
// not throw.
using PoolAlertCounter = void (*)(const std::string& reason);

// Installs `counter` for the rest of the process (nullptr turns counting off).
void SetPoolAlertCounter(PoolAlertCounter counter);

// Counts one alert of `reason` through the installed counter, if any.
// Never logs, never throws.
void RecordPoolAlert(const std::string& reason);

}  // namespace common
}  // namespace mirafs
