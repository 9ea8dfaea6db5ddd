// A stop signal ends the daemon while a crowd of client processes keeps at
// its control socket: those that read their replies and connect again, and
// those that keep sending and never read.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/client_crowd.h"
#include "tests/support/daemon_harness.h"

namespace mirafs {
namespace {

using testing::HasSubstr;
using testing_support::ClientCrowd;
using testing_support::DaemonHarness;
using testing_support::WaitFor;

// Only a stop that waits on the crowd (a poller in a turn without end, a
// join that never returns, a write to a client that never reads) takes
// this long, on a machine many times busy under the sanitizers too.
constexpr std::chrono::minutes kStopBound{3};

TEST(StopBesideACrowdTest, AStopSignalEndsTheDaemonWhileTheCrowdKeepsAtIt) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    DaemonHarness d;
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitReady()) << d.Log();
    ClientCrowd crowd(d.control_socket().string(), R"({"messageType":"GETVERSIONREQ"})", 160, 40);
    ASSERT_EQ(crowd.size(), 200u);
    // The crowd is being served.
    ASSERT_TRUE(WaitFor([&] { return crowd.answered() >= 200; }, std::chrono::minutes(2))) << d.Log();
    d.Signal(sig);
    EXPECT_EQ(d.WaitExit(kStopBound), 0) << d.Log();
    EXPECT_THAT(d.Log(), HasSubstr("Succeed to stopped mountwarden"));
  }
}

}  // namespace
}  // namespace mirafs
