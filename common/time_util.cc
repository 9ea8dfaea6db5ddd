#include "common/time_util.h"

#include <date/date.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace mirafs {
namespace common {

std::string TimePointToFormat(const TimePoint& tp, const std::string& format, bool whole_seconds) {
  if (whole_seconds) {
    return date::format(format, std::chrono::time_point_cast<std::chrono::seconds>(tp));
  }
  return date::format(format, tp);
}

std::string TimePoint2String(const TimePoint& tp) {
  return TimePointToFormat(tp, "%Y-%m-%dT%H:%M:%SZ", true);
}

// GCC 12 reports a false "may be used uninitialized" inside the calendar
// library's parser when it is inlined here with optimisation on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::pair<Error, TimePoint> String2TimePoint(const std::string& text, const std::string& format) {
  using std::chrono::seconds;
  std::istringstream in(text);
  // The calendar library reads a time point in the point's own unit, and
  // with nanoseconds that overflows on a long run of second digits or on a
  // date that nanoseconds cannot reach (before 1677 or after 2262). So the
  // fields are read with the time of day in floating-point nanoseconds (exact
  // for any time of day), and the point is made only when it fits.
  date::fields<std::chrono::duration<double, std::nano>> fields{};
  fields.has_tod = true;
  std::chrono::minutes offset{};
  date::from_stream(in, format.c_str(), fields, static_cast<std::string*>(nullptr), &offset);
  if (in.fail() || in.bad() || !fields.ymd.ok() || !fields.tod.in_conventional_range()) {
    return {Error::kInvalidArgument, TimePoint{}};
  }
  const auto time_of_day = std::chrono::round<std::chrono::nanoseconds>(fields.tod.to_duration());
  const date::sys_seconds whole = date::sys_days(fields.ymd) - offset + std::chrono::floor<seconds>(time_of_day);
  if (whole <= std::chrono::floor<seconds>(TimePoint::min()) || whole >= std::chrono::floor<seconds>(TimePoint::max())) {
    return {Error::kInvalidArgument, TimePoint{}};
  }
  // Built from the checked whole seconds: the day alone, in nanoseconds, may
  // be out of range where the whole point is not (early on 1677-09-21).
  return {Error(), TimePoint(whole) + (time_of_day - std::chrono::floor<seconds>(time_of_day))};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void SecondsToStr(uint32_t seconds, char* buffer) {
  constexpr size_t kSize = 64;
  if (seconds <= 1024) {
    char bracket[kSize];
    std::snprintf(bracket, sizeof(bracket), "[%d]", static_cast<int>(seconds));
    std::snprintf(buffer, kSize, "%.63s", bracket);
    return;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  buffer[0] = '\0';
  if (localtime_r(&t, &local) == nullptr) return;
  if (std::strftime(buffer, kSize - 1, "%F_%T", &local) == 0) buffer[0] = '\0';
}

std::string SecondsToString(uint32_t seconds) {
  char buffer[64];
  SecondsToStr(seconds, buffer);
  return std::string(buffer);
}

std::string MilliSecondsToString(uint64_t milliseconds) {
  uint32_t seconds = static_cast<uint32_t>(milliseconds / 1000);
  char rest[32];
  std::snprintf(rest, sizeof(rest), "%lu", static_cast<unsigned long>(milliseconds % 1000));
  return SecondsToString(seconds) + "." + rest;
}

uint32_t GetExpWaitTime(int attempt) {
  double wait = 50.0 * std::pow(2.0, static_cast<double>(std::min(attempt, 3)));
  return static_cast<uint32_t>(wait);
}

}  // namespace common
}  // namespace mirafs
