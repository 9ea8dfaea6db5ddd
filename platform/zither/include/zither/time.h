// Wall-clock time as a signed 64-bit count of nanoseconds since the epoch.
#pragma once

#include <cstdint>

namespace zither {

class Time {
 public:
  constexpr Time() : ns_(0) {}
  constexpr explicit Time(int64_t ns) : ns_(ns) {}

  // The real-time clock (or the source installed for tests).
  static Time Now();

  static constexpr Time FromNanoseconds(int64_t ns) { return Time(ns); }
  static constexpr Time FromMilliseconds(int64_t ms) { return Time(ms * 1000000); }
  static constexpr Time FromSeconds(int64_t s) { return Time(s * 1000000000); }

  constexpr int64_t ToNanoseconds() const { return ns_; }
  constexpr int64_t ToMicroseconds() const { return ns_ / 1000; }
  constexpr int64_t ToMilliseconds() const { return ns_ / 1000000; }
  constexpr int64_t ToSeconds() const { return ns_ / 1000000000; }

  constexpr Time operator+(Time d) const { return Time(ns_ + d.ns_); }
  constexpr Time operator-(Time d) const { return Time(ns_ - d.ns_); }
  constexpr bool operator==(Time o) const { return ns_ == o.ns_; }
  constexpr bool operator!=(Time o) const { return ns_ != o.ns_; }
  constexpr bool operator<(Time o) const { return ns_ < o.ns_; }
  constexpr bool operator<=(Time o) const { return ns_ <= o.ns_; }
  constexpr bool operator>(Time o) const { return ns_ > o.ns_; }
  constexpr bool operator>=(Time o) const { return ns_ >= o.ns_; }

 private:
  int64_t ns_;
};

// Tests replace the clock behind Time::Now() with their own source of
// nanoseconds since the epoch; nullptr restores the real clock.
using TimeSource = int64_t (*)();
void SetTimeSourceForTest(TimeSource source);

}  // namespace zither
