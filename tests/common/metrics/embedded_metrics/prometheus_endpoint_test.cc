#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <thread>
#include <vector>

#include <gflags/gflags.h>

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
  // Control characters of the request reach the log escaped.
  EXPECT_EQ(FetchTcp(endpoint.port(), "GET", "/a\x1b[31m\x7f").status, 404);
  EXPECT_EQ(log.Count("request uri: /a\\x1B[31m\\x7F, endpoint uri: /metrics", google::GLOG_INFO), 1u);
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

// A raw client socket on a Unix-domain path, for requests sent in pieces.
int ConnectRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool SendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the peer sends until it closes, or until `limit_ms` passes
// (then `*closed` stays false).
std::string ReadUntilClosed(int fd, int limit_ms, bool* closed) {
  timeval tv{limit_ms / 1000, (limit_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  char buf[4096];
  *closed = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    *closed = n == 0 || (n < 0 && errno == ECONNRESET);
    return got;
  }
}

// What a body function refers to: gone once the monitor that owns it is.
struct BodyOwner {
  std::atomic<int> calls{0};
  std::string Body() {
    ++calls;
    return "up 1\n";
  }
};

const char kHalfRequest[] = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n";

// How long a test waits for a connection that should be cut: far beyond any
// scheduling delay, far below the time-outs a missed cut would wait out.
constexpr int kCutWithinMs = 30000;

// The stop must not leave a request whose headers are still arriving free to
// call the body afterwards, and such a request must not hold the stop up.
TEST(PrometheusEndpointTest, RequestStillArrivingAtTheStopNeverCallsTheBody) {
  gflags::FlagSaver saver;
  // Long enough that only the stop can end the half-sent request in time.
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  TempDir dir;
  const std::string path = (dir / "m.socket").string();
  FLAGS_common_metrics_prometheus_thread_num = 2;
  auto owner = std::make_unique<BodyOwner>();
  BodyOwner* raw = owner.get();
  auto endpoint = std::make_unique<PrometheusEndpoint>([raw] { return raw->Body(); }, path, "/metrics");
  ASSERT_EQ(endpoint->Start(), 0);

  const int early = ConnectRaw(path);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(SendText(early, kHalfRequest));
  // Served once the server's thread has read the first half.
  EXPECT_EQ(FetchUnix(path, "/metrics").body, "up 1\n");
  EXPECT_EQ(raw->calls.load(), 1);

  std::thread stopper([&] { endpoint.reset(); });
  stopper.join();
  const int calls_at_stop = raw->calls.load();
  owner.reset();  // what the monitor's shutdown does next

  // The rest of the request arrives too late: the connection was ended.
  SendText(early, "\r\n");
  bool closed = false;
  const std::string answer = ReadUntilClosed(early, kCutWithinMs, &closed);
  EXPECT_TRUE(closed) << answer;
  EXPECT_EQ(answer.find("up 1"), std::string::npos) << answer;
  ::close(early);
  EXPECT_EQ(calls_at_stop, 1);
}

// A body call under way holds the stop until it returns; the stop cuts the
// connections that have not got that far.
TEST(PrometheusEndpointTest, StopWaitsForABodyCallUnderWay) {
  gflags::FlagSaver saver;
  // Long enough that only the stop can cut the half-sent request in time.
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  TempDir dir;
  const std::string path = (dir / "m.socket").string();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  auto endpoint = std::make_unique<PrometheusEndpoint>(
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string("slow 1\n");
      },
      path, "/metrics");
  FLAGS_common_metrics_prometheus_thread_num = 2;
  ASSERT_EQ(endpoint->Start(), 0);

  const int scraper = ConnectRaw(path);
  ASSERT_GE(scraper, 0);
  ASSERT_TRUE(SendText(scraper, std::string(kHalfRequest) + "\r\n"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  const int idle = ConnectRaw(path);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendText(idle, kHalfRequest));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    endpoint.reset();
    stopped = true;
  });
  // The half-sent request is cut at once; the body call is still waited for.
  bool closed = false;
  ReadUntilClosed(idle, kCutWithinMs, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(stopped.load());
  ReadUntilClosed(scraper, kCutWithinMs, &closed);
  EXPECT_TRUE(closed);
  ::close(scraper);
  ::close(idle);
}

// A raw client socket on a loopback TCP port.
int ConnectRawTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A raw connection to a started endpoint: its Unix-domain socket, or its
// TCP port.
int ConnectTo(const PrometheusEndpoint& endpoint) {
  return endpoint.port() != 0 ? ConnectRawTcp(endpoint.port()) : ConnectRaw(endpoint.endpoint());
}

// Sends a request a byte at a time, one every 100 ms, never finishing it,
// until it is stopped, its connection is cut or about a minute has passed.
// Owns the connection.
class Trickler {
 public:
  explicit Trickler(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Trickler() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }

 private:
  void Run() {
    const std::string text = std::string(kHalfRequest) + "X-Slow: " + std::string(600, 'a');
    std::unique_lock<std::mutex> lock(mu_);
    for (const char c : text) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) return;
      if (!SendText(fd_, std::string(1, c))) return;
    }
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

const char kWholeRequest[] = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct Transport {
  const char* what;
  bool tcp;
};
const Transport kTransports[] = {{"tcp", true}, {"unix socket", false}};

// A client that sends nothing and one that sends a byte now and then hold no
// scrape up: with the default threads it is served beside them (the cut then
// comes only from the stop, as the time-out outlasts the test); on one thread
// they are cut at the default time-out and a whole request that waited behind
// them is answered.
TEST(PrometheusEndpointTest, IdleAndTricklingClientsHoldUpNoScrape) {
  struct Case {
    const char* what;
    uint32_t threads;  // 0: the default
    uint32_t request_timeout_ms;
    bool cut_by_the_stop;
  };
  const Case cases[] = {
      {"default threads", 0, 300000, true},
      {"one thread", 1, 5000, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const Transport& t : kTransports) {
      SCOPED_TRACE(std::string(c.what) + ", " + t.what);
      gflags::FlagSaver saver;
      if (c.threads != 0) FLAGS_common_metrics_prometheus_thread_num = c.threads;
      FLAGS_common_metrics_prometheus_request_timeout_ms = c.request_timeout_ms;
      auto endpoint = std::make_unique<PrometheusEndpoint>([] { return std::string("up 1\n"); },
                                                           t.tcp ? "127.0.0.1:0" : (dir / "m.socket").string(),
                                                           "/metrics");
      ASSERT_EQ(endpoint->Start(), 0);
      const int idle = ConnectTo(*endpoint);
      const int slow = ConnectTo(*endpoint);
      ASSERT_GE(idle, 0);
      ASSERT_GE(slow, 0);
      Trickler trickler(slow);
      const int scraper = ConnectTo(*endpoint);
      ASSERT_GE(scraper, 0);
      ASSERT_TRUE(SendText(scraper, kWholeRequest));
      bool closed = false;
      const std::string answer = ReadUntilClosed(scraper, kCutWithinMs, &closed);
      ::close(scraper);
      EXPECT_TRUE(closed);
      EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nup 1\n"));

      if (c.cut_by_the_stop) endpoint.reset();
      EXPECT_EQ(ReadUntilClosed(idle, kCutWithinMs, &closed), "");
      EXPECT_TRUE(closed);
      EXPECT_EQ(ReadUntilClosed(slow, kCutWithinMs, &closed), "");
      EXPECT_TRUE(closed);
      ::close(idle);
    }
  }
}

TEST(PrometheusEndpointTest, ConcurrentScrapesOnOneThreadAndCleanShutdown) {
  gflags::FlagSaver saver;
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
  EXPECT_THROW(FetchTcp(port, "GET", "/metrics"), Poco::Exception);
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
