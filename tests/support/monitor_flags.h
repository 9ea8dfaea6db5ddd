// Points the flags of an in-process monitor into a temporary tree.
#pragma once

#include <filesystem>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "mountwarden/mountwarden_flags.h"
#include "platform/sockline/client.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace testing_support {

// Directory flags under `root` (conf, work, log, deploy), the folders that
// start-up expects, no cleaning thread and no cloud heartbeat. Callers keep a gflags::FlagSaver.
inline void UseMonitorTree(const std::filesystem::path& root) {
  FLAGS_common_conf_dir = (root / "conf").string();
  FLAGS_common_work_dir = (root / "work").string();
  FLAGS_common_log_dir = (root / "log").string();
  FLAGS_common_deploy_dir = (root / "deploy").string();
  mountwarden::FLAGS_mountwarden_enable_clean_daemon = false;
  // No cloud heartbeat, and an identity that needs no metadata service.
  mountwarden::FLAGS_mountwarden_enable_heartbeat = false;
  FLAGS_common_instance_id = "i-test";
  FLAGS_common_region_id = "test-region";
  FLAGS_common_owner_account_id = "1000";
  std::filesystem::create_directories(root / "work/conf");
  std::filesystem::create_directories(root / "log/mountwarden");
}

// Whether the control socket at `path` answers a version request with OK; a
// failure says what went wrong.
inline ::testing::AssertionResult AnswersVersionRequest(const std::filesystem::path& path) {
  sockline::BlockingClient client;
  if (!client.Start(path.string(), {true, 60000, 60000})) {
    return ::testing::AssertionFailure() << "cannot connect to " << path;
  }
  std::string reply;
  if (const int rc = client.SendAndReceive(R"({"messageType":"GETVERSIONREQ"})", &reply); rc != 0) {
    return ::testing::AssertionFailure() << "the exchange failed: " << rc;
  }
  if (reply.find(R"("code":"OK")") == std::string::npos) return ::testing::AssertionFailure() << reply;
  return ::testing::AssertionSuccess();
}

// A test of an in-process monitor: its tree under a fresh temporary folder
// (`dir_`), every flag put back when the test ends.
class MonitorTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    UseMonitorTree(dir_.path());
  }
  TempDir dir_;
  gflags::FlagSaver saver_;
};

}  // namespace testing_support
}  // namespace mirafs
