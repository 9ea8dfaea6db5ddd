// The rule for repeated log lines: a few per interval, and the count since.
#include "base/log_limit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// A shared limit counts every occurrence once, however many threads report
// them at once and however many each call stands for: with no interval every
// call writes its line, and the lines' counts add up to the occurrences.
TEST(SharedLogLimitTest, LinesCountEveryOccurrenceOnceAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  for (uint64_t each : {uint64_t{1}, uint64_t{3}}) {
    SCOPED_TRACE(each);
    SharedLogLimit limit(LogLimit::Clock::duration::zero());
    std::atomic<uint64_t> counted{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // All start together, so the calls overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i) {
          uint64_t since = 0;
          if (limit.Allow(&since, each)) counted.fetch_add(since);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counted.load(), each * kThreads * kCalls);
  }
}

// What a shared limit's lines count: the occurrences each call stands for;
// a reset starts the count afresh.
TEST(SharedLogLimitTest, ALineCountsTheOccurrencesEachCallStandsFor) {
  SharedLogLimit limit(std::chrono::hours(1), 2);
  const struct {
    uint64_t occurrences;
    bool written;
    uint64_t since;
  } steps[] = {{5, true, 5}, {1, true, 1}, {3, false, 0}, {1, false, 0}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    uint64_t since = 0;
    EXPECT_EQ(limit.Allow(&since, steps[i].occurrences), steps[i].written);
    EXPECT_EQ(since, steps[i].since);
  }
  limit.Reset();
  uint64_t since = 0;
  EXPECT_TRUE(limit.Allow(&since, 2));
  EXPECT_EQ(since, 2u);
}

}  // namespace
}  // namespace base
}  // namespace mirafs
