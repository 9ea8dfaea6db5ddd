// The control client: it prints the reply as it came and says by its exit
// status whether the reply's code is OK.
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"

namespace {

using mirafs::testing_support::CommandOutput;
using mirafs::testing_support::DaemonHarness;

// Runs the built mwctl against a real daemon and checks, for each request, both the exit status (0
// for an OK code, 3 otherwise) and the start of the printed reply.
TEST(MwctlTest, ExitsNonZeroWhenTheReplyIsNotOk) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const std::string mwctl = std::string(MW_BUILD_DIR) + "/tests/support/mwctl/mwctl";
  const struct {
    const char* what;
    std::string request;
    int status;
    std::string reply_starts;
  } cases[] = {
      {"a version request", R"({"messageType":"GETVERSIONREQ"})", 0,
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK")"},
      {"a flag that exists",
       R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":"common_socket_poller_num","type":""}})",
       0, R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"OK")"},
      {"a flag that does not exist",
       R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":"no_such_flag","type":""}})", 3,
       R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"EBADREQ")"},
      {"a request that does not parse", "not json", 3, R"({"messageType":"UDSRESP","resp":{"status":{"code":"INVALIDARGUMENT")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    // Each argument is single-quoted for the shell that popen runs, and stderr is dropped so that
    // `reply` holds only what mwctl printed to stdout.
    const std::string reply =
        CommandOutput("'" + mwctl + "' '" + d.control_socket().string() + "' '" + c.request + "' 2>/dev/null", &status);
    // WEXITSTATUS means something only after a normal exit, so a crash stops the case here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << reply;
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(reply.rfind(c.reply_starts, 0), 0u) << reply;
  }
  // Nothing listening: the exchange fails.
  int status = -1;
  // Nothing creates this socket, so connecting fails and mwctl exits with 1.
  CommandOutput("'" + mwctl + "' '" + (d.root() / "none.socket").string() + "' '{}' 2>/dev/null", &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Stopping the daemon with SIGTERM after all the requests must still give exit status 0.
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
