/*
 * Tests the component lifecycle helpers. It covers printing of State and MountStatus, the
 * compare-and-swap SwitchState, and the StartSwitch, StopSwitch and FinishStopSwitch wrappers that
 * log a standard line when refused. Each table case builds its own atomic word and LogCapture, so
 * the state after the call and the exact line and severity logged are checked in isolation. A
 * final test races eight threads on one word to show that only one switch wins.
 */
#include "common/state.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace mirafs {
namespace {

// Renders a value through its operator<<, so the test sees the exact name a log line would show.
template <typename T>
std::string Print(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(StateTest, PrintsByName) {
  using common::MountStatus;
  using common::State;
  // The casts pin the numeric values: State 1 to 3 are kStopped, kRunning and kStopping, and 0 has
  // no name of its own, so it prints kUnknown. MountStatus 0 to 2 are named, and 3 prints
  // kUnknown.
  EXPECT_EQ(Print(static_cast<State>(1)), "kStopped");
  EXPECT_EQ(Print(static_cast<State>(2)), "kRunning");
  EXPECT_EQ(Print(static_cast<State>(3)), "kStopping");
  EXPECT_EQ(Print(static_cast<State>(0)), "kUnknown");
  EXPECT_EQ(Print(static_cast<MountStatus>(0)), "kStatusNormal");
  EXPECT_EQ(Print(static_cast<MountStatus>(1)), "kStatusMounting");
  EXPECT_EQ(Print(static_cast<MountStatus>(2)), "kStatusUmounting");
  EXPECT_EQ(Print(static_cast<MountStatus>(3)), "kUnknown");
}

TEST(StateTest, SwitchIsCompareAndSwap) {
  // SwitchState moves the word from expected to desired only if it holds expected. On a mismatch
  // it returns false, stores the value it found through the last argument and leaves the word
  // unchanged.
  std::atomic<common::State> word{common::kStopped};
  common::State found = common::kStopped;
  EXPECT_FALSE(common::SwitchState(word, common::kRunning, common::kStopping, &found));
  EXPECT_EQ(found, common::kStopped);
  EXPECT_EQ(word.load(), common::kStopped);
  EXPECT_TRUE(common::SwitchState(word, common::kStopped, common::kRunning, &found));
  EXPECT_EQ(word.load(), common::kRunning);
}

// The start and stop discipline: one switch per call, a refusal leaves the
// word alone and logs the standard line with the class, the address and the
// state found, at the severity the component chose.
TEST(StateTest, SwitchLinesOfTheDiscipline) {
  using common::State;
  // kSelf only supplies an address. The expected lines carry it after "@" in the form operator<<
  // gives a pointer.
  const int kSelf = 0;
  const void* self = &kSelf;
  std::ostringstream addr;
  addr << self;
  const std::string at = "@" + addr.str();
  enum Op { kStart, kStop, kFinishStop };
  struct Case {
    const char* what;
    Op op;
    const char* cls;
    int severity;
    State initial;
    bool switched;
    State after;
    std::string line;  // empty: nothing logged
  };
  // Each suffix names the transition the call attempts, whatever state was found: start Stopped to
  // Running, stop Running to Stopping, finish Stopping to Stopped.
  const std::string from_stopped = ", due to being unable to switch state from Stopped to Running, state: ";
  const std::string from_running = ", due to being unable to switch state from Running to Stopping, state: ";
  const std::string from_stopping = ", due to being unable to switch state from Stopping to Stopped, state: ";
  // Refusals log at the severity passed in. FinishStopSwitch takes no severity, and its refusal is
  // expected at ERROR.
  const Case cases[] = {
      {"start", kStart, "LogCleaner", google::GLOG_WARNING, common::kStopped, true, common::kRunning, ""},
      {"second start", kStart, "LogCleaner", google::GLOG_WARNING, common::kRunning, false, common::kRunning,
       "Failed to start LogCleaner" + at + from_stopped + "kRunning"},
      {"start while stopping", kStart, "HeartBeat", google::GLOG_ERROR, common::kStopping, false,
       common::kStopping, "Failed to start HeartBeat" + at + from_stopped + "kStopping"},
      {"stop", kStop, "RuntimeMonitor", google::GLOG_WARNING, common::kRunning, true, common::kStopping, ""},
      {"stop of a stopped one", kStop, "LogCleaner", google::GLOG_WARNING, common::kStopped, false,
       common::kStopped, "Failed to stop LogCleaner" + at + from_running + "kStopped"},
      {"finish stop", kFinishStop, "LogCleaner", google::GLOG_ERROR, common::kStopping, true, common::kStopped,
       ""},
      {"finish stop changed meanwhile", kFinishStop, "LogCleaner", google::GLOG_ERROR, static_cast<State>(0),
       false, static_cast<State>(0), "Failed to stop LogCleaner" + at + from_stopping + "kUnknown"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's line out of the next case's count.
    testing_support::LogCapture logs;
    std::atomic<State> word{c.initial};
    bool switched = false;
    switch (c.op) {
      case kStart: switched = common::StartSwitch(word, c.cls, self, c.severity); break;
      case kStop: switched = common::StopSwitch(word, c.cls, self, c.severity); break;
      case kFinishStop: switched = common::FinishStopSwitch(word, c.cls, self); break;
    }
    EXPECT_EQ(switched, c.switched) << c.what;
    EXPECT_EQ(word.load(), c.after) << c.what;
    const auto lines = logs.Lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    // A refusal logs exactly one line and a successful switch logs none.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].first, c.severity) << c.what;
    EXPECT_EQ(lines[0].second, c.line) << c.what;
  }

  testing_support::LogCapture logs;
  // The success lines are separate calls and are logged at INFO.
  common::LogStarted("LogCleaner", self);
  common::LogStopped("LogCleaner", self);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(static_cast<int>(google::GLOG_INFO), "Succeed to start LogCleaner" + at));
  EXPECT_EQ(lines[1], std::make_pair(static_cast<int>(google::GLOG_INFO), "Succeed to stop LogCleaner" + at));
}

TEST(StateTest, ExactlyOneConcurrentStartWins) {
  std::atomic<common::State> word{common::kStopped};
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads race from Stopped to Running on one word. The compare-and-swap lets exactly one
  // succeed, and a null found pointer is accepted.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (common::SwitchState(word, common::kStopped, common::kRunning, nullptr)) wins++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace mirafs
