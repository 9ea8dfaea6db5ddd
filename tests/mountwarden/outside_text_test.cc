// Text from reports reaches logs and metric tags masked and bounded.
#include <signal.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"

namespace mirafs {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::DaemonHarness;

// The plain success reply that each report request must get.
const char kOk[] = R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"Success"}}})";

// Fetches /metrics over the daemon's Unix-socket endpoint, with a ten-second limit; stderr is
// merged so a failed fetch shows up in the assertion output.
std::string Scrape(const DaemonHarness& d) {
  return testing_support::CommandOutput("curl -s --max-time 10 --unix-socket '" +
                                        (d.work() / "socket/metrics.socket").string() +
                                        "' http://localhost/metrics 2>&1");
}

// The first sample line of `family` in `text`.
std::string SampleLine(const std::string& text, const std::string& family) {
  for (size_t pos = text.find(family); pos != std::string::npos; pos = text.find(family, pos + 1)) {
    // The start of the line holding this match, 0 when it is on the first line.
    const size_t begin = text.rfind('\n', pos) == std::string::npos ? 0 : text.rfind('\n', pos) + 1;
    // Skips the # HELP and # TYPE lines that also name the family.
    if (text[begin] == '#') continue;
    // When no newline follows, the length comes out huge and substr takes the rest of the text.
    return text.substr(begin, text.find('\n', pos) - begin);
  }
  // Empty when the family appears only in comment lines or not at all.
  return std::string();
}

TEST(OutsideTextTest, CredentialsAreMaskedAndTagsCutInLogsAndScrape) {
  DaemonHarness d;
  // Scrapes go to the daemon's metrics socket; a cache timeout of zero is set for this run.
  ASSERT_TRUE(d.Start({"--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();

  // Each form a credential takes in a reported text; the raw request spells
  // "=" as its JSON escape in one of them.
  const std::string options = "access_key_id=AKSECRET1,secret_access_key\\u003dSKSECRET2,security_token=TKSECRET3";
  const std::string member = R"(\"access_key_id\":\"AKSECRET4\")";
  // Makes the error message far longer than the 255-byte tag cut.
  const std::string padding(100000, 'x');
  EXPECT_EQ(d.Request(R"({"messageType":"REPORTQUARNUTILEXECMSG","reportQuarnUtilExecMsgReq":{"execMode":"mount",)"
                      R"("errorCode":"12","errorMsg":"mount failed: )" + options + " " + member + " " + padding + R"("}})"),
            kOk);
  EXPECT_EQ(d.Request(R"({"messageType":"REPORTMOUNTTRACEREQ","mountTraceReportReq":{"traceId":"t security_token=TKSECRET5",)"
                      R"("instanceName":"obx","vip":"v\u0000\n access_key_id=AKSECRET6","mountpoint":"/m secret_access_key=SKSECRET7",)"
                      R"("retCode":"0","totalLatencyUs":"5"}})"),
            kOk);
  // Waits until the second report is logged, so that the log and the scrape below include both
  // reports.
  ASSERT_TRUE(d.WaitLog("Received mount trace report: trace_id=t security_token=***")) << d.Log();

  const std::string log = d.Log();
  const std::string body = Scrape(d);
  // Neither the log nor the scrape may hold any of the seven SECRET markers.
  for (const std::string& text : {log, body}) {
    EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << text.substr(0, 20000);
  }
  EXPECT_THAT(log, HasSubstr("mount failed: access_key_id=***,secret_access_key=***,security_token=*** "
                             "\"access_key_id\":\"***\""));
  // The log writes the NUL and the newline in the vip as escapes.
  EXPECT_THAT(log, HasSubstr(" vip=v\\x00\\n access_key_id=*** mountpoint=/m secret_access_key=*** result=0"));

  // Tags write "=" as "."; the 100000-byte message is cut to 255 bytes (the
  // exposition escapes a few of them).
  const std::string util = SampleLine(body, "quarn_util_exec_error_count");
  EXPECT_THAT(util, HasSubstr("error_msg=\"mount failed: access_key_id.***,secret_access_key.***")) << body;
  // The bound allows for escapes on the 255 bytes yet is far below the 100000-byte input.
  EXPECT_LT(util.size(), 600u) << util;
  // In tags the NUL and the newline each become ".", so "v" plus those two bytes reads "v..".
  EXPECT_THAT(SampleLine(body, "mount_total_latency_us"), HasSubstr("vip=\"v.. access_key_id.***\"")) << body;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Log();
}

}  // namespace
}  // namespace mirafs
