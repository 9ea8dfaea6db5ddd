/*
 * Checks the time helpers against fixed instants. These cover formatting a TimePoint as UTC text,
 * and parsing text into a TimePoint within the range that nanoseconds since the epoch can hold.
 * They also cover turning second and millisecond counts into local-time text, and the exponential
 * retry wait. ScopedTimeZone sets TZ for the span of a test, so that local-time output can be
 * pinned and the UTC functions shown to ignore the zone.
 */
#include "common/time_util.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace mirafs {
namespace common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2024-01-01T00:00:00Z.
const TimePoint kNewYear2024{seconds(1704067200)};

// Runs the body with TZ set to `zone`, restoring the previous value after.
class ScopedTimeZone {
 public:
  // tzset makes the C library reread TZ at once; without it, local-time conversion could keep the
  // old zone. The old value is copied, because the pointer getenv returns may not survive setenv.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores the exact earlier state, unsetting TZ when it had not been set rather than setting it
  // to an empty value.
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeUtilTest, FormatsTimePointsAsUtc) {
  const TimePoint tp = kNewYear2024 + milliseconds(1600);
  EXPECT_EQ(TimePoint2String(tp), "2024-01-01T00:00:01Z");
  // With false, the seconds field carries a nine-digit fraction, so 1600 ms shows as 01.600000000;
  // true drops the fraction.
  EXPECT_EQ(TimePointToFormat(tp, "%S", false), "01.600000000");
  EXPECT_EQ(TimePointToFormat(tp, "%S", true), "01");
  EXPECT_EQ(TimePointToFormat(tp, "%Y%m%dT%H%M%SZ", true), "20240101T000001Z");
  // Time zone of the process does not matter.
  ScopedTimeZone zone("Asia/Shanghai");
  EXPECT_EQ(TimePoint2String(tp), "2024-01-01T00:00:01Z");
}

TEST(TimeUtilTest, ParsesTimePoints) {
  auto [err, tp] = String2TimePoint("2024-01-01T00:00:01Z", "%Y-%m-%dT%H:%M:%S");
  ASSERT_TRUE(err.IsOk());
  EXPECT_EQ(tp, kNewYear2024 + seconds(1));

  // Characters after the last field are not looked at.
  auto [err2, tp2] = String2TimePoint("2024-01-01 trailing", "%Y-%m-%d");
  EXPECT_TRUE(err2.IsOk());
  EXPECT_EQ(tp2, kNewYear2024);

  // Dates that nanoseconds since the epoch cannot hold are refused, not
  // wrapped (the calendar library overflowed on them before).
  for (const char* bad : {"", "yesterday", "2024-13-01", "2024-01", "1677-01-01", "2263-01-01", "9999-12-31",
                          "+024-01-02", "-0001-01-01"}) {
    // A failed parse also returns the epoch itself, a count of zero.
    auto [err3, tp3] = String2TimePoint(bad, "%Y-%m-%d");
    EXPECT_EQ(err3, Error::kInvalidArgument) << bad;
    EXPECT_EQ(tp3.time_since_epoch().count(), 0) << bad;
  }
}

