// The real daemon in a temporary tree, driven over its control socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "mountwarden/keeper_lines.h"
#include "platform/sockline/socket_file.h"
#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/limited_lines.h"
#include "tests/support/lock_holder.h"
#include "tests/support/unix_sockets.h"

namespace mirafs {
namespace {

using testing_support::CountedBy;
using testing_support::DaemonHarness;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WaitsForALock;

std::string Resp(const std::string& code, const std::string& message) {
  return R"({"messageType":"UDSRESP","resp":{"status":{"code":")" + code + R"(","message":")" + message + R"("}}})";
}

const char kUnparsable[] = "The transmitted message could not be parsed";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string Heartbeat(const std::string& name, bool mounts) {
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + name +
         R"(","isExistMountpoint":)" + (mounts ? "true" : "false") + "}}";
}

// Runs curl against the daemon's metrics socket; returns the HTTP code and the
// body separated by a line "CODE <n>".
std::string Scrape(const std::filesystem::path& socket, const std::string& path) {
  std::string cmd = "curl -s --max-time 10 -w '\nCODE %{http_code}' --unix-socket '" + socket.string() +
                    "' 'http://localhost" + path + "' 2>&1";
  return testing_support::CommandOutput(cmd);
}

TEST(DaemonTest, AnswersEveryRequestTypeOnce) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitReady()) << d.Log();

  struct Case {
    const char* what;
    std::string request;
    std::string reply;  // exact text, or a prefix when `prefix` is set
    bool prefix;
  };
  const Case cases[] = {
      {"version", R"({"messageType":"GETVERSIONREQ"})", Resp("OK", common::kReleaseVersion), false},
      {"empty", "", Resp("INVALIDARGUMENT", kUnparsable), false},
      {"not json", "hello", Resp("INVALIDARGUMENT", kUnparsable), false},
      {"zero with a large exponent under an unknown key", R"({"messageType":"GETVERSIONREQ","x":0.00E+99})",
       Resp("OK", common::kReleaseVersion), false},
      {"zero with two exponents", R"({"messageType":"GETVERSIONREQ","x":0e400e1})", Resp("INVALIDARGUMENT", kUnparsable),
       false},
      {"no type", R"({"getFlagReq":{}})", Resp("INVALIDARGUMENT", kUnparsable), false},
      {"unknown enumerator", R"({"messageType":"NOPE"})", Resp("INVALIDARGUMENT", kUnparsable), false},
      {"missing required body field", R"({"messageType":"GETFLAGREQ","getFlagReq":{"flagName":"v"}})",
       Resp("INVALIDARGUMENT", kUnparsable), false},
      {"type not served", R"({"messageType":"MOUNTREQ"})", Resp("INVALIDARGUMENT", kUnparsable), false},
      {"reply type", R"({"messageType":"UDSRESP"})", Resp("INVALIDARGUMENT", kUnparsable), false},
      {"pool acquire", R"({"messageType":"ACQUIREDAEMONREQ"})", Resp("ENOTSUPPORTED", "pool mode is disabled"), false},
      {"pool state", R"({"messageType":"GETPOOLSTATEREQ"})", Resp("ENOTSUPPORTED", "pool mode is disabled"), false},
      {"get flag without body", R"({"messageType":"GETFLAGREQ"})",
       R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"INVALIDARGUMENT","message":"invalid argument"}}})",
       false},
      {"get unknown flag", R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":"nope","type":""}})",
       R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"EBADREQ","message":"flag not found"}}})", false},
      {"get one flag",
       R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":"mountwarden_pool_memory_max_bytes","type":""}})",
       R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"OK","message":"Success"},"flagInfo":[{"flagName":"mountwarden_pool_memory_max_bytes","flagType":"string","hasValidator":false,"defaultValue":"nevo=107374182400,obx=107374182400","currentValue":"nevo=107374182400,obx=107374182400","isDefault":true,"description":"aggregate systemd slice MemoryMax bytes by combination; zero means unlimited")",
       true},
      {"set flag without body", R"({"messageType":"SETFLAGREQ"})", Resp("INVALIDARGUMENT", "invalid argument"), false},
      {"set flag without validator",
       R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"common_deploy_mode","flagValue":"krell","type":"","force":false}})",
       Resp("EBADREQ", "no validator"), false},
      {"set flag with validator",
       R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"mountwarden_enable_kernel_metrics","flagValue":"true","type":"","force":false}})",
       Resp("OK", "Success"), false},
      {"set flag forced",
       R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"common_enable_heartbeat","flagValue":"true","type":"","force":true}})",
       Resp("OK", "Success"), false},
      {"set flag bad value",
       R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"v","flagValue":"abc","type":"","force":false}})",
       Resp("EBADREQ", "invalid value"), false},
      {"flagfile is never set",
       R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"flagfile","flagValue":"/etc/passwd","type":"","force":true}})",
       Resp("EBADREQ", "no validator"), false},
      {"heartbeat", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"obx","isExistMountpoint":false}})",
       Resp("OK", "Success"), false},
      {"heartbeat with bad name",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"../x","isExistMountpoint":false}})",
       Resp("INVALIDARGUMENT", "invalid argument"), false},
      {"restart event", R"({"messageType":"REPORTMOUNTKEEPEREVENTREQ","reportMountkeeperEventReq":{"event":"RESTART","mountkeeperPid":1234,"instanceName":"obx"}})",
       Resp("OK", "Success"), false},
      {"restart event without body", R"({"messageType":"REPORTMOUNTKEEPEREVENTREQ"})",
       Resp("INVALIDARGUMENT", "invalid argument"), false},
      {"util report", R"({"messageType":"REPORTQUARNUTILEXECMSG","reportQuarnUtilExecMsgReq":{"execMode":"mount","errorCode":"12","errorMsg":""}})",
       Resp("OK", "Success"), false},
      // Only exactly "0" is success; "00" is an error code like any other.
      {"util report success", R"({"messageType":"REPORTQUARNUTILEXECMSG","reportQuarnUtilExecMsgReq":{"execMode":"umount","errorCode":"0","errorMsg":""}})",
       Resp("OK", "Success"), false},
      {"util report double zero", R"({"messageType":"REPORTQUARNUTILEXECMSG","reportQuarnUtilExecMsgReq":{"execMode":"mount","errorCode":"00","errorMsg":""}})",
       Resp("OK", "Success"), false},
      {"util report without body", R"({"messageType":"REPORTQUARNUTILEXECMSG"})",
       Resp("INVALIDARGUMENT", "invalid argument"), false},
      {"stop tracer", R"({"messageType":"REPORTSTOPKMODTRACER"})", Resp("OK", "Success"), false},
      {"stop tracer again", R"({"messageType":"REPORTSTOPKMODTRACER"})", Resp("OK", "Success"), false},
      {"mount trace", R"({"messageType":"REPORTMOUNTTRACEREQ","mountTraceReportReq":{"phaseLatencyUs":{"connect":"12"}}})",
       Resp("OK", "Success"), false},
      {"mount trace without body", R"({"messageType":"REPORTMOUNTTRACEREQ"})",
       Resp("INVALIDARGUMENT", "invalid argument"), false},
      {"start without body", R"({"messageType":"STARTMOUNTKEEPERREQ"})", Resp("INVALIDARGUMENT", "invalid argument"),
       false},
      {"start unknown instance", R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo2"}})",
       Resp("EBADSYSTEM", "Invalid Argument"), false},
      {"start without name", R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{}})",
       Resp("EBADSYSTEM", "Invalid Argument"), false},
      {"start with shell text", R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo","deployMode":"$(touch pwned)`touch pwned2`"}})",
       Resp("INVALIDARGUMENT", "invalid argument"), false},
      {"check mount without body", R"({"messageType":"CHECKMOUNTREQ"})",
       R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"INVALIDARGUMENT","message":"invalid argument"}}})",
       false},
      {"check mount outside krell",
       R"({"messageType":"CHECKMOUNTREQ","mountReq":{"mountInfo":{"instanceName":"nevo","vip":"v","mountpoint":"/m"}}})",
       R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"INVALIDARGUMENT","message":"Only krell mode support check mount request"}}})",
       false},
  };
  for (const auto& c : cases) {
    std::string reply = d.Request(c.request);
    if (c.prefix) {
      EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.what << "\n" << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.what;
    }
  }
  // Every served request got exactly one reply line of its own; a second
  // request on one connection is served as well.
  std::string log = d.Log();
  EXPECT_NE(log.find("Failed to process socket request, error: unkown message type: 1"), std::string::npos);
  EXPECT_NE(log.find("Received heartbeat from new mountkeeper: obx"), std::string::npos);
  EXPECT_NE(log.find("Succeed to report mountkeeper restart metricm, restart_rmsg: default"), std::string::npos);
  EXPECT_NE(log.find("Succeed to report quarn util exec error msg metric: mount, 12, unknown"), std::string::npos);
  EXPECT_NE(log.find("Succeed to report quarn util exec error msg metric: mount, 00, unknown"), std::string::npos);
  EXPECT_EQ(log.find("Succeed to report quarn util exec error msg metric: umount"), std::string::npos);
  EXPECT_NE(log.find("Received mount trace report: trace_id=unknown instance=unknown vip=unknown "
                     "mountpoint=unknown result=255 total_us=0"),
            std::string::npos);
  EXPECT_EQ(Count(log, "INFO: stop kmod tracer"), 2u);
  EXPECT_EQ(Count(log, "No extra argument is expected, ignore it"), 0u);
  // Nothing from the request ran in a shell, and no script ran at all.
  EXPECT_FALSE(std::filesystem::exists(d.root() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(d.work() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(d.root() / "pids"));

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_NE(d.Log().find("Succeed to stopped mountwarden"), std::string::npos);
}

TEST(DaemonTest, UserSignalsAreIgnoredAndStopSignalsStopInOrder) {
  for (int stop_signal : {SIGHUP, SIGINT, SIGTERM}) {
    DaemonHarness d;
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    d.Signal(SIGUSR1);
    d.Signal(SIGUSR2);
    ASSERT_TRUE(d.WaitLog("User defined signal 2, ignored"));
    EXPECT_NE(d.Log().find("Caught unexpected signal: User defined signal 1, ignored"), std::string::npos);
    EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
    d.Signal(stop_signal);
    EXPECT_EQ(d.WaitExit(), 0) << stop_signal;
    std::string log = d.Log();
    size_t stopping = log.find("Stopping all services");
    size_t cleaner = log.find("Succeed to stop LogCleaner@");
    size_t stopped = log.find("Succeed to stopped mountwarden");
    EXPECT_NE(stopping, std::string::npos);
    EXPECT_LT(stopping, cleaner);
    EXPECT_LT(cleaner, stopped);
  }
}

TEST(DaemonTest, StartRequestRunsTheScriptWithItsArguments) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_metrics_agent_name=agent \"x\"",
                       "--mountwarden_mountkeeper_common_metrics_purge_metrics_timeout_ms=600000"},
                      {"MW_FAKE_METRICS=fake_keeper_up 1", "MW_FAKE_MOUNTS=10.0.0.1:/mnt/a"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo","deployMode":"krell"}})"),
            Resp("OK", "Success"));
  std::string args_file;
  for (auto& e : std::filesystem::directory_iterator(d.root())) {
    if (e.path().filename().string().rfind("start_args.", 0) == 0) args_file = e.path();
  }
  ASSERT_FALSE(args_file.empty());
  const std::string root = d.root().string();
  EXPECT_EQ(ReadFile(args_file),
            "--mountkeeper_combination_name=nevo\n--mountkeeper_support_instance_list=nevo\n"
            "--common_deploy_mode=krell\n--common_conf_dir=" + root + "/conf\n--common_work_dir=" + root +
                "/work\n--common_log_dir=" + root + "/log\n--common_socket_poller_num=2\n--wait_time_s=60\n"
                "--mountkeeper_metrics_agent_name=agent \"x\"\n--common_metrics_purge_metrics_timeout_ms=600000\n");
  EXPECT_TRUE(std::filesystem::is_directory(d.work() / "conf/nevo"));
  EXPECT_NE(ReadFile(d.root() / "log/mountwarden/start_mountkeeper.log").find("started nevo"), std::string::npos);
  std::string log = d.Log();
  EXPECT_NE(log.find("Succeed to start mountkeeper, combo_name: nevo"), std::string::npos);
  EXPECT_NE(log.find("Succeed to execute shell command: tail -n -10000 "), std::string::npos);
  // The started keeper reports in.
  EXPECT_TRUE(d.WaitLog("Received heartbeat from new mountkeeper: nevo"));

  // Pass-through options are read at each start; an empty deploy mode in the
  // request leaves the monitor's own.
  EXPECT_EQ(d.Request(R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"mountwarden_mountkeeper_vhost_user_fast_fail_on_umount","flagValue":"true","type":"","force":true}})"),
            Resp("OK", "Success"));
  EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"obx","deployMode":""}})"),
            Resp("OK", "Success"));
  std::string obx_args;
  for (auto& e : std::filesystem::directory_iterator(d.root())) {
    if (e.path().filename().string().rfind("start_args.", 0) == 0 && e.path() != args_file) obx_args = e.path();
  }
  ASSERT_FALSE(obx_args.empty());
  EXPECT_EQ(ReadFile(obx_args),
            "--mountkeeper_combination_name=obx\n--mountkeeper_support_instance_list=obx\n"
            "--common_deploy_mode=default\n--common_conf_dir=" + root + "/conf\n--common_work_dir=" + root +
                "/work\n--common_log_dir=" + root + "/log\n--common_socket_poller_num=2\n--wait_time_s=60\n"
                "--mountkeeper_vhost_user_fast_fail_on_umount\n--mountkeeper_metrics_agent_name=agent \"x\"\n"
                "--common_metrics_purge_metrics_timeout_ms=600000\n");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A script sees the environment the daemon was started with: the daemon
