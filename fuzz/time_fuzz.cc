// The time reader under the formats the code reads with: any text gives the
// epoch and a refusal, or a time point; a point read from the ISO form prints
// back to a text that reads to the same whole second.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/time_util.h"
#include "fuzz_support.h"

using mirafs::common::TimePoint;
using mirafs::fuzzing::Require;

namespace {

constexpr const char* kIso = "%Y-%m-%dT%H:%M:%SZ";
constexpr const char* kFormats[] = {kIso, "%Y-%m-%d %H:%M:%S", "%F_%T", "%Y%m%dT%H%M%SZ", "%a %b %d %H:%M:%S %Y",
                                    "%s"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const char* format = in.PickValueInArray(kFormats);
  const std::string text = in.ConsumeRemainingBytesAsString();

  auto [err, tp] = mirafs::common::String2TimePoint(text, format);
  if (!err.IsOk()) {
    Require(tp == TimePoint{}, "a refused text gives the epoch", text);
    return 0;
  }
  if (format != kIso) return 0;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(tp);
  const std::string printed = mirafs::common::TimePointToFormat(TimePoint(seconds), kIso, true);
  auto [again_err, again] = mirafs::common::String2TimePoint(printed, kIso);
  Require(again_err.IsOk(), "a printed time reads back", text + "\n" + printed);
  Require(again == seconds, "a printed time reads back to the same second", text + "\n" + printed);
  return 0;
}
