/*
 * These tests cover RuntimeMonitor's measurement of the folder named by FLAGS_common_log_dir.
 * CalLogAllFileSize walks that folder and stores a total, which GetLogAllFileSize reads back; the
 * same total goes to the mirafs_log_size gauge unless metrics are switched off. Each test gets its
 * own temp dir, whose "log" subfolder becomes the flag, and the saved flags are restored
 * afterwards. The cases cover symlinks, empty and missing folders, logged errors with escaped
 * paths, a permission failure seen by an unprivileged child process, the Start/Stop states and the
 * interval fallback.
 */
#include "mountwarden/runtime_monitor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/common_flags.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

// Returns the gauge value of the FastTags() series, or -1 when no series comes back, so a missing
// series is not mistaken for a real zero.
double LogSizeGauge() {
  auto series = metrics_Gauge::METRICS_mirafs_log_size->GetMetrics(FastTags(), true);
  return series ? series->GetValue() : -1;
}

class RuntimeMonitorTest : public ::testing::Test {
 protected:
  // An ASSERT here ends the test before any body runs. The flag is pointed at the fresh folder
  // before a test builds its monitor.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(log_dir());
    FLAGS_common_log_dir = log_dir().string();
  }
  fs::path log_dir() const { return dir_ / "log"; }

  // Puts back every flag a test changes, such as the interval or the metrics switch, when the
  // fixture is destroyed.
  gflags::FlagSaver flags_;
  TempDir dir_;
};

TEST_F(RuntimeMonitorTest, SumsRegularFilesOfEverySubFolder) {
  WriteFile(log_dir() / "a.log", std::string(100, 'a'));
  WriteFile(log_dir() / "mountwarden/b.log", std::string(20, 'b'));
  WriteFile(log_dir() / "x/y/z/c.log", std::string(3, 'c'));
  WriteFile(dir_ / "outside/target.log", std::string(1000, 't'));
  WriteFile(dir_ / "outside/dir/hidden.log", std::string(5000, 'h'));
  fs::create_symlink(dir_ / "outside/target.log", log_dir() / "link-to-file");
  fs::create_directory_symlink(dir_ / "outside/dir", log_dir() / "link-to-dir");
  fs::create_symlink(dir_ / "outside/gone", log_dir() / "dangling");
  fs::create_directories(log_dir() / "empty");

  RuntimeMonitor monitor;
  monitor.CalLogAllFileSize();
  // The three regular files add 100 + 20 + 3. The file symlink adds its 1000-byte target, and the
  // 5000 bytes behind the folder link are not counted. The dangling link and the empty folder add
  // nothing, so the total is 1123.
  EXPECT_EQ(monitor.GetLogAllFileSize(), 100u + 20u + 3u + 1000u);  // the linked folder is not entered
  EXPECT_EQ(LogSizeGauge(), 1123);
}

TEST_F(RuntimeMonitorTest, EmptyFolderIsZero) {
  // The gauge is preset to 55, so the check below shows that the pass writes 0 over it instead of
  // leaving the old value.
  metrics_Gauge::METRICS_mirafs_log_size->GetMetrics(FastTags(), true)->Set(55);
  RuntimeMonitor monitor;
  monitor.CalLogAllFileSize();
  EXPECT_EQ(monitor.GetLogAllFileSize(), 0u);
  EXPECT_EQ(LogSizeGauge(), 0);
}

TEST_F(RuntimeMonitorTest, MissingFolderKeepsTheLastTotal) {
  WriteFile(log_dir() / "a.log", std::string(10, 'a'));
  RuntimeMonitor monitor;
  monitor.CalLogAllFileSize();
  ASSERT_EQ(monitor.GetLogAllFileSize(), 10u);
  fs::remove_all(log_dir());
  LogCapture log;
  // Each failing pass logs one ENOENT error (errno 2), so two passes give two lines. The earlier
  // total of 10 survives in both the monitor and the gauge.
  monitor.CalLogAllFileSize();
  monitor.CalLogAllFileSize();
  EXPECT_EQ(log.Count("Failed to open log directory \"" + log_dir().string() +
                          "\", error: 2 \"No such file or directory\"",
                      google::GLOG_ERROR),
            2u);
  EXPECT_EQ(monitor.GetLogAllFileSize(), 10u);
  EXPECT_EQ(LogSizeGauge(), 10);

  // A monitor that has never had a successful pass reports 0.
  RuntimeMonitor never;
  never.CalLogAllFileSize();
  EXPECT_EQ(never.GetLogAllFileSize(), 0u);
}

