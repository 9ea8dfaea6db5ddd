#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/common_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

Reply Fetch(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& target) {
  Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentLength(0);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  Reply reply;
  reply.status = static_cast<int>(response.getStatus());
  reply.content_type = response.getContentType();
  Poco::StreamCopier::copyToString(in, reply.body);
  return reply;
}

Reply FetchTcp(uint16_t port, const std::string& method, const std::string& target) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  return Fetch(session, method, target);
}

Reply FetchUnix(const std::string& path, const std::string& target) {
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress(Poco::Net::SocketAddress::UNIX_LOCAL, path));
  Poco::Net::HTTPClientSession session(socket);
  return Fetch(session, Poco::Net::HTTPRequest::HTTP_GET, target);
}

TEST(PrometheusEndpointTest, ServesExactlyTheMetricsPathOverTcp) {
  std::atomic<int> calls{0};
  PrometheusEndpoint endpoint(
      [&calls] {
        ++calls;
        return std::string("# TYPE a gauge\na 1\n");
      },
      "127.0.0.1:0", "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  ASSERT_NE(endpoint.port(), 0);

  Reply ok = FetchTcp(endpoint.port(), "GET", "/metrics");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain");
  EXPECT_EQ(ok.body, "# TYPE a gauge\na 1\n");
  EXPECT_EQ(FetchTcp(endpoint.port(), "POST", "/metrics").body, "# TYPE a gauge\na 1\n");
  EXPECT_EQ(calls.load(), 2);

  LogCapture log;
  for (const char* target : {"/metrics?x=1", "/metrics/", "/", "/metricsx"}) {
    Reply miss = FetchTcp(endpoint.port(), "GET", target);
    EXPECT_EQ(miss.status, 404) << target;
    EXPECT_EQ(miss.body, "404 Not Found") << target;
  }
  EXPECT_EQ(calls.load(), 2);  // the body function runs only for the served path
  EXPECT_EQ(log.Count("Prometheus endpoint uri not match, request uri: /metrics?x=1, endpoint uri: /metrics",
                      google::GLOG_INFO),
            1u);
}

TEST(PrometheusEndpointTest, SecondStartAndBadAddressesFail) {
  LogCapture log;
  PrometheusEndpoint endpoint([] { return std::string("x"); }, "127.0.0.1:0", "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  EXPECT_EQ(endpoint.Start(), -1);
  EXPECT_EQ(log.Count("Start Prometheus server already started", google::GLOG_ERROR), 1u);
  EXPECT_EQ(FetchTcp(endpoint.port(), "GET", "/metrics").body, "x");  // the first server still runs

  PrometheusEndpoint no_port([] { return std::string(); }, "127.0.0.1", "/metrics");
  EXPECT_EQ(no_port.Start(), -1);
  EXPECT_EQ(log.Count("Failed to start prometheus server on 127.0.0.1 with uri /metrics, error: ",
                      google::GLOG_ERROR),
            1u);
  PrometheusEndpoint in_use([] { return std::string(); }, "127.0.0.1:" + std::to_string(endpoint.port()),
                            "/metrics");
  EXPECT_EQ(in_use.Start(), -1);
}

TEST(PrometheusEndpointTest, UnixSocketWithMode0660) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "metrics.socket").string();
  {
    // A socket left behind by an earlier run is replaced.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  PrometheusEndpoint endpoint([] { return std::string("# TYPE u gauge\nu 1\n"); }, path, "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(endpoint.port(), 0);

  Reply reply = FetchUnix(path, "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "# TYPE u gauge\nu 1\n");
  EXPECT_EQ(FetchUnix(path, "/other").status, 404);

  // The same through curl.
  const std::string out = (dir / "curl.out").string();
  const std::string command = "curl -s -o '" + out + "' -w '%{http_code} %{content_type}' --unix-socket '" + path +
                              "' http://localhost/metrics > '" + (dir / "curl.code").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream code_in(dir / "curl.code");
  std::string code_line;
  std::getline(code_in, code_line);
  EXPECT_EQ(code_line, "200 text/plain");
  std::ifstream body_in(out);
  std::string body((std::istreambuf_iterator<char>(body_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "# TYPE u gauge\nu 1\n");
}

TEST(PrometheusEndpointTest, OtherFilesAtTheSocketPathAreKept) {
  TempDir dir;
  const std::string path = (dir / "metrics.socket").string();
  ASSERT_TRUE(testing_support::WriteFile(path, "precious"));
  LogCapture log;
  PrometheusEndpoint endpoint([] { return std::string(); }, path, "/metrics");
  EXPECT_EQ(endpoint.Start(), -1);
  EXPECT_EQ(log.Count("Failed to start prometheus server on " + path + " with uri /metrics, error: "), 1u);
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "precious");
}

TEST(PrometheusEndpointTest, ConcurrentScrapesOnOneThreadAndCleanShutdown) {
  FLAGS_common_metrics_prometheus_thread_num = 0;  // taken as one thread
  auto endpoint = std::make_unique<PrometheusEndpoint>([] { return std::string(4096, 'x'); }, "127.0.0.1:0",
                                                       "/metrics");
  ASSERT_EQ(endpoint->Start(), 0);
  const uint16_t port = endpoint->port();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([port, &good] {
      for (int i = 0; i < 10; ++i) {
        if (FetchTcp(port, "GET", "/metrics").body.size() == 4096) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 40);
  endpoint.reset();
  FLAGS_common_metrics_prometheus_thread_num = 1;
  EXPECT_THROW(FetchTcp(port, "GET", "/metrics"), Poco::Exception);
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