TEST(TimeUtilTest, ReadsTheWholeNanosecondRangeAndNothingBeyond) {
  struct Case {
    const char* what;
    const char* text;
    const char* format;
    bool ok;
  };
  // Nanoseconds held in 64 bits reach about 9223372036.85 s either side of the epoch.
  // 1677-09-21T00:13:00 is -9223372020 s, so 00:12:44.5 is -9223372035.5 and inside the range,
  // while 00:12:42 is -9223372038 and outside it. At the top, 23:47:15.9 is 9223372035.9 and
  // inside, while 23:47:17 is 9223372037 and outside.
  const Case cases[] = {
      {"fraction of a second", "2024-01-01T00:00:01.5Z", "%Y-%m-%dT%H:%M:%SZ", true},
      {"early in 1678", "1678-01-01T00:00:00Z", "%Y-%m-%dT%H:%M:%SZ", true},
      // The day's midnight is out of range, the time is not.
      {"first day in range", "1677-09-21T00:13:00Z", "%Y-%m-%dT%H:%M:%SZ", true},
      {"first day in range, fraction", "1677-09-21T00:12:44.5Z", "%Y-%m-%dT%H:%M:%SZ", true},
      {"first day, second before the range", "1677-09-21T00:12:42Z", "%Y-%m-%dT%H:%M:%SZ", false},
      {"last day in range", "2262-04-11T23:47:15.9Z", "%Y-%m-%dT%H:%M:%SZ", true},
      {"last day, past the range", "2262-04-11T23:47:17Z", "%Y-%m-%dT%H:%M:%SZ", false},
      {"early in 2262", "2262-01-01T00:00:00Z", "%Y-%m-%dT%H:%M:%SZ", true},
      {"late in 2262", "2262-12-31T00:00:00Z", "%Y-%m-%dT%H:%M:%SZ", false},
      {"signed compact year", "+0240102T030405Z", "%Y%m%dT%H%M%SZ", false},
      {"year 9999 compact", "99991231T235959Z", "%Y%m%dT%H%M%SZ", false},
      {"a dozen digits of seconds", "2024023T04100224002240105Z0405Z", "%Y%m%dT%H%M%SZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [err, tp] = String2TimePoint(c.text, c.format);
    EXPECT_EQ(err.IsOk(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(tp.time_since_epoch().count(), 0);
    }
  }
  // A fraction after the seconds is kept even though the format has none: .5 gives 1500 ms, and
  // nine digits give exact nanoseconds.
  EXPECT_EQ(String2TimePoint("2024-01-01T00:00:01.5Z", "%Y-%m-%dT%H:%M:%SZ").second,
            kNewYear2024 + milliseconds(1500));
  EXPECT_EQ(String2TimePoint("2024-01-01T23:59:59.123456789Z", "%Y-%m-%dT%H:%M:%SZ").second,
            kNewYear2024 + seconds(86399) + nanoseconds(123456789));
  EXPECT_EQ(String2TimePoint("1677-09-21T00:13:00Z", "%Y-%m-%dT%H:%M:%SZ").second, TimePoint(seconds(-9223372020)));
  EXPECT_EQ(String2TimePoint("1677-09-21T00:12:44.5Z", "%Y-%m-%dT%H:%M:%SZ").second,
            TimePoint(seconds(-9223372036) + milliseconds(500)));
  EXPECT_EQ(String2TimePoint("2262-04-11T23:47:15.9Z", "%Y-%m-%dT%H:%M:%SZ").second,
            TimePoint(seconds(9223372035) + milliseconds(900)));
}

TEST(TimeUtilTest, SecondsAndMilliseconds) {
  // UTC0 pins local time to UTC, so the formatted dates are fixed.
  ScopedTimeZone zone("UTC0");
  // Counts up to 1024 are printed raw in brackets; from 1025 on, they are printed as a local date
  // and time.
  EXPECT_EQ(SecondsToString(0), "[0]");
  EXPECT_EQ(SecondsToString(1024), "[1024]");
  EXPECT_EQ(SecondsToString(1025), "1970-01-01_00:17:05");
  EXPECT_EQ(SecondsToString(1704067201), "2024-01-01_00:00:01");
  // Milliseconds are split into whole seconds, formatted the same way, and a remainder printed
  // without zero padding. So 1704067201005 gives second 1704067201 followed by .5, not .005.
  EXPECT_EQ(MilliSecondsToString(1500), "[1].500");
  EXPECT_EQ(MilliSecondsToString(1000), "[1].0");
  EXPECT_EQ(MilliSecondsToString(5), "[0].5");
  EXPECT_EQ(MilliSecondsToString(1704067201005ULL), "2024-01-01_00:00:01.5");
  // The whole seconds keep their low 32 bits only.
  EXPECT_EQ(MilliSecondsToString((uint64_t{1} << 32) * 1000 + 7), "[0].7");

  // The buffer is filled with x first, so the check also shows that SecondsToStr writes its own
  // terminating NUL.
  char buffer[64];
  std::memset(buffer, 'x', sizeof(buffer));
  SecondsToStr(12, buffer);
  EXPECT_STREQ(buffer, "[12]");
}

TEST(TimeUtilTest, SecondsToStringUsesLocalTime) {
  ScopedTimeZone zone("XYZ-8");  // eight hours east of UTC, no daylight saving
  EXPECT_EQ(SecondsToString(1025), "1970-01-01_08:17:05");
}

TEST(TimeUtilTest, ExponentialWait) {
  struct Case {
    int attempt;
    uint32_t wait_ms;
  };
  // The expected waits double from 50 ms per attempt and stop at 400 ms from attempt 3 on.
  // Negative attempts halve with integer division (25, 12, 6, 3, 1) down to 0, even for the most
  // negative int.
  const Case cases[] = {{0, 50},  {1, 100}, {2, 200}, {3, 400}, {100, 400}, {-1, 25},
                        {-2, 12}, {-3, 6},  {-4, 3},  {-5, 1},  {-6, 0},    {-2147483647 - 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(GetExpWaitTime(c.attempt), c.wait_ms) << c.attempt;
}

}  // namespace
}  // namespace common
}  // namespace mirafs
