// The rule for repeated log lines: a few per interval, and the count since.
#include "base/log_limit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace mirafs {
namespace base {
namespace {

using std::chrono::seconds;

TEST(LogLimitTest, AFewLinesPerIntervalEachWithTheCountSinceTheLast) {
  struct Step {
    int at_s;        // seconds after the start
    bool written;    // whether its line is written
    uint64_t since;  // what a written line counts
  };
  const struct {
    const char* what;
    uint64_t lines;
    std::vector<Step> steps;
  } cases[] = {
      {"one line per interval",
       1,
       {{0, true, 1}, {1, false, 0}, {9, false, 0}, {10, true, 3}, {19, false, 0}, {40, true, 2}}},
      {"three lines per interval",
       3,
       {{0, true, 1}, {0, true, 1}, {1, true, 1}, {2, false, 0}, {9, false, 0}, {10, true, 3}, {11, true, 1}}},
      {"a bound below one is one", 0, {{0, true, 1}, {0, false, 0}, {10, true, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLimit limit(seconds(10), c.lines);
    const LogLimit::Clock::time_point start{seconds(1000)};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      uint64_t since = 0;
      EXPECT_EQ(limit.Allow(&since, start + seconds(c.steps[i].at_s)), c.steps[i].written);
      EXPECT_EQ(since, c.steps[i].since);
    }
  }
}

// A flood in one instant writes as many lines as the bound allows, whatever
// its size.
TEST(LogLimitTest, FloodInOneInstantIsBounded) {
  LogLimit limit(seconds(10), 4);
  const LogLimit::Clock::time_point now{seconds(5)};
  size_t written = 0;
  for (int i = 0; i < 100000; ++i) written += limit.Allow(nullptr, now);
  EXPECT_EQ(written, 4u);
  uint64_t since = 0;
  EXPECT_TRUE(limit.Allow(&since, now + seconds(10)));
  EXPECT_EQ(since, 100000u - 4u + 1u);
}

// A clock that moves only when the test moves it.
struct StepClock {
  std::atomic<int64_t> ns{std::chrono::nanoseconds(seconds(1000)).count()};
  LimitedLine::Clock::time_point Now() const {
    return LimitedLine::Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void Advance(LimitedLine::Clock::duration d) {
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
};

// A limited line is written as it is while nothing was held back; the next
// line written after some were held back says how many, in plain words.
TEST(LimitedLineTest, ALineStandsAloneUnlessSomeWereHeldBack) {
  StepClock clock;
  LimitedLine line(google::GLOG_WARNING, "Thing happened: ", seconds(10), 2, [&] { return clock.Now(); });
  testing_support::LogCapture log;
  const struct {
    const char* what;
    int advance_s;  // before the line
    const char* written;  // empty: held back
  } steps[] = {
      {"the first line", 0, "Thing happened: 1"},
      {"the second within the interval", 1, "Thing happened: 2"},
      {"held back", 1, ""},
      {"held back too", 1, ""},
      {"the next interval carries the count", 10, "Thing happened: 5 (2 more like this since the last line)"},
      {"then alone again", 1, "Thing happened: 6"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock.Advance(seconds(step.advance_s));
    log.Clear();
    LOG_LIMITED(line.Take()) << "Thing happened: " << (&step - steps) + 1;
    const std::vector<std::string> expected =
        *step.written == '\0' ? std::vector<std::string>{} : std::vector<std::string>{step.written};
    EXPECT_EQ(log.Matching("Thing happened", google::GLOG_WARNING), expected);
  }
}

// Lines held back are counted within their interval even when no later line
// comes: once the interval ends, a line of its own says how many.
TEST(LimitedLineTest, AHeldBackCountIsWrittenWhenTheIntervalEndsWithNoLaterLine) {
  StepClock clock;
  LimitedLine line(google::GLOG_INFO, "Thing happened: ", seconds(10), 1, [&] { return clock.Now(); });
  testing_support::LogCapture log;
  for (int i = 0; i < 4; ++i) LOG_LIMITED(line.Take()) << "Thing happened: " << i;
  EXPECT_EQ(log.Count("Thing happened"), 1u);
  // Not before the interval ends (an early flush would say so here).
  EXPECT_EQ(line.Flush(), seconds(10));
  EXPECT_EQ(log.Count("Thing happened"), 1u);
  clock.Advance(seconds(10));
  // The process's flusher writes it; bounded far past its one-second look.
  for (int i = 0; i < 600 && log.Count("Thing happened") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(log.Matching("Thing happened"),
              testing::ElementsAre("Thing happened: 0", "Thing happened: ... (3 more like this since the last line)"));
  // Counted once: the next line stands alone.
  LOG_LIMITED(line.Take()) << "Thing happened: " << 9;
  EXPECT_EQ(log.Matching("Thing happened").back(), "Thing happened: 9");
}

}  // namespace
}  // namespace base
}  // namespace mirafs
