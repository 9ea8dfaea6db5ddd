#include "common/pool_alert.h"

#include <atomic>

namespace mirafs {
namespace common {
namespace {

std::atomic<bool> metrics_enabled{false};

}  // namespace

DEFINE_METRICS_POOL(Counter, pool_alert)

void EnablePoolAlertMetrics() { metrics_enabled.store(true, std::memory_order_seq_cst); }

void RecordPoolAlert(const std::string& reason) {
  if (!metrics_enabled.load(std::memory_order_seq_cst)) return;
  FastTags tags{{"reason", reason}};
  std::shared_ptr<Counter> counter = metrics_Counter::METRICS_pool_alert->GetMetrics(tags, true);
  if (counter) counter->Increment();
}

}  // namespace common
}  // namespace mirafs
