#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/application/application.h"
#include "common/common_flags.h"
#include "common/version.h"
#include "tests/support/command_output.h"

namespace {

std::string Binary() { return std::string(std::getenv("MW_BINARY_DIR")) + "/mountwarden/main/mountwarden"; }

TEST(ApplicationBinaryTest, VersionPrintsTheBanner) {
  int status = 0;
  std::string out = mirafs::testing_support::CommandOutput(Binary() + " --version 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string banner = mirafs::common::VersionText();
  EXPECT_NE(out.find(banner), std::string::npos) << out;
  EXPECT_EQ(banner, "\n- release version : " + mirafs::common::kReleaseVersion +
                        "\n- git commit id : " + mirafs::common::kVcsVersion + "\n- build time : " +
                        mirafs::common::kBuildTime + "\n- builder name: " + mirafs::common::kBuilderName +
                        "\n");
  EXPECT_EQ(mirafs::common::kVcsVersion.size(), 7u);
}

class HookApp : public mirafs::common::Application {
 public:
  mirafs::Error Run() override { return mirafs::Error(); }
};

TEST(ApplicationTest, HookRunsAfterFlagsAreParsed) {
  std::string prog = "app", flag = "--common_deploy_mode=faas", pos = "positional";
  char* argv[] = {&prog[0], &flag[0], &pos[0], nullptr};
  std::string seen_mode;
  int calls = 0;
  HookApp app;
  mirafs::Error err = app.Init(3, argv, [&] {
    ++calls;
    seen_mode = FLAGS_common_deploy_mode;
  });
  EXPECT_TRUE(err.IsOk());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_mode, "faas");
  EXPECT_TRUE(app.Finalize().IsOk());
}

TEST(CommonFlagsTest, DefaultsAndValidators) {
  gflags::CommandLineFlagInfo info;
  struct Case {
    const char* name;
    const char* type;
    const char* def;
  };
  const Case cases[] = {
      {"common_conf_dir", "string", "/opt/tmp/quarn/"},
      {"common_work_dir", "string", "/opt/tmp/quarn"},
      {"common_uds_recv_timeout_ms", "int32", "3000"},
      {"common_ecs_meta_token_ttl_s", "uint64", "300"},
      {"common_metrics_purge_metrics_timeout_ms", "uint64", "7200000"},
      {"common_metrics_prometheus_thread_num", "uint32", "1"},
      {"common_metrics_prometheus_listening_endpoint", "string", "metrics.socket"},
      {"common_tob_mode", "bool", "true"},
      {"auth_ca_bundle_path", "string", "/etc/ssl/certs/ca-certificates.crt"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info)) << c.name;
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.default_value, c.def) << c.name;
    EXPECT_FALSE(info.has_validator_fn) << c.name;
  }
  int common = 0;
  std::vector<gflags::CommandLineFlagInfo> all;
  gflags::GetAllFlags(&all);
  for (const auto& f : all) {
    if (f.name.rfind("common_", 0) == 0 && f.name.rfind("common_log_cleaner_", 0) != 0) ++common;
  }
  EXPECT_EQ(common + 1, 38);  // plus auth_ca_bundle_path
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("v", &info));
  EXPECT_TRUE(info.has_validator_fn);
  EXPECT_FALSE(gflags::SetCommandLineOption("v", "-3").empty());
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("minloglevel", &info));
  EXPECT_TRUE(info.has_validator_fn);
}

}  // namespace