// sets no time zone of its own (with TZ unset the C library follows the
// host's zone file when it changes), nor anything else a child inherits.
TEST(DaemonTest, AStartedScriptSeesTheEnvironmentTheDaemonWasStartedWith) {
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* tz_line;  // the script's TZ line; empty: none
  } cases[] = {
      {"no time zone", {}, ""},
      {"a time zone of the caller's", {"TZ=UTC0"}, "TZ=UTC0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHarness d;
    ASSERT_TRUE(testing_support::WriteFile(d.root() / "deploy/tools/start_mountkeeper.sh",
                                           "#!/bin/bash\nenv > \"$MW_TEST_ROOT/script_env\"\n"));
    ASSERT_TRUE(d.Start({}, c.env));
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}})"),
              Resp("OK", "Success"));
    std::vector<std::string> tz_lines;
    std::istringstream env(ReadFile(d.root() / "script_env"));
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("TZ=", 0) == 0) tz_lines.push_back(line);
    }
    EXPECT_EQ(tz_lines, std::vector<std::string>(*c.tz_line == '\0' ? 0 : 1, c.tz_line));
    EXPECT_NE(ReadFile(d.root() / "script_env").find("MW_TEST_ROOT=" + d.root().string() + "\n"), std::string::npos);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

TEST(DaemonTest, FailedStartScriptIsReported) {
  // The logged "ret" is the wait status the equivalent shell command line
  // gives; a script killed by a signal counts as 128 plus the signal number.
  struct Case {
    const char* env;
    const char* ret;
    const char* exit_code;
  };
  for (const Case& c : {Case{"MW_START_EXIT=7", "1792", "7"}, Case{"MW_START_KILL=1", "35072", "137"}}) {
    SCOPED_TRACE(c.env);
    DaemonHarness d;
    ASSERT_TRUE(d.Start({"--mountwarden_metrics_agent_group=g \"1\"", "--common_metrics_mode=2",
                         "--common_metrics_prometheus_cache_timeout_ms=0"},
                        {c.env}));
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"obx"}})"),
              Resp("EBADSYSTEM", "Monitor Operation Failed"));
    EXPECT_TRUE(d.WaitLog("Failed to execute start mountkeeper command, command: bash "));
    const std::string root = d.root().string();
    // The logged command is the equivalent shell command line, values quoted.
    EXPECT_NE(d.Log().find("Failed to execute start mountkeeper command, command: bash \"" + root +
                           "/deploy/tools/start_mountkeeper.sh\" --mountkeeper_combination_name=\"obx\" "
                           "--mountkeeper_support_instance_list=\"obx\" --common_deploy_mode=\"default\" "
                           "--common_conf_dir=\"" + root + "/conf\" --common_work_dir=\"" + root +
                           "/work\" --common_log_dir=\"" + root + "/log\" --common_socket_poller_num=2 "
                           "--wait_time_s=60 --mountkeeper_metrics_agent_group=\"g \\\"1\\\"\" >> \"" + root +
                           "/log/mountwarden/start_mountkeeper.log\" 2>&1;, ret: " + c.ret + ", exit_code: " +
                           c.exit_code + "\n"),
              std::string::npos)
        << d.Log();
    // The log is cut after a failed run as after a successful one.
    EXPECT_NE(d.Log().find("Succeed to execute shell command: tail -n -10000 "), std::string::npos);
    // The failure is counted with the exit code as its status.
    const std::string body = Scrape(d.work() / "socket/metrics.socket", "/metrics");
    bool counted = false;
    for (size_t pos = body.find("monitor_failed_ops"); pos != std::string::npos;
         pos = body.find("monitor_failed_ops", pos + 1)) {
      const std::string line = body.substr(pos, body.find('\n', pos) - pos);
      if (line.find("method=\"start_mountkeeper\"") != std::string::npos &&
          line.find("target_instance=\"obx\"") != std::string::npos &&
          line.find(std::string("status=\"") + c.exit_code + "\"") != std::string::npos) {
        counted = line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0;
      }
    }
    EXPECT_TRUE(counted) << body;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

