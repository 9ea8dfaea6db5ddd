// The cloud heartbeat through the real mountwarden binary: a loopback HTTPS
// server with a test CA stands in for the management API.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/daemon_harness.h"
#include "tests/support/http_server/signature_check.h"
#include "tests/support/http_server/test_http_server.h"

namespace mirafs {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::DaemonHarness;
using testing_support::RecordedRequest;
using testing_support::TestCertificates;
using testing_support::TestHttpServer;
using testing_support::TestReply;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Credentials the daemon reads from a file. Each report must be signed with the access and secret
// keys, and it must carry the token in a header. The log must never show the secret key, the token
// or the mount's access key.
constexpr char kCredentials[] =
    R"({"access_key":"AK-E2E","secret_key":"SK-E2E-SECRET","token":"TOKEN-E2E-SECRET","expiration":1})";

// A keeper heartbeat sent over the daemon's request channel. Its one mount gives the report the
// mountpoint /mnt/a, a masked access_key_id option, and the access point ap-1 and sub-path /sub
// parsed from the vip.
std::string KeeperHeartbeat() {
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"nevo",)"
         R"("isExistMountpoint":true,"mountInfo":[{"instanceName":"nevo","vip":"ap-1.fs-9.r.nevo.example.com.cn:/sub",)"
         R"("mountpoint":"/mnt/a","opts":"rw,access_key_id=AK-MOUNT-SECRET,one_access_point_id=oap-1"}]}})";
}

// Each test gets a daemon harness, test certificates and an HTTPS server. Every reply from the
// server carries the status held in status_, so a test switches the server to refusing by storing
// another status.
class HeartbeatDaemon : public testing::Test {
 protected:
  void SetUp() override {
    // The certificates live under the harness root, so the server and the daemon's CA bundle flag
    // name the same CA.
    certs_ = TestCertificates::Make(d_.root() / "certs");
    ASSERT_TRUE(certs_.ok);
    // The handler runs on the server's thread, so it loads status_ atomically.
    server_ = std::make_unique<TestHttpServer>(certs_, [this](const RecordedRequest&) {
      return TestReply{status_.load(), "{}", {}, {}};
    });
    // The file must exist before Start, because the daemon gets only its path by flag.
    WriteFile(d_.root() / "cred.json", kCredentials);
  }

  // Turns on the heartbeat at a one-second interval toward `endpoint`, makes the daemon trust the
  // test CA and names the credential file. Tests push their own flags after these.
  std::vector<std::string> HeartbeatFlags(const std::string& endpoint) const {
    return {"--mountwarden_enable_heartbeat=true",
            "--mountwarden_heartbeat_interval_sec=1",
            "--mountwarden_heartbeat_openapi_endpoint=" + endpoint,
            "--auth_ca_bundle_path=" + certs_.ca_cert.string(),
            "--mountwarden_heartbeat_credential_path=" + (d_.root() / "cred.json").string()};
  }

  DaemonHarness d_;
  TestCertificates certs_;
  // The HTTP status every report is answered with; 200 unless a test stores another.
  std::atomic<int> status_{200};
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HeartbeatDaemon, SignedReportEveryIntervalAndOneAtStop) {
  std::vector<std::string> flags = HeartbeatFlags(server_->base_url());
  // Krell mode makes the body carry DeployType KRELL and a KrellClusterInfo built from the two
  // environment variables passed to Start.
  flags.push_back("--common_deploy_mode=krell");
  ASSERT_TRUE(d_.Start(flags, {"QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID=cluster-9",
                               "QUARN_RESOURCE_OWNER_K8S_NODE_NAME=node-9"}));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  // The keeper must be accepted before the wait below, else no report would ever contain /mnt/a.
  ASSERT_THAT(d_.Request(KeeperHeartbeat()), HasSubstr(R"("code":"OK")"));

  // Reports keep coming, one per interval, and carry the keeper's mount.
  ASSERT_TRUE(WaitFor([&] {
    const auto all = server_->Requests();
    // At least three reports, and the newest includes the mount, so several intervals have passed
    // since the keeper was recorded.
    return all.size() >= 3 && all.back().body.find("/mnt/a") != std::string::npos;
  })) << d_.Log();
  const auto reports = server_->Requests();
  for (size_t i = 1; i < reports.size(); ++i) {
    // A floor of half the one-second interval catches a loop that sends without pausing.
    EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(500)) << "no report without pause";
  }
  // Only the newest report is sure to contain the mount, so it is the one checked field by field.
  const RecordedRequest r = reports.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.uri, "/?Action=ReportClientStatus&Version=2018-01-01");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("User-Agent"), "zencacloud-quarn/1.0.0");
  EXPECT_EQ(r.Header("X-Security-Token"), "TOKEN-E2E-SECRET");
  EXPECT_EQ(r.Header("Authorization"),
            testing_support::ExpectedAuthorization(r, "AK-E2E", "SK-E2E-SECRET", "test-region", "ravik"));
  EXPECT_THAT(r.body, HasSubstr(R"({"AccountId":"1000","DeployType":"KRELL","EcsInfo":{"InstanceId":"i-test",)"));
  EXPECT_THAT(r.body, HasSubstr(R"("KrellClusterInfo":{"ClusterId":"cluster-9","NodeName":"node-9"})"));
  // Only the access key option is masked as ***. The bare option rw maps to an empty string.
  EXPECT_THAT(r.body, HasSubstr(R"("MountOption":{"access_key_id":"***","one_access_point_id":"oap-1","rw":""})"));
  EXPECT_THAT(r.body, HasSubstr(R"("DataAsset":{"AccessPointId":"ap-1","Product":"NEVO","ResourceId":"nevo-fs-9",)"
                                R"("SubPath":"/sub"})"));

  // A stop sends one more report before the process ends: a report under
  // way when the stop comes (the server may have it already) is that one,
  // so the reports the daemon saw answered are counted, not those the
  // server got.
  const auto answered = [&] {
    const std::string text = d_.Log();
    size_t n = 0;
    // Each search restarts one byte past the last hit, so every occurrence of the line is counted
    // once.
    for (size_t at = text.find("Succeed to send heartbeat to "); at != std::string::npos;
         at = text.find("Succeed to send heartbeat to ", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t before_stop = answered();
  d_.Signal(SIGTERM);
  EXPECT_EQ(d_.WaitExit(), 0) << d_.Log();
  // At least one answered report beyond those logged before the signal: the one sent while
  // stopping.
  EXPECT_GE(answered(), before_stop + 1);
  const std::string log = d_.Log();
  // The stop line names the interval, here the one second set by flag.
  EXPECT_THAT(log, HasSubstr(" stopped, interval: 1"));
  EXPECT_THAT(log, HasSubstr("Succeed to stop HeartBeat@"));
  EXPECT_THAT(log, Not(HasSubstr("SK-E2E-SECRET")));
  EXPECT_THAT(log, Not(HasSubstr("TOKEN-E2E-SECRET")));
  EXPECT_THAT(log, Not(HasSubstr("AK-MOUNT-SECRET")));
}

TEST_F(HeartbeatDaemon, RefusedReportsAreLoggedAndCounted) {
  // Set before Start, so even the first report is refused.
  status_ = 503;
  std::vector<std::string> flags = HeartbeatFlags(server_->base_url());
  flags.push_back("--common_metrics_mode=2");
  // The metrics endpoint is a Unix socket, created under the work directory's socket/ folder as
  // the path built below shows.
  flags.push_back("--common_metrics_prometheus_listening_endpoint=metrics.socket");
  ASSERT_TRUE(d_.Start(flags));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  // The request layer logs the full URL and status. The host loop then logs a final line, and the
  // caller logs the line with the upper-case name and the return code.
  ASSERT_TRUE(d_.WaitLog("Failed to send heartbeat to ravik, final status code 503")) << d_.Log();
  EXPECT_THAT(d_.Log(), HasSubstr("Failed to send heartbeat to " + server_->base_url() +
                                  "/?Action=ReportClientStatus&Version=2018-01-01, http status code 503 req: "));
  EXPECT_TRUE(d_.WaitLog("Failed to send heartbeat to RAVIK, ret: 503")) << d_.Log();
  const std::string socket = (d_.work() / "socket/metrics.socket").string();
  std::string scrape;
  EXPECT_TRUE(WaitFor([&] {
    // The scrape goes through curl over the Unix socket. It is retried until the failure counter
    // labelled with status 503 appears.
    scrape = testing_support::CommandOutput("curl -s --unix-socket '" + socket + "' http://localhost/metrics");
    return scrape.find("https return error 503") != std::string::npos;
  })) << scrape;
  EXPECT_THAT(scrape, HasSubstr("method=\"mountwarden_heartbeat\""));
}

TEST_F(HeartbeatDaemon, PlainHttpEndpointIsRefused) {
  // A plain HTTP server, so the endpoint has an http scheme. The daemon must refuse without
  // connecting, so the server's count stays zero.
  TestHttpServer plain;
  ASSERT_TRUE(d_.Start(HeartbeatFlags(plain.base_url())));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  ASSERT_TRUE(d_.WaitLog("the endpoint is not https, credentials are sent only over verified TLS")) << d_.Log();
  EXPECT_EQ(plain.Count(), 0u);
}

TEST_F(HeartbeatDaemon, SetFlagCannotRedirectTheHeartbeat) {
  ASSERT_TRUE(d_.Start(HeartbeatFlags(server_->base_url())));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  // Each flag that chooses where reports go, which CA they trust or which credentials sign them.
  // With force set, each is asked to point elsewhere, and every reply must report no validator.
  for (const char* flag : {"mountwarden_heartbeat_openapi_endpoint", "mountwarden_heartbeat_openapi_host",
                           "mountwarden_heartbeat_openapi_kiln_host", "auth_ca_bundle_path",
                           "mountwarden_heartbeat_credential_path"}) {
    SCOPED_TRACE(flag);
    const std::string reply = d_.Request(std::string(R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","type":"","flagName":")") +
                                         flag + R"(","flagValue":"https://elsewhere.example","force":true}})");
    EXPECT_THAT(reply, HasSubstr("no validator"));
  }
}

