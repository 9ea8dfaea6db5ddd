/*
 * Checks how the metrics system starts from command-line flags. MetricsOptionsFromFlags copies
 * flag values into registry options. StartMetricsSystem passes common tags and the tag provider
 * through the override policy built from the override flag, then starts the global
 * MetricsRegistry. A later start keeps the first options. The fixture stops the global registry
 * and resets the mode and override flags around each test, because the registry and the policy are
 * process-wide. A separate test runs this binary again as a child process; it shows that what the
 * report thread reads still holds its values once static destructors have run.
 */
#include "common/metrics/metrics_system.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "common/host_stat.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/node_tags.h"
#include "tests/support/command_output.h"
#include "tests/support/log_capture.h"

namespace mirafs {
namespace {

using embedded_metrics::MetricsRegistry;
using testing_support::LogCapture;

class MetricsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetricsRegistry::GetGlobalRegistry().Stop();
    // Each test starts in mode 2 with no override flag. TearDown restores mode 1 and also clears
    // the policy that the flag feeds at start.
    FLAGS_common_metrics_mode = 2;
    FLAGS_common_metrics_override_tags = "";
  }
  void TearDown() override {
    MetricsRegistry::GetGlobalRegistry().Stop();
    FLAGS_common_metrics_mode = 1;
    FLAGS_common_metrics_override_tags = "";
    ConfigureMetricsTagOverridePolicy("");
  }
};

TEST_F(MetricsSystemTest, OptionsFromFlags) {
  // Options copy flag values as given, even a negative interval.
  FLAGS_common_metrics_report_interval_secs = -3;
  FLAGS_common_metrics_window_size_secs = 12;
  FLAGS_common_metrics_purge_metrics_timeout_ms = 99;
  FLAGS_common_metrics_enable_logging = true;
  FLAGS_common_metrics_customized_prefix = "cp";
  const auto options = MetricsOptionsFromFlags("pre", {{"a", "b"}}, nullptr);
  EXPECT_EQ(options.common_prefix, "pre");
  EXPECT_EQ(options.common_tags, (MetricTagPairs{{"a", "b"}}));
  EXPECT_FALSE(options.common_tags_provider);
  EXPECT_EQ(options.mode, 2u);
  EXPECT_EQ(options.report_interval_secs, -3);
  EXPECT_EQ(options.window_size_secs, 12);
  EXPECT_EQ(options.purge_metrics_timeout_ms, 99u);
  EXPECT_TRUE(options.enable_logging);
  EXPECT_EQ(options.default_tenant, "default");
  EXPECT_EQ(options.customized_tenant, "default");  // empty flag: the default tenant
  EXPECT_EQ(options.customized_prefix, "cp");
  EXPECT_EQ(options.customized_report_interval_secs, 10);
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 9123);
  FLAGS_common_metrics_customized_tenant = "mine";
  // A non-empty tenant flag replaces the default tenant.
  EXPECT_EQ(MetricsOptionsFromFlags("", {}, nullptr).customized_tenant, "mine");
  // gflags values are global, so every flag this test changed is restored.
  FLAGS_common_metrics_customized_tenant = "";
  FLAGS_common_metrics_report_interval_secs = 30;
  FLAGS_common_metrics_window_size_secs = 30;
  FLAGS_common_metrics_purge_metrics_timeout_ms = 7200000;
  FLAGS_common_metrics_enable_logging = false;
  FLAGS_common_metrics_customized_prefix = "";
}

TEST_F(MetricsSystemTest, CommonTagsPassThePolicy) {
  // At start the flag becomes the override policy, so the fixed common tags and the provider's
  // tags both get hostname replaced.
  FLAGS_common_metrics_override_tags = "hostname=node-a";
  LogCapture log;
  std::string provider_host = "p1";
  ASSERT_TRUE(StartMetricsSystem("mirafs.mountwarden", {{"instance_name", "mountwarden"}, {"hostname", "h1"}},
                                 [&provider_host] { return MetricTagPairs{{"hostname", provider_host}, {"az", "z"}}; }));
  EXPECT_TRUE(IsMetricsSystemStarted());
  const auto options = MetricsRegistry::GetGlobalRegistry().options();
  EXPECT_EQ(options.common_tags, (MetricTagPairs{{"instance_name", "mountwarden"}, {"hostname", "node-a"}}));
  ASSERT_TRUE(options.common_tags_provider);
  // The provider is wrapped, so each call returns its pairs after the policy.
  EXPECT_EQ(options.common_tags_provider(), (MetricTagPairs{{"hostname", "node-a"}, {"az", "z"}}));
  ConfigureMetricsTagOverridePolicy("az=a|b");  // the policy in force at each call applies
  // The new policy no longer names hostname, so the provider's own "p1" shows, and "a|b" is
  // cleaned to "a.b".
  EXPECT_EQ(options.common_tags_provider(), (MetricTagPairs{{"hostname", "p1"}, {"az", "a.b"}}));
  // The log prints the prefix as passed and each common tag with a leading "|".
  EXPECT_EQ(log.Count("Succeed to start metrics system, common_prefix mirafs.mountwarden, common_tags "
                      "|instance_name=mountwarden|hostname=node-a, mode 2, report_interval_secs 30, "
                      "purge_metrics_timeout_ms 7200000, enable_logging 0, sdk_enable_debug_log 0, "
                      "disable_builtin_metrics 0, default_tenant default, customized_tenant default, "
                      "customized_prefix ",
                      google::GLOG_INFO),
            1u);
  // The Prometheus prefix differs from the common prefix in its first part and ends in ".".
  EXPECT_EQ(MetricsRegistry::GetGlobalRegistry().prometheus_prefix(), "quarn.mountwarden.");

  // A second start keeps the first options and still reports success.
  log.Clear();
  EXPECT_TRUE(StartMetricsSystem("other", {}, nullptr));
  // The stored prefix has a "." appended to the one passed.
  EXPECT_EQ(MetricsRegistry::GetGlobalRegistry().options().common_prefix, "mirafs.mountwarden.");
  // The registry's own start fails with a warning. StartMetricsSystem still returns true and logs
  // success with the new arguments.
  EXPECT_EQ(log.Count("Failed to start MetricsRegistry@", google::GLOG_WARNING), 1u);
  EXPECT_EQ(log.Count("Succeed to start metrics system, common_prefix other, common_tags , mode 2"), 1u);
}

TEST_F(MetricsSystemTest, EmptyProviderStaysEmptyAndFailureIsReported) {
  ASSERT_TRUE(StartMetricsSystem("p", {}, nullptr));
  // A null provider stays null in the options rather than being wrapped.
  EXPECT_FALSE(MetricsRegistry::GetGlobalRegistry().options().common_tags_provider);
  MetricsRegistry::GetGlobalRegistry().Stop();
  // With mode 0 the next start fails.
  FLAGS_common_metrics_mode = 0;
  LogCapture log;
  EXPECT_FALSE(StartMetricsSystem("p", {}, nullptr));
  EXPECT_EQ(log.Count("Failed to start metrics system, common_prefix p, common_tags , mode 0, ", google::GLOG_ERROR),
            1u);
  EXPECT_TRUE(IsMetricsSystemStarted());  // an earlier success is not undone
}

// Set in the child process of WhatTheReportThreadReadsOutlivesTheExit.
constexpr char kExitChild[] = "MW_METRICS_EXIT_CHILD";

// Reads what every pass of the report thread reads, as that thread may at
// exit: the registry stops it only in its own destructor, after the
// destructors of every static made later than the registry.
void ReadAtExit() {
  const common::NodeTagList tags = common::GetCommonEcsTags();
  // Any other outcome prints a line the parent does not accept.
  const bool read = !tags.empty() && tags[0] == std::make_pair(std::string("instance_id"), std::string("i-exit")) &&
                    common::SystemPath("/proc/self/statm") == "/proc/self/statm";
  std::fputs(read ? "read at exit\n" : "wrong values at exit\n", stdout);
  std::fflush(stdout);
}

TEST(MetricsSystemExitTest, WhatTheReportThreadReadsOutlivesTheExit) {
  if (std::getenv(kExitChild) != nullptr) {
    // Registered before the node tags and the system root are first made,
    // so it runs after their destructors would.
    std::atexit(ReadAtExit);
    // These flags feed the first GetCommonEcsTags call below, which puts "instance_id" with
    // "i-exit" first, as ReadAtExit expects.
    FLAGS_common_instance_id = "i-exit";
    FLAGS_common_region_id = "exit-region";
    FLAGS_common_owner_account_id = "1";
    static_cast<void>(common::GetCommonEcsTags());
    static_cast<void>(common::SystemPath("/proc/self/statm"));
    // std::exit runs atexit handlers and destroys statics in reverse order of registration and
    // construction. Statics made after the handler are therefore already destroyed when ReadAtExit
    // runs.
    std::exit(0);
  }
  char self[PATH_MAX] = {};
  // The child is this same test binary, found through /proc/self/exe.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  int status = 0;
  // The environment variable marks the run as the child, and the filter limits it to this test.
  // stderr is merged so crash output shows in the failure message.
  const std::string out = testing_support::CommandOutput(
      std::string(kExitChild) + "=1 " + self +
          " --gtest_filter=MetricsSystemExitTest.WhatTheReportThreadReadsOutlivesTheExit 2>&1",
      &status);
  // A crash at exit would show as a signal or a non-zero status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("read at exit\n"));
}

}  // namespace
}  // namespace mirafs
