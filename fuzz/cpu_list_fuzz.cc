// The CPU-list reader: any text gives either a refusal with no indices or a
// sorted list of distinct indices inside [0, CPU count).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/string_util.h"
#include "fuzz_support.h"

using mirafs::fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Hosts have between 1 and a few thousand processors; 0 is there too.
  const int64_t cpus = in.ConsumeIntegralInRange<int64_t>(0, 4096);
  const std::string list = in.ConsumeRemainingBytesAsString();

  auto [err, indices] = mirafs::common::ParseCpuList(list, cpus);
  if (!err.IsOk()) {
    Require(indices.empty(), "a refused list yields no index", list);
    return 0;
  }
  Require(list.size() <= mirafs::common::kMaxCpuListLength, "an over-long list is refused", list);
  for (size_t i = 0; i < indices.size(); ++i) {
    Require(indices[i] >= 0 && indices[i] < cpus, "every index is a processor of the host", list);
    Require(i == 0 || indices[i - 1] < indices[i], "indices are sorted and distinct", list);
  }
  return 0;
}
