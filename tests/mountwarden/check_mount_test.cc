// Check-mount requests against the host quota, end to end.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon_harness.h"

namespace mirafs {
namespace {

using testing_support::DaemonHarness;
using testing_support::WriteFile;

// Quota cells per instance: nevo costs 100 shared plus 10 exclusive per mount, and obx costs 200
// plus 1. The tests below do their arithmetic with the nevo figures.
const char kQuota[] = R"({"cells":[
    {"instance_name":"nevo","tag":"default","calc":{"mem_shared":100,"mem_exclusive":10}},
    {"instance_name":"obx","tag":"default","calc":{"mem_shared":200,"mem_exclusive":1}}]})";

// A check for a fourth nevo mount, sent unchanged by the first three tests. An admitted reply
// echoes its mountReq back; a refused one does not.
const char kCheck[] =
    R"({"messageType":"CHECKMOUNTREQ","mountReq":{"mountInfo":{"instanceName":"nevo","vip":"10.0.0.9","mountpoint":"/mnt/new","opts":"rw"},"deployMode":"default"}})";

// Starts a krell-mode daemon with the memory limit, and one nevo keeper that
// serves three mounts.
void StartKrell(DaemonHarness* d, const std::string& mem_limit) {
  // The quota file has to be in place before Start, because a set limit makes the daemon parse it
  // at startup and fail without it, as the last test shows.
  WriteFile(d->root() / "conf/conf/quarn_quota.json", kQuota);
  // The fake mount list gives the nevo keeper its three mounts, which the check counts against
  // QUARN_MEMORY_LIMIT_IN_BYTES.
  ASSERT_TRUE(d->Start({"--common_deploy_mode=krell"},
                       {"QUARN_MEMORY_LIMIT_IN_BYTES=" + mem_limit, "MW_FAKE_DEPLOY_MODE=default",
                        "MW_FAKE_MOUNTS=10.0.0.1:/mnt/a,10.0.0.1:/mnt/b,10.0.0.2:/mnt/c"}));
  ASSERT_TRUE(d->WaitReady()) << d->Log();
  ASSERT_EQ(d->Request(R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}})"),
            R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"Success"}}})");
  // Waiting for the first heartbeat means the keeper is registered before the first check, so its
  // three mounts are part of the sum.
  ASSERT_TRUE(d->WaitLog("Received heartbeat from new mountkeeper: nevo"));
}

TEST(CheckMountTest, AdmittedWithinTheQuota) {
  DaemonHarness d;
  StartKrell(&d, "1000");
  // In use: 100 + 3 x 10 = 130; with the new mount 140 <= 1000.
  EXPECT_EQ(d.Request(kCheck),
            R"({"messageType":"CHECKMOUNTRSP","mountReq":{"mountInfo":{"instanceName":"nevo","vip":"10.0.0.9","mountpoint":"/mnt/new","opts":"rw"},"deployMode":"default"},"resp":{"status":{"code":"OK"}}})");
  // A keeper that cannot be listed is left out (here: a heartbeat only).
  d.Request(R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"obx","isExistMountpoint":true}})");
  // The check still answers OK. The failed listing for obx adds nothing to the sum, and the
  // failure shows up only in the log line checked next.
  EXPECT_NE(d.Request(kCheck).find(R"("code":"OK")"), std::string::npos);
  EXPECT_NE(d.Log().find("list mountpoint failed, instance obx, error_msg: Connect Failed"), std::string::npos);
  // SIGTERM is expected to end the daemon with exit status 0.
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(CheckMountTest, RefusedOverTheQuota) {
  DaemonHarness d;
  // A limit of 139 is one byte short: 100 + 3 x 10 already in use, plus 10 for the new mount,
  // makes 140.
  StartKrell(&d, "139");
  EXPECT_EQ(d.Request(kCheck),
            R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"RESOURCELIMITED","message":"Resource Limited"}}})");
  EXPECT_NE(d.Log().find("check mount req failed, instance nevo, error msg: Resource Limited"), std::string::npos);
  // An instance the quota does not know is refused as bad input.
  EXPECT_EQ(d.Request(R"({"messageType":"CHECKMOUNTREQ","mountReq":{"mountInfo":{"instanceName":"moxa","vip":"v","mountpoint":"/m"},"deployMode":"default"}})"),
            R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"INVALIDARGUMENT","message":"Invalid Argument"}}})");
  // Each instance refused is named, however soon after another.
  EXPECT_NE(d.Log().find("check mount req failed, instance moxa, error msg: Invalid Argument"), std::string::npos)
      << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST(CheckMountTest, NoLimitAdmitsWithoutAsking) {
  DaemonHarness d;
  // No QUARN_* limit is set and no quota file is written, so startup skips the quota and the check
  // is admitted without counting. The reply then carries only the status, without the echoed
  // request.
  ASSERT_TRUE(d.Start({"--common_deploy_mode=krell"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_NE(d.Log().find("No resource limit setted, skip quota config parse."), std::string::npos);
  EXPECT_EQ(d.Request(kCheck), R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"OK"}}})");
}

TEST(CheckMountTest, LimitWithoutQuotaFileFailsStartUp) {
  // Two bad quota inputs: the empty string writes no file at all, and the other writes text that
  // is not JSON.
  for (const char* content : {"", "{not json"}) {
    DaemonHarness d;
    if (*content != '\0') WriteFile(d.root() / "conf/conf/quarn_quota.json", content);
    // A CPU limit alone makes the quota file required; in either case the daemon ends with status
    // 1.
    ASSERT_TRUE(d.Start({"--common_deploy_mode=krell"}, {"QUARN_CPU_LIMIT=2"}));
    EXPECT_EQ(d.WaitExit(), 1);
    std::string log = d.Log();
    EXPECT_NE(log.find("Failed to create resource guard, can't parse quota limit and config."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to initialize mountwarden application, error:Invalid Argument"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirafs
