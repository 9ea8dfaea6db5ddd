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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::pair<Error, TimePoint> String2TimePoint(const std::string& text, const std::string& format) {
  std::istringstream in(text);
  TimePoint tp{};
  in >> date::parse(format, tp);
  if (in.fail() || in.bad()) return {Error::kInvalidArgument, TimePoint{}};
  return {Error(), tp};
}
#pragma GCC diagnostic pop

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