// A heartbeat of `instance` reporting a nevo mount on each of `mountpoints`.
std::string HeartbeatWithMounts(const std::string& instance, const std::vector<std::string>& mountpoints) {
  std::string mounts;
  for (const auto& mountpoint : mountpoints) {
    // A comma goes before every entry but the first, so the JSON array stays well formed.
    mounts += std::string(mounts.empty() ? "" : ",") +
              R"({"instanceName":"nevo","vip":"ap-1.fs-9.r.nevo.example.com.cn:/sub","mountpoint":")" + mountpoint +
              R"(","opts":"rw"})";
  }
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + instance +
         R"(","isExistMountpoint":true,"mountInfo":[)" + mounts + "]}}";
}

// A heartbeat whose mount list is over its bounds is answered 603 and leaves
// the mounts reported as they were; the keeper itself is taken as live.
TEST_F(HeartbeatDaemon, MountListOverItsBoundsIsRefusedAndTheKeeperStillTracked) {
  std::vector<std::string> flags = HeartbeatFlags(server_->base_url());
  // With at most one mount per keeper, any list of two is over the bound.
  flags.push_back("--mountwarden_heartbeat_max_mounts_per_mountkeeper=1");
  ASSERT_TRUE(d_.Start(flags));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  // nevo first holds /mnt/a, so the refusals below can be shown to leave it in place.
  ASSERT_THAT(d_.Request(HeartbeatWithMounts("nevo", {"/mnt/a"})), HasSubstr(R"("code":"OK")"));
  struct Case {
    const char* what;
    std::string heartbeat;
  };
  // Both an already known keeper and a never-seen one report two mounts, one over the bound.
  const Case cases[] = {
      {"a known keeper", HeartbeatWithMounts("nevo", {"/mnt/a", "/mnt/z"})},
      {"a new keeper", HeartbeatWithMounts("nevo2", {"/mnt/y", "/mnt/z"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = d_.Request(c.heartbeat);
    EXPECT_THAT(reply, HasSubstr(R"("code":"RESOURCELIMITED")"));
    EXPECT_THAT(reply, HasSubstr("too many mounts: a heartbeat may report at most 1"));
  }
  // Reports made after the refusals still show the accepted mount alone.
  const size_t after_refusals = server_->Count();
  // Waiting for two more reports makes sure at least one began wholly after the refusals.
  ASSERT_TRUE(WaitFor([&] { return server_->Count() >= after_refusals + 2; })) << d_.Log();
  const std::string body = server_->Requests().back().body;
  EXPECT_THAT(body, HasSubstr("/mnt/a"));
  EXPECT_THAT(body, Not(HasSubstr("/mnt/z")));
  EXPECT_THAT(body, Not(HasSubstr("/mnt/y")));
  // nevo2 is tracked as a live keeper even though its mount list was refused.
  EXPECT_THAT(d_.Log(), HasSubstr("Received heartbeat from new mountkeeper: nevo2"));
  EXPECT_THAT(d_.Log(), HasSubstr("Refused mount list of mountkeeper nevo: too many mounts"));
}

// A keeper silent past the heartbeat time-out leaves its mount records to a
// live keeper that needs their room, under either bound that would hold
// them: the byte bound on all records, or the keeper table (whose forgotten
// entry takes its records along). While the first keeper reports, the second
// is refused.
void ExpectSilentKeepersRecordsMakeRoom(DaemonHarness& d, TestHttpServer& server, const std::string& bound,
                                        const std::string& refusal, const std::string& forgot) {
  // Each mountpoint is over 3000 bytes. One keeper's record fits the 5000-byte bound of the byte
  // test, but two do not.
  const std::string first = "/mnt/" + std::string(3000, 'a');
  const std::string second = "/mnt/" + std::string(3000, 'b');
  ASSERT_THAT(d.Request(HeartbeatWithMounts("nevo", {first})), HasSubstr(R"("code":"OK")"));
  ASSERT_THAT(d.Request(HeartbeatWithMounts("nevo", {first})), HasSubstr(R"("code":"OK")"));
  // nevo has just reported, so it is not silent yet and must not give up its room.
  const std::string refused = d.Request(HeartbeatWithMounts("nevo2", {second}));
  EXPECT_THAT(refused, HasSubstr(R"("code":"RESOURCELIMITED")")) << bound;
  EXPECT_THAT(refused, HasSubstr(refusal));
  // Once nevo has been silent past the time-out, nevo2's heartbeat is taken.
  std::string reply;
  // Retried for up to 60 seconds. Both callers set a 10-second time-out, so nevo turns silent well
  // within that.
  ASSERT_TRUE(WaitFor(
      [&] {
        reply = d.Request(HeartbeatWithMounts("nevo2", {second}));
        return reply.find(R"("code":"OK")") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << reply << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr(forgot));
  const size_t taken = server.Count();
  // Two more reports make sure at least one was built after nevo's records were dropped.
  ASSERT_TRUE(WaitFor([&] { return server.Count() >= taken + 2; })) << d.Log();
  const std::string body = server.Requests().back().body;
  EXPECT_THAT(body, HasSubstr(second));
  EXPECT_THAT(body, Not(HasSubstr(first)));
}

TEST_F(HeartbeatDaemon, SilentKeepersRecordsMakeRoomUnderTheByteBound) {
  std::vector<std::string> flags = HeartbeatFlags(server_->base_url());
  // A 5000-byte bound holds one of the 3000-byte records of the helper but not two.
  flags.push_back("--mountwarden_heartbeat_mount_records_max_bytes=5000");
  flags.push_back("--mountwarden_daemon_heartbeat_timeout_sec=10");
  ASSERT_TRUE(d_.Start(flags));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  ExpectSilentKeepersRecordsMakeRoom(d_, *server_, "bytes", "mount list too large",
                                     "Forgot the mount records of silent mountkeeper nevo to make room for those of "
                                     "mountkeeper nevo2");
}

TEST_F(HeartbeatDaemon, AKeeperForgottenForRoomInTheTableTakesItsRecordsAlong) {
  std::vector<std::string> flags = HeartbeatFlags(server_->base_url());
  // A table of one keeper name refuses nevo2 for the table, before any byte bound.
  flags.push_back("--mountwarden_mountkeeper_table_max_names=1");
  flags.push_back("--mountwarden_daemon_heartbeat_timeout_sec=10");
  ASSERT_TRUE(d_.Start(flags));
  ASSERT_TRUE(d_.WaitReady()) << d_.Log();
  ExpectSilentKeepersRecordsMakeRoom(d_, *server_, "table", "too many mountkeepers",
                                     "Forgot silent mountkeeper nevo");
}

}  // namespace
}  // namespace mirafs
