// Printing and reading of time points and times, and the back-off step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"

namespace mirafs {
namespace common {

// A system-clock time point with nanosecond resolution.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Formats `tp` as UTC with the date library's `format`. With `whole_seconds`
// the point is first cut to whole seconds (toward zero); otherwise "%S" shows
// nine decimals.
std::string TimePointToFormat(const TimePoint& tp, const std::string& format, bool whole_seconds);

// "2024-01-02T03:04:05Z".
std::string TimePoint2String(const TimePoint& tp);

// Reads `text` under `format`; kInvalidArgument and the epoch when it does not
// read or names a time that nanoseconds since the epoch cannot hold (before
// 1677 or after 2262). Characters after the last field are not looked at.
std::pair<Error, TimePoint> String2TimePoint(const std::string& text, const std::string& format);

// Up to 1024: "[<seconds>]"; above: the local time "%F_%T" of that many
// seconds since the epoch.
std::string SecondsToString(uint32_t seconds);
// Writes SecondsToString into `buffer`, which holds at least 64 bytes.
void SecondsToStr(uint32_t seconds, char* buffer);
// SecondsToString of the whole seconds, ".", and the remaining milliseconds
// without leading zeros ("[1].5" for 1005).
std::string MilliSecondsToString(uint64_t milliseconds);

// The exponential back-off step in milliseconds: 50 * 2^min(attempt, 3),
// truncated: 50, 100, 200, 400; negative attempts halve further down to 0.
uint32_t GetExpWaitTime(int attempt);

// Periods beyond this many seconds (about a hundred years) are taken as this
// long: far past any real setting, and short enough that clock arithmetic in
// nanoseconds cannot overflow.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

// `value` seconds, at least `lowest` (itself at most kLongestSeconds) and at
// most kLongestSeconds.
inline std::chrono::seconds ClampSeconds(int64_t value, int64_t lowest = -kLongestSeconds) {
  return std::chrono::seconds(std::clamp<int64_t>(value, lowest, kLongestSeconds));
}

}  // namespace common
}  // namespace mirafs