TEST(DaemonTest, SecondCopyWaitsForTheLockAndTakesOver) {
  // Also when the lock file vanished while the second copy waited on it: that
  // copy then locks the file made anew.
  for (bool remove_lock : {false, true}) {
    SCOPED_TRACE(remove_lock);
    DaemonHarness d;
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    const pid_t first = d.pid();
    ASSERT_TRUE(d.Start());  // the same work folder: blocks on the leader lock
    const pid_t second = d.pid();
    // The kernel lists a process that waits for a lock as a "->" line.
    ASSERT_TRUE(WaitFor([&] { return WaitsForALock(second); })) << ReadFile("/proc/locks");
    EXPECT_EQ(d.Log(1).find("Start mountwarden uds listener"), std::string::npos) << d.Log(1);
    EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
    const auto lock = d.work() / "conf/monitor.lock";
    if (remove_lock) {
      ASSERT_TRUE(std::filesystem::remove(lock));
    }
    DaemonHarness::Signal(first, SIGTERM);
    EXPECT_EQ(DaemonHarness::WaitExit(first), 0);
    ASSERT_TRUE(WaitFor([&] { return d.Log(1).find("Succeed to initialize mountwarden") != std::string::npos; }))
        << d.Log(1);
    EXPECT_EQ(d.Log(1).find("Leader exited with all fuse global conf deleted normally, retry to be leader") !=
                  std::string::npos,
              remove_lock)
        << d.Log(1);
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
    DaemonHarness::Signal(second, SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

// The daemon's flags with its lines written to its log files too (the
// harness still reads them on standard error).
std::vector<std::string> FileLoggingFlags(const DaemonHarness& d) {
  std::vector<std::string> flags;
  for (const auto& f : d.DefaultFlags()) {
    if (f != "--logtostderr=1") flags.push_back(f);
  }
  flags.push_back("--alsologtostderr=1");
  return flags;
}

// What each log link of the daemon's log folder names now (empty: no link).
std::map<std::string, std::string> LogLinks(const DaemonHarness& d) {
  std::map<std::string, std::string> named;
  for (const char* severity : {"INFO", "WARNING", "ERROR"}) {
    std::error_code ec;
    named[severity] =
        std::filesystem::read_symlink(d.root() / "log/mountwarden" / (std::string("mountwarden.") + severity), ec)
            .string();
  }
  return named;
}

// Whether a log file's name is that of a file of process `pid`.
bool EndsWithPid(const std::string& name, pid_t pid) {
  const std::string tail = "." + std::to_string(pid);
  return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The log links (mountwarden.INFO and the others) go on showing the running
// monitor's lines while a second copy waits for the leader lock, though that
// copy has written its banner to a file of its own; once it leads, they show
// its lines, the banner first.
TEST(DaemonTest, SecondCopyLeavesTheLogLinksAloneUntilItLeads) {
  DaemonHarness d;
  const std::vector<std::string> flags = FileLoggingFlags(d);
  const auto folder = d.root() / "log/mountwarden";
  const auto links = [&] { return LogLinks(d); };
  const auto through_link = [&] { return ReadFile(folder / "mountwarden.INFO"); };
  const auto ends_with_pid = EndsWithPid;

  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const pid_t first = d.pid();
  const auto leader = links();
  // Relative links beside the files, as the logging library makes them.
  EXPECT_TRUE(ends_with_pid(leader.at("INFO"), first)) << leader.at("INFO");
  EXPECT_EQ(leader.at("INFO").find('/'), std::string::npos) << leader.at("INFO");

  ASSERT_TRUE(d.StartWithFlags(flags));  // the same folders: waits for the lock
  const pid_t second = d.pid();
  ASSERT_TRUE(WaitFor([&] { return WaitsForALock(second); })) << ReadFile("/proc/locks");
  ASSERT_TRUE(WaitFor([&] { return d.Log(1).find("- release version : ") != std::string::npos; })) << d.Log(1);
  // Its banner went to a file of its own.
  std::string own;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".log.INFO.") != std::string::npos && ends_with_pid(name, second)) own = ReadFile(entry.path());
  }
  EXPECT_THAT(own, testing::HasSubstr("- release version : " + common::kReleaseVersion));
  EXPECT_EQ(links(), leader);
  // The running monitor's new lines are found through the link.
  EXPECT_EQ(d.Request(Heartbeat("obx", true)), Resp("OK", "Success"));
  EXPECT_TRUE(WaitFor([&] {
    return through_link().find("Received heartbeat from new mountkeeper: obx") != std::string::npos;
  })) << through_link();
  EXPECT_EQ(links(), leader);

  DaemonHarness::Signal(first, SIGTERM);
  EXPECT_EQ(DaemonHarness::WaitExit(first), 0);
  ASSERT_TRUE(WaitFor([&] { return d.Log(1).find("Succeed to initialize mountwarden") != std::string::npos; }))
      << d.Log(1);
  EXPECT_TRUE(ends_with_pid(links().at("INFO"), second)) << links().at("INFO");
  EXPECT_EQ(links().at("INFO").find('/'), std::string::npos) << links().at("INFO");
  // Its lines in the order they were written: the banner before the lock,
  // the rest after it.
  const std::string text = through_link();
  const size_t banner = text.find("- release version : ");
  const size_t listener = text.find("Start mountwarden uds listener");
  const size_t ready = text.find("Succeed to initialize mountwarden");
  EXPECT_NE(banner, std::string::npos) << text;
  EXPECT_LT(banner, listener) << text;
  EXPECT_NE(listener, std::string::npos) << text;
  EXPECT_LT(listener, ready) << text;
  EXPECT_NE(ready, std::string::npos) << text;
  // Each link was replaced in one step: nothing of the replacement is left.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  DaemonHarness::Signal(second, SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A copy that fails on bad pool flags, before it would wait for the leader
// lock, leaves the links to a running daemon's files alone; with no daemon
// running they show its own lines, which say why it failed.
TEST(DaemonTest, ACopyFailingOnBadPoolFlagsMovesTheLogLinksOnlyWhenNoDaemonRuns) {
  for (const bool beside_a_daemon : {true, false}) {
    SCOPED_TRACE(beside_a_daemon ? "beside a running daemon" : "with no daemon running");
    DaemonHarness d;
    std::vector<std::string> flags = FileLoggingFlags(d);
    pid_t running = -1;
    if (beside_a_daemon) {
      ASSERT_TRUE(d.StartWithFlags(flags));
      ASSERT_TRUE(d.WaitReady()) << d.Log();
      running = d.pid();
      ASSERT_TRUE(EndsWithPid(LogLinks(d).at("INFO"), running)) << LogLinks(d).at("INFO");
    }
    const auto before = LogLinks(d);
    flags.push_back("--mountwarden_enable_pool_mode=true");  // outside deploy mode "faas"
    ASSERT_TRUE(d.StartWithFlags(flags));
    const pid_t failed = d.pid();
    EXPECT_EQ(d.WaitExit(), 1);
    if (beside_a_daemon) {
      EXPECT_EQ(LogLinks(d), before);
      EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
      DaemonHarness::Signal(running, SIGTERM);
      EXPECT_EQ(DaemonHarness::WaitExit(running), 0);
    } else {
      // Its ERROR line is written to all three of its files.
      for (const auto& [severity, file] : LogLinks(d)) {
        EXPECT_TRUE(EndsWithPid(file, failed)) << severity << ": " << file;
      }
      EXPECT_THAT(ReadFile(d.root() / "log/mountwarden/mountwarden.ERROR"),
                  testing::HasSubstr("pool_config_error=invalid_config deploy_mode=default"));
    }
  }
}

// Files the logging library opens once the daemon leads (a new one each
// time the one it writes reaches --max_log_size) get their links as the
// first did.
TEST(DaemonTest, LogFilesOpenedAfterTheDaemonLeadsGetTheirLinks) {
  DaemonHarness d;
  std::vector<std::string> flags = FileLoggingFlags(d);
  flags.push_back("--max_log_size=1");  // MB, the least the library takes
  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const std::string first = LogLinks(d).at("INFO");
  ASSERT_TRUE(EndsWithPid(first, d.pid())) << first;
  // Each heartbeat of a known keeper is logged at verbosity 20 (the
  // harness's --v=20), about 160 bytes with a name of the longest kind: ten
  // thousand of them write more than one MB. (What a request itself shows in
  // a line is cut to 1 KiB, and those lines are kept to a few a second.)
  const std::string beat = Heartbeat(std::string(64, 'k'), false);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(d.Request(beat), Resp("OK", "Success")) << i;
  // A new file when a line comes after the bound (within the second the
  // first was opened in, the library tries again a few lines later).
  const auto folder = d.root() / "log/mountwarden";
  const auto info_files = [&] {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".log.INFO.") != std::string::npos && EndsWithPid(name, d.pid())) files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  ASSERT_TRUE(WaitFor([&] {
    if (info_files().size() >= 2) return true;
    static_cast<void>(d.Request(R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{)"
                                R"("instanceName":"obx","isExistMountpoint":false}})"));
    return false;
  }));
  const std::vector<std::string> files = info_files();
  EXPECT_NE(files.back(), first);
  EXPECT_EQ(LogLinks(d).at("INFO"), files.back());
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(DaemonTest, PositionalArgumentsAreLoggedOnceAndIgnored) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"one", "two", "three"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const std::string log = d.Log();
  EXPECT_EQ(Count(log, "No extra argument is expected, ignore it"), 1u);
  EXPECT_NE(log.find("- release version : " + common::kReleaseVersion + "\n- git commit id : " +
                     common::kVcsVersion + "\n- build time : " + common::kBuildTime + "\n- builder name: " +
                     common::kBuilderName + "\n"),
            std::string::npos);
}

std::string GetFlag(const DaemonHarness& d, const std::string& name) {
  return d.Request(R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":")" + name +
                   R"(","type":""}})");
}

TEST(DaemonTest, FlagFileAndDirectoryDefaults) {
  DaemonHarness d;
  testing_support::WriteFile(d.root() / "conf/conf/quarn_global.conf",
                             "--mountwarden_pool_reconcile_sec=9\n--common_deploy_mode=krell\n");
  std::vector<std::string> flags;
  for (const auto& f : d.DefaultFlags()) {
    if (f.rfind("--common_work_dir=", 0) != 0) flags.push_back(f);
  }
  flags.push_back("--common_deploy_mode=default");  // the flag file wins over the command line
  d.set_control_socket(d.root() / "conf/socket/mountwarden.socket");
  std::filesystem::create_directories(d.root() / "conf/conf");
  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_NE(GetFlag(d, "mountwarden_pool_reconcile_sec").find(R"("currentValue":"9","isDefault":false)"),
            std::string::npos);
  EXPECT_NE(GetFlag(d, "common_deploy_mode").find(R"("currentValue":"krell")"), std::string::npos);
  // Without common_work_dir the work folder is the configuration folder.
  EXPECT_NE(GetFlag(d, "common_work_dir").find(R"("currentValue":")" + (d.root() / "conf").string() + R"(")"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(d.root() / "conf/conf/monitor.lock"));
  // An empty name lists every flag of the process, libraries' included.
  const std::string all = GetFlag(d, "");
  EXPECT_EQ(all.rfind(R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"OK","message":"Success"},"flagInfo":[)", 0),
            0u);
  for (const char* name : {"common_conf_dir", "mountwarden_enable_pool_mode", "bvar_dump", "minloglevel", "flagfile"}) {
    EXPECT_NE(all.find(std::string(R"("flagName":")") + name + "\""), std::string::npos) << name;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// `text` in double quotes, as the daemon prints a path.
std::string Quoted(const std::string& text) {
  std::ostringstream out;
  out << std::quoted(text);
  return out.str();
}

// Each of `lines` stands once in `log`.
void ExpectEachOnce(const std::string& log, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Count(log, line), 1u) << log;
  }
}

// Each line of the flag file that cannot be applied is said with the file,
// its line and the reason, and the daemon starts with the flag as it was;
// the other lines apply.
TEST(DaemonTest, FlagFileLinesNotAppliedAreSaid) {
  DaemonHarness d;
  const std::filesystem::path conf = d.root() / "conf/conf/quarn_global.conf";
  // Line ends of a file written on Windows.
  testing_support::WriteFile(conf,
                             "# obsolete and mistyped lines\r\n"
                             "--common_socket_poller_num=abc\r\n"
                             "  --no_such_flag=1\r\n"
                             "\r\n"
                             "--mountwarden_socket_idle_timeout_sec=12x\r\n"
                             "-mountwarden_pool_reconcile_sec=9\r\n"
                             "--mountwarden_pool_process_counts\r\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const std::string file = "Flag file " + Quoted(conf.string());
  const std::string log = d.Log();
  ExpectEachOnce(log, {
                 file + " line 2: illegal value 'abc' for int32 flag 'common_socket_poller_num', ignored",
                 file + " line 3: unknown command line flag 'no_such_flag', ignored",
                 file + " line 5: illegal value '12x' for int64 flag 'mountwarden_socket_idle_timeout_sec', ignored",
                 file + " line 7: flag 'mountwarden_pool_process_counts' is missing its value, ignored",
                 });
  EXPECT_EQ(Count(log, "Flag file "), 4u) << log;
  EXPECT_NE(GetFlag(d, "mountwarden_pool_reconcile_sec").find(R"("currentValue":"9","isDefault":false)"),
            std::string::npos);
  EXPECT_NE(GetFlag(d, "common_socket_poller_num").find(R"("currentValue":"2")"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// In a file whose line ends are mixed, the flags library ends a line only at
// the next "\r": the lines it reads as one are said, and the flag among them
// gets the rest as its value (refused here, as an int32 value).
TEST(DaemonTest, FlagFileLinesReadAsOneAreSaid) {
  DaemonHarness d;
  const std::filesystem::path conf = d.root() / "conf/conf/quarn_global.conf";
  testing_support::WriteFile(conf,
                             "--common_socket_poller_num=3\n"
                             "--mountwarden_pool_reconcile_sec=9\r\n"
                             "# pasted from another file\n"
                             "--mountwarden_heartbeat_interval_sec=7\r\n"
                             "--common_deploy_mode=krell\r\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const std::string file = "Flag file " + Quoted(conf.string());
  const std::string log = d.Log();
  ExpectEachOnce(log, {
                 file + " line 1: lines 1 to 2 are read as one line, which a \"\\r\" further on in the file ends",
                 file + " line 1: illegal value '3\\n--mountwarden_pool_reconcile_sec=9' for int32 flag "
                        "'common_socket_poller_num', ignored",
                 file + " line 3: lines 3 to 4 are read as one line, which a \"\\r\" further on in the file ends",
                 });
  EXPECT_EQ(Count(log, "Flag file "), 3u) << log;
  EXPECT_NE(GetFlag(d, "common_socket_poller_num").find(R"("currentValue":"2")"), std::string::npos);
  EXPECT_NE(GetFlag(d, "mountwarden_pool_reconcile_sec").find(R"("currentValue":"3")"), std::string::npos);
  EXPECT_NE(GetFlag(d, "mountwarden_heartbeat_interval_sec").find(R"("currentValue":"60")"), std::string::npos);
  EXPECT_NE(GetFlag(d, "common_deploy_mode").find(R"("currentValue":"krell")"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A line the flags library reads as a list of program names (a note without
// "#", an em dash pasted from a document) is said with the flag lines after
// it that the library skips for this program; those stay unapplied.
TEST(DaemonTest, FlagFileProgramNameLinesAreSaid) {
  DaemonHarness d;
  const std::filesystem::path conf = d.root() / "conf/conf/quarn_global.conf";
  testing_support::WriteFile(conf,
                             "--common_socket_poller_num=3\n"
                             "\xe2\x80\x94 pollers for the big hosts\n"
                             "# five pollers\n"
                             "--common_socket_poller_num=5\n"
                             "\n"
                             "--mountwarden_heartbeat_interval_sec=7\n"
                             "mountwarden\n"
                             "--mountwarden_pool_reconcile_sec=9\n"
                             "key=value\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const std::string file = "Flag file " + Quoted(conf.string());
  const std::string log = d.Log();
  ExpectEachOnce(log, {
                 file + " line 2: '\xe2\x80\x94 pollers for the big hosts' is read as a program-name line not naming this "
                        "program, flag lines skipped after it: 2",
                 file + " line 9: 'key=value' is read as a program-name line not naming this program, flag lines skipped "
                        "after it: 0",
                 });
  // The section naming this program applies, and is not said.
  EXPECT_EQ(Count(log, "Flag file "), 2u) << log;
  EXPECT_NE(GetFlag(d, "common_socket_poller_num").find(R"("currentValue":"3")"), std::string::npos);
  EXPECT_NE(GetFlag(d, "mountwarden_heartbeat_interval_sec").find(R"("currentValue":"60")"), std::string::npos);
  EXPECT_NE(GetFlag(d, "mountwarden_pool_reconcile_sec").find(R"("currentValue":"9")"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// Flag files that name each other in a loop, from the default flag file or
// from the command line, end the start with status 1 and a line naming the
// loop, where the flags library would have read them until the daemon
// crashed; a file on the way that opens but cannot be read, and the lines
// after it, are said before the loop.
TEST(DaemonTest, FlagFileLoopsEndTheStartWithTheLoopNamed) {
  const std::string loop = "Flag file loop, which the flags library would read without end: ";
  // A file that opens but whose read fails, which the flags library reads
  // as empty and goes on.
  const std::string unreadable =
      "Flag file \"/proc/self/mem\" could not be read: Input/output error; only the 0 bytes before the failure are "
      "read";
  const std::string note_skipping_one =
      "'note' is read as a program-name line not naming this program, flag lines skipped after it: 1";
  const struct {
    const char* what;
    std::string conf, a, b;  // files of the configuration folder, "$" standing for it
    std::vector<std::string> args;
    std::string named;  // the loop, "$" standing for the folder
    std::vector<std::string> said;  // at WARNING before it, "$" standing for the folder
  } cases[] = {
      {"the default flag file naming itself", "--v=1\n--flagfile=$/quarn_global.conf\n", "", "", {},
       "\"$/quarn_global.conf\" line 2 -> \"$/quarn_global.conf\"", {}},
      {"the default flag file in a loop a -> b -> a", "--flagfile=$/b.conf\n", "", "--flagfile=$/quarn_global.conf\n",
       {}, "\"$/quarn_global.conf\" line 1 -> \"$/b.conf\" line 1 -> \"$/quarn_global.conf\"", {}},
      {"a command-line flag file naming itself", "", "# me\n--flagfile=$/a.conf\n", "", {"--flagfile=$/a.conf"},
       "\"$/a.conf\" line 2 -> \"$/a.conf\"", {}},
      {"command-line flag files in a loop a -> b -> a", "", "--flagfile=$/b.conf\n", "--flagfile=$/a.conf\n",
       {"--flagfile", "$/a.conf"}, "\"$/a.conf\" line 1 -> \"$/b.conf\" line 1 -> \"$/a.conf\"", {}},
      {"the default flag file naming a file that cannot be read, then itself",
       "--flagfile=/proc/self/mem\nnote\n--v=1\nmountwarden\n--flagfile=$/quarn_global.conf\n", "", "", {},
       "\"$/quarn_global.conf\" line 5 -> \"$/quarn_global.conf\"",
       {unreadable, "Flag file \"$/quarn_global.conf\" line 2: " + note_skipping_one}},
      {"a command-line flag file naming a file that cannot be read, then itself", "",
       "--flagfile=/proc/self/mem\nnote\n--v=1\nmountwarden\n--flagfile=$/a.conf\n", "", {"--flagfile=$/a.conf"},
       "\"$/a.conf\" line 5 -> \"$/a.conf\"", {unreadable, "Flag file \"$/a.conf\" line 2: " + note_skipping_one}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHarness d;
    const std::string dir = (d.root() / "conf/conf").string();
    const auto in_dir = [&](std::string text) {
      for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + dir.size())) {
        text.replace(at, 1, dir);
      }
      return text;
    };
    testing_support::WriteFile(d.root() / "conf/conf/quarn_global.conf", in_dir(c.conf));
    testing_support::WriteFile(d.root() / "conf/conf/a.conf", in_dir(c.a));
    testing_support::WriteFile(d.root() / "conf/conf/b.conf", in_dir(c.b));
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(in_dir(arg));
    ASSERT_TRUE(d.Start(args));
    // Only a daemon that never ends its start waits this long.
    EXPECT_EQ(d.WaitExit(std::chrono::minutes(2)), 1) << d.Log();
    const std::string log = d.Log();
    EXPECT_EQ(Count(log, loop + in_dir(c.named) + "\n"), 1u) << log;
    for (const std::string& line : c.said) EXPECT_EQ(Count(log, in_dir(line) + "\n"), 1u) << log;
    EXPECT_EQ(Count(log, "Failed to initialize mountwarden application, error:Invalid Argument"), 1u) << log;
    EXPECT_FALSE(std::filesystem::exists(d.work() / "socket/mountwarden.socket"));
  }
}

TEST(DaemonTest, StartUpFailsWhenTheSocketPathIsTaken) {
  // Only a stale socket is removed: a folder, a file or a link at the path
  // stays.
  for (const char* taken : {"socket/mountwarden.socket/keep", "socket/mountwarden.socket", "socket/target"}) {
    SCOPED_TRACE(taken);
    DaemonHarness d;
    testing_support::WriteFile(d.work() / taken, "x");
    const std::filesystem::path path = d.work() / "socket/mountwarden.socket";
    if (std::string(taken) == "socket/target") std::filesystem::create_symlink("target", path);
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(d.WaitExit(), 1);
    std::string log = d.Log();
    EXPECT_NE(log.find("Failed to delete old mountwarden socket: " + Quoted(path.string()) + ", error: 88 "
                       "\"Socket operation on non-socket\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to initialize mountwarden application, error:Monitor Operation Failed"),
              std::string::npos);
    EXPECT_EQ(ReadFile(d.work() / taken), "x") << taken;
  }
}

// Two and three daemons started at once with one control-socket path, where
// a stale socket lies, ten rounds each: one serves the path, bound at it (a
// client's getpeername and the kernel's socket table name it), no socket
// listens anywhere else, and the others fail start-up and leave it alone.
TEST(DaemonTest, StartsSharingTheSocketPathLeaveOneServing) {
  for (const size_t starts : {2u, 3u}) {
    SCOPED_TRACE(starts);
    testing_support::TempDir shared;
    ASSERT_TRUE(shared.ok());
    const std::filesystem::path path = shared / "mountwarden.socket";
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      if (!std::filesystem::exists(path)) {
        // As a daemon that ended without removing it leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
      }
      std::vector<DaemonHarness> daemons(starts);
      for (DaemonHarness& d : daemons) {
        d.set_control_socket(path);
        ASSERT_TRUE(d.Start({"--common_mountwarden_uds_path=" + path.string()}));
      }
      // Each either serves or has ended.
      int serving = -1;
      size_t ended = 0;
      for (size_t i = 0; i < starts; ++i) {
        ASSERT_TRUE(WaitFor([&] {
          return daemons[i].Log().find("Succeed to initialize mountwarden") != std::string::npos ||
                 daemons[i].Log().find("Failed to initialize mountwarden application") != std::string::npos;
        })) << daemons[i].Log();
        if (daemons[i].Log().find("Succeed to initialize mountwarden") != std::string::npos) {
          EXPECT_EQ(serving, -1) << "two serve";
          serving = static_cast<int>(i);
        } else {
          EXPECT_EQ(daemons[i].WaitExit(), 1);
          EXPECT_NE(daemons[i].Log().find("Failed to delete old mountwarden socket: " + Quoted(path.string()) +
                                          ", error: 98 \"Address already in use\""),
                    std::string::npos)
              << daemons[i].Log();
          ++ended;
        }
      }
      ASSERT_NE(serving, -1);
      EXPECT_EQ(ended, starts - 1);
      EXPECT_EQ(daemons[serving].Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
      EXPECT_EQ(testing_support::PeerPath(path), path.string());
      EXPECT_EQ(testing_support::ListeningUnixPaths(shared.path().string() + "/"),
                std::vector<std::string>{path.string()});
      daemons[serving].Signal(SIGTERM);
      EXPECT_EQ(daemons[serving].WaitExit(), 0);
    }
  }
}

// The severity letter of the first log line holding `text` ('?' when none).
char SeverityOf(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return '?';
  const size_t line = log.rfind('\n', at);
  return log[line == std::string::npos ? 0 : line + 1];
}

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The WARNING of a start that waits for the lock of the socket at `path`.
std::string LockWaitWarning(const std::filesystem::path& path) {
  return "sockline: the lock file \"" + path.string() + ".lock\" is held by another process, waiting for it at most " +
         std::to_string(sockline::kLockWaitBound.count()) + " ms";
}

// Only a fault keeps a start waiting for a lock past this.
constexpr std::chrono::milliseconds kLockWaitMargin = sockline::kLockWaitBound + std::chrono::seconds(120);

// Another process holds the control socket's lock: the start says that it
// waits, gives up at the bound with its failure line naming the lock file,
// and ends with exit status 1, leaving nothing but the lock file.
TEST(DaemonTest, AStartGivesUpAControlSocketLockHeldByAnotherProcess) {
  DaemonHarness d;
  const std::filesystem::path path = d.control_socket();
  std::filesystem::create_directories(path.parent_path());
  testing_support::LockHolder holder(path.string() + ".lock");
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(d.Start());
  EXPECT_EQ(d.WaitExit(kLockWaitMargin), 1) << d.Log();
  const std::string log = d.Log();
  EXPECT_EQ(SeverityOf(log, LockWaitWarning(path)), 'W') << log;
  EXPECT_EQ(Count(log, "sockline: the lock file"), 1u) << log;
  const std::string failure = "Failed to listen on mountwarden socket: " + Quoted(path.string()) +
                              ", error: 110 Connection timed out, gave up waiting for the lock file \"" +
                              path.string() + ".lock\", held by another process";
  EXPECT_EQ(SeverityOf(log, failure), 'E') << log;
  EXPECT_NE(log.find("Failed to initialize mountwarden application, error:Monitor Operation Failed"),
            std::string::npos);
  EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"mountwarden.socket.lock"});
}

// Another process holds the metrics socket's lock: the start gives the
// endpoint up at the bound with its failure line and serves on without it;
// a request held until start-up ends is answered then, and a stop signal,
// sent after the give-up or while the start waits, stops the daemon.
TEST(DaemonTest, AnEndpointLockHeldByAnotherProcessIsGivenUpAndTheDaemonServes) {
  for (const bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "a stop while the start waits" : "a stop after the give-up");
    DaemonHarness d;
    const std::filesystem::path socket = d.work() / "socket/metrics.socket";
    std::filesystem::create_directories(socket.parent_path());
    testing_support::LockHolder holder(socket.string() + ".lock");
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(d.Start({"--common_metrics_mode=2"}));
    ASSERT_TRUE(d.WaitLog("Start mountwarden uds listener")) << d.Log();
    if (stop_while_waiting) {
      ASSERT_TRUE(d.WaitLog(LockWaitWarning(socket), kLockWaitMargin)) << d.Log();
      d.Signal(SIGTERM);
    } else {
      // Held at the gate until start-up ends, and answered then.
      const int generous_ms = static_cast<int>(kLockWaitMargin.count());
      EXPECT_NE(d.Request(R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":")"
                          R"(common_metrics_mode","type":""}})",
                          generous_ms)
                    .find(R"("currentValue":"2")"),
                std::string::npos)
          << d.Log();
      EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})", generous_ms), Resp("OK", common::kReleaseVersion));
      ASSERT_TRUE(d.WaitReady()) << d.Log();
      d.Signal(SIGTERM);
    }
    EXPECT_EQ(d.WaitExit(kLockWaitMargin), 0) << d.Log();
    const std::string log = d.Log();
    EXPECT_EQ(SeverityOf(log, LockWaitWarning(socket)), 'W') << log;
    EXPECT_EQ(SeverityOf(log, "Failed to start prometheus server on " + socket.string() +
                                  " with uri /metrics, error: Net Exception: gave up waiting for the lock file \"" +
                                  socket.string() + ".lock\", held by another process"),
              'E')
        << log;
    const size_t given_up = log.find("Failed to start prometheus endpoint on: " + socket.string());
    EXPECT_NE(given_up, std::string::npos) << log;
    EXPECT_LT(given_up, log.find("Succeed to initialize mountwarden"));
    EXPECT_LT(given_up, log.find("Stopping due to signal: Terminated"));
    EXPECT_NE(log.find("Succeed to stopped mountwarden"), std::string::npos);
    EXPECT_EQ(log.find("Mountwarden succeed to start prometheus endpoint"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  }
}

// The lock files beside the control and metrics sockets have mode 0660
// whatever the umask the daemon started with.
TEST(DaemonTest, TheLockFilesHaveTheirModeWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    DaemonHarness d;
    const mode_t old = ::umask(mask);
    const bool started = d.Start({"--common_metrics_mode=2"});
    ::umask(old);
    ASSERT_TRUE(started);
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    ASSERT_TRUE(d.WaitLog("Mountwarden succeed to start prometheus endpoint on: ")) << d.Log();
    for (const char* name : {"mountwarden.socket", "mountwarden.socket.lock", "metrics.socket", "metrics.socket.lock"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::lstat((d.work() / "socket" / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

TEST(DaemonTest, IdleMountKeeperIsFrozenStoppedAndForgotten) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=1",
                       "--mountwarden_clean_daemon_interval_sec=1",
                       "--mountwarden_cleaned_mountkeeper_residence_time_ms=0"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}})"),
            Resp("OK", "Success"));
  ASSERT_TRUE(d.WaitLog("Frozen and stop mountkeeper service success, combo_name: nevo")) << d.Log();
  EXPECT_TRUE(d.WaitLog("Succeed to clean memory for nevo")) << d.Log();
  EXPECT_NE(ReadFile(d.root() / "events.nevo").find("SETDAEMONSTATE 3"), std::string::npos);
  EXPECT_EQ(ReadFile(d.root() / "stopped"), "stop nevo\n");
  EXPECT_NE(ReadFile(d.root() / "log/mountwarden/stop_mountkeeper.log").find(""), std::string::npos);

  // A keeper that is gone (no socket) is stopped all the same and forgotten.
  EXPECT_EQ(d.Request(Heartbeat("obx", false)), Resp("OK", "Success"));
  ASSERT_TRUE(d.WaitLog("Failed to set daemon state to frozen, combo_name: obx, error: Connect Failed")) << d.Log();
  EXPECT_TRUE(d.WaitLog("Succeed to clean memory for obx")) << d.Log();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(d.root() / "stopped").find("stop obx") != std::string::npos; }));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_NE(d.Log().find("Succeed stop to clean mountkeeper"), std::string::npos);
}

// Every name reports within the heartbeat time-out (30 s): a new name is
// refused. Outside pool mode the reported pid is not read.
TEST(DaemonTest, KeeperTableOfLiveKeepersIsBoundedAndTheirPidIsNotRead) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_mountkeeper_table_max_names=2", "--mountwarden_enable_clean_daemon=false"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const auto with_pid = [](const std::string& name, pid_t pid) {
    return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + name +
           R"(","isExistMountpoint":false,"pid":)" + std::to_string(pid) + "}}";
  };
  const std::string full = Resp("RESOURCELIMITED", "too many mountkeepers: the table holds at most 2 names");
  const struct {
    const char* what;
    std::string request;
    std::string reply;
  } cases[] = {
      {"first name", Heartbeat("nevo", false), Resp("OK", "Success")},
      {"second name", Heartbeat("obx", true), Resp("OK", "Success")},
      {"a new name beyond the bound", Heartbeat("nas", false), full},
      {"a known name", Heartbeat("nevo", true), Resp("OK", "Success")},
      {"another new name", Heartbeat("dovan", false), full},
      {"the sender's own pid", with_pid("obx", getpid()), Resp("OK", "Success")},
      {"another process's pid", with_pid("obx", 1), Resp("OK", "Success")},
      {"a pid below zero", with_pid("nevo", -5), Resp("OK", "Success")},
      {"a known name still", Heartbeat("obx", false), Resp("OK", "Success")},
      {"a new name with another process's pid", with_pid("nas", 1), full},
  };
  const auto began = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.Request(c.request), c.reply);
  }
  // The refusals share one line per ten seconds.
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(Count(d.Log(), "Refused heartbeat of new mountkeeper"), 1u);
  EXPECT_LE(Count(d.Log(), "Refused heartbeat of new mountkeeper"), 1u + static_cast<size_t>(spent.count() / 10))
      << d.Log();
  EXPECT_NE(d.Log().find("Refused heartbeat of new mountkeeper nas: the mountkeeper table is full (2 names)"),
            std::string::npos);
  EXPECT_EQ(Count(d.Log(), "Forgot silent mountkeeper"), 0u) << d.Log();
  EXPECT_EQ(Count(d.Log(), "Refused heartbeat of mountkeeper"), 0u) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A full table of keepers that went silent: each silent keeper is named once
