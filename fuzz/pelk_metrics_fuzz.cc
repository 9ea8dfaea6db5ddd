// libFuzzer target: the counters text of a kernel proxy module
// (/sys/module/<name>/parameters/metrics) through KmodMonitor::ParsePelkMetrics.
#include <cstddef>
#include <cstdint>
#include <string>

#include <gflags/gflags.h>

#include "mountwarden/kmod_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    gflags::SetCommandLineOption("minloglevel", "3");  // the parser logs every bad value
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto counters = mirafs::mountwarden::KmodMonitor::ParsePelkMetrics(text);
  if (counters) {
    volatile uint64_t sum = std::get<0>(*counters) + std::get<1>(*counters) + std::get<2>(*counters);
    (void)sum;
  }
  return 0;
}
