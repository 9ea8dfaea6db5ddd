// The control socket's poller count and idle time-out: a count out of range
// is said, with the count used, and the socket serves with it; an idle
// time-out of 0 or below (none) is said.
#include <functional>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "mountwarden/mountwarden_flags.h"
#include "mountwarden/mountwarden.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

using testing_support::LogCapture;

// A monitor started with `set_flag` applied in a tree of its own (a monitor
// keeps its leader lock for the process's life): it writes `line` (nullptr:
// none) as its one WARNING holding `kind`, and its control socket serves.
void StartSaying(const std::function<void()>& set_flag, const char* kind, const char* line) {
  testing_support::TempDir root;
  ASSERT_TRUE(root.ok());
  testing_support::UseMonitorTree(root.path());
  set_flag();
  LogCapture logs;
  MountWarden monitor{MountWarden::Opts()};
  ASSERT_TRUE(monitor.Init().IsOk());
  EXPECT_EQ(logs.Count(kind, google::GLOG_WARNING), line != nullptr ? 1u : 0u);
  if (line != nullptr) {
    EXPECT_EQ(logs.Count(line, google::GLOG_WARNING), 1u);
  }
  EXPECT_TRUE(testing_support::AnswersVersionRequest(root / "work/socket/mountwarden.socket"));
  EXPECT_TRUE(monitor.StopAllServices().IsOk());
}

TEST(PollerCountTest, ACountOutOfRangeIsSaidWithTheCountUsed) {
  gflags::FlagSaver saver;
  const struct {
    const char* what;
    int32_t count;
    const char* line;  // the WARNING, or nullptr for none
  } cases[] = {
      {"zero", 0, "common_socket_poller_num 0 is out of range, using 1"},
      {"below zero", -7, "common_socket_poller_num -7 is out of range, using 1"},
      {"one", 1, nullptr},
      {"above the most", 1025, "sockline: poller count 1025 is out of range, using 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartSaying([&] { FLAGS_common_socket_poller_num = c.count; }, "is out of range, using", c.line);
  }
}

TEST(PollerCountTest, AnIdleTimeOutOfZeroOrBelowIsSaid) {
  gflags::FlagSaver saver;
  const struct {
    const char* what;
    int64_t seconds;
    const char* line;  // the WARNING, or nullptr for none
  } cases[] = {
      {"zero", 0,
       "mountwarden_socket_idle_timeout_sec 0 is 0 or below: idle control-socket connections are never closed"},
      {"below zero", -3,
       "mountwarden_socket_idle_timeout_sec -3 is 0 or below: idle control-socket connections are never closed"},
      {"one", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartSaying([&] { FLAGS_mountwarden_socket_idle_timeout_sec = c.seconds; }, "mountwarden_socket_idle_timeout_sec",
                c.line);
  }
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