// when it goes silent (then at most every few minutes), every pass counts
// them in one line, and new names take the places of the keepers silent
// longest. Live keepers keep theirs.
TEST(DaemonTest, SilentKeepersMakeRoomInAFullTableAndAreNamedOncePerSilence) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_mountkeeper_table_max_names=8", "--mountwarden_daemon_heartbeat_timeout_sec=1",
                       "--mountwarden_clean_daemon_interval_sec=1", "--common_metrics_mode=2",
                       "--common_metrics_prometheus_cache_timeout_ms=0"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.Request(Heartbeat("old" + std::to_string(i), false)), Resp("OK", "Success"));
  }
  // Five passes see all eight silent.
  ASSERT_TRUE(WaitFor([&] { return Count(d.Log(), "silent mountkeepers: 8 of 8") >= 5; })) << d.Log();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Count(d.Log(), "heartbeat from mountkeeper is timeout, combo_name: old" + std::to_string(i) + ","), 1u);
  }

  // A keeper that reports again and then falls silent once more is named
  // again. Meanwhile it is the only live one.
  EXPECT_EQ(d.Request(Heartbeat("old5", false)), Resp("OK", "Success"));
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"a new name takes the place of the keeper silent longest", Heartbeat("new0", false)},
      {"the next new name the next one", Heartbeat("new1", true)},
      {"a known name is never refused", Heartbeat("old3", false)},
      {"the name that reported again is passed over", Heartbeat("new2", false)},
      {"and so is the name that reported last", Heartbeat("new3", false)},
      {"a forgotten name is a new name", Heartbeat("old0", false)},
      {"a name just taken in is known", Heartbeat("new0", false)},
      {"the last silent one", Heartbeat("new4", false)},
  };
  // Which keeper each new name forgets is pinned in process; here the
  // forgetting is logged once per ten seconds, with the count.
  const auto began = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.Request(c.request), Resp("OK", "Success"));
  }
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() / 10 + 1;
  EXPECT_EQ(Count(d.Log(), "Forgot silent mountkeeper old0 (no heartbeat for "), 1u) << d.Log();
  EXPECT_LE(Count(d.Log(), "Forgot silent mountkeeper "), static_cast<size_t>(windows)) << d.Log();
  EXPECT_THAT(d.Log(),
              testing::HasSubstr("to make room for new mountkeeper new0: the mountkeeper table is full (8 names)\n"));
  EXPECT_EQ(Count(d.Log(), "Refused heartbeat of new mountkeeper"), 0u);
  // The new names are not silent yet, or were named once when they became so.
  ASSERT_TRUE(WaitFor([&] {
    return Count(d.Log(), "heartbeat from mountkeeper is timeout, combo_name: old5,") == 2 &&
           Count(d.Log(), "heartbeat from mountkeeper is timeout, combo_name: new4,") == 1;
  })) << d.Log();
  const std::string scrape = Scrape(d.work() / "socket/metrics.socket", "/metrics");
  EXPECT_NE(scrape.find("forgot_silent_for_room"), std::string::npos) << scrape;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A full table of keepers falling silent at once, and new names sent flat
