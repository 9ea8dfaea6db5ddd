// The daemon stays responsive while a script or a mount keeper hangs, and
// stops while one does.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "tests/support/daemon_harness.h"

namespace mirafs {
namespace {

using testing::HasSubstr;
using testing_support::DaemonHarness;
using testing_support::ReadFile;
using testing_support::WaitFor;

std::string Resp(const std::string& code, const std::string& message) {
  return R"({"messageType":"UDSRESP","resp":{"status":{"code":")" + code + R"(","message":")" + message + R"("}}})";
}

std::string Heartbeat(const std::string& name, bool mounts) {
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + name +
         R"(","isExistMountpoint":)" + (mounts ? "true" : "false") + "}}";
}

const char kStartObx[] = R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"obx"}})";
const char kVersion[] = R"({"messageType":"GETVERSIONREQ"})";

// Whether process `pid` is gone (or a zombie left for its parent).
bool ProcessGone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

pid_t HangingChild(const DaemonHarness& d) {
  pid_t pid = 0;
  WaitFor([&] { return (pid = std::atoi(ReadFile(d.root() / "hang.pid").c_str())) > 0; });
  return pid;
}

// A start script that hangs is killed with its process group, the child it
// left included, at the time limit, and the start fails. A limit of zero or
// less is taken as one second, never as no limit.
TEST(LivenessTest, HungStartScriptIsKilledAtItsTimeLimit) {
  const struct {
    const char* what;
    const char* limit;
    const char* applied;
  } cases[] = {
      {"two seconds", "2", "2s"},
      {"zero", "0", "1s"},
      {"negative", "-5", "1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHarness d;
    ASSERT_TRUE(d.Start({std::string("--mountwarden_script_time_limit_sec=") + c.limit}, {"MW_START_HANG=1"}));
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    auto start = std::async(std::launch::async, [&] { return d.Request(kStartObx, 60000); });
    const pid_t child = HangingChild(d);
    ASSERT_GT(child, 0) << d.Log();
    EXPECT_EQ(start.get(), Resp("EBADSYSTEM", "Monitor Operation Failed"));
    EXPECT_THAT(d.Log(), HasSubstr(std::string("start_mountkeeper.sh\" ran past its time limit of ") + c.applied +
                                   ", killed its process group"));
    EXPECT_THAT(d.Log(), HasSubstr("Failed to execute start mountkeeper command"));
    const bool gone = WaitFor([&] { return ProcessGone(child); });
    EXPECT_TRUE(gone) << "the script's child outlived the time limit";
    if (!gone) ::kill(child, SIGKILL);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Log();
  }
}

// A time limit far beyond any clock's range is taken as a very long one: the
// script runs and its result is reported as usual.
TEST(LivenessTest, HugeScriptTimeLimitStillRunsTheScript) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_script_time_limit_sec=9223372036854775807"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(d.Request(kStartObx), Resp("OK", "Success")) << d.Log();
  EXPECT_THAT(ReadFile(d.root() / "pids/obx"), testing::Not(testing::IsEmpty()));
  EXPECT_THAT(d.Log(), testing::Not(HasSubstr("ran past its time limit")));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Log();
}

// While a start script hangs (default time limit) other requests are
// answered; a stop signal ends the script and the daemon.
TEST(LivenessTest, StopEndsAHungScriptAndExits) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({}, {"MW_START_HANG=1"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  auto start = std::async(std::launch::async, [&] { return d.Request(kStartObx, 60000); });
  const pid_t child = HangingChild(d);
  ASSERT_GT(child, 0) << d.Log();
  EXPECT_EQ(d.Request(Heartbeat("nevo", true), 5000), Resp("OK", "Success"));
  EXPECT_EQ(d.Request(kVersion, 5000), Resp("OK", common::kReleaseVersion));
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the script ended early";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr("start_mountkeeper.sh\" ended because the monitor is stopping"));
  EXPECT_NE(start.get(), Resp("OK", "Success"));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); }));
}

// The cleaning pass talks to an idle keeper that accepts and never answers
// without holding the daemon table: heartbeats are answered meanwhile.
TEST(LivenessTest, SilentKeeperDoesNotStallHeartbeats) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=1",
                       "--mountwarden_clean_daemon_interval_sec=1", "--common_uds_recv_timeout_ms=20000"},
                      {"MW_FAKE_ANSWER=never"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(d.Request(kStartObx), Resp("OK", "Success"));
  // The freeze request reached the keeper and waits for a reply that never
  // comes.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(d.root() / "events.obx").find("UNANSWERED") != std::string::npos; }))
      << d.Log();
  for (const char* name : {"nevo", "obx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d.Request(Heartbeat(name, false), 5000), Resp("OK", "Success"));
  }
  EXPECT_EQ(d.Request(kVersion, 5000), Resp("OK", common::kReleaseVersion));
  EXPECT_EQ(d.Log().find("Failed to send set state request to mountkeeper, instance_name: obx"), std::string::npos)
      << "the exchange ended before the heartbeats were sent";
  // With the keeper gone the exchange fails and the daemon stops.
  ::kill(std::atoi(ReadFile(d.root() / "pids/obx").c_str()), SIGKILL);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Log();
}

TEST(LivenessTest, ScriptLogFolderIsPrivateAndALinkedLogIsRefused) {
  DaemonHarness d;
  const mode_t old_mask = umask(0);
  const bool started = d.Start();
  umask(old_mask);
  ASSERT_TRUE(started);
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  struct stat st;
  ASSERT_EQ(stat((d.root() / "log/mountwarden").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  testing_support::WriteFile(d.root() / "outside", "kept\n");
  std::filesystem::create_symlink(d.root() / "outside", d.root() / "log/mountwarden/start_mountkeeper.log");
  EXPECT_EQ(d.Request(kStartObx), Resp("EBADSYSTEM", "Monitor Operation Failed"));
  EXPECT_THAT(d.Log(), HasSubstr("open log: Too many levels of symbolic links"));
  EXPECT_EQ(ReadFile(d.root() / "outside"), "kept\n");
  EXPECT_TRUE(std::filesystem::is_symlink(d.root() / "log/mountwarden/start_mountkeeper.log"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Log();
}

TEST(LivenessTest, PoolModeOutsideFaasRefusesToStart) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_enable_pool_mode=true"}));
  EXPECT_EQ(d.WaitExit(), 1) << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr("pool_config_error=invalid_config deploy_mode=default "
                                 "expected=faas_with_matching_unsigned_combination_maps"));
  EXPECT_FALSE(std::filesystem::exists(d.control_socket()));
}

}  // namespace
}  // namespace mirafs
