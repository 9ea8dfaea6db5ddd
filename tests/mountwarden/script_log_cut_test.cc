// The cut of a script log after each script run, as the log tells of it.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mountwarden/keeper_lines.h"
#include "mountwarden/mountwarden.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

// A cut that fails (its log is not there) is told in two lines, the command
// and then the reason; the pass that runs many scripts repeats them, and the
// reason is written exactly when the line it follows is, directly after it.
TEST(ScriptLogCutTest, TheReasonOfAFailedCutIsLimitedWithTheLineItFollows) {
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  KeeperLines::Clock::time_point now{std::chrono::seconds(1000)};
  KeeperLines lines([&] { return now; });
  testing_support::LogCapture log;
  constexpr size_t kCuts = 3 * kKeeperLinesPerInterval;
  for (size_t i = 0; i < kCuts; ++i) ShellLogControl(dir.path(), "missing.log", &lines);
  now += kKeeperLineInterval;
  ShellLogControl(dir.path(), "missing.log", &lines);

  const std::string command = "Failed to execute shell command: ";
  const std::string reason =
      "Failed to cut script log \"" + (dir / "mountwarden/missing.log").string() + "\": open: ";
  std::vector<std::string> told;
  for (const auto& [severity, message] : log.Lines()) {
    if (message.rfind(command, 0) == 0 || message.rfind("Failed to cut script log ", 0) == 0) {
      told.push_back(message);
    }
  }
  ASSERT_FALSE(told.empty());
  ASSERT_EQ(told.size() % 2, 0u) << testing::PrintToString(told);
  for (size_t i = 0; i < told.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_THAT(told[i], testing::StartsWith(command));
    EXPECT_THAT(told[i + 1], testing::StartsWith(reason));
  }
  // Bounded: not every cut of the first interval, and the next interval's
  // first line carries the count of those held back.
  EXPECT_LT(told.size() / 2, kCuts + 1);
  EXPECT_THAT(told[told.size() - 2], testing::EndsWith(" more like this since the last line)"));
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
