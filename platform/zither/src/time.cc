/*
 * Now calls the installed test source if there is one, else reads CLOCK_REALTIME; the release
 * store and acquire load make a source set on one thread visible to Now on another.
 */
#include "zither/time.h"

#include <atomic>
#include <ctime>

namespace zither {
namespace {

std::atomic<TimeSource> g_source{nullptr};

}  // namespace

Time Time::Now() {
  TimeSource source = g_source.load(std::memory_order_acquire);
  if (source != nullptr) return Time(source());
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

void SetTimeSourceForTest(TimeSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace zither
