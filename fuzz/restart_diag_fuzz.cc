// The restart diagnosis's scan of the kernel log: any text gives "oom" or
// "default" without a crash, and "oom" only for a text that names the process
// and the mount keeper task.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/restart_diag.h"
#include "fuzz_support.h"

using mirafs::fuzzing::Require;

namespace {

// Tue Jan  2 03:04:05 2024 UTC: the seeds' kernel lines are dated near it.
constexpr std::time_t kSeedNow = 1704164645;

}  // namespace

void mirafs::fuzzing::SetUp() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned long pid = in.ConsumeIntegralInRange<unsigned long>(0, 4194304);
  const std::time_t now = kSeedNow + in.ConsumeIntegralInRange<int>(-600, 600);
  const std::string log = in.ConsumeRemainingBytesAsString();

  const std::string verdict = mirafs::common::ScanKernelLogForOom(log, pid, now);
  Require(verdict == "oom" || verdict == "default", "the verdict is oom or default", verdict);
  if (verdict == "oom") {
    Require(log.find("pid=" + std::to_string(pid) + ",") != std::string::npos, "oom names the process", log);
    Require(log.find("task=mountkeeper,") != std::string::npos, "oom names the mount keeper task", log);
  }
  return 0;
}
