// The ready gate: requests other than version ones wait until start-up has
// finished, and are released (not stranded) when start-up fails.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "mountwarden/mountwarden.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"
#include "tests/support/self_sender.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {


const char kHeartbeat[] =
    R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"nevo","isExistMountpoint":false,"mountInfo":[{"instanceName":"nevo","vip":"v","mountpoint":"/m","opts":"rw,secret_access_key=hunter2"}]}})";

// The requests come from this process, as a local client's would.
const sockline::PeerIdentity& kSender = testing_support::SelfSender::Self();

// Every caller names the sender: no form of the request path takes it to be
// the daemon itself, which would trust whatever the request claims.
template <typename T, typename = void>
struct TakesRequestAlone : std::false_type {};
template <typename T>
struct TakesRequestAlone<
    T, std::void_t<decltype(std::declval<T&>().ProcessSocketRequest(std::declval<const std::string&>()))>>
    : std::true_type {};
static_assert(!TakesRequestAlone<MountWarden>::value, "ProcessSocketRequest needs the sender's pid");

class ReadyGateTest : public testing_support::MonitorTreeTest {};

TEST_F(ReadyGateTest, RequestsWaitForStartUpExceptVersion) {
  testing_support::LogCapture logs;
  MountWarden monitor{MountWarden::Opts()};
  EXPECT_NE(monitor.ProcessSocketRequest(R"({"messageType":"GETVERSIONREQ"})", kSender).find(R"("code":"OK")"),
            std::string::npos);
  EXPECT_NE(monitor.ProcessSocketRequest("garbage", kSender).find("INVALIDARGUMENT"), std::string::npos);
  auto held = std::async(std::launch::async, [&] { return monitor.ProcessSocketRequest(kHeartbeat, kSender); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(monitor.Init().IsOk());
  EXPECT_EQ(held.get(), R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"Success"}}})");
  // The held request was logged once, with its credential masked.
  const auto waits = logs.Matching("Wait for mountwarden uds ready, req_msg: ");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_NE(waits[0].find("secret_access_key=***"), std::string::npos) << waits[0];
  EXPECT_EQ(logs.Count("hunter2"), 0u);
  EXPECT_TRUE(monitor.StopAllServices().IsOk());
  EXPECT_EQ(monitor.StopAllServices(), Error::kMonitorOperationFailed);
}

TEST_F(ReadyGateTest, FailedStartUpReleasesHeldRequests) {
  setenv("QUARN_CPU_LIMIT", "2", 1);  // a limit without a quota file fails start-up
  MountWarden monitor{MountWarden::Opts()};
  auto held = std::async(std::launch::async, [&] { return monitor.ProcessSocketRequest(kHeartbeat, kSender); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(monitor.Init(), Error::kInvalidArgument);
  EXPECT_EQ(held.get(), R"({"messageType":"UDSRESP","resp":{"status":{"code":"EBADSYSTEM","message":"mountwarden is not ready"}}})");
  unsetenv("QUARN_CPU_LIMIT");
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
