/*
 * Holds the process-wide alert counter in an atomic function pointer, so installing and recording
 * may race without a lock. Recording with nothing installed does nothing.
 */
#include "common/pool_alert.h"

#include <atomic>

namespace mirafs {
namespace common {
namespace {

std::atomic<PoolAlertCounter> installed_counter{nullptr};

}  // namespace

void SetPoolAlertCounter(PoolAlertCounter counter) { installed_counter.store(counter, std::memory_order_seq_cst); }

void RecordPoolAlert(const std::string& reason) {
  const PoolAlertCounter counter = installed_counter.load(std::memory_order_seq_cst);
  if (counter != nullptr) counter(reason);
}

}  // namespace common
}  // namespace mirafs
