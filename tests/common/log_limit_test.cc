// The rule for repeated log lines: a few per interval, and the count since.
#include "base/log_limit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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

// A clock the test moves, which counts the reads made on threads other than
// the test's: the flusher's thread asking a line whether its interval has
// ended.
class AskedClock {
 public:
  LimitedLine::Clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::this_thread::get_id() != test_thread_) {
      ++asked_;
      cv_.notify_all();
    }
    return now_;
  }
  void Advance(LimitedLine::Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  // Bounded far past any machine's pace: false only when the flusher stopped
  // asking.
  bool WaitAsked(int times) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return asked_ >= times; });
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  LimitedLine::Clock::time_point now_{seconds(1000)};  // guarded by mu_
  int asked_ = 0;                                     // guarded by mu_
};

// A flusher whose thread asks a line again a millisecond after it found the
// line's interval still open.
HeldBackFlusher::Options AskingEveryMillisecond() { return {std::chrono::milliseconds(1), nullptr, nullptr}; }

// Takes lines on `line` (limited to one per interval, on `clock`): one
// written, three held back in the last nanosecond of the interval, so that
// their count is due at once. The flusher's thread (asking every
// millisecond) finds the interval open and writes nothing, asks again, and
// once the test ends the interval writes the count, once.
void ExpectTheCountWrittenOnceTheIntervalEnds(LimitedLine& line, AskedClock& clock) {
  testing_support::LogCapture log;
  LOG_LIMITED(line.Take()) << "Thing happened: 0";
  clock.Advance(seconds(10) - std::chrono::nanoseconds(1));
  for (int i = 1; i < 4; ++i) LOG_LIMITED(line.Take()) << "Thing happened: " << i;
  // Not before the interval ends: asked, found open, and asked again.
  ASSERT_TRUE(clock.WaitAsked(2)) << "the flusher did not ask the line again";
  EXPECT_THAT(log.Matching("Thing happened"), testing::ElementsAre("Thing happened: 0"));
  clock.Advance(std::chrono::nanoseconds(1));
  // Bounded far past the millisecond it takes.
  for (int i = 0; i < 6000 && log.Count("Thing happened") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(log.Matching("Thing happened"),
              testing::ElementsAre("Thing happened: 0", "Thing happened: ... (3 more like this since the last line)"));
  // Counted once: the next line stands alone.
  LOG_LIMITED(line.Take()) << "Thing happened: " << 9;
  EXPECT_EQ(log.Matching("Thing happened").back(), "Thing happened: 9");
}

// Lines held back are counted within their interval even when no later line
// comes: once the interval ends, the flusher's thread writes a line of its
// own that says how many.
TEST(LimitedLineTest, AHeldBackCountIsWrittenWhenTheIntervalEndsWithNoLaterLine) {
  HeldBackFlusher flusher(AskingEveryMillisecond());
  AskedClock clock;
  LimitedLine line(google::GLOG_INFO, "Thing happened: ", seconds(10), 1, [&] { return clock.Now(); }, &flusher);
  ExpectTheCountWrittenOnceTheIntervalEnds(line, clock);
}

// A clock that stops whoever reads it on a thread other than the test's
// until the test lets it go: the flusher's thread inside a line's flush.
class FlushGate {
 public:
  LimitedLine::Clock::time_point Now() {
    if (std::this_thread::get_id() != test_thread_) {
      std::unique_lock<std::mutex> lock(mu_);
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return LimitedLine::Clock::time_point(seconds(1000));
  }
  // Bounded far past any machine's pace: false only when no flush came.
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return inside_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;    // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// A line destroyed while the flusher is inside its flush, and whose interval
// has not ended on its own clock when that flush returns, is neither put
// back nor flushed again: once its destructor returns the flusher never
// touches it. Other lines are asked again as before.
TEST(HeldBackFlusherTest, ALineDestroyedDuringItsFlushIsNeverFlushedAgain) {
  // Asked again a millisecond later while its interval is open: a line put
  // back would be flushed again straight away.
  HeldBackFlusher flusher(AskingEveryMillisecond());
  FlushGate gate;
  testing_support::LogCapture log;
  // Due at once (a nanosecond's interval), and never ended on the stopped
  // clock.
  auto line = std::make_unique<LimitedLine>(google::GLOG_INFO, "Thing happened: ", std::chrono::nanoseconds(1), 1,
                                            [&] { return gate.Now(); }, &flusher);
  LOG_LIMITED(line->Take()) << "Thing happened: 0";
  LOG_LIMITED(line->Take()) << "Thing happened: 1";
  ASSERT_TRUE(gate.WaitInside());
  // The flush goes on only once the destructor waits for it.
  flusher.OnCancelWaits([&] { gate.Release(); });
  std::thread([&] { line.reset(); }).join();
  EXPECT_TRUE(flusher.WaitIdle(std::chrono::minutes(1)));
  EXPECT_THAT(log.Matching("Thing happened"), testing::ElementsAre("Thing happened: 0"));
  // The cancel was of that line and that flush alone: another line whose
  // interval is still open when it is asked is asked again later.
  AskedClock clock;
  LimitedLine other(google::GLOG_INFO, "Thing happened: ", seconds(10), 1, [&] { return clock.Now(); }, &flusher);
  ExpectTheCountWrittenOnceTheIntervalEnds(other, clock);
}

// A flusher without a thread, on the test's clock: the test says when it
// looks at the lines due.
struct HeldFlusher {
  explicit HeldFlusher(StepClock* clock)
      : flusher({seconds(1), [](std::function<void()>) { return std::thread(); }, [clock] { return clock->Now(); }}) {}
  HeldBackFlusher flusher;
};

// The counts held back are written when their interval ends, however many
// there were and however many intervals came before; a count that a later
// line carried is not written again. Occurrences counted without lines of
// their own are held back like any other (at once written when no interval
// is open).
TEST(HeldBackFlusherTest, EachIntervalsCountIsWrittenOnceWhenItEnds) {
  struct Step {
    const char* what;
    int advance_s;                       // before the lines
    int lines;                           // taken, numbered on from the last
    std::vector<std::string> written;    // then, the flusher having looked
    uint64_t counted = 0;                // counted without a line, after the lines
  };
  const std::string count = "Thing happened: ... (";
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"exactly one held back",
       {{"one written, one held back", 0, 2, {"Thing happened: 0"}},
        {"not before the interval ends", 9, 0, {}},
        {"its count when it ends", 1, 0, {count + "1 more like this since the last line)"}},
        {"nothing more", 10, 0, {}}}},
      {"a later interval after a count line",
       {{"held back", 0, 3, {"Thing happened: 0"}},
        {"their count", 10, 0, {count + "2 more like this since the last line)"}},
        {"a later interval holds one back", 5, 2, {"Thing happened: 3"}},
        {"not before it ends", 9, 0, {}},
        {"its count too", 1, 0, {count + "1 more like this since the last line)"}},
        {"and a third", 30, 4, {"Thing happened: 5"}},
        {"its count as well", 10, 0, {count + "3 more like this since the last line)"}}}},
      {"a count carried by the next line",
       {{"held back", 0, 2, {"Thing happened: 0"}},
        {"the next interval's line carries it", 10, 1,
         {"Thing happened: 2 (1 more like this since the last line)"}},
        {"nothing left to write", 10, 0, {}}}},
      {"counted after a line written",
       {{"one written, five counted", 0, 1, {"Thing happened: 0"}, 5},
        {"not before the interval ends", 9, 0, {}},
        {"their count when it ends", 1, 0, {count + "5 more like this since the last line)"}}}},
      {"counted, then carried by the next line",
       {{"one written, three counted", 0, 1, {"Thing happened: 0"}, 3},
        {"the next interval's line carries them", 10, 1,
         {"Thing happened: 1 (3 more like this since the last line)"}},
        {"nothing left to write", 10, 0, {}}}},
      {"counted with no interval open",
       {{"written at once", 0, 0, {count + "4 more like this since the last line)"}, 4},
        {"a line after it stands alone", 1, 1, {"Thing happened: 0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepClock clock;
    HeldFlusher held(&clock);
    LimitedLine line(google::GLOG_INFO, "Thing happened: ", seconds(10), 1, [&] { return clock.Now(); },
                     &held.flusher);
    testing_support::LogCapture log;
    int taken = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      log.Clear();
      clock.Advance(seconds(step.advance_s));
      for (int i = 0; i < step.lines; ++i, ++taken) LOG_LIMITED(line.Take()) << "Thing happened: " << taken;
      line.Count(step.counted);
      held.flusher.FlushDue();
      EXPECT_EQ(log.Matching("Thing happened"), step.written);
    }
  }
}

// When the thread that writes the counts cannot be started, lines are still
// written and never throw, the counts due are written with the next line
// taken (of any kind), and one line says so, once.
TEST(HeldBackFlusherTest, WithoutItsThreadTheNextLineWritesTheCountsDue) {
  StepClock clock;
  int starts = 0;
  HeldBackFlusher flusher({seconds(1),
                           [&](std::function<void()>) -> std::thread {
                             ++starts;
                             throw std::system_error(EAGAIN, std::generic_category(), "no thread");
                           },
                           [&] { return clock.Now(); }});
  const auto now = [&] { return clock.Now(); };
  LimitedLine first(google::GLOG_INFO, "First: ", seconds(10), 1, now, &flusher);
  LimitedLine second(google::GLOG_INFO, "Second: ", seconds(10), 1, now, &flusher);
  testing_support::LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(LOG_LIMITED(first.Take()) << "First: " << i);
  for (int i = 0; i < 2; ++i) EXPECT_NO_THROW(LOG_LIMITED(second.Take()) << "Second: " << i);
  EXPECT_TRUE(flusher.Unstarted());
  clock.Advance(seconds(10));
  LOG_LIMITED(second.Take()) << "Second: " << 2;
  // Once more, a line held back alone.
  LOG_LIMITED(first.Take()) << "First: " << 3;
  LOG_LIMITED(first.Take()) << "First: " << 4;
  clock.Advance(seconds(10));
  LOG_LIMITED(second.Take()) << "Second: " << 3;
  EXPECT_THAT(log.Matching(": "),
              testing::ElementsAre("First: 0",
                                   testing::HasSubstr("Failed to start the thread that writes the counts of held-back "
                                                      "log lines (no thread: "),
                                   "Second: 0", "First: ... (2 more like this since the last line)",
                                   "Second: 2 (1 more like this since the last line)", "First: 3",
                                   "First: ... (1 more like this since the last line)", "Second: 3"));
  EXPECT_EQ(starts, 1);
}

// Lines destroyed, from several threads, while the flusher keeps asking them
// for their counts (their intervals never end on the stopped clock): no flush
// touches a line once it is gone, and the flusher is left with nothing.
TEST(HeldBackFlusherTest, LinesDestroyedWhileTheFlusherAsksThemAreLeftAlone) {
  HeldBackFlusher flusher({std::chrono::nanoseconds(1), nullptr, nullptr});
  StepClock clock;
  testing_support::LogCapture log;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) {
        LimitedLine line(google::GLOG_INFO, "Thing happened: ", std::chrono::nanoseconds(1), 1,
                         [&] { return clock.Now(); }, &flusher);
        LOG_LIMITED(line.Take()) << "Thing happened: " << i;
        LOG_LIMITED(line.Take()) << "Thing happened: " << i;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(flusher.WaitIdle(std::chrono::minutes(1)));
  EXPECT_EQ(log.Count("Thing happened: ..."), 0u);
  EXPECT_EQ(log.Count("Thing happened: "), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace base
}  // namespace mirafs