// out: each cleaning pass names a few of the silent keepers and counts them
// all, the forgetting is logged once per ten seconds, and the new names the
// table takes are named within their kind's bound, so the log grows by less
// than 100 KB a minute, the first burst included. The shortest
// time-out and pass interval make the most lines. Metrics are on, so the
// lines about each silent keeper's time-out gauge being made and purged
// count too.
TEST(DaemonTest, LogOfSilentKeepersAndNewNamesSentFlatOutStaysSmall) {
  DaemonHarness d;
  std::vector<std::string> flags;
  for (const auto& flag : d.DefaultFlags()) {
    if (flag != "--v=20") flags.push_back(flag);
  }
  flags.push_back("--mountwarden_daemon_heartbeat_timeout_sec=1");
  flags.push_back("--mountwarden_clean_daemon_interval_sec=1");
  // A quarter of the default table bound, so that a slow machine fills it
  // and floods past it well within the test's time-out.
  constexpr size_t kNames = 1024;
  flags.push_back("--mountwarden_mountkeeper_table_max_names=" + std::to_string(kNames));
  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  for (size_t i = 0; i < kNames; ++i) {
    ASSERT_EQ(d.Request(Heartbeat("k" + std::to_string(i), false)), Resp("OK", "Success")) << i;
  }
  const size_t start = d.Log().size();
  const auto began = std::chrono::steady_clock::now();
  size_t sent = 0, taken = 0;
  // At least 15 s of flood, and until new names have taken more places than
  // the table holds, however slow the machine (bounded all the same).
  const auto flooding = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - began;
    return elapsed < std::chrono::minutes(3) && sent < 2000000 &&
           (elapsed < std::chrono::seconds(15) || taken <= kNames);
  };
  while (flooding()) {
    taken += d.Request(Heartbeat("n" + std::to_string(sent++), false)) == Resp("OK", "Success");
  }
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const std::string log = d.Log();
  const size_t grew = log.size() - start;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The lines are bounded per ten-second interval, and an interval's lines
  // come first: the growth is judged over the intervals the flood opened,
  // the last one whole, not over the part of it a busy machine reached.
  const double judged_seconds = std::ceil(seconds / 10) * 10;
  EXPECT_GT(taken, kNames) << "new names took silent keepers' places";
  EXPECT_LT(static_cast<double>(grew) / judged_seconds * 60, 100.0 * 1024)
      << grew << " bytes in " << seconds << " s, " << sent << " names sent\n"
      << log.substr(start, 20000);
  EXPECT_NE(log.find("Forgot silent mountkeeper ", start), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// Invented names that send heartbeats with no mounts: each is taken in (the
// table has room: each is a keeper), found idle, frozen (nobody answers),
// stopped through the script, forgotten and taken in again, and every scrape
// asks each for its metrics. Each kind of line about one keeper is kept to
// kKeeperLinesPerInterval every ten seconds, and one more that counts those
// held back, so that is all the log grows by. The survival time is the
// shortest, so every name is idle at once (with the defaults after five
// minutes). The test runs until every name was taken in and a share of them
// stopped, however long that takes: a stop takes a script run.
TEST(DaemonTest, LinesOfIdleInventedNamesKeepToTheirBound) {
  // A share of stops that a slow machine reaches well within the test's
  // time-out.
  constexpr int kNames = 4000;
  constexpr size_t kStops = 100;
  DaemonHarness d;
  std::vector<std::string> flags;
  for (const auto& flag : d.DefaultFlags()) {
    if (flag != "--v=20") flags.push_back(flag);
  }
  for (const char* flag : {"--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=0",
                           "--mountwarden_clean_daemon_interval_sec=1",
                           "--mountwarden_cleaned_mountkeeper_residence_time_ms=0", "--common_metrics_mode=2",
                           "--common_metrics_prometheus_cache_timeout_ms=0"}) {
    flags.push_back(flag);
  }
  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const size_t start = d.Log().size();
  const auto began = std::chrono::steady_clock::now();
  const auto stops = [&] { return Count(ReadFile(d.root() / "stopped"), "\n"); };
  // Every name once, then again while the stops go on (bounded all the
  // same); a scrape after each round asks every name known.
  do {
    for (int i = 0; i < kNames; ++i) {
      ASSERT_EQ(d.Request(Heartbeat("idle" + std::to_string(i), false)), Resp("OK", "Success")) << i;
    }
    ASSERT_THAT(Scrape(d.work() / "socket/metrics.socket", "/metrics"), testing::HasSubstr("CODE 200"));
    // Past the lines' first interval too.
  } while ((stops() < kStops || std::chrono::steady_clock::now() - began < std::chrono::seconds(15)) &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(150));
  // The log first: a stop that ends between the two reads is then counted
  // as done, never logged but not counted.
  const std::string log = d.Log().substr(start);
  const size_t stopped = stops();
  const auto elapsed = std::chrono::steady_clock::now() - began;
  ASSERT_GE(stopped, kStops);
  // The intervals the lines may have opened since the log was read first.
  const uint64_t intervals = static_cast<uint64_t>(elapsed / mountwarden::kKeeperLineInterval) + 2;
  const struct {
    const char* lead;
    const char* name;  // what follows the lead on a line of its own
    size_t happened;   // at most; 0: not counted here
    bool seen;         // written by now (the first pass is still stopping
                       // names: none is forgotten yet)
  } lines[] = {
      {"Received heartbeat from new mountkeeper: ", "idle", 0, true},
      {"Failed to send set state request to mountkeeper, instance_name: ", "idle", stopped + 1, true},
      {"Failed to set daemon state to frozen, combo_name: ", "idle", stopped + 1, true},
      {"Succeed to execute shell command: ", "tail", stopped, true},
      {"Succeed to stop mountkeeper service, combo_name: ", "idle", stopped, true},
      {"Succeed to clean memory for ", "idle", stopped, false},
      {"Failed to send message to daemon, get metrics req: ", "{", 0, true},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.lead);
    const auto [counted, written] = CountedBy(log, line.lead, line.name);
    if (line.seen) {
      EXPECT_GT(written, 0u);
    }
    EXPECT_LE(written, (mountwarden::kKeeperLinesPerInterval + 1) * intervals);
    if (line.happened != 0) {
      EXPECT_LE(counted, line.happened);
    }
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// What follows `lead` on each line of `log` that holds it.
std::vector<std::string> Following(const std::string& log, const std::string& lead) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(lead);
    if (at != std::string::npos) found.push_back(line.substr(at + lead.size()));
  }
  return found;
}