TEST_F(RuntimeMonitorTest, MetricsOffStillMeasures) {
  WriteFile(log_dir() / "a.log", std::string(7, 'a'));
  metrics_Gauge::METRICS_mirafs_log_size->GetMetrics(FastTags(), true)->Set(99);
  // With metrics off the total is still measured, but the gauge keeps the 99 set above.
  FLAGS_mountwarden_enable_metrics = false;
  RuntimeMonitor monitor;
  monitor.CalLogAllFileSize();
  EXPECT_EQ(monitor.GetLogAllFileSize(), 7u);
  EXPECT_EQ(LogSizeGauge(), 99);
}

TEST_F(RuntimeMonitorTest, QuotedPathsEscapeQuotesAndBackslashes) {
  // The folder is never created, so the pass fails with errno 2. The log line must show the quote
  // as \" and the backslash as \\.
  const fs::path odd = dir_ / "we\"ird\\dir";
  FLAGS_common_log_dir = odd.string();
  RuntimeMonitor monitor;
  LogCapture log;
  monitor.CalLogAllFileSize();
  EXPECT_THAT(log.Lines().at(0).second, testing::HasSubstr("Failed to open log directory \"" + dir_.path().string() +
                                                           "/we\\\"ird\\\\dir\", error: 2"));
}

// Runs `fn` in a child process that has given up root, and returns its exit
// code (the permission tests need a user that permissions apply to).
template <typename Fn>
int AsNobody(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is dropped before the user, since after setuid the process may no longer change
    // its group. Exit code 100 marks a failed drop.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 101 marks a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(RuntimeMonitorTest, UnreadableSubFolderFailsThePass) {
  WriteFile(log_dir() / "a.log", "a");
  fs::create_directories(log_dir() / "locked");
  WriteFile(log_dir() / "locked/b.log", "b");
  // The outer folders are opened to others for reading and traversal, while "locked" stays
  // owner-only. The child, running as uid 65534, can therefore list log but not locked.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(log_dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(log_dir() / "locked", fs::perms::owner_all);
  const std::string dir = log_dir().string();
  const int rc = AsNobody([&dir] {
    uint64_t total = 0;
    std::string error;
    // A sum that succeeds fails the check with 1. The error must name the top folder with errno
    // 13.
    if (SumRegularFileSizes(dir, &total, &error)) return 1;
    const std::string expected = "Failed to recursively traverse directory \"" + dir + "\", error: 13 \"Permission denied\"";
    return error == expected ? 0 : 2;
  });
  // Exit code 100 means privileges could not be dropped, so the test is skipped.
  if (rc == 100) GTEST_SKIP() << "cannot drop privileges to test a permission failure";
  EXPECT_EQ(rc, 0);
}

TEST_F(RuntimeMonitorTest, StartsMeasuresAndStops) {
  WriteFile(log_dir() / "a.log", std::string(42, 'a'));
  FLAGS_common_runtime_monitor_check_interval_ms = 3600 * 1000;  // one measurement, then a long wait
  RuntimeMonitor monitor;
  LogCapture log;
  EXPECT_EQ(monitor.Start(), 0);
  // The monitor is already kRunning, so the second Start returns 1 and logs the warning counted
  // below.
  EXPECT_EQ(monitor.Start(), 1);
  EXPECT_EQ(log.Count("Failed to start RuntimeMonitor@", google::GLOG_WARNING), 1u);
  EXPECT_EQ(log.Count(", due to being unable to switch state from Stopped to Running, state: kRunning"), 1u);
  // This polls for up to 6000 × 10 ms = 60 s for the first measurement to land.
  for (int i = 0; i < 6000 && monitor.GetLogAllFileSize() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(monitor.GetLogAllFileSize(), 42u);
  EXPECT_EQ(monitor.Stop(), 0);  // ends the hour-long wait at once
  // After a successful Stop, a second Stop returns 1 and logs one warning.
  EXPECT_EQ(monitor.Stop(), 1);
  EXPECT_EQ(log.Count("Failed to stop RuntimeMonitor@", google::GLOG_WARNING), 1u);
  EXPECT_EQ(log.Count("RunLoop started, interval: 3600000ms"), 1u);
  EXPECT_EQ(log.Count("RunLoop stopped, interval: 3600000ms"), 1u);
  EXPECT_EQ(log.Count("Succeed to start RuntimeMonitor@"), 1u);
  EXPECT_EQ(log.Count("Succeed to stop RuntimeMonitor@"), 1u);
}

TEST_F(RuntimeMonitorTest, NonPositiveIntervalIsOneSecond) {
  // Both 0 and -5 fall back to 1000 ms, while a positive 250 is kept as it is.
  for (int32_t flag : {0, -5}) {
    FLAGS_common_runtime_monitor_check_interval_ms = flag;
    EXPECT_EQ(RuntimeMonitor().check_interval_ms(), 1000);
  }
  FLAGS_common_runtime_monitor_check_interval_ms = 250;
  EXPECT_EQ(RuntimeMonitor().check_interval_ms(), 250);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
