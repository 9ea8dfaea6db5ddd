// A repeated log line kept to a few per interval, with the count of those
// held back. Header-only on the standard library, so that every library of
// the project can use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace mirafs {
namespace base {

// Decides which occurrences of a repeated log line are written: at most
// `lines` in one interval (an interval opens with the first line written
// after the last one has passed), and counts the occurrences since the last
// line written, so that the next line written can say how many there were.
//
//   base::LogLimit limit_{std::chrono::seconds(10)};  // guarded by mu_
//   ...
//   uint64_t since = 0;
//   if (limit_.Allow(&since)) LOG(WARNING) << "...; " << since << " such events since the last line";
//
// Threads: no lock of its own; the caller serialises the calls.
class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimit(Clock::duration interval, uint64_t lines = 1)
      : interval_(interval), lines_(lines < 1 ? 1 : lines) {}

  // Counts one occurrence at `now`; true when its line is to be written.
  // Then `*since` (when given) is the number of occurrences since the last
  // line written, this one included, and that count starts over.
  bool Allow(uint64_t* since = nullptr, Clock::time_point now = Clock::now()) {
    ++occurrences_;
    if (written_ == 0 || now - opened_ >= interval_) {
      opened_ = now;
      written_ = 0;
    } else if (written_ >= lines_) {
      return false;
    }
    ++written_;
    if (since != nullptr) *since = occurrences_;
    occurrences_ = 0;
    return true;
  }

  // Counts `n` occurrences that ask for no line of their own (a line that
  // stands for several counts the others here, then asks with Allow).
  void Count(uint64_t n) { occurrences_ += n; }

 private:
  Clock::duration interval_;
  uint64_t lines_;
  Clock::time_point opened_{};  // when the current interval opened
  uint64_t written_ = 0;        // lines written in it
  uint64_t occurrences_ = 0;    // since the last line written
};

// A LogLimit with a lock of its own, for a line that any thread may write.
//
//   static base::SharedLogLimit limit(std::chrono::seconds(10));
//   uint64_t since = 0;
//   if (limit.Allow(&since)) LOG(ERROR) << "...";
class SharedLogLimit {
 public:
  explicit SharedLogLimit(LogLimit::Clock::duration interval, uint64_t lines = 1)
      : interval_(interval), lines_(lines), limit_(interval, lines) {}

  // Counts `occurrences` (at least one) at once; true when the line is to
  // be written, `*since` then as for LogLimit::Allow.
  bool Allow(uint64_t* since = nullptr, uint64_t occurrences = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    if (occurrences > 1) limit_.Count(occurrences - 1);
    return limit_.Allow(since);
  }
  // Starts afresh, as if nothing was written yet (tests that count lines).
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = LogLimit(interval_, lines_);
  }

 private:
  const LogLimit::Clock::duration interval_;
  const uint64_t lines_;
  std::mutex mu_;
  LogLimit limit_;  // guarded by mu_
};

}  // namespace base
}  // namespace mirafs
