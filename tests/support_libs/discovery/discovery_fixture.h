// Common set-up of the discovery tests: a temp folder, a cleared environment
// (no agent variables, a dead proxy that must never be used), the agent's
// default socket moved into the temp folder, and helpers to point the shared
// client at a fake agent.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/discovery/service_discovery.h"
#include "support/discovery/transport.h"
#include "tests/support/temp_dir.h"
#include "tests/support_libs/discovery/fake_agent.h"

namespace kitbase {
namespace consul {

class DiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* var : {"CONSUL_HTTP_HOST", "MY_HOST_IP", "TRELK_HOST_IP", "MY_HOST_IPV6", "CONSUL_HTTP_PORT",
                            "VANTO_SD_UDS_PATH", "VANTO_HOST_IP", "VANTO_HOST_IPV6", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(var);
    }
    // A proxy that does not exist: any request that used it would fail.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::setenv(var, "http://127.0.0.1:9", 1);
    }
    SetDefaultSocketPathForTest(Path("default.sock"));
    // Nothing may reach a real agent: the shared client points at a closed port
    // until a test names its fake agent.
    ::setenv("CONSUL_HTTP_PORT", std::to_string(ClosedPort()).c_str(), 1);
    ResetSharedDiscoveryForTest();
    ::unsetenv("CONSUL_HTTP_PORT");
    cache().clear();
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Points the environment (and so every new client) at `agent`.
  void UseAgent(const mirafs::testing_support::FakeAgent& agent) {
    ::setenv("CONSUL_HTTP_HOST", "127.0.0.1", 1);
    ::setenv("CONSUL_HTTP_PORT", std::to_string(agent.port()).c_str(), 1);
    ResetSharedDiscoveryForTest();
  }

  // A client of `agent` built from the current environment.
  ServiceDiscovery Client(const mirafs::testing_support::FakeAgent& agent) {
    return ServiceDiscovery("127.0.0.1", agent.port());
  }

  // A loopback port on which nothing listens.
  static int ClosedPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
  }

  mirafs::testing_support::TempDir dir_;
};

using Agent = mirafs::testing_support::FakeAgent;
using Answer = mirafs::testing_support::FakeAgent::Answer;

}  // namespace consul
}  // namespace kitbase