// A host of 64 keepers that heartbeat within a second, are all unreachable
// at one scrape, and are stopped by the cleaning loop together (gone
// already: the freeze finds nobody, the stop script runs all the same):
// every keeper has each of its lines, each the line's own text alone.
TEST(DaemonTest, EveryKeeperOfAHostHasItsLines) {
  constexpr int kKeepers = 64;
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=2",
                       "--mountwarden_clean_daemon_interval_sec=1",
                       "--mountwarden_cleaned_mountkeeper_residence_time_ms=0", "--common_metrics_mode=2",
                       "--common_metrics_prometheus_cache_timeout_ms=0"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  std::vector<std::string> names;
  for (int i = 0; i < kKeepers; ++i) names.push_back("keeper" + std::to_string(i));
  for (const auto& name : names) ASSERT_EQ(d.Request(Heartbeat(name, false)), Resp("OK", "Success")) << name;
  ASSERT_THAT(Scrape(d.work() / "socket/metrics.socket", "/metrics"), testing::HasSubstr("CODE 200"));
  const auto socket = [&](const std::string& name) {
    std::ostringstream quoted;
    quoted << std::quoted((d.work() / "socket" / ("mountkeeper_" + name + ".socket")).string());
    return quoted.str();
  };
  const struct {
    const char* what;
    std::string lead;
    std::function<std::string(const std::string&)> after;  // what follows the lead
  } lines[] = {
      {"the keeper's coming", "Received heartbeat from new mountkeeper: ",
       [](const std::string& name) { return name; }},
      {"the scrape that finds it unreachable", "Failed to send message to daemon, get metrics req: ",
       [&](const std::string& name) {
         return R"({"messageType":"GETMETRICSREQ","getMetricsReq":{"instanceName":")" + name +
                R"("}}, socket path: )" + socket(name) + ", error: Connect Failed";
       }},
      {"its freeze, which finds nobody", "Failed to set daemon state to frozen, combo_name: ",
       [](const std::string& name) { return name + ", error: Connect Failed"; }},
      {"its stop", "Succeed to stop mountkeeper service, combo_name: ", [](const std::string& name) { return name; }},
      {"its leaving the table", "Succeed to clean memory for ", [](const std::string& name) { return name; }},
  };
  ASSERT_TRUE(WaitFor([&] { return Count(d.Log(), "Succeed to clean memory for ") >= kKeepers; })) << d.Log();
  const std::string log = d.Log();
  for (const auto& line : lines) {
    SCOPED_TRACE(line.what);
    std::vector<std::string> expected;
    for (const auto& name : names) expected.push_back(line.after(name));
    std::vector<std::string> written = Following(log, line.lead);
    // In the order of the table, which is no order.
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    // Each line once, its own text alone: no count of lines held back.
    EXPECT_EQ(written, expected);
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A flood of invented names that the table, full of live keepers, refuses:
// one refusal is written in the interval, and the count of those held back
// follows within it, with no later line to carry it.
TEST(DaemonTest, LinesHeldBackInAFloodOfNamesAreCountedWithinTheInterval) {
  constexpr int kKept = 4;
  constexpr int kRefused = 70;
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_mountkeeper_table_max_names=" + std::to_string(kKept)}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  for (int i = 0; i < kKept + kRefused; ++i) {
    ASSERT_EQ(d.Request(Heartbeat("name" + std::to_string(i), false)),
              i < kKept ? Resp("OK", "Success")
                        : Resp("RESOURCELIMITED", "too many mountkeepers: the table holds at most 4 names"))
        << i;
  }
  const std::string lead = "Refused heartbeat of new mountkeeper ";
  ASSERT_TRUE(WaitFor([&] { return d.Log().find(lead + "... (") != std::string::npos; })) << d.Log();
  const std::vector<std::string> written = Following(d.Log(), lead);
  ASSERT_EQ(written.size(), 2u) << d.Log();
  EXPECT_EQ(written.back(), "... (69 more like this since the last line)");
  // The keepers the table holds are named all the same.
  EXPECT_EQ(Following(d.Log(), "Received heartbeat from new mountkeeper: ").size(), static_cast<size_t>(kKept));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(DaemonTest, MountsReportedAfterACleanBringAKeeperBack) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=1",
                       "--mountwarden_clean_daemon_interval_sec=1",
                       "--mountwarden_cleaned_mountkeeper_residence_time_ms=600000"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  auto stops = [&] { return Count(ReadFile(d.root() / "stopped"), "stop obx\n"); };
  EXPECT_EQ(d.Request(Heartbeat("obx", false)), Resp("OK", "Success"));
  ASSERT_TRUE(WaitFor([&] { return stops() == 1; })) << d.Log();
  // Serving mounts again clears the cleaned mark: the keeper is watched as
  // before and, idle once more, stopped a second time instead of lingering
  // as cleaned until the long residence time ends.
  EXPECT_EQ(d.Request(Heartbeat("obx", true)), Resp("OK", "Success"));
  EXPECT_TRUE(WaitFor([&] { return stops() == 2; })) << d.Log();
  EXPECT_EQ(d.Log().find("Succeed to clean memory for obx"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(DaemonTest, PrometheusScrapeCarriesOwnAndMountKeeperMetrics) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--common_metrics_mode=2", "--mountwarden_daemon_heartbeat_timeout_sec=1",
                       "--mountwarden_clean_daemon_interval_sec=1", "--common_metrics_prometheus_cache_timeout_ms=0"},
                      {"MW_FAKE_METRICS=fake_keeper_up 1", "MW_FAKE_MOUNTS=10.0.0.1:/mnt/a"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const auto socket = d.work() / "socket/metrics.socket";
  EXPECT_NE(d.Log().find("Mountwarden succeed to start prometheus endpoint on: " + socket.string()), std::string::npos)
      << d.Log();
  struct stat st;
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}})"),
            Resp("OK", "Success"));
  ASSERT_TRUE(d.WaitLog("Received heartbeat from new mountkeeper: nevo"));
  // A keeper that went silent is reported and shows in the gauge.
  EXPECT_EQ(d.Request(Heartbeat("obx", true)), Resp("OK", "Success"));
  ASSERT_TRUE(d.WaitLog("heartbeat from mountkeeper is timeout, combo_name: obx, time: ")) << d.Log();

  std::string body;
  ASSERT_TRUE(WaitFor([&] {
    body = Scrape(socket, "/metrics");
    return body.find("heartbeat_timeout") != std::string::npos &&
           body.find("fake_keeper_up{instance_name=\"nevo\"} 1") != std::string::npos;
  })) << body;
  EXPECT_NE(body.find("CODE 200"), std::string::npos);
  EXPECT_NE(body.find("target_instance=\"obx\""), std::string::npos) << body;
  EXPECT_NE(body.find("# TYPE"), std::string::npos);
  // The keeper's sample, labelled with the keeper's name.
  EXPECT_NE(body.find("\nfake_keeper_up{instance_name=\"nevo\"} 1\n"), std::string::npos) << body;
  // The whole scrape is valid text exposition, although the keeper's text
  // ends without a line feed.
  const std::string exposition = body.substr(0, body.rfind("\nCODE "));
  const auto text_file = d.root() / "scrape.txt";
  testing_support::WriteFile(text_file, exposition);
  // (Lint remarks such as a missing help text are fine; a parse error is not.)
  const std::string lint =
      testing_support::CommandOutput("promtool check metrics < '" + text_file.string() + "' 2>&1");
  EXPECT_EQ(lint.find("error while linting"), std::string::npos) << lint << "\n" << exposition;
  EXPECT_EQ(exposition.back(), '\n');
  EXPECT_NE(Scrape(socket, "/other").find("CODE 404"), std::string::npos);
  EXPECT_NE(Scrape(socket, "/metrics/").find("CODE 404"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(DaemonTest, ControlSocketIsPlacedAndAStaleOneReplaced) {
  DaemonHarness d;
  // A configured path: its missing folders are made first.
  const auto configured = d.root() / "run/mw/ctl.socket";
  d.set_control_socket(configured);
  ASSERT_TRUE(d.Start({"--common_mountwarden_uds_path=" + configured.string()}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
  struct stat st;
  ASSERT_EQ(::stat(configured.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat(configured.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.WaitExit(), 0);

  // The default path: a stale socket left there by an earlier run is replaced.
  d.set_control_socket({});
  std::filesystem::create_directories(d.control_socket().parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", d.control_socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(WaitFor([&] { return d.Log(1).find("Succeed to initialize mountwarden") != std::string::npos; }))
      << d.Log(1);
  EXPECT_EQ(d.Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(DaemonTest, FaasAndDunmoNeitherStartNorStopMountKeepers) {
  // Both modes run side by side, each with an idle keeper well past its
  // survival time.
  const char* modes[] = {"faas", "dunmo"};
  DaemonHarness daemons[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(daemons[i].Start({std::string("--common_deploy_mode=") + modes[i],
                                  "--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=1",
                                  "--mountwarden_clean_daemon_interval_sec=1"}));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(modes[i]);
    DaemonHarness& d = daemons[i];
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    const std::string mode = modes[i];
    EXPECT_EQ(d.Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}})"),
              Resp("INVALIDARGUMENT", mode + " mode doesnot support start mountkeeper"));
    EXPECT_NE(d.Log().find("deploy mode: " + mode + " does not support start mountkeeper"), std::string::npos);
    EXPECT_EQ(d.Request(R"({"messageType":"CHECKMOUNTREQ","mountReq":{"mountInfo":{"instanceName":"nevo","vip":"v","mountpoint":"/m"}}})"),
              R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"INVALIDARGUMENT","message":"Only krell mode support check mount request"}}})");
    EXPECT_EQ(d.Request(Heartbeat("obx", false)), Resp("OK", "Success"));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(modes[i]);
    DaemonHarness& d = daemons[i];
    // Four passes over the keeper: at least two of them past its survival time.
    ASSERT_TRUE(WaitFor([&] { return Count(d.Log(), "try to clean obx mountkeeper") >= 4; })) << d.Log();
    EXPECT_EQ(d.Log().find("daemon state to frozen"), std::string::npos) << d.Log();
    EXPECT_FALSE(std::filesystem::exists(d.root() / "stopped"));
    EXPECT_FALSE(std::filesystem::exists(d.root() / "pids"));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

TEST(DaemonTest, SilentMountKeeperIsReportedButNeverStopped) {
  DaemonHarness d;
  // Silent for longer than both the heartbeat time-out and the survival time.
  ASSERT_TRUE(d.Start({"--mountwarden_daemon_heartbeat_timeout_sec=1",
                       "--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=1",
                       "--mountwarden_clean_daemon_interval_sec=1"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(d.Request(Heartbeat("obx", false)), Resp("OK", "Success"));
  // Every pass counts it among the silent keepers; it is named once.
  ASSERT_TRUE(WaitFor([&] { return Count(d.Log(), "silent mountkeepers: 1 of 1") >= 2; })) << d.Log();
  const std::string log = d.Log();
  EXPECT_EQ(Count(log, "heartbeat from mountkeeper is timeout, combo_name: obx, time: "), 1u) << log;
  EXPECT_EQ(log.find("daemon state to frozen"), std::string::npos) << log;
  EXPECT_EQ(log.find("Succeed to clean memory for obx"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d.root() / "stopped"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(DaemonTest, ExtremeCleaningPeriodsNeitherOverflowNorSpin) {
  const std::string max = "9223372036854775807";
  const std::string min = "-9223372036854775808";
  DaemonHarness slow;  // one pass, then a wait that only a stop ends
  DaemonHarness fast;  // passes every second; every keeper idle, none ever forgotten
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Start({"--mountwarden_clean_daemon_interval_sec=" + max,
                          "--mountwarden_daemon_heartbeat_timeout_sec=" + max,
                          "--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=" + max,
                          "--mountwarden_cleaned_mountkeeper_residence_time_ms=" + max}));
  ASSERT_TRUE(fast.Start({"--mountwarden_clean_daemon_interval_sec=-5",
                          "--mountwarden_daemon_heartbeat_timeout_sec=" + max,
                          "--mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec=" + min,
                          "--mountwarden_cleaned_mountkeeper_residence_time_ms=" + max}));
  for (DaemonHarness* d : {&slow, &fast}) {
    ASSERT_TRUE(d->WaitReady()) << d->Log();
    EXPECT_EQ(d->Request(Heartbeat("obx", false)), Resp("OK", "Success"));
  }
  ASSERT_TRUE(fast.WaitLog("Failed to set daemon state to frozen, combo_name: obx, error: Connect Failed"))
      << fast.Log();
  ASSERT_TRUE(WaitFor([&] { return Count(fast.Log(), "try to clean obx mountkeeper") >= 3; })) << fast.Log();
  // The negative interval is taken as one second: a loop that spun would
  // have made thousands of passes by now.
  const auto elapsed_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(Count(fast.Log(), "try to clean obx mountkeeper"), static_cast<size_t>(elapsed_s) + 2) << fast.Log();
  EXPECT_EQ(fast.Log().find("Succeed to clean memory for obx"), std::string::npos);
  for (DaemonHarness* d : {&slow, &fast}) {
    EXPECT_EQ(d->Request(R"({"messageType":"GETVERSIONREQ"})"), Resp("OK", common::kReleaseVersion));
    d->Signal(SIGTERM);
    EXPECT_EQ(d->WaitExit(), 0) << d->Log();
    EXPECT_EQ(d->Log().find("runtime error"), std::string::npos) << d->Log();
    EXPECT_NE(d->Log().find("Succeed stop to clean mountkeeper"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirafs
