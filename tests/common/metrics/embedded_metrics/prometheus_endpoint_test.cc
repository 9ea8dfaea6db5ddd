#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gflags/gflags.h>

#include "common/common_flags.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/never_reading_clients.h"
#include "tests/support/syscall_fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/alloc_fault.h"  // replaces operator new and delete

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

// A raw client socket on a loopback TCP port; with `receive_buffer` its
// receive buffer is set to that many bytes before it connects.
int ConnectRawTcp(uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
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
int ConnectTo(const PrometheusEndpoint& endpoint, int receive_buffer = 0) {
  return endpoint.port() != 0 ? ConnectRawTcp(endpoint.port(), receive_buffer) : ConnectRaw(endpoint.endpoint());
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

// A connection to a started endpoint that has sent a whole scrape request;
// -1 when either step fails.
int Ask(const PrometheusEndpoint& endpoint, int receive_buffer = 0) {
  const int fd = ConnectTo(endpoint, receive_buffer);
  if (fd >= 0 && !SendText(fd, kWholeRequest)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
      const int scraper = Ask(*endpoint);
      ASSERT_GE(scraper, 0);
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

// Runs `f` when it goes, on every way out of a test (a failed ASSERT
// included). Declared after an endpoint, a release of the body calls it
// holds goes before the endpoint's stop, which waits for them.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

// A body function that the test holds until it lets go; its text ends in
// "held 1\n", after `padding` bytes.
class HeldBody {
 public:
  explicit HeldBody(size_t padding = 0) : padding_(padding) {}
  std::string Body() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return std::string(padding_, 'x') + "held 1\n";
  }
  // Whether `n` body calls have begun within the bound.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kCutWithinMs), [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  const size_t padding_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;       // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Whether the connection is still open: something to read, or nothing yet
// and no end.
bool StillOpen(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// The whole answer to a request sent at once, read until the endpoint
// closes the connection; "" when it was not closed within the bound.
std::string AnswerOf(int fd) {
  bool closed = false;
  std::string answer = ReadUntilClosed(fd, kCutWithinMs, &closed);
  return closed ? answer : std::string();
}

// The body of an answer: what follows its head ("" without a whole head).
std::string BodyOf(const std::string& answer) {
  const size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

// The length the answer's head states, -1 when it states none.
long StatedLength(const std::string& answer) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  const size_t at = head.find("\r\nContent-Length: ");
  return at == std::string::npos ? -1 : std::atol(head.c_str() + at + 18);
}

// Whether the answer is all there: its head states its length, and the body
// has it.
bool IsWhole(const std::string& answer) {
  return answer.find("\r\n\r\n") != std::string::npos && StatedLength(answer) >= 0 &&
         BodyOf(answer).size() == static_cast<size_t>(StatedLength(answer));
}

TEST(PrometheusEndpointTest, ConnectionCapKeepsAQuarterOfTheDescriptors) {
  struct Case {
    const char* what;
    uint32_t flag;
    uint64_t soft_limit;
    size_t cap;
  };
  const Case cases[] = {
      {"default flag under a limit of 20000", 1024, 20000, 1024},
      {"default flag under the usual 1024", 1024, 1024, 256 - kPrometheusFixedDescriptors},
      {"a small flag is kept", 8, 1024, 8},
      {"zero is taken as one", 0, 20000, 1},
      {"no limit keeps the flag", 100000, RLIM_INFINITY, 100000},
      {"a limit too small for the fixed descriptors leaves one", 1024, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PrometheusConnectionCap(c.flag, c.soft_limit), c.cap);
    if (c.soft_limit != RLIM_INFINITY && c.cap > 1) {
      EXPECT_LE(kPrometheusFixedDescriptors + c.cap * kPrometheusDescriptorsPerConnection, c.soft_limit / 4);
    }
  }
  // Start takes it from the flag and the process's own limit.
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_max_connections = 8;
  PrometheusEndpoint endpoint([] { return std::string(); }, "127.0.0.1:0", "/metrics");
  EXPECT_EQ(endpoint.max_connections(), 0u);
  ASSERT_EQ(endpoint.Start(), 0);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(endpoint.max_connections(), PrometheusConnectionCap(8, files.rlim_cur));
}

// A time-out flag of 0 is a limit of 1 ms, never no limit: an idle
// connection is cut.
TEST(PrometheusEndpointTest, RequestTimeLimitOfZeroIsOneMillisecond) {
  struct Case {
    const char* what;
    uint32_t flag_ms;
    int64_t limit_ms;
  };
  const Case cases[] = {
      {"zero", 0, 1},
      {"one", 1, 1},
      {"the default", 5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gflags::FlagSaver saver;
    FLAGS_common_metrics_prometheus_request_timeout_ms = c.flag_ms;
    PrometheusEndpoint endpoint([] { return std::string("up 1\n"); }, "127.0.0.1:0", "/metrics");
    ASSERT_EQ(endpoint.Start(), 0);
    EXPECT_EQ(endpoint.request_time_limit().count(), c.limit_ms);
    if (c.flag_ms != 0) continue;
    const int idle = ConnectTo(endpoint);
    ASSERT_GE(idle, 0);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(idle, kCutWithinMs, &closed), "");
    EXPECT_TRUE(closed) << "an idle connection outlives a time limit of 0";
    ::close(idle);
  }
}

// A body call slower than the request time-out: the answer's time limit
// starts afresh when it is handed to its connection, and an answer far
// larger than the socket takes at once is written whole.
TEST(PrometheusEndpointTest, AnswerOfABodySlowerThanTheTimeOutIsWritten) {
  constexpr size_t kPadding = 4u << 20;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 2000;
  HeldBody held(kPadding);
  PrometheusEndpoint endpoint([&held] { return held.Body(); }, (dir / "m.socket").string(), "/metrics");
  const OnExit release_held([&held] { held.Release(); });
  ASSERT_EQ(endpoint.Start(), 0);
  const int scraper = Ask(endpoint);
  ASSERT_GE(scraper, 0);
  ASSERT_TRUE(held.WaitEntered(1));
  // A connection accepted after the scrape's is cut at its time-out: then
  // the scrape's time-out has passed too, while its body call went on.
  const int later = ConnectTo(endpoint);
  ASSERT_GE(later, 0);
  bool closed = false;
  ReadUntilClosed(later, kCutWithinMs, &closed);
  ASSERT_TRUE(closed);
  ::close(later);
  held.Release();
  const std::string answer = AnswerOf(scraper);
  ::close(scraper);
  EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(BodyOf(answer).size(), kPadding + 7);
  EXPECT_TRUE(IsWhole(answer));
}

// Idle connections and connections that trickle their head hold no request
// thread: with the time-out far beyond the test, a scrape is answered beside
// a hundred of them, and they all stay open.
TEST(PrometheusEndpointTest, ScrapeIsAnsweredBesideManyIdleAndTricklingConnections) {
  constexpr int kIdle = 100;
  constexpr int kTrickling = 10;
  TempDir dir;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
    std::atomic<int> calls{0};
    auto endpoint = std::make_unique<PrometheusEndpoint>(
        [&calls] {
          ++calls;
          return std::string("up 1\n");
        },
        t.tcp ? "127.0.0.1:0" : (dir / "m.socket").string(), "/metrics");
    ASSERT_EQ(endpoint->Start(), 0);
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(ConnectTo(*endpoint));
      ASSERT_GE(idle.back(), 0);
    }
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (int i = 0; i < kTrickling; ++i) {
      const int fd = ConnectTo(*endpoint);
      ASSERT_GE(fd, 0);
      tricklers.push_back(std::make_unique<Trickler>(fd));
    }
    ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint->connection_counts().reading == kIdle + kTrickling; },
                                         std::chrono::milliseconds(kCutWithinMs)));
    for (int i = 0; i < 3; ++i) {
      const int scraper = Ask(*endpoint);
      ASSERT_GE(scraper, 0);
      const std::string answer = AnswerOf(scraper);
      ::close(scraper);
      EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nup 1\n")) << "scrape " << i;
    }
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), StillOpen));
    EXPECT_EQ(endpoint->connection_counts().reading, static_cast<size_t>(kIdle + kTrickling));
    endpoint.reset();
    tricklers.clear();
    for (int fd : idle) ::close(fd);
  }
}

// On an endpoint with one request thread: a request in its held body call
// (`served`) and a whole request waiting for the thread (`waiting`).
void OneServedOneWaiting(const PrometheusEndpoint& endpoint, HeldBody& held, int* served, int* waiting) {
  *served = Ask(endpoint);
  ASSERT_GE(*served, 0);
  ASSERT_TRUE(held.WaitEntered(1));
  *waiting = Ask(endpoint);
  ASSERT_GE(*waiting, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().waiting == 1; },
                                       std::chrono::milliseconds(kCutWithinMs)));
}

// At the cap a new connection closes the connection idle longest, by its
// last byte: a connection that sent a piece of its head since is closed after
// those that sent nothing. A whole request waiting for a thread is never
// among them, and is answered.
TEST(PrometheusEndpointTest, AtTheCapNewConnectionsCloseTheIdleLongest) {
  constexpr size_t kCap = 8;
  constexpr size_t kIdle = kCap - 2;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 1;
  FLAGS_common_metrics_prometheus_max_connections = kCap;
  HeldBody held;
  PrometheusEndpoint endpoint([&held] { return held.Body(); }, (dir / "m.socket").string(), "/metrics");
  const OnExit release_held([&held] { held.Release(); });
  ASSERT_EQ(endpoint.Start(), 0);
  ASSERT_EQ(endpoint.max_connections(), kCap);
  auto counts_are = [&endpoint](size_t reading, size_t waiting, size_t answering) {
    return testing_support::WaitFor(
        [&] {
          const PrometheusEndpoint::ConnectionCounts c = endpoint.connection_counts();
          return c.reading == reading && c.waiting == waiting && c.answering == answering;
        },
        std::chrono::milliseconds(kCutWithinMs));
  };

  // One scrape in its body call, one whole request waiting for the thread.
  int served = -1;
  int waiting = -1;
  ASSERT_NO_FATAL_FAILURE(OneServedOneWaiting(endpoint, held, &served, &waiting));
  ASSERT_TRUE(counts_are(0, 1, 1));
  // Idle connections up to the cap; then the first of them sends a piece of
  // its head, and is idle the shortest of them.
  std::vector<int> first;
  for (size_t i = 0; i < kIdle; ++i) {
    first.push_back(ConnectTo(endpoint));
    ASSERT_GE(first.back(), 0);
    ASSERT_TRUE(counts_are(i + 1, 1, 1));
  }
  ASSERT_TRUE(SendText(first[0], "GET"));
  // Twice as many again, one by one: each closes the connection idle
  // longest, whose end of stream is awaited before the next comes.
  std::vector<int> by_idleness(first.begin() + 1, first.end());
  by_idleness.push_back(first[0]);
  std::vector<int> flood;
  for (size_t i = 0; i < 2 * kCap; ++i) {
    SCOPED_TRACE("flood connection " + std::to_string(i));
    flood.push_back(ConnectTo(endpoint));
    ASSERT_GE(flood.back(), 0);
    by_idleness.push_back(flood.back());
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(by_idleness[i], kCutWithinMs, &closed), "");
    ASSERT_TRUE(closed);
    // The rest are open.
    for (size_t j = i + 1; j < by_idleness.size(); ++j) EXPECT_TRUE(StillOpen(by_idleness[j])) << j;
    EXPECT_TRUE(StillOpen(waiting));
  }
  ASSERT_TRUE(counts_are(kIdle, 1, 1));
  held.Release();
  EXPECT_THAT(AnswerOf(served), testing::EndsWith("\r\n\r\nheld 1\n"));
  EXPECT_THAT(AnswerOf(waiting), testing::EndsWith("\r\n\r\nheld 1\n"));
  for (int fd : first) ::close(fd);
  for (int fd : flood) ::close(fd);
  ::close(served);
  ::close(waiting);
}

// The client's bytes that the endpoint has not read yet (SIOCOUTQ on a Unix
// socket): 0 once the endpoint accepted the connection and read its request.
int UnreadByTheEndpoint(int fd) {
  int unread = -1;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// At the cap with every connection's request being answered or waiting for
// a thread, new connections are neither closed nor accepted: they wait in
// the listening socket's queue, and are answered once a slot frees. The
// wait is logged within its limit, with the count it stands for.
TEST(PrometheusEndpointTest, AtTheCapWithNoneIdleNewConnectionsWaitToBeAccepted) {
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 1;
  FLAGS_common_metrics_prometheus_max_connections = 2;
  HeldBody held;
  LogCapture log;
  PrometheusEndpoint endpoint([&held] { return held.Body(); }, (dir / "m.socket").string(), "/metrics");
  const OnExit release_held([&held] { held.Release(); });
  ASSERT_EQ(endpoint.Start(), 0);
  int served = -1;
  int waiting = -1;
  ASSERT_NO_FATAL_FAILURE(OneServedOneWaiting(endpoint, held, &served, &waiting));
  std::vector<int> later;
  for (int i = 0; i < 5; ++i) {
    later.push_back(Ask(endpoint));
    ASSERT_GE(later.back(), 0);
  }
  EXPECT_TRUE(testing_support::WaitFor([&] { return log.Count("new connections wait to be accepted") > 0; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  for (int fd : later) EXPECT_TRUE(StillOpen(fd));
  EXPECT_LE(endpoint.connection_counts().open(), 2u);
  held.Release();
  EXPECT_THAT(AnswerOf(served), testing::EndsWith("\r\n\r\nheld 1\n"));
  EXPECT_THAT(AnswerOf(waiting), testing::EndsWith("\r\n\r\nheld 1\n"));
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_THAT(AnswerOf(later[i]), testing::EndsWith("\r\n\r\nheld 1\n")) << "later connection " << i;
    ::close(later[i]);
  }
  EXPECT_EQ(log.Count("Prometheus endpoint at its cap of 2 connections, none of which may be closed now: new "
                      "connections wait to be accepted",
                      google::GLOG_WARNING),
            1u);
  ::close(served);
  ::close(waiting);
}

// Bursts of clients far past a cap of 2, each sending a whole request at
// once: a slot freed at any moment, by a request thread or the poll thread,
// is taken by the next client waiting to be accepted, so every client of
// every burst is done with within the bound (a slot missed would leave the
// rest waiting for the poll thread's longest sleep, a minute). A client
// accepted before its request arrived may be closed unanswered at the cap
// (an idle head makes room); every answer is whole.
TEST(PrometheusEndpointTest, BurstsPastACapOfTwoNeverStall) {
  constexpr int kBursts = 250;
  constexpr int kClients = 40;  // within the listening socket's queue of 64
  TempDir dir;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    FLAGS_common_metrics_prometheus_max_connections = 2;
    FLAGS_common_metrics_prometheus_thread_num = 2;
    PrometheusEndpoint endpoint([] { return std::string("up 1\n"); },
                                t.tcp ? "127.0.0.1:0" : (dir / "m.socket").string(), "/metrics");
    ASSERT_EQ(endpoint.Start(), 0);
    ASSERT_EQ(endpoint.max_connections(), 2u);
    for (int burst = 0; burst < kBursts; ++burst) {
      SCOPED_TRACE("burst " + std::to_string(burst));
      std::vector<int> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(Ask(endpoint));
        ASSERT_GE(clients.back(), 0);
      }
      // Each answer fits in its socket: the endpoint never waits for these
      // reads, so reading them in turn delays none.
      int ended = 0;
      for (int fd : clients) {
        bool closed = false;
        const std::string answer = ReadUntilClosed(fd, kCutWithinMs, &closed);
        ::close(fd);
        if (closed && (answer.empty() || IsWhole(answer))) ++ended;
      }
      ASSERT_EQ(ended, kClients);
    }
  }
}

// At the cap, a whole request waiting for a thread whose client has hung up
// is closed to make room before any new connection is kept waiting (over
// TCP a close shows only as the peer's end of stream).
TEST(PrometheusEndpointTest, AtTheCapWaitingRequestsWhoseClientHungUpMakeRoom) {
  TempDir dir;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
    FLAGS_common_metrics_prometheus_thread_num = 1;
    FLAGS_common_metrics_prometheus_max_connections = 2;
    HeldBody held;
    LogCapture log;
    PrometheusEndpoint endpoint([&held] { return held.Body(); },
                                t.tcp ? "127.0.0.1:0" : (dir / "m.socket").string(), "/metrics");
    const OnExit release_held([&held] { held.Release(); });
    ASSERT_EQ(endpoint.Start(), 0);
    int served = -1;
    int gone = -1;
    ASSERT_NO_FATAL_FAILURE(OneServedOneWaiting(endpoint, held, &served, &gone));
    ::close(gone);
    const int scraper = Ask(endpoint);
    ASSERT_GE(scraper, 0);
    // The one that hung up was closed, and the new request read, while the
    // body call is still held.
    EXPECT_TRUE(testing_support::WaitFor(
        [&] {
          const PrometheusEndpoint::ConnectionCounts n = endpoint.connection_counts();
          return log.Count("one whose client hung up") > 0 && n.reading == 0 && n.waiting == 1;
        },
        std::chrono::milliseconds(kCutWithinMs)));
    EXPECT_EQ(endpoint.connection_counts().answering, 1u);
    held.Release();
    EXPECT_THAT(AnswerOf(served), testing::EndsWith("\r\n\r\nheld 1\n"));
    EXPECT_THAT(AnswerOf(scraper), testing::EndsWith("\r\n\r\nheld 1\n"));
    ::close(served);
    ::close(scraper);
  }
}

// A whole request head of `bytes` bytes, its end included, padded with
// fields of at most 4000 bytes (POCO refuses a field of over 8192).
std::string HeadOf(size_t bytes) {
  std::string head = "GET /metrics HTTP/1.1\r\n";
  while (head.size() + 2 < bytes) {
    const size_t line = std::min<size_t>(4000, bytes - 2 - head.size());
    head += line < 5 ? std::string(line - 2, 'X') : "X: " + std::string(line - 5, 'a');
    head += "\r\n";
  }
  return head + "\r\n";
}

// Heads as POCO's parser reads them (bare line feeds, a head ended by the
// peer's end of stream, a body after it), blank lines before a request line
// ignored as HTTP/1.1 asks; heads that are not HTTP or too long are answered
// 400 as POCO's own server answers them.
TEST(PrometheusEndpointTest, RequestHeadsAreReadLikePocosOwnServer) {
  struct Case {
    const char* what;
    std::string sent;
    bool close_after;  // the peer ends its side after sending
    const char* answer_starts;
    const char* answer_ends;
  };
  const Case cases[] = {
      {"blank lines before the request line", "\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200 OK", "up 1\n"},
      {"bare line feeds", "GET /metrics HTTP/1.0\nHost: x\n\n", false, "HTTP/1.0 200 OK", "up 1\n"},
      {"a body after the head", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, "HTTP/1.1 200 OK",
       "up 1\n"},
      {"a head ended by the peer", "GET /metrics HTTP/1.1\r\nHost: x\r\n", true, "HTTP/1.1 200 OK", "up 1\n"},
      {"HEAD gets the head only", "HEAD /metrics HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", "\r\n\r\n"},
      {"not HTTP", "\x01\x02 garbage\r\n\r\n", false, "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", "\r\n\r\n"},
      {"a head too long", "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(20000, 'a'), false,
       "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", "\r\n\r\n"},
      {"a head of 16384 bytes, the most kept", HeadOf(16384), false, "HTTP/1.1 200 OK", "up 1\n"},
      {"a head of 16384 bytes ended by the peer, the most kept", HeadOf(16386).substr(0, 16384), true,
       "HTTP/1.1 200 OK", "up 1\n"},
      {"a whole head of 16385 bytes", HeadOf(16385), false,
       "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", "\r\n\r\n"},
  };
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  PrometheusEndpoint endpoint([] { return std::string("up 1\n"); }, "127.0.0.1:0", "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ConnectTo(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, c.sent));
    if (c.close_after) ::shutdown(fd, SHUT_WR);
    const std::string answer = AnswerOf(fd);
    ::close(fd);
    EXPECT_THAT(answer, testing::StartsWith(c.answer_starts));
    EXPECT_THAT(answer, testing::EndsWith(c.answer_ends));
  }
}

// A body function that throws gets its request a 500 answer, and the
// request thread serves the next request.
TEST(PrometheusEndpointTest, ABodyThatThrowsIsAnswered500) {
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_thread_num = 1;
  std::atomic<int> calls{0};
  PrometheusEndpoint endpoint(
      [&calls]() -> std::string {
        if (calls++ == 0) throw std::runtime_error("keepers gone");
        return "up 1\n";
      },
      "127.0.0.1:0", "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  EXPECT_EQ(FetchTcp(endpoint.port(), "GET", "/metrics").status, 500);
  Reply next = FetchTcp(endpoint.port(), "GET", "/metrics");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "up 1\n");
}

// Clients that send a whole request and never read the answer hold no
// request thread: with one thread and answers far larger than a Unix socket
// takes at once, an honest scrape is answered beside eight of them.
TEST(PrometheusEndpointTest, ClientsThatNeverReadHoldNoRequestThread) {
  constexpr size_t kAnswerBytes = 4u << 20;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 1;
  std::atomic<int> calls{0};
  PrometheusEndpoint endpoint(
      [&calls] {
        ++calls;
        return std::string(kAnswerBytes, 'x');
      },
      (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  std::vector<int> greedy;
  for (int i = 0; i < 8; ++i) {
    greedy.push_back(Ask(endpoint));
    ASSERT_GE(greedy.back(), 0);
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().answering == 8; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  const int scraper = Ask(endpoint);
  ASSERT_GE(scraper, 0);
  const std::string answer = AnswerOf(scraper);
  ::close(scraper);
  EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  const size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(answer.size() - head - 4, kAnswerBytes);
  // The greedy ones are still there, their answers waiting for them.
  EXPECT_TRUE(std::all_of(greedy.begin(), greedy.end(), StillOpen));
  EXPECT_EQ(endpoint.connection_counts().answering, 8u);
  for (int fd : greedy) ::close(fd);
}

// An answer its client does not take within the time limit is cut, and
// its connection closed (a Unix socket takes far less than the answer at
// once).
TEST(PrometheusEndpointTest, AnAnswerNotTakenInTimeIsCut) {
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 500;
  PrometheusEndpoint endpoint([] { return std::string(4u << 20, 'x'); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  const int greedy = Ask(endpoint);
  ASSERT_GE(greedy, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().answering == 1; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  EXPECT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().open() == 0; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  bool closed = false;
  const std::string got = ReadUntilClosed(greedy, kCutWithinMs, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), 4u << 20);
  ::close(greedy);
}

// Requests that arrive while the body function is being called share the
// text of that call; a request that arrives after it returned gets a call of
// its own.
TEST(PrometheusEndpointTest, RequestsArrivingDuringABodyCallShareIt) {
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 2;
  HeldBody held;
  PrometheusEndpoint endpoint([&held] { return held.Body(); }, "127.0.0.1:0", "/metrics");
  const OnExit release_held([&held] { held.Release(); });
  ASSERT_EQ(endpoint.Start(), 0);
  std::vector<int> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.push_back(Ask(endpoint));
    ASSERT_GE(scrapers.back(), 0);
    if (i == 0) {
      ASSERT_TRUE(held.WaitEntered(1));
    }
  }
  // One in the body call, one on the other thread waiting for it, two
  // waiting for a thread.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        const PrometheusEndpoint::ConnectionCounts c = endpoint.connection_counts();
        return c.waiting == 2 && c.answering == 2;
      },
      std::chrono::milliseconds(kCutWithinMs)));
  held.Release();
  for (int fd : scrapers) {
    EXPECT_THAT(AnswerOf(fd), testing::EndsWith("\r\n\r\nheld 1\n"));
    ::close(fd);
  }
  EXPECT_EQ(held.entered(), 1);
  EXPECT_EQ(FetchTcp(endpoint.port(), "GET", "/metrics").body, "held 1\n");
  EXPECT_EQ(held.entered(), 2);
}

// A hundred clients that send a whole request, never read and connect again
// (each once a second, or ten times a second), more than the connection cap: honest scrapes beside
// them are answered whole, and the answers held for the others stay within
// their room. Two floods: of requests for a large answer (the cap fills with
// answers nobody takes), and of requests for a slow body on one thread (the
// cap fills with whole requests waiting for the thread, which never make
// room: new connections wait to be accepted instead of being closed). An
// honest scraper that takes no byte for as long as the others need to fill
// the room (a test thread on a crowded machine may stall that long) has its
// answer cut, sees it cut, and asks again, at most twice.
TEST(PrometheusEndpointTest, NeverReadingReconnectingClientsPastTheCapHoldUpNoScrape) {
  struct Case {
    const char* what;
    size_t answer_bytes;
    int body_ms;  // how long a body call takes
    uint32_t threads;
    int cap;
    int per_tick;  // clients that connect again every 10 ms
  };
  const Case cases[] = {
      {"large answers", 3u << 20, 0, 4, 32, 1},
      {"a slow body on one thread", 16u << 10, 50, 1, 8, 10},
  };
  constexpr int kAttempts = 3;
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gflags::FlagSaver saver;
    FLAGS_common_metrics_prometheus_max_connections = c.cap;
    FLAGS_common_metrics_prometheus_thread_num = c.threads;
    PrometheusEndpoint endpoint(
        [&c] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.body_ms));
          return std::string(c.answer_bytes, 'x');
        },
        (dir / "m.socket").string(), "/metrics");
    ASSERT_EQ(endpoint.Start(), 0);
    testing_support::NeverReadingClients greedy(endpoint.endpoint(), 100, c.per_tick, std::chrono::milliseconds(10));
    ASSERT_TRUE(testing_support::WaitFor([&] { return greedy.connects() > 4 * c.cap; },
                                         std::chrono::milliseconds(kCutWithinMs)));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("scrape " + std::to_string(i));
      std::string answer;
      for (int attempt = 0; attempt < kAttempts && !IsWhole(answer); ++attempt) {
        const int scraper = Ask(endpoint);
        ASSERT_GE(scraper, 0);
        answer = AnswerOf(scraper);
        ::close(scraper);
      }
      EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_EQ(BodyOf(answer).size(), c.answer_bytes);
      EXPECT_TRUE(greedy.running());
      EXPECT_LE(endpoint.connection_counts().unsent_bytes, kPrometheusMaxUnsentAnswerBytes);
      EXPECT_LE(endpoint.connection_counts().open(), static_cast<size_t>(c.cap));
    }
  }
}

// Answers whose clients do not read are held up to their room: a new one
// that does not fit cuts the answers untaken longest (their clients see them
// cut), the rest are kept whole for their clients, and every byte taken is
// given back.
TEST(PrometheusEndpointTest, AnswersHeldForClientsStayWithinTheirRoom) {
  constexpr size_t kAnswerBytes = 8u << 20;
  constexpr int kClients = 20;
  // Each answer held is a little less than kAnswerBytes: the socket takes
  // some at once.
  constexpr int kMostHeld = static_cast<int>(kPrometheusMaxUnsentAnswerBytes / kAnswerBytes);
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 1;
  LogCapture log;
  PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    clients.push_back(Ask(endpoint));
    ASSERT_GE(clients.back(), 0);
    // Its answer has begun.
    pollfd p{clients.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kCutWithinMs), 1);
    EXPECT_LE(endpoint.connection_counts().unsent_bytes, kPrometheusMaxUnsentAnswerBytes);
  }
  // A request served by the one thread after the last answer was handed
  // over.
  EXPECT_EQ(FetchUnix((dir / "m.socket").string(), "/other").status, 404);
  EXPECT_LE(endpoint.connection_counts().unsent_bytes, kPrometheusMaxUnsentAnswerBytes);
  // The first are cut, the last kept: read in order, a cut answer is short of
  // its stated length, a kept one whole.
  int cut = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string answer = AnswerOf(clients[i]);
    EXPECT_EQ(StatedLength(answer), static_cast<long>(kAnswerBytes));
    if (!IsWhole(answer)) {
      EXPECT_EQ(cut, i) << "an answer cut after one kept";
      ++cut;
    }
  }
  EXPECT_GE(cut, kClients - kMostHeld);
  EXPECT_LE(cut, kClients - kMostHeld + 1);
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        const PrometheusEndpoint::ConnectionCounts c = endpoint.connection_counts();
        return c.open() == 0 && c.unsent_bytes == 0;
      },
      std::chrono::milliseconds(kCutWithinMs)));
  for (int fd : clients) ::close(fd);
  // Each new answer made room by cutting one.
  const std::vector<std::string> room = log.Matching("Prometheus endpoint cuts answers for room: ", google::GLOG_WARNING);
  ASSERT_FALSE(room.empty());
  EXPECT_THAT(room[0], testing::HasSubstr("cuts answers for room: 1 cut of those whose clients would hold them longest"));
}

// A body function whose calls each wait until the test lets them return,
// one by one; the text of call n is `bytes` long and ends in "call <n>\n".
class GatedBody {
 public:
  explicit GatedBody(size_t bytes) : bytes_(bytes) {}
  std::string Body() {
    std::unique_lock<std::mutex> lock(mu_);
    const int n = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return allowed_ >= n; });
    const std::string tail = "call " + std::to_string(n) + "\n";
    return std::string(bytes_ - tail.size(), 'x') + tail;
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kCutWithinMs), [&] { return entered_ >= n; });
  }
  // Lets calls up to the n-th return.
  void Allow(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ = n;
    cv_.notify_all();
  }

 private:
  const size_t bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;  // guarded by mu_
  int allowed_ = 0;  // guarded by mu_
};

// Reads the answer on `fd` until `bytes` of it arrived (or the endpoint
// closed it); what arrived.
std::string ReadSome(int fd, size_t bytes) {
  timeval tv{kCutWithinMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  std::vector<char> buf(1 << 16);
  while (got.size() < bytes) {
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), bytes - got.size()), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

// Reads one answer on a thread of its own until the endpoint closes the
// connection (or the bound passes): at full speed, or `piece` bytes every
// `every`, or never; with `start_after`, only from that long after the
// answer's first bytes arrived. Keeps the answer's first bytes and counts
// the rest, so that many large answers cost the test little. Owns the
// connection.
class Reader {
 public:
  static constexpr size_t kFullSpeed = 0;
  static constexpr size_t kNever = ~size_t{0};

  explicit Reader(int fd, size_t piece = kFullSpeed, std::chrono::milliseconds every = {},
                  std::chrono::milliseconds start_after = {})
      : Reader(fd, piece, every, start_after, 0, {}) {}
  // A reader that always seems nearly done: `tau` after its first bytes it
  // has taken all but 1/e of what was left of `bytes`, catching up whenever
  // it wakes, so that by the rule it would always be done within about
  // `tau`, yet is never done while a test waits; until Finish lets it read
  // the rest at full speed. With `start_after`, it takes nothing for that
  // long after the answer's first bytes arrived.
  static std::unique_ptr<Reader> NearlyDone(int fd, size_t bytes, std::chrono::milliseconds tau,
                                            std::chrono::milliseconds start_after = {}) {
    return std::unique_ptr<Reader>(new Reader(fd, kFullSpeed, {}, start_after, bytes, tau));
  }
  ~Reader() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);  // a read under way returns
    thread_.join();
    ::close(fd_);
  }
  // Whether the answer's first bytes arrived within the bound.
  bool WaitBegun() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kCutWithinMs), [this] { return begun_; });
  }
  // Whether it has taken bytes of the answer, within the bound.
  bool WaitTaking() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kCutWithinMs), [this] { return taking_; });
  }
  // Once the endpoint closed the connection: the answer's bytes in all
  // (0 when it was not closed within the bound), and whether they are all
  // its head states.
  size_t Bytes() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return closed_ ? bytes_ : 0;
  }
  bool Whole() {
    const size_t bytes = Bytes();
    std::lock_guard<std::mutex> lock(mu_);
    const size_t head = first_.find("\r\n\r\n");
    return head != std::string::npos && StatedLength(first_) >= 0 &&
           bytes == head + 4 + static_cast<size_t>(StatedLength(first_));
  }
  size_t BodyBytes() {
    const size_t bytes = Bytes();
    std::lock_guard<std::mutex> lock(mu_);
    const size_t head = first_.find("\r\n\r\n");
    return head == std::string::npos ? 0 : bytes - head - 4;
  }
  // A reader made NearlyDone reads the rest at full speed.
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    finish_ = true;
    cv_.notify_all();
  }

 private:
  Reader(int fd, size_t piece, std::chrono::milliseconds every, std::chrono::milliseconds start_after,
         size_t nearly_done_bytes, std::chrono::milliseconds tau)
      : fd_(fd),
        piece_(piece),
        every_(every),
        start_after_(start_after),
        nearly_done_bytes_(nearly_done_bytes),
        tau_(tau),
        thread_([this] { Run(); }) {}

  // How much more a NearlyDone reader may take now, of `got` bytes taken
  // since `first`; 0 after waiting a moment (or the stop, then `*stop`).
  size_t Due(size_t got, std::chrono::steady_clock::time_point first, bool* stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (finish_ || got == 0) return ~size_t{0};
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - first) / tau_;
    const auto due = static_cast<size_t>(static_cast<double>(nearly_done_bytes_) * (1 - std::exp(-t)));
    if (due > got) return due - got;
    *stop = cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_ || finish_; }) && stop_;
    return 0;
  }

  void Run() {
    if (piece_ == kNever || start_after_.count() > 0) {
      // Sees the first bytes, then takes nothing more, or nothing for a while.
      pollfd p{fd_, POLLIN, 0};
      const bool begun = ::poll(&p, 1, kCutWithinMs) == 1;
      std::unique_lock<std::mutex> lock(mu_);
      begun_ = begun;
      cv_.notify_all();
      if (piece_ == kNever || !begun || cv_.wait_for(lock, start_after_, [this] { return stop_; })) {
        done_ = true;
        cv_.notify_all();
        return;
      }
    }
    timeval tv{kCutWithinMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<char> buf(piece_ == kFullSpeed ? (1u << 20) : piece_);
    size_t got = 0;
    std::chrono::steady_clock::time_point first;
    bool closed = false;
    // Bounded: each pass takes a byte at least, waits a moment, or ends.
    for (bool ended = false; !ended;) {
      size_t n = 0;
      const size_t want = tau_.count() > 0 ? std::min(buf.size(), Due(got, first, &ended)) : buf.size();
      if (want == 0) continue;
      while (n < want) {
        const ssize_t r = ::recv(fd_, buf.data() + n, want - n, 0);
        if (r <= 0) {
          closed = r == 0 || errno == ECONNRESET;
          ended = true;
          break;
        }
        n += static_cast<size_t>(r);
        if (piece_ == kFullSpeed) break;
      }
      std::unique_lock<std::mutex> lock(mu_);
      if (first_.size() < 4096) first_.append(buf.data(), std::min(n, 4096 - first_.size()));
      got += n;
      if (!taking_ && got != 0) {
        taking_ = true;
        cv_.notify_all();
      }
      if (!begun_ && got != 0) {
        first = std::chrono::steady_clock::now();
        begun_ = true;
        cv_.notify_all();
      }
      if (piece_ != kFullSpeed && !ended) ended = cv_.wait_for(lock, every_, [this] { return stop_; });
      ended = ended || stop_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ = got;
    closed_ = closed;
    done_ = true;
    cv_.notify_all();
  }

  const int fd_;
  const size_t piece_;
  const std::chrono::milliseconds every_;
  const std::chrono::milliseconds start_after_;
  const size_t nearly_done_bytes_;
  const std::chrono::milliseconds tau_;  // 0: not NearlyDone
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;    // guarded by mu_
  bool finish_ = false;  // guarded by mu_
  bool begun_ = false;   // guarded by mu_
  bool taking_ = false;  // guarded by mu_
  bool done_ = false;    // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::string first_;    // guarded by mu_
  size_t bytes_ = 0;     // guarded by mu_
  std::thread thread_;
};

// An endpoint whose body returns `bytes` ending in "call <n>\n", a gate the
// test may close to make requests share one body call, and the most bytes
// of answers it was seen holding. Lets every held body call go and stops
// the endpoint when destroyed, so that a failed assertion never hangs.
class Scene {
 public:
  Scene(bool tcp, const std::string& dir, size_t bytes) : bytes_(bytes) {
    endpoint_ = std::make_unique<PrometheusEndpoint>([this] { return Body(); },
                                                     tcp ? "127.0.0.1:0" : dir + "/m.socket", "/metrics");
    started_ = endpoint_->Start() == 0;
    sampler_ = std::thread([this] { Sample(); });
  }
  ~Scene() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
      stop_ = true;
    }
    cv_.notify_all();
    sampler_.join();
    endpoint_.reset();
  }
  bool started() const { return started_; }
  PrometheusEndpoint& endpoint() { return *endpoint_; }
  // The endpoint as NeverReadingClients names it.
  std::string address() const {
    return endpoint_->port() != 0 ? "127.0.0.1:" + std::to_string(endpoint_->port()) : endpoint_->endpoint();
  }
  // A new reader of a new request's answer.
  // `shut_sending`: the client shuts its sending side after its request.
  // `start_after`: the reader takes nothing for that long after the first
  // bytes.
  std::unique_ptr<Reader> Ask(size_t piece = Reader::kFullSpeed,
                              std::chrono::milliseconds every = std::chrono::milliseconds(0),
                              bool shut_sending = false,
                              std::chrono::milliseconds start_after = std::chrono::milliseconds(0)) {
    const int fd = mirafs::embedded_metrics::Ask(*endpoint_);
    EXPECT_GE(fd, 0);
    if (fd >= 0 && shut_sending) ::shutdown(fd, SHUT_WR);
    return fd < 0 ? nullptr : std::make_unique<Reader>(fd, piece, every, start_after);
  }
  // Body calls wait while the gate is closed.
  void CloseGate() { SetGate(false); }
  void OpenGate() { SetGate(true); }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kCutWithinMs), [&] { return entered_ >= n; });
  }
  // The body calls begun.
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  size_t most_held() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_held_;
  }

 private:
  std::string Body() {
    std::unique_lock<std::mutex> lock(mu_);
    const int n = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    const std::string tail = "call " + std::to_string(n) + "\n";
    return std::string(bytes_ - tail.size(), 'x') + tail;
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void Sample() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) {
      lock.unlock();
      const size_t held = started_ ? endpoint_->connection_counts().unsent_bytes : 0;
      lock.lock();
      most_held_ = std::max(most_held_, held);
    }
  }

  const size_t bytes_;
  std::unique_ptr<PrometheusEndpoint> endpoint_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;       // guarded by mu_
  bool stop_ = false;      // guarded by mu_
  int entered_ = 0;        // guarded by mu_
  size_t most_held_ = 0;   // guarded by mu_
  std::thread sampler_;
};

// Who is cut to make room, or a slot, beside honest scrapers that read as
// fast as they can: clients that read slowly, never read, reconnect, share
// one text, read steadily a large text slowly or want a text larger than
// the whole room. Every honest answer is whole, on a Unix socket and over
// TCP, and the answers held never pass their room (or one text alone, when
// it is larger).
// Each case is a test of its own, so that each has its own time and they
// run side by side.
constexpr int kHonestScraperCases = 10;
class HonestScrapersTest : public testing::TestWithParam<int> {};

TEST_P(HonestScrapersTest, GetWholeAnswersWhoeverElseHoldsTheRoomOrTheSlots) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    size_t answer_bytes;
    uint32_t cap;  // 0: the default
    // Run on a started scene: the honest readers, whose answers must be
    // whole (the others are kept until the end, alive).
    std::function<void(Scene&, std::vector<std::unique_ptr<Reader>>* honest,
                       std::vector<std::unique_ptr<Reader>>* others)>
        run;
    // The time limit, when a case's clients take nothing for a while by
    // design (0: the default): far beyond any stall of a busy machine.
    uint32_t time_limit_ms = 0;
  };
  // Each asks once the answer before it has begun: in a gathering of its own.
  const auto one_by_one = [](Scene& scene, int n, size_t piece, milliseconds every,
                             std::vector<std::unique_ptr<Reader>>* into) {
    for (int i = 0; i < n; ++i) {
      into->push_back(scene.Ask(piece, every));
      ASSERT_NE(into->back(), nullptr);
      ASSERT_TRUE(into->back()->WaitBegun()) << "reader " << i;
    }
  };
  // Honest scrapers one after another, each answered before the next asks.
  const auto in_turn = [](Scene& scene, int n, std::vector<std::unique_ptr<Reader>>* into) {
    for (int i = 0; i < n; ++i) {
      into->push_back(scene.Ask());
      ASSERT_NE(into->back(), nullptr);
      EXPECT_TRUE(into->back()->Whole()) << "scrape " << i;
    }
  };
  const Case cases[] = {
      {"22 readers of 128 KiB every 3 s, each in a gathering of its own", 3100000, 0,
       [&](Scene& scene, auto* honest, auto* others) {
         one_by_one(scene, 22, 128u << 10, milliseconds(3000), others);
         one_by_one(scene, 3, Reader::kFullSpeed, milliseconds(0), honest);
       }},
      {"a reader of 32 KiB a second of a 40 MiB answer, then scrapes", 40u << 20, 0,
       [&](Scene& scene, auto* honest, auto* others) {
         one_by_one(scene, 1, 8u << 10, milliseconds(250), others);
         in_turn(scene, 3, honest);
       }},
      {"eight scrapers of one 70 MiB answer, and one more meanwhile", 70u << 20, 0,
       [&](Scene& scene, auto* honest, auto*) {
         scene.CloseGate();
         for (int i = 0; i < 8; ++i) honest->push_back(scene.Ask());
         ASSERT_TRUE(scene.WaitEntered(1));
         ASSERT_TRUE(testing_support::WaitFor(
             [&] {
               const PrometheusEndpoint::ConnectionCounts n = scene.endpoint().connection_counts();
               return n.reading == 0 && n.waiting + n.answering == 8;
             },
             milliseconds(kCutWithinMs)));
         scene.OpenGate();
         ASSERT_TRUE(honest->front()->WaitBegun());
         honest->push_back(scene.Ask());
         // A short answer fits beside the text held alone, at once.
         const int other = ConnectTo(scene.endpoint());
         ASSERT_GE(other, 0);
         ASSERT_TRUE(SendText(other, "GET /other HTTP/1.1\r\n\r\n"));
         EXPECT_THAT(AnswerOf(other), testing::StartsWith("HTTP/1.1 404 Not Found"));
         ::close(other);
       }},
      {"two scrapers of 42 MiB in gatherings of their own, beside a never-reader", 42u << 20, 0,
       [&](Scene& scene, auto* honest, auto* others) {
         one_by_one(scene, 1, Reader::kNever, milliseconds(0), others);
         one_by_one(scene, 2, Reader::kFullSpeed, milliseconds(0), honest);
         one_by_one(scene, 1, Reader::kNever, milliseconds(0), others);
       }},
      {"100 never-readers connecting again ten times a second, at a cap of 32", 3u << 20, 32,
       [&](Scene& scene, auto* honest, auto*) {
         testing_support::NeverReadingClients greedy(scene.address(), 100, 10, milliseconds(10));
         ASSERT_TRUE(testing_support::WaitFor([&] { return greedy.connects() > 4 * 32; },
                                              milliseconds(kCutWithinMs)));
         in_turn(scene, 4, honest);
         EXPECT_TRUE(greedy.running());
       }},
      {"a reader of up to 600 KiB a second of a 33 MiB answer, then scrapes: none waits for it",
       (33u << 20) + (400u << 10), 0,
       [&](Scene& scene, auto* honest, auto* others) {
         one_by_one(scene, 1, 150u << 10, milliseconds(250), others);
         in_turn(scene, 3, honest);
       }},
      {"a reader of up to 8 MiB a second that shut its sending side, then a scrape: it has not hung up",
       40u << 20, 0,
       [&](Scene& scene, auto* honest, auto*) {
         honest->push_back(scene.Ask(2u << 20, milliseconds(250), true));
         ASSERT_NE(honest->back(), nullptr);
         ASSERT_TRUE(honest->back()->WaitBegun());
         in_turn(scene, 1, honest);
       }},
      {"four readers of 32 KiB a second at a cap of four", 3u << 20, 4,
       [&](Scene& scene, auto* honest, auto* others) {
         one_by_one(scene, 4, 8u << 10, milliseconds(250), others);
         in_turn(scene, 2, honest);
       }},
      {"three readers of up to 600 KiB a second of 33 MiB answers, then scrapes: none is refused",
       (33u << 20) + (400u << 10), 0,
       [&](Scene& scene, auto* honest, auto* others) {
         one_by_one(scene, 3, 150u << 10, milliseconds(250), others);
         in_turn(scene, 3, honest);
       },
       20000},
      {"scrapers that start reading 1.1 s or 2.5 s late, each beside a newcomer: room exists, none is cut",
       35031790, 0,
       [&](Scene& scene, auto* honest, auto*) {
         for (const int late_ms : {1100, 2500, 1100}) {
           SCOPED_TRACE("late by " + std::to_string(late_ms) + " ms");
           honest->push_back(scene.Ask(Reader::kFullSpeed, milliseconds(0), false, milliseconds(late_ms)));
           ASSERT_NE(honest->back(), nullptr);
           ASSERT_TRUE(honest->back()->WaitBegun());
           const size_t late = honest->size() - 1;
           in_turn(scene, 1, honest);
           EXPECT_TRUE((*honest)[late]->Whole());
         }
       },
       20000},
  };
  static_assert(std::size(cases) == kHonestScraperCases);
  const Case& c = cases[GetParam()];
  TempDir dir;
  {
    for (const Transport& t : kTransports) {
      SCOPED_TRACE(std::string(c.what) + ", " + t.what);
      gflags::FlagSaver saver;
      if (c.cap != 0) FLAGS_common_metrics_prometheus_max_connections = c.cap;
      if (c.time_limit_ms != 0) FLAGS_common_metrics_prometheus_request_timeout_ms = c.time_limit_ms;
      Scene scene(t.tcp, dir.path().string(), c.answer_bytes);
      ASSERT_TRUE(scene.started());
      std::vector<std::unique_ptr<Reader>> honest;
      std::vector<std::unique_ptr<Reader>> others;
      c.run(scene, &honest, &others);
      for (size_t i = 0; i < honest.size(); ++i) {
        ASSERT_NE(honest[i], nullptr);
        EXPECT_TRUE(honest[i]->Whole()) << "honest reader " << i << ": " << honest[i]->Bytes() << " bytes";
        EXPECT_EQ(honest[i]->BodyBytes(), c.answer_bytes) << "honest reader " << i;
      }
      EXPECT_LE(scene.most_held(),
                std::max(kPrometheusMaxUnsentAnswerBytes, c.answer_bytes) +
                    (64u << 10));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HonestScrapersTest, testing::Range(0, kHonestScraperCases));

// Past the room, held by a client that by the rule will be done within the
// time limit (and so is not cut), a new scrape waits for room to its time
// limit and is then answered 503 with no byte of a text; the reader keeps
// its answer and gets it whole.
TEST(PrometheusEndpointTest, PastTheRoomHeldByClientsDoneInTimeANewScrapeIsAnswered503) {
  constexpr size_t kAnswerBytes = 100u << 20;
  TempDir dir;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    FLAGS_common_metrics_prometheus_request_timeout_ms = 10000;
    LogCapture log;
    Scene scene(t.tcp, dir.path().string(), kAnswerBytes);
    ASSERT_TRUE(scene.started());
    // Judged about 3 s from done throughout (a third of the time limit, so
    // that a stall of the test's threads does not make it late), and still
    // holding about 8 MiB when the scrape's time is up: more than a TCP
    // socket's send buffer (up to 4 MiB), which would take the rest off the
    // endpoint's hands, and its receive buffer, set to 512 KiB so that what
    // the endpoint sees taken stays close to what the reader took without
    // slowing the reader down.
    const int fd = Ask(scene.endpoint(), 512 << 10);
    ASSERT_GE(fd, 0);
    const std::unique_ptr<Reader> reader = Reader::NearlyDone(fd, kAnswerBytes, std::chrono::milliseconds(4000));
    ASSERT_TRUE(reader->WaitBegun());
    const int scrape = Ask(scene.endpoint());
    ASSERT_GE(scrape, 0);
    const std::string answer = AnswerOf(scrape);
    ::close(scrape);
    EXPECT_THAT(answer.substr(0, 64), testing::StartsWith("HTTP/1.1 503 Service Unavailable"));
    EXPECT_LT(answer.size(), 1024u);
    EXPECT_EQ(scene.endpoint().connection_counts().held, 1u) << "the reader's answer is kept";
    // The scrape's round made room before it was gathered: refused, it
    // never called the body (no text built beside a full room).
    EXPECT_EQ(scene.entered(), 1);
    EXPECT_THAT(log.Matching("Prometheus endpoint answers 503: no room", google::GLOG_WARNING),
                testing::Not(testing::IsEmpty()));
    EXPECT_TRUE(log.Matching("Prometheus endpoint cuts answers for room", google::GLOG_WARNING).empty());
    reader->Finish();
    EXPECT_TRUE(reader->Whole());
  }
}

// The room line counts the answers cut, not the passes that cut them: three
// slow readers sharing one text are cut together, in one pass, for a new
// scrape's room, and the line says 3.
TEST(PrometheusEndpointTest, TheRoomLineCountsTheAnswersCut) {
  // Held once by the three, and again by the scrape's round: more than the
  // room, so the three must go.
  constexpr size_t kAnswerBytes = 70u << 20;
  constexpr int kSharing = 3;
  TempDir dir;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    // Far beyond any stall of a busy machine: the slow readers are cut for
    // room, never for the time limit, and the scrape's wait never ends first.
    FLAGS_common_metrics_prometheus_request_timeout_ms = 60000;
    FLAGS_common_metrics_prometheus_thread_num = 2;
    LogCapture log;
    Scene scene(t.tcp, dir.path().string(), kAnswerBytes);
    ASSERT_TRUE(scene.started());
    // One body call held while all three ask: they share its text.
    scene.CloseGate();
    std::vector<std::unique_ptr<Reader>> slow;
    for (int i = 0; i < kSharing; ++i) {
      slow.push_back(scene.Ask(8u << 10, std::chrono::milliseconds(250)));
      ASSERT_NE(slow.back(), nullptr);
    }
    ASSERT_TRUE(scene.WaitEntered(1));
    ASSERT_TRUE(testing_support::WaitFor(
        [&] {
          const PrometheusEndpoint::ConnectionCounts n = scene.endpoint().connection_counts();
          return n.reading == 0 && n.waiting + n.answering == kSharing;
        },
        std::chrono::milliseconds(kCutWithinMs)));
    scene.OpenGate();
    for (const auto& r : slow) ASSERT_TRUE(r->WaitBegun());
    const std::unique_ptr<Reader> scrape = scene.Ask();
    ASSERT_NE(scrape, nullptr);
    EXPECT_TRUE(scrape->Whole());
    EXPECT_EQ(scene.entered(), 2);
    // The three were cut (what their sockets still hold they would read for
    // minutes at their pace, so it is not read here).
    EXPECT_TRUE(testing_support::WaitFor([&] { return scene.endpoint().connection_counts().open() == 0; },
                                         std::chrono::milliseconds(kCutWithinMs)));
    const std::vector<std::string> room =
        log.Matching("Prometheus endpoint cuts answers for room: ", google::GLOG_WARNING);
    ASSERT_FALSE(room.empty());
    EXPECT_THAT(room[0], testing::HasSubstr("cuts answers for room: 3 cut of those"));
  }
}

// At the cap a slot is judged by what the clients took just now, not by the
// last of the looks made every half second: a client that took nothing for
// seconds (and so may be cut) and begins to take its answer, nearly done from
// then on, is not cut for a newcomer that comes right after; the newcomer
// waits to be accepted (the first line the cap writes says so), and is
// answered whole once a slot frees. (Whether the reader gets its answer
// whole is not judged here: a machine that stalls its thread for two seconds
// makes it one the rule may cut, later.)
TEST(PrometheusEndpointTest, AtTheCapASlotIsJudgedByWhatClientsTookJustNow) {
  // Far more than the sockets hold (over TCP the reader's receive buffer is
  // kept small), so that the answer is still held when the newcomer comes.
  constexpr size_t kAnswerBytes = 32u << 20;
  TempDir dir;
  // On a Unix socket only: over TCP what the client's kernel takes counts as
  // taken, and how much that is depends on the kernel's buffer tuning, so the
  // reader's pace at its first read cannot be set by the test.
  const Transport unix_only[] = {{"unix socket", false}};
  for (const Transport& t : unix_only) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    // Far beyond the reader's bytes left over the pace of its first read.
    FLAGS_common_metrics_prometheus_request_timeout_ms = 1200000;
    FLAGS_common_metrics_prometheus_max_connections = 1;
    LogCapture log;
    PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); },
                                t.tcp ? "127.0.0.1:0" : (dir / "m.socket").string(), "/metrics");
    ASSERT_EQ(endpoint.Start(), 0);
    const int fd = Ask(endpoint, 256 << 10);
    ASSERT_GE(fd, 0);
    // Nothing taken for 3 s (past the 2 s in which it is not judged), then
    // nearly done throughout.
    const std::unique_ptr<Reader> reader =
        Reader::NearlyDone(fd, kAnswerBytes, std::chrono::milliseconds(4000), std::chrono::milliseconds(3000));
    ASSERT_TRUE(reader->WaitTaking());
    const int newcomer = Ask(endpoint);
    ASSERT_GE(newcomer, 0);
    const std::string at_the_cap = "Prometheus endpoint at its cap";
    ASSERT_TRUE(testing_support::WaitFor([&] { return log.Count(at_the_cap) > 0; },
                                         std::chrono::milliseconds(kCutWithinMs)));
    EXPECT_THAT(log.Matching(at_the_cap)[0], testing::HasSubstr("new connections wait to be accepted"));
    reader->Finish();
    const std::string answer = AnswerOf(newcomer);
    ::close(newcomer);
    EXPECT_TRUE(IsWhole(answer)) << answer.size() << " bytes";
  }
}

// Starts `endpoint` on a thread of its own whose system calls sendto(2) of
// exactly `bytes` bytes the kernel refuses (EAGAIN, a socket that takes
// nothing): the endpoint's threads, started there, inherit the refusal. The
// test's own threads send as usual. Returns what Start returned, or -1 when
// the refusal could not be set up.
int StartRefusingSendsOf(PrometheusEndpoint& endpoint, size_t bytes) {
  int started = -1;
  std::thread([&] {
    if (testing_support::FailSyscall(SYS_sendto, EAGAIN, 2, static_cast<uint32_t>(bytes)) == 0) {
      started = endpoint.Start();
    }
  }).join();
  return started;
}

// A client that has taken all the endpoint could write waits on the
// endpoint, not the other way round. Here the kernel refuses the endpoint's
// writes of the text (a machine too busy to let the writer run, made
// certain): the reader, at full speed, has its head and nothing more to
// take, is never to blame, and at the cap a newcomer waits to be accepted
// rather than cut it, however long it has been judged.
TEST(PrometheusEndpointTest, AReaderThatWaitsOnTheEndpointIsNotCutForASlot) {
  constexpr size_t kAnswerBytes = 4u << 20;  // every write of it is of 1 MiB, refused
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_max_connections = 1;
  LogCapture log;
  PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); }, (dir / "m.socket").string(),
                              "/metrics");
  ASSERT_EQ(StartRefusingSendsOf(endpoint, 1u << 20), 0);
  const int reader_fd = Ask(endpoint);
  ASSERT_GE(reader_fd, 0);
  Reader reader(reader_fd);
  ASSERT_TRUE(reader.WaitBegun());
  ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().held == 1; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  const int newcomer = Ask(endpoint);
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(testing_support::WaitFor([&] { return log.Count("new connections wait to be accepted") > 0; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  // Past the 2 s in which the reader is not judged, and several looks: a
  // reader taken to blame would be cut by now, and the newcomer accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(endpoint.connection_counts().held, 1u);
  EXPECT_GT(UnreadByTheEndpoint(newcomer), 0) << "the newcomer was accepted";
  ::close(newcomer);
}

// An answer's text never goes out before its head is all out. Here the
// kernel refuses every write of the head's exact length, so the head never
// goes: nothing of the text reaches the client, whose answer is cut once it
// has taken nothing for the time limit.
TEST(PrometheusEndpointTest, AnAnswersTextNeverGoesOutBeforeItsHead) {
  constexpr size_t kAnswerBytes = 64u << 10;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 1000;
  const auto body = [] { return std::string(kAnswerBytes, 'x'); };
  // The head's length, from an endpoint that writes as usual.
  size_t head_bytes = 0;
  {
    PrometheusEndpoint plain(body, "127.0.0.1:0", "/metrics");
    ASSERT_EQ(plain.Start(), 0);
    const int fd = Ask(plain);
    ASSERT_GE(fd, 0);
    const std::string answer = AnswerOf(fd);
    ::close(fd);
    ASSERT_TRUE(IsWhole(answer));
    head_bytes = answer.size() - kAnswerBytes;
  }
  PrometheusEndpoint endpoint(body, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(StartRefusingSendsOf(endpoint, head_bytes), 0);
  const int fd = Ask(endpoint);
  ASSERT_GE(fd, 0);
  bool closed = false;
  const std::string got = ReadUntilClosed(fd, kCutWithinMs, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.substr(0, 64), "") << "bytes of the text went out before the head";
}

// A client that leaves in the middle of its answer gives its share of the
// room back; a text shared by several connections is counted once, and
// given back when the last of them lets it go.
TEST(PrometheusEndpointTest, AClientThatLeavesMidAnswerGivesItsShareBack) {
  constexpr size_t kAnswerBytes = 8u << 20;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 2;
  GatedBody body(kAnswerBytes);
  PrometheusEndpoint endpoint([&body] { return body.Body(); }, (dir / "m.socket").string(), "/metrics");
  const OnExit release_body([&body] { body.Allow(1 << 30); });
  ASSERT_EQ(endpoint.Start(), 0);
  const int leaving = Ask(endpoint);
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(body.WaitEntered(1));
  const int staying = Ask(endpoint);
  ASSERT_GE(staying, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().answering == 2; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  body.Allow(1);
  // Both answers held: the one text once, and a little of their own.
  ASSERT_TRUE(testing_support::WaitFor([&] { return UnreadByTheEndpoint(staying) == 0; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        const PrometheusEndpoint::ConnectionCounts n = endpoint.connection_counts();
        return n.unsent_bytes >= kAnswerBytes && n.held == 2;
      },
      std::chrono::milliseconds(kCutWithinMs)));
  EXPECT_LT(endpoint.connection_counts().unsent_bytes, kAnswerBytes + (64u << 10));
  EXPECT_EQ(ReadSome(leaving, 1u << 20).size(), 1u << 20);
  ::close(leaving);
  ASSERT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().open() == 1; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  // The text stays counted while the other connection holds it.
  EXPECT_GE(endpoint.connection_counts().unsent_bytes, kAnswerBytes);
  const std::string answer = AnswerOf(staying);
  ::close(staying);
  EXPECT_TRUE(IsWhole(answer)) << answer.size() << " bytes";
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        const PrometheusEndpoint::ConnectionCounts n = endpoint.connection_counts();
        return n.open() == 0 && n.unsent_bytes == 0;
      },
      std::chrono::milliseconds(kCutWithinMs)));
}

// A cap full of answers that no client reads, with no request arriving: a
// new scrape makes room by closing the one untaken longest, and scrapes are
// answered whole.
TEST(PrometheusEndpointTest, ACapFullOfUnreadAnswersMakesRoomForNewScrapes) {
  constexpr size_t kAnswerBytes = 2u << 20;
  constexpr int kCap = 4;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 1;
  FLAGS_common_metrics_prometheus_max_connections = kCap;
  PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  std::vector<int> greedy;
  for (int i = 0; i < kCap; ++i) {
    greedy.push_back(Ask(endpoint));
    ASSERT_GE(greedy.back(), 0);
  }
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        const PrometheusEndpoint::ConnectionCounts n = endpoint.connection_counts();
        return n.answering == kCap && n.waiting == 0 && n.reading == 0;
      },
      std::chrono::milliseconds(kCutWithinMs)));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("scrape " + std::to_string(i));
    const int scraper = Ask(endpoint);
    ASSERT_GE(scraper, 0);
    const std::string answer = AnswerOf(scraper);
    ::close(scraper);
    EXPECT_TRUE(IsWhole(answer)) << answer.size() << " bytes";
    EXPECT_EQ(BodyOf(answer).size(), kAnswerBytes);
  }
  // The first made room for one of them; the others found it.
  EXPECT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().open() == kCap - 1; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  for (int fd : greedy) ::close(fd);
}

// A client that takes its answer slowly but steadily (32 KB a second, far
// slower than the socket asks to be written again) gets it whole, however
// much longer than the time limit that takes: progress is what the client
// took, not what the endpoint wrote.
TEST(PrometheusEndpointTest, ASteadyReaderOf32KBASecondGetsAWholeAnswer) {
  constexpr size_t kAnswerBytes = 1u << 20;
  constexpr size_t kPiece = 8u << 10;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 3000;
  PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  const int reader = Ask(endpoint);
  ASSERT_GE(reader, 0);
  timeval tv{kCutWithinMs / 1000, 0};
  ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string answer;
  std::vector<char> buf(kPiece);
  // A piece every 250 ms; bounded by the answer's size.
  for (size_t i = 0; i < kAnswerBytes / kPiece + 2; ++i) {
    const ssize_t n = ::recv(reader, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    answer.append(buf.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  answer += AnswerOf(reader);
  ::close(reader);
  EXPECT_TRUE(IsWhole(answer)) << answer.size() << " bytes";
  EXPECT_EQ(BodyOf(answer).size(), kAnswerBytes);
}

// Requests for another path are logged at INFO, with the client's text,
// within a limit: a line stands for itself alone unless some were held back,
// and the count of those held back is written within its interval even when
// no later request comes.
TEST(PrometheusEndpointTest, RequestsForAnotherPathAreLoggedWithinALimit) {
  constexpr int kRequests = 100;
  LogCapture log;
  PrometheusEndpoint endpoint([] { return std::string("up 1\n"); }, "127.0.0.1:0", "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(FetchTcp(endpoint.port(), "GET", "/x" + std::to_string(i)).status, 404);
  const std::string lead = "Prometheus endpoint uri not match, request uri: ";
  // The requests the lines stand for: each line itself, and those it says
  // were held back ("<lead>... (N more ...)" only counts).
  const auto stated = [&] {
    uint64_t n = 0;
    for (const std::string& line : log.Matching(lead, google::GLOG_INFO)) {
      const size_t more = line.rfind(" (");
      const bool counts = more != std::string::npos && line.find(" more like this since the last line)", more) != std::string::npos;
      n += (line.find(lead + "...") == std::string::npos ? 1 : 0) +
           (counts ? std::strtoull(line.c_str() + more + 2, nullptr, 10) : 0);
    }
    return n;
  };
  EXPECT_TRUE(testing_support::WaitFor([&] { return stated() == kRequests; }, std::chrono::milliseconds(kCutWithinMs)))
      << stated();
  const std::vector<std::string> lines = log.Matching(lead, google::GLOG_INFO);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], testing::EndsWith("request uri: /x0, endpoint uri: /metrics"));
  // Ten lines an interval of ten seconds: more only after tens of seconds.
  EXPECT_LE(lines.size(), 40u);
}

// The answer's time limit is one of no progress: a client that reads a large
// answer steadily, for longer than the limit in all, gets it whole; a client
// that stops taking it is cut after the limit and sees the answer short of
// its stated length.
TEST(PrometheusEndpointTest, TheAnswersTimeLimitIsOneOfNoProgress) {
  constexpr size_t kAnswerBytes = 4u << 20;
  constexpr size_t kPiece = 64u << 10;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 2000;
  PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);

  // A piece every 100 ms: over six seconds in all, three times the limit,
  // and never a twentieth of it without progress.
  const int steady = Ask(endpoint);
  ASSERT_GE(steady, 0);
  timeval tv{kCutWithinMs / 1000, 0};
  ::setsockopt(steady, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string answer;
  std::vector<char> buf(kPiece);
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = ::recv(steady, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    answer.append(buf.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(steady);
  EXPECT_TRUE(IsWhole(answer));
  EXPECT_EQ(BodyOf(answer).size(), kAnswerBytes);

  // A piece, then nothing.
  const int stalled = Ask(endpoint);
  ASSERT_GE(stalled, 0);
  const ssize_t first = ::recv(stalled, buf.data(), buf.size(), 0);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().open() == 0; },
                                       std::chrono::milliseconds(kCutWithinMs)));
  bool closed = false;
  const std::string rest = ReadUntilClosed(stalled, kCutWithinMs, &closed);
  ::close(stalled);
  EXPECT_TRUE(closed);
  const std::string cut = std::string(buf.data(), static_cast<size_t>(first)) + rest;
  EXPECT_EQ(StatedLength(cut), static_cast<long>(kAnswerBytes));
  EXPECT_FALSE(IsWhole(cut));
  EXPECT_EQ(endpoint.connection_counts().unsent_bytes, 0u);
}

// The head's end is found wherever the reads split the head, and blanks
// are left out only before the request line.
TEST(PrometheusEndpointTest, TakeRequestBytesFindsTheHeadsEndWhereverTheReadsSplitIt) {
  struct Case {
    const char* what;
    std::string sent;
    size_t blanks;  // left out before the request line
  };
  const Case cases[] = {
      {"CR LF", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"bare line feeds", "GET /metrics HTTP/1.0\nHost: x\n\n", 0},
      {"a bare line feed, then CR LF", "GET /metrics HTTP/1.1\nHost: x\n\r\n", 0},
      {"blank lines before the request line", "\r\n \r\n\tGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 6},
      {"a blank at a line's start", "GET /metrics HTTP/1.1\r\n X: y\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    const std::string head = c.sent.substr(c.blanks);
    for (size_t split = 0; split <= c.sent.size(); ++split) {
      SCOPED_TRACE(std::string(c.what) + ", split at " + std::to_string(split));
      std::string bytes;
      size_t scanned = 0;
      const size_t first = TakeRequestBytes(bytes, scanned, c.sent.data(), split);
      const size_t second =
          first != 0 ? first : TakeRequestBytes(bytes, scanned, c.sent.data() + split, c.sent.size() - split);
      EXPECT_EQ(first != 0, split == c.sent.size());
      EXPECT_EQ(second, head.size());
      EXPECT_EQ(bytes, head);
    }
    // And a byte at a time.
    SCOPED_TRACE(std::string(c.what) + ", a byte at a time");
    std::string bytes;
    size_t scanned = 0;
    size_t found = 0;
    for (size_t i = 0; i < c.sent.size() && found == 0; ++i) {
      found = TakeRequestBytes(bytes, scanned, c.sent.data() + i, 1);
      EXPECT_EQ(found != 0, i + 1 == c.sent.size());
    }
    EXPECT_EQ(found, head.size());
  }
}

// A head sent in pieces, each read apart, is answered.
TEST(PrometheusEndpointTest, HeadsSentInPiecesAreAnswered) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"the last line feed alone", {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", "\n"}},
      {"the empty line alone", {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "\r\n"}},
      {"a bare line feed alone", {"GET /metrics HTTP/1.1\nHost: x\n", "\n"}},
      {"blank lines, then the request", {"\r\n", "\r\nGET /metrics HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}},
  };
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  TempDir dir;
  PrometheusEndpoint endpoint([] { return std::string("up 1\n"); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ConnectTo(endpoint);
    ASSERT_GE(fd, 0);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(SendText(fd, piece));
      // The endpoint has read it before the next is sent.
      ASSERT_TRUE(testing_support::WaitFor([fd] {
        int unread = -1;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
      }));
    }
    const std::string answer = AnswerOf(fd);
    ::close(fd);
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nup 1\n"));
  }
}

// Each allocation of a request's way through the endpoint fails in turn
// (accept, head, hand-over, body, answer, the rest of the answer written by
// the poll thread): the failure closes that connection at most (its client
// sees an answer cut, or a 500), and the endpoint serves the next request.
TEST(PrometheusEndpointTest, AnAllocationFailureClosesOneConnectionAndTheEndpointServesOn) {
  // Larger than the socket takes at once, so the poll thread writes the rest.
  constexpr size_t kAnswerBytes = 1u << 20;
  TempDir dir;
  gflags::FlagSaver saver;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 300000;
  FLAGS_common_metrics_prometheus_thread_num = 2;
  PrometheusEndpoint endpoint([] { return std::string(kAnswerBytes, 'x'); }, (dir / "m.socket").string(), "/metrics");
  ASSERT_EQ(endpoint.Start(), 0);
  const std::string head = std::string(kHalfRequest) + "X-Pad: " + std::string(3200, 'a') + "\r\n\r\n";
  // Served once before: what lives as long as the endpoint is made.
  ASSERT_EQ(FetchUnix(endpoint.endpoint(), "/metrics").body.size(), kAnswerBytes);
  int failed = 0;
  for (long n = 1; n <= 5000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    alloc_fault::Arm(n);
    const int fd = ConnectTo(endpoint);
    ASSERT_GE(fd, 0);
    // The failure may have closed the connection before the head is sent.
    static_cast<void>(SendText(fd, head));
    bool closed = false;
    const std::string answer = ReadUntilClosed(fd, kCutWithinMs, &closed);
    ::close(fd);
    const bool fired = alloc_fault::Disarm();
    ASSERT_TRUE(closed);
    if (!fired) {
      EXPECT_TRUE(IsWhole(answer));
      break;
    }
    ++failed;
    // Whole, a 500, or cut short of its stated length (or nothing).
    if (!IsWhole(answer) && !answer.empty()) {
      EXPECT_TRUE(StatedLength(answer) > static_cast<long>(BodyOf(answer).size()) ||
                  answer.find("HTTP/1.1 500") == 0)
          << answer.substr(0, 200);
    }
    const int next = Ask(endpoint);
    ASSERT_GE(next, 0);
    const std::string served = AnswerOf(next);
    ::close(next);
    ASSERT_TRUE(IsWhole(served)) << served.substr(0, 200);
    ASSERT_EQ(BodyOf(served).size(), kAnswerBytes);
  }
  EXPECT_GT(failed, 20);
  std::cout << failed << " allocations failed in turn" << std::endl;
  EXPECT_TRUE(testing_support::WaitFor([&] { return endpoint.connection_counts().open() == 0; },
                                       std::chrono::milliseconds(kCutWithinMs)));
}

// Putting the listening socket in the poll set (at the start, and again after
// the rest that follows an accept failed for want of descriptors) may fail:
// it is tried again after a rest, and the endpoint serves.
TEST(PrometheusEndpointTest, AFailureToListenIsTriedAgain) {
  TempDir dir;
  gflags::FlagSaver saver;
  for (long n = 1; n <= 4; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    PrometheusEndpoint endpoint([] { return std::string("up 1\n"); }, (dir / "m.socket").string(), "/metrics");
    // The poll thread's first allocations are those of putting the wake-up
    // and the listening socket in the poll set.
    alloc_fault::Arm(n);
    ASSERT_EQ(endpoint.Start(), 0);
    EXPECT_TRUE(testing_support::WaitFor([] { return alloc_fault::fired.load(); },
                                         std::chrono::milliseconds(kCutWithinMs)));
    alloc_fault::Disarm();
    EXPECT_EQ(FetchUnix(endpoint.endpoint(), "/metrics").body, "up 1\n");
  }
}
}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
