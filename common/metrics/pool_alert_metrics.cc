/*
 * Counts each pool alert in the "pool.alert" counter, one series per reason, once
 * EnablePoolAlertMetrics installs CountPoolAlert.
 */
#include "common/metrics/pool_alert_metrics.h"

#include "common/pool_alert.h"

namespace mirafs {
namespace common {
namespace {

void CountPoolAlert(const std::string& reason) {
  FastTags tags{{"reason", reason}};
  // A refused registration returns null, so that alert goes uncounted.
  std::shared_ptr<Counter> counter = metrics_Counter::METRICS_pool_alert->GetMetrics(tags, true);
  if (counter) counter->Increment();
}

}  // namespace

DEFINE_METRICS_POOL(Counter, pool_alert)

void EnablePoolAlertMetrics() { SetPoolAlertCounter(&CountPoolAlert); }

}  // namespace common
}  // namespace mirafs
