// The real daemon, built with the sanitizers, under load and under faults:
// every request gets one correct reply, the daemon keeps answering version
// requests while keepers, scripts and clients misbehave, and it stops cleanly
// and quickly. Every loop here is bounded in count and in time.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "mountwarden/keeper_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/limited_lines.h"
#include "tests/support/never_reading_clients.h"

namespace mirafs {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::DaemonHarness;
using testing_support::ReadFile;
using testing_support::WaitFor;

// A version request on an idle daemon takes about a millisecond, and a few
// hundred on a crowded two-core machine; a daemon stalled behind a keeper
// exchange takes at least the 3 s receive time-out of that exchange. Anything
// under this bound counts as normal.
constexpr milliseconds kPromptReply(2000);
// How long the daemon's own stop may take (from the signal to its last line):
// well under the 8 s scrape deadline and the keepers' time-outs that a stop
// must not wait out. And how long until the exit status: the sanitizers' leak
// scan at exit comes on top, and takes seconds on a crowded machine.
constexpr milliseconds kStopLimit(5000);
constexpr milliseconds kExitLimit(30000);

std::string Resp(const std::string& code, const std::string& message) {
  return R"({"messageType":"UDSRESP","resp":{"status":{"code":")" + code + R"(","message":")" + message + R"("}}})";
}

const char kVersionRequest[] = R"({"messageType":"GETVERSIONREQ"})";

std::string VersionReply() { return Resp("OK", common::kReleaseVersion); }

std::string Heartbeat(const std::string& name) {
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + name +
         R"(","isExistMountpoint":false}})";
}

// Whether the daemon binary lists the flag in its help. The flags the fault
// cases set are part of this tree: one missing (or a daemon that fails
// before printing its help) fails the case rather than passing it unrun.
::testing::AssertionResult DaemonHasFlag(const std::string& flag) {
  static const std::string help = testing_support::CommandOutput(
      testing_support::BinaryDir() + "/mountwarden/main/mountwarden --helpfull 2>&1");
  if (help.find("-" + flag + " ") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the daemon's help does not list --" << flag << ":\n"
                                       << help.substr(0, 2000);
}

// The flags that come with the hardening of the socket layer and the scrape,
// and of the script runs.
constexpr char kScrapeDeadlineFlag[] = "mountwarden_metrics_scrape_deadline_ms";
// The longest scrape deadline the daemon takes.
constexpr int kLongestScrapeDeadlineMs = 9500;
constexpr char kIdleTimeoutFlag[] = "mountwarden_socket_idle_timeout_sec";
constexpr char kScriptLimitFlag[] = "mountwarden_script_time_limit_sec";

// ---------------------------------------------------------------------------
// Raw framed connections: several requests on one connection, partial reads,
// and a clean close told apart from a wrong answer.

enum class Got { kReply, kClosed, kTimeout, kError };

class Conn {
 public:
  Conn() = default;
  explicit Conn(const std::string& path) { Open(path); }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

  bool Open(const std::string& path) {
    Close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& body) {
    std::string frame(4, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    frame += body;
    size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t w = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  // One whole reply within `limit`. kClosed: the peer closed (or reset) the
  // connection before the first byte of the reply.
  Got Receive(std::string* body, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    std::string head;
    Got got = ReadExactly(4, &head, deadline, true);
    if (got != Got::kReply) return got;
    const uint32_t n = (uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                       (uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                       (uint32_t{static_cast<unsigned char>(head[2])} << 8) | static_cast<unsigned char>(head[3]);
    if (n > (16u << 20)) return Got::kError;
    body->clear();
    got = ReadExactly(n, body, deadline, false);
    return got == Got::kClosed ? Got::kError : got;
  }

  Got Exchange(const std::string& request, std::string* reply, milliseconds limit) {
    if (!Send(request)) return Got::kClosed;
    return Receive(reply, limit);
  }

 private:
  Got ReadExactly(size_t n, std::string* out, steady_clock::time_point deadline, bool close_ok) {
    while (out->size() < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Got::kTimeout;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out->size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE))) {
        return close_ok && out->empty() ? Got::kClosed : Got::kError;
      }
      if (got < 0) return Got::kError;
      out->append(buf, static_cast<size_t>(got));
    }
    return Got::kReply;
  }

  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// What the process file system tells about the daemon.

int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

long RssKib(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// User plus system CPU time of the process in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One HTTP exchange on the metrics socket; the whole response, or "" when
// none came within `limit`.
std::string Scrape(const std::string& socket, milliseconds limit) {
  Conn c;
  if (!c.Open(socket)) return std::string();
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::string();
  }
  std::string response;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return std::string();
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t got = ::recv(c.fd(), buf, sizeof(buf), 0);
    if (got <= 0) return response;
    response.append(buf, static_cast<size_t>(got));
  }
}

// A listening socket in the place of a mount keeper's, served by one thread
// with the given behaviour for each accepted connection, until destroyed.
class FakeKeeperSocket {
 public:
  enum class Mode { kSilent, kGarbage, kHugeReply, kCloseAtOnce };

  FakeKeeperSocket(const std::filesystem::path& path, Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 64) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeKeeperSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      switch (mode_) {
        case Mode::kCloseAtOnce:
          ::close(c);
          break;
        case Mode::kSilent:
          held_.push_back(c);
          break;
        case Mode::kGarbage:
          Answer(c, std::string("\0\0\0\x0c}{not json!!", 16));
          break;
        case Mode::kHugeReply:
          // A header announcing nearly 4 GiB, then a few bytes and silence.
          Answer(c, std::string("\xff\xff\xff\xf0{\"messageType\"", 19));
          break;
      }
    }
  }
  void Answer(int c, const std::string& bytes) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[4096];
      static_cast<void>(::recv(c, buf, sizeof(buf), MSG_DONTWAIT));
    }
    static_cast<void>(::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    held_.push_back(c);
  }

  const Mode mode_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // touched by the serving thread only, then by the destructor
  std::thread thread_;
};

// Scripts that stand in for the product's: they record their run and end at
// once (or misbehave as the environment asks). A script that hangs writes its
// pid, so the test can end it.
constexpr char kQuickStartScript[] = R"SH(#!/bin/bash
echo "$$" >> "$MW_TEST_ROOT/script_pids"
case "${MW_SCRIPT_MODE:-ok}" in
  hang) exec sleep 30 ;;
  fail) echo "failing on purpose"; exit 7 ;;
esac
echo "started $*"
exit 0
)SH";

class LoadFaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // End any script that was left hanging.
    for (const auto& line : Lines(ReadFile(d_.root() / "script_pids"))) {
      const pid_t pid = std::atoi(line.c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Starts the daemon with quick scripts, quiet logging, sanitizer options
  // that keep memory figures meaningful, and `extra` flags.
  void StartDaemon(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    testing_support::WriteFile(d_.root() / "deploy/tools/start_mountkeeper.sh", kQuickStartScript);
    testing_support::WriteFile(d_.root() / "deploy/tools/stop_mountkeeper.sh", kQuickStartScript);
    std::vector<std::string> flags = {"--v=0", "--common_socket_poller_num=3", "--common_metrics_mode=2",
                                      "--common_metrics_prometheus_cache_timeout_ms=0"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    std::vector<std::string> envs = {"ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:abort_on_error=0",
                                     "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    envs.insert(envs.end(), env.begin(), env.end());
    ASSERT_TRUE(d_.Start(flags, envs));
    ASSERT_TRUE(d_.WaitReady()) << d_.Log();
    // Warm up: the first requests and scrape build what lives until exit.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(d_.Request(kVersionRequest), VersionReply());
    ASSERT_THAT(Scrape(MetricsSocket(), milliseconds(10000)), ::testing::StartsWith("HTTP/1.1 200"));
    // The tracer starts on its own thread; its first steps (and the
    // sanitizers' first type checks there, which need a spare descriptor)
    // must be over before a case takes the descriptors away.
    ASSERT_TRUE(d_.WaitLog("start bpf tracer")) << d_.Log();
  }

  std::string ControlSocket() const { return d_.control_socket().string(); }
  std::string MetricsSocket() const { return (d_.work() / "socket/metrics.socket").string(); }

  // `count` version requests, each on a new connection, each answered
  // correctly within kPromptReply.
  void ExpectPromptVersions(const std::string& during, int count = 10, milliseconds limit = kPromptReply) {
    SCOPED_TRACE("version requests " + during);
    for (int i = 0; i < count; ++i) {
      const auto start = steady_clock::now();
      Conn c(ControlSocket());
      ASSERT_TRUE(c.ok()) << "cannot connect";
      std::string reply;
      ASSERT_EQ(c.Exchange(kVersionRequest, &reply, limit), Got::kReply)
          << "no reply within " << limit.count() << " ms";
      EXPECT_EQ(reply, VersionReply());
      EXPECT_LT(steady_clock::now() - start, limit);
    }
  }

  // SIGTERM: the daemon stops within kStopLimit (by the times of its own log
  // lines), exits with status 0 within kExitLimit, and its log holds no
  // sanitizer report.
  void ExpectCleanStop() {
    const auto start = steady_clock::now();
    d_.Signal(SIGTERM);
    const int status = d_.WaitExit(kExitLimit);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    const std::string log = d_.Log();
    EXPECT_EQ(status, 0) << "exit after " << took << " ms (-1: still running)\n" << Tail(log);
    const milliseconds stop = StopDuration(log);
    EXPECT_GE(stop.count(), 0) << "no complete stop in the log\n" << Tail(log);
    EXPECT_LE(stop, kStopLimit) << Tail(log);
    ExpectNoSanitizerReport();
  }

  // From the line that takes the stop signal to the line that ends the stop,
  // by their time stamps ("I20261213 17:42:58.116039 ..."); -1 ms when either
  // is missing.
  static milliseconds StopDuration(const std::string& log) {
    const size_t begin = log.rfind("Stopping due to signal");
    const size_t end = log.rfind("Succeed to stopped mountwarden");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return milliseconds(-1);
    auto stamp = [&log](size_t at) {
      const size_t line = log.rfind('\n', at);
      const size_t from = line == std::string::npos ? 0 : line + 1;
      int hours = 0, minutes = 0;
      double seconds = 0;
      if (std::sscanf(log.c_str() + from, "%*c%*8d %d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1.0;
      return hours * 3600.0 + minutes * 60.0 + seconds;
    };
    const double a = stamp(begin);
    const double b = stamp(end);
    if (a < 0 || b < 0) return milliseconds(-1);
    double delta = b - a;
    if (delta < 0) delta += 86400;  // across midnight
    return milliseconds(static_cast<int64_t>(delta * 1000));
  }

  void ExpectNoSanitizerReport() {
    const std::string log = d_.Log();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(report))) << Tail(log);
    }
  }

  void RunWithLogFolder(bool read_only);

  static std::string Tail(const std::string& log) {
    return log.size() <= 6000 ? log : "..." + log.substr(log.size() - 6000);
  }

  DaemonHarness d_;
};

// ---------------------------------------------------------------------------
// Load.

// The mix each client sends, and the only reply each may get.
struct Mixed {
  std::string request;
  std::string reply;
};

std::vector<Mixed> RequestMix() {
  std::vector<Mixed> mix;
  mix.push_back({kVersionRequest, VersionReply()});
  mix.push_back(
      {R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":"nope","type":""}})",
       R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"EBADREQ","message":"flag not found"}}})"});
  mix.push_back(
      {R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":"v","flagValue":"0","type":"","force":false}})",
       Resp("OK", "Success")});
  mix.push_back({R"({"messageType":"CHECKMOUNTREQ","mountReq":{"mountInfo":{"instanceName":"nevo","vip":"v","mountpoint":"/m"}}})",
                 R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"INVALIDARGUMENT","message":"Only krell mode support check mount request"}}})"});
  mix.push_back({"not json at all", Resp("INVALIDARGUMENT", "The transmitted message could not be parsed")});
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "load%02d", i);
    mix.push_back({Heartbeat(name), Resp("OK", "Success")});
  }
  return mix;
}

const Mixed kStart = {R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}})",
                      Resp("OK", "Success")};

TEST_F(LoadFaultTest, EveryRequestUnderLoadGetsOneCorrectReplyAndTheStopIsClean) {
  StartDaemon();
  const pid_t pid = d_.pid();
  const int fds_before = OpenDescriptors(pid);
  const long rss_before = RssKib(pid);

  constexpr int kClients = 64;
  constexpr int kRequestsPerClient = 2000;
  constexpr int kScrapers = 4;
  // The load stops by itself after 30 s even on a slow or crowded machine
  // (the control socket serves about 10,000 requests a second on an idle
  // machine, a few hundred on one whose cores are all taken); every client
  // must still have made progress, and the figures are printed.
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  constexpr long kMinimumPerClient = 20;
  const std::vector<Mixed> mix = RequestMix();
  std::atomic<long> answered{0};
  std::vector<long> per_client(kClients, 0);
  std::atomic<long> wrong{0};
  std::atomic<bool> load_done{false};
  std::vector<std::string> first_wrong(kClients);

  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      // Half the clients keep one connection, the other half connect anew
      // now and then; the first eight send one start request each.
      Conn c(ControlSocket());
      for (int i = 0; i < kRequestsPerClient && steady_clock::now() < give_up; ++i) {
        const Mixed& m = (k < 8 && i == kRequestsPerClient / 2) ? kStart : mix[(k * 7 + i) % mix.size()];
        if (!c.ok() || (k % 2 == 1 && i % 50 == 0)) c.Open(ControlSocket());
        std::string reply;
        const Got got = c.Exchange(m.request, &reply, milliseconds(20000));
        if (got == Got::kReply && reply == m.reply) {
          ++answered;
          ++per_client[k];
          continue;
        }
        if (wrong++ == 0 || first_wrong[k].empty()) {
          first_wrong[k] = m.request + " -> " + std::to_string(static_cast<int>(got)) + " " + reply;
        }
        c.Close();
      }
    });
  }
  std::atomic<long> scrapes{0};
  std::atomic<long> bad_scrapes{0};
  std::vector<std::thread> scrapers;
  for (int s = 0; s < kScrapers; ++s) {
    scrapers.emplace_back([&] {
      while (!load_done && steady_clock::now() < give_up) {
        const std::string response = Scrape(MetricsSocket(), milliseconds(15000));
        if (response.rfind("HTTP/1.1 200", 0) == 0 && response.find("# TYPE") != std::string::npos) {
          ++scrapes;
        } else {
          ++bad_scrapes;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  load_done = true;
  for (auto& t : scrapers) t.join();

  std::string wrong_examples;
  for (const auto& w : first_wrong) {
    if (!w.empty() && wrong_examples.size() < 2000) wrong_examples += w + "\n";
  }
  EXPECT_EQ(wrong.load(), 0) << wrong_examples;
  const long slowest = *std::min_element(per_client.begin(), per_client.end());
  EXPECT_GE(slowest, std::min<long>(kMinimumPerClient, kRequestsPerClient)) << "a client starved";
  EXPECT_EQ(bad_scrapes.load(), 0);
  EXPECT_GT(scrapes.load(), 0);
  std::cout << "load: " << answered.load() << " of " << long{kClients} * kRequestsPerClient
            << " requests answered correctly (slowest client " << slowest << "), " << scrapes.load()
            << " scrapes\n";

  // Once the clients are gone, descriptors and memory go back near their
  // level before the load.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(pid) <= fds_before + 4; }, milliseconds(30000)))
      << OpenDescriptors(pid) << " descriptors, " << fds_before << " before the load";
  const long rss_after = RssKib(pid);
  EXPECT_LT(rss_after, rss_before + std::max(64L * 1024, rss_before / 2))
      << "RSS " << rss_after << " KiB after the load, " << rss_before << " KiB before";

  // A stop while requests and scrapes are in flight: each gets its correct
  // reply, or a clean close once the stop began.
  std::atomic<bool> stop_sent{false};
  std::atomic<long> early_close{0};
  std::atomic<long> late_wrong{0};
  std::vector<std::thread> flight;
  const auto flight_end = steady_clock::now() + std::chrono::seconds(10);
  for (int k = 0; k < 16; ++k) {
    flight.emplace_back([&, k] {
      Conn c(ControlSocket());
      for (int i = 0; i < 5000 && steady_clock::now() < flight_end; ++i) {
        const Mixed& m = mix[(k + i) % mix.size()];
        if (!c.ok() && !c.Open(ControlSocket())) {
          if (!stop_sent) ++early_close;
          return;  // the socket is gone: the daemon is stopping
        }
        std::string reply;
        const Got got = c.Exchange(m.request, &reply, milliseconds(5000));
        if (got == Got::kReply && reply == m.reply) continue;
        if (got == Got::kClosed && stop_sent) return;
        if (got == Got::kClosed) {
          ++early_close;
        } else {
          ++late_wrong;
        }
        return;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(300));
  stop_sent = true;
  ExpectCleanStop();
  for (auto& t : flight) t.join();
  EXPECT_EQ(late_wrong.load(), 0) << "a reply in flight was wrong or cut";
  EXPECT_EQ(early_close.load(), 0) << "a connection closed before the stop";
}

// ---------------------------------------------------------------------------
// Faults.

TEST_F(LoadFaultTest, StopWithScrapesInFlightIsClean) {
  StartDaemon();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(d_.Request(Heartbeat("load0" + std::to_string(i))), Resp("OK", "Success"));
  std::atomic<bool> stop_sent{false};
  std::vector<std::thread> scrapers;
  for (int s = 0; s < 6; ++s) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 1000 && !stop_sent; ++i) static_cast<void>(Scrape(MetricsSocket(), milliseconds(5000)));
    });
  }
  // Scrape requests whose headers are half sent when the stop begins and
  // finished just after it.
  std::vector<Conn> half;
  for (int i = 0; i < 4; ++i) {
    half.emplace_back(MetricsSocket());
    ASSERT_TRUE(half.back().ok());
    ASSERT_GT(::send(half.back().fd(), "GET /metrics HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL), 0);
  }
  std::this_thread::sleep_for(milliseconds(300));
  stop_sent = true;
  const auto start = steady_clock::now();
  d_.Signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(20));
  for (auto& c : half) static_cast<void>(::send(c.fd(), "st: x\r\n\r\n", 9, MSG_NOSIGNAL));
  const int status = d_.WaitExit(kExitLimit);
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_EQ(status, 0) << "exit after " << took << " ms (-1: still running)\n" << Tail(d_.Log());
  EXPECT_LE(StopDuration(d_.Log()), kStopLimit);
  ExpectNoSanitizerReport();
  for (auto& t : scrapers) t.join();
}

// Clients of the metrics socket that hold a connection without finishing a
// request: one sends nothing, one sends a byte every 200 ms. Each that the
// daemon cuts is counted and replaced, until Stop (a minute at most).
class SlowScrapeClients {
 public:
  explicit SlowScrapeClients(std::string socket) : socket_(std::move(socket)), thread_([this] { Run(); }) {}
  ~SlowScrapeClients() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int cut() const { return cut_; }

 private:
  void Run() {
    const std::string text = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(1000, 'a');
    Conn idle(socket_);
    Conn slow(socket_);
    size_t sent = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (int tick = 0; tick < 300; ++tick) {
      if (!idle.ok() || Closed(idle)) {
        if (idle.ok()) ++cut_;
        idle.Open(socket_);
      }
      if (slow.ok() && sent < text.size() && ::send(slow.fd(), text.data() + sent, 1, MSG_NOSIGNAL) == 1) {
        ++sent;
      } else {
        if (slow.ok()) ++cut_;
        slow.Open(socket_);
        sent = 0;
      }
      if (cv_.wait_for(lock, milliseconds(200), [this] { return stop_; })) return;
    }
  }
  static bool Closed(Conn& c) {
    char byte;
    const ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  const std::string socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;           // guarded by mu_
  std::atomic<int> cut_{0};     // connections the daemon cut
  std::thread thread_;
};

// Idle and trickling clients of the metrics socket hold no scrape up: the
// daemon cuts them at its request time-out (5 s by default) and serves
// scrapes beside them; the stop is clean with them connected. A stalled
// scrape would wait out the 60 s that a slow client once held it.
TEST_F(LoadFaultTest, IdleAndTricklingScrapeClientsHoldUpNoScrape) {
  StartDaemon();
  SlowScrapeClients slow(MetricsSocket());
  constexpr milliseconds kScrapeLimit(20000);
  const auto until = steady_clock::now() + milliseconds(8000);
  for (int i = 0; i < 400 && steady_clock::now() < until; ++i) {
    const std::string answer = Scrape(MetricsSocket(), kScrapeLimit);
    ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << "scrape " << i;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(WaitFor([&] { return slow.cut() >= 2; }, milliseconds(30000)))
      << "slow clients cut: " << slow.cut();
  ExpectCleanStop();
}

TEST_F(LoadFaultTest, MisbehavingKeepersNeitherStallNorHoldTheStop) {
  ASSERT_TRUE(DaemonHasFlag(kScrapeDeadlineFlag));
  StartDaemon({"--mountwarden_daemon_heartbeat_timeout_sec=1", "--mountwarden_clean_daemon_interval_sec=1"});
  const auto dir = d_.work() / "socket";
  std::vector<std::unique_ptr<FakeKeeperSocket>> keepers;
  const std::pair<const char*, FakeKeeperSocket::Mode> kinds[] = {
      {"silent", FakeKeeperSocket::Mode::kSilent},
      {"garbage", FakeKeeperSocket::Mode::kGarbage},
      {"huge", FakeKeeperSocket::Mode::kHugeReply},
      {"closing", FakeKeeperSocket::Mode::kCloseAtOnce},
  };
  for (const auto& [name, mode] : kinds) {
    for (int i = 0; i < 2; ++i) {
      const std::string instance = std::string(name) + std::to_string(i);
      keepers.push_back(std::make_unique<FakeKeeperSocket>(dir / ("mountkeeper_" + instance + ".socket"), mode));
      ASSERT_TRUE(keepers.back()->ok()) << instance;
      ASSERT_EQ(d_.Request(Heartbeat(instance)), Resp("OK", "Success"));
    }
  }
  // Scrapes ask every keeper; the cleaning pass freezes and stops the ones
  // whose heartbeats stopped. Both go on while version requests are timed.
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    for (int i = 0; i < 20 && !done; ++i) static_cast<void>(Scrape(MetricsSocket(), milliseconds(15000)));
  });
  // Well-behaved keepers keep sending heartbeats meanwhile.
  std::vector<std::thread> beats;
  for (int k = 0; k < 4; ++k) {
    beats.emplace_back([&, k] {
      for (int i = 0; i < 2000 && !done; ++i) {
        static_cast<void>(d_.Request(Heartbeat("load0" + std::to_string(k)), 15000));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  const auto until = steady_clock::now() + std::chrono::seconds(6);
  while (steady_clock::now() < until && !HasFatalFailure()) {
    ExpectPromptVersions("with misbehaving keepers", 5);
    std::this_thread::sleep_for(milliseconds(100));
  }
  // A scrape is in flight towards the silent keepers while the stop begins.
  std::thread late([&] { static_cast<void>(Scrape(MetricsSocket(), milliseconds(15000))); });
  std::this_thread::sleep_for(milliseconds(100));
  ExpectCleanStop();
  done = true;
  scraper.join();
  late.join();
  for (auto& t : beats) t.join();
}

TEST_F(LoadFaultTest, HangingScriptsNeitherStallNorHoldTheStop) {
  ASSERT_TRUE(DaemonHasFlag(kScriptLimitFlag));
  StartDaemon({"--mountwarden_daemon_heartbeat_timeout_sec=1", "--mountwarden_clean_daemon_interval_sec=1"},
              {"MW_SCRIPT_MODE=hang"});
  // A start whose script never ends, and a keeper whose stop script never
  // ends (the cleaning pass stops it when its heartbeats end).
  std::thread start([&] { static_cast<void>(d_.Request(kStart.request, 60000)); });
  ASSERT_EQ(d_.Request(Heartbeat("obx"), static_cast<int>(kPromptReply.count())), Resp("OK", "Success"));
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(d_.root() / "script_pids").empty(); }, milliseconds(30000)));
  const auto until = steady_clock::now() + std::chrono::seconds(4);
  while (steady_clock::now() < until && !HasFatalFailure()) {
    ExpectPromptVersions("with a hanging script", 3);
    EXPECT_EQ(d_.Request(Heartbeat("load01"), static_cast<int>(kPromptReply.count())), Resp("OK", "Success"))
        << "a heartbeat waited on a running script";
    std::this_thread::sleep_for(milliseconds(100));
  }
  ExpectCleanStop();
  // Kill the hanging script so the waiting request ends whatever happened.
  TearDown();
  start.join();
}

TEST_F(LoadFaultTest, FailingScriptsAreAnsweredAndCounted) {
  StartDaemon({}, {"MW_SCRIPT_MODE=fail"});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d_.Request(kStart.request), Resp("EBADSYSTEM", "Monitor Operation Failed"));
    ExpectPromptVersions("after a failed script", 2);
  }
  ExpectCleanStop();
}

TEST_F(LoadFaultTest, FiveHundredIdleConnectionsNeitherStallNorHoldTheStop) {
  ASSERT_TRUE(DaemonHasFlag(kIdleTimeoutFlag));
  StartDaemon({std::string("--") + kIdleTimeoutFlag + "=3"});
  std::vector<Conn> idle;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(ControlSocket());
    ASSERT_TRUE(idle.back().ok()) << "connection " << i;
  }
  ExpectPromptVersions("with 500 idle connections", 20);
  // A few of them send half a request and stop.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::send(idle[i].fd(), "\0\0\0\x40{\"mess", 10, MSG_NOSIGNAL), 10);
  ExpectPromptVersions("with half-sent requests", 20);
  // Idle past the time-out, they are closed by the daemon.
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::all_of(idle.begin(), idle.end(), [](Conn& c) {
          std::string ignored;
          return c.Receive(&ignored, milliseconds(0)) == Got::kClosed;
        });
      },
      milliseconds(30000)))
      << "idle connections stay open past the idle time-out";
  ExpectCleanStop();
}

TEST_F(LoadFaultTest, ClientsThatPipelineAndNeverReadAreBounded) {
  ASSERT_TRUE(DaemonHasFlag(kIdleTimeoutFlag));
  StartDaemon();
  const pid_t pid = d_.pid();
  const long rss_before = RssKib(pid);
  // Each request asks for every flag: about a hundred bytes in, tens of
  // kilobytes out. Sixteen clients send up to 2,000 each, as fast as the
  // daemon takes them, and never read.
  const std::string all_flags =
      R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":"","type":""}})";
  std::vector<Conn> greedy;
  for (int k = 0; k < 16; ++k) {
    greedy.emplace_back(ControlSocket());
    ASSERT_TRUE(greedy.back().ok());
    ::fcntl(greedy.back().fd(), F_SETFL, O_NONBLOCK);
  }
  std::string frame(4, '\0');
  frame[3] = static_cast<char>(all_flags.size());
  frame += all_flags;
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += frame;
  const auto until = steady_clock::now() + std::chrono::seconds(5);
  long sent = 0;
  std::vector<size_t> offset(greedy.size(), 0);  // bytes of the current burst already sent
  for (int round = 0; round < 20 && steady_clock::now() < until; ++round) {
    for (size_t k = 0; k < greedy.size(); ++k) {
      while (round * burst.size() + offset[k] < 20 * burst.size()) {
        const ssize_t w = ::send(greedy[k].fd(), burst.data() + offset[k], burst.size() - offset[k], MSG_NOSIGNAL);
        if (w <= 0) break;  // the daemon is not reading us now
        offset[k] += static_cast<size_t>(w);
        sent += w;
        if (offset[k] == burst.size()) {
          offset[k] = 0;
          break;
        }
      }
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::cout << "sent " << sent / static_cast<long>(frame.size()) << " requests that nobody reads\n";
  // The greedy clients' requests already read are handled a few at a time,
  // in turns with everyone else's, until each is over its output limit, so a
  // version request waits for a few of theirs, not for all. How long those
  // take depends on the machine: the bound only catches a request that is
  // never answered.
  ExpectPromptVersions("with clients that never read", 20, milliseconds(60000));
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_after = RssKib(pid);
  std::cout << "RSS " << rss_before << " KiB before, " << rss_after << " KiB with unread replies\n";
  EXPECT_LT(rss_after, rss_before + 64L * 1024)
      << "unread replies are not bounded: RSS " << rss_after << " KiB, " << rss_before << " KiB before";
  ExpectCleanStop();
}

TEST_F(LoadFaultTest, RunningOutOfDescriptorsNeitherSpinsNorStalls) {
  StartDaemon();
  const pid_t pid = d_.pid();
  const int limit = OpenDescriptors(pid) + 16;
  const std::string prlimit = "prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(limit) + ":" +
                              std::to_string(limit) + " 2>&1";
  ASSERT_EQ(std::system(prlimit.c_str()), 0) << prlimit;
  const size_t log_before = d_.Log().size();
  // More connections than the limit allows, held for two seconds.
  std::vector<Conn> held;
  for (int i = 0; i < 64; ++i) held.emplace_back(ControlSocket());
  const double cpu_before = CpuSeconds(pid);
  std::this_thread::sleep_for(milliseconds(2000));
  const double cpu_used = CpuSeconds(pid) - cpu_before;
  EXPECT_LT(cpu_used, 0.5) << "the daemon spins while out of descriptors";
  const std::string during = d_.Log().substr(log_before);
  size_t lines = std::count(during.begin(), during.end(), '\n');
  EXPECT_LT(lines, 100u) << "the warning is not rate-limited:\n" << Tail(during);
  held.clear();
  ExpectPromptVersions("after running out of descriptors", 20);
  ExpectCleanStop();
}

// Mounts a tmpfs over the log folder (root only): read-only, or so small
// that it is full at once.
class LogFolderMount {
 public:
  LogFolderMount(const std::filesystem::path& dir, bool read_only) : dir_(dir) {
    const unsigned long flags = read_only ? MS_RDONLY : 0;
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=64k,mode=0750") == 0;
    if (mounted_ && !read_only) {
      // Fill it.
      const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      char block[4096] = {};
      while (fd >= 0 && ::write(fd, block, sizeof(block)) > 0) {
      }
      if (fd >= 0) ::close(fd);
    }
  }
  ~LogFolderMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Start requests (whose script output goes to a log in that folder) are
// answered, version requests stay prompt, and the stop is clean.
void LoadFaultTest::RunWithLogFolder(bool read_only) {
  StartDaemon();
  LogFolderMount mount(d_.root() / "log", read_only);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  for (int i = 0; i < 3; ++i) {
    const std::string reply = d_.Request(kStart.request, static_cast<int>(kPromptReply.count()) * 5);
    EXPECT_THAT(reply, ::testing::StartsWith(R"({"messageType":"UDSRESP")"));
    ExpectPromptVersions("with a log folder that takes no writes", 5);
  }
  ExpectCleanStop();
}

TEST_F(LoadFaultTest, ReadOnlyLogFolderNeitherStallsNorStopsTheDaemon) { RunWithLogFolder(true); }

TEST_F(LoadFaultTest, FullLogFolderNeitherStallsNorStopsTheDaemon) { RunWithLogFolder(false); }

// ---------------------------------------------------------------------------
// Heartbeats that speak for other processes, and heartbeats of invented names.

namespace forged {

constexpr char kTableFlag[] = "mountwarden_mountkeeper_table_max_names";

// A heartbeat of keeper `name` with ten mounts; `pid` 0 reports none.
std::string KeeperBeat(const std::string& name, pid_t pid) {
  std::string mounts;
  for (int m = 0; m < 10; ++m) {
    if (m != 0) mounts += ",";
    mounts += R"({"instanceName":"nevo","vip":"x.fs-1.c.d.e.f.g","mountpoint":"/mnt/)" + name + "/" +
              std::to_string(m) + R"(","opts":"rw,secret_access_key=SK"})";
  }
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + name +
         R"(","isExistMountpoint":true,)" + (pid != 0 ? R"("pid":)" + std::to_string(pid) + "," : "") +
         R"("mountInfo":[)" + mounts + "]}}";
}

std::string PoolBeat(pid_t pid, const std::string& generation) {
  return R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"nevo",)"
         R"("isExistMountpoint":false,"processName":"nevo-00","generation":)" +
         generation + R"(,"pid":)" + std::to_string(pid) + R"(,"daemonState":"kRunning"}})";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace forged

TEST_F(LoadFaultTest, InventedKeeperNamesStayBoundedAndTheirPidsAreNotRead) {
  ASSERT_TRUE(DaemonHasFlag(forged::kTableFlag));
  StartDaemon({std::string("--") + forged::kTableFlag + "=256", "--mountwarden_enable_clean_daemon=false",
               "--mountwarden_daemon_heartbeat_timeout_sec=3600"});
  const pid_t pid = d_.pid();
  const long rss_before = RssKib(pid);
  // 3,000 invented names with ten mounts each, every tenth claiming a pid
  // that is not the sender's (outside pool mode that pid is not read). They
  // all come within the heartbeat time-out (an hour): none makes room for
  // another.
  const std::string full = Resp("RESOURCELIMITED", "too many mountkeepers: the table holds at most 256 names");
  size_t accepted = 0, refused_full = 0, other = 0;
  const auto began = steady_clock::now();
  Conn c(ControlSocket());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3000; ++i) {
    const bool forge = i % 10 == 9;
    std::string reply;
    ASSERT_EQ(c.Exchange(forged::KeeperBeat("inv" + std::to_string(i), forge ? 1 : 0), &reply, milliseconds(10000)),
              Got::kReply)
        << "heartbeat " << i;
    if (reply == Resp("OK", "Success")) {
      ++accepted;
    } else if (reply == full) {
      ++refused_full;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(accepted, 256u);
  EXPECT_EQ(refused_full, 3000u - 256u);
  EXPECT_EQ(other, 0u);
  // Known names keep working.
  EXPECT_EQ(d_.Request(forged::KeeperBeat("inv0", 0)), Resp("OK", "Success"));
  ExpectPromptVersions("after the flood of invented names");
  // Each ten-second interval holds at most one such line and the line that
  // counts those it held back, counted up to the moment the log is read.
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - began);
  const std::string log = d_.Log();
  const size_t intervals = 1 + static_cast<size_t>(spent.count() / 10);
  EXPECT_LE(forged::Count(log, "Refused heartbeat of new mountkeeper"), 2 * intervals)
      << "the full table is not logged at a bounded rate";
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("=SK")));
  const long rss_after = RssKib(pid);
  std::cout << "RSS " << rss_before << " KiB before, " << rss_after << " KiB after the flood\n";
  EXPECT_LT(rss_after, rss_before + 64L * 1024) << "the keeper table is not bounded";
  ExpectCleanStop();
}

TEST_F(LoadFaultTest, ForgedPoolHeartbeatsNeitherFenceNorStallTheSlot) {
  StartDaemon({"--mountwarden_enable_pool_mode=true", "--common_deploy_mode=faas",
               "--mountwarden_pool_process_counts=nevo=1,obx=1", "--mountwarden_pool_reconcile_sec=0"});
  ASSERT_TRUE(d_.WaitLog("pool_ready=true")) << Tail(d_.Log());
  // This process's own heartbeat for the slot: it speaks for itself.
  ASSERT_EQ(d_.Request(forged::PoolBeat(getpid(), "1")), Resp("OK", "OK"));
  // Hostile clients (this process claiming others) send forged heartbeats
  // from several connections at once.
  const auto began = steady_clock::now();
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&, k] {
      Conn c(ControlSocket());
      for (int i = 0; i < 250; ++i) {
        std::string reply;
        const pid_t claimed = i % 2 == 0 ? 1 : getpid() + 1 + k;
        if (!c.ok() || c.Exchange(forged::PoolBeat(claimed, "18446744073709551615"), &reply, milliseconds(10000)) !=
                           Got::kReply ||
            reply != Resp("INVALIDARGUMENT", "INVALIDARGUMENT")) {
          ++wrong;
        }
      }
    });
  }
  ExpectPromptVersions("while forged pool heartbeats arrive");
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The slot is not fenced: the real heartbeat of the same generation is
  // still taken, and acquires hand out the real pid.
  EXPECT_EQ(d_.Request(forged::PoolBeat(getpid(), "1")), Resp("OK", "OK"));
  EXPECT_THAT(d_.Request(R"({"messageType":"ACQUIREDAEMONREQ","acquireDaemonReq":{"instanceName":"nevo",)"
                         R"("mountpoint":"/mnt/forged","clientId":"c"}})"),
              ::testing::HasSubstr(R"("pid":)" + std::to_string(getpid()) + ","));
  // Each forgery is logged or counted by a later line of its kind (a line of
  // its own when an interval ends with some held back).
  EXPECT_TRUE(WaitFor(
      [&] {
        return testing_support::CountedBy(d_.Log(), "pool_alert=forged_heartbeat ", "process_name=nevo-00").first ==
               1000u;
      },
      milliseconds(60000)))
      << Tail(d_.Log());
  // At most the bound of its kind in each interval, and one line counting
  // those held back, up to the moment the log is read.
  const uint64_t intervals = 1 + static_cast<uint64_t>((steady_clock::now() - began) / mountwarden::kKeeperLineInterval);
  EXPECT_LE(testing_support::CountedBy(d_.Log(), "pool_alert=forged_heartbeat ", "process_name=nevo-00").second,
            (mountwarden::kKeeperLinesPerInterval + 1) * intervals);
  ExpectCleanStop();
}


// ---------------------------------------------------------------------------
// Floods of the metrics endpoint.

// Opens connections to the metrics socket flat out from a few threads and
// holds them (closing those the daemon closes), while clients that send a
// whole request and never read come and go, until Stop or about a minute.
class EndpointFlood {
 public:
  EndpointFlood(std::string socket, int openers, int per_opener, int greedy)
      : socket_(std::move(socket)), per_opener_(per_opener), greedy_(greedy) {
    for (int i = 0; i < openers; ++i) threads_.emplace_back([this] { Open(); });
    threads_.emplace_back([this] { Greedy(); });
  }
  ~EndpointFlood() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long opened() const { return opened_; }

 private:
  // Idle connections, as many as `per_opener_`; each that the daemon closed
  // is opened again, ten times a second.
  void Open() {
    std::vector<Conn> held(static_cast<size_t>(per_opener_));
    std::unique_lock<std::mutex> lock(mu_);
    for (int round = 0; round < 600; ++round) {
      lock.unlock();
      for (Conn& c : held) {
        if (!c.ok() || Closed(c)) {
          if (c.Open(socket_)) ++opened_;
        }
      }
      lock.lock();
      if (cv_.wait_for(lock, milliseconds(100), [this] { return stop_; })) return;
    }
  }
  // `greedy_` clients that each send a whole request and never read; one is
  // replaced every 100 ms.
  void Greedy() {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<Conn> held(static_cast<size_t>(greedy_));
    std::unique_lock<std::mutex> lock(mu_);
    for (int round = 0; round < 600; ++round) {
      lock.unlock();
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].ok() && static_cast<int>(i) != round % greedy_) continue;
        if (held[i].Open(socket_)) {
          static_cast<void>(::send(held[i].fd(), request.data(), request.size(), MSG_NOSIGNAL));
        }
      }
      lock.lock();
      if (cv_.wait_for(lock, milliseconds(100), [this] { return stop_; })) return;
    }
  }
  static bool Closed(Conn& c) {
    char byte;
    const ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  const std::string socket_;
  const int per_opener_;
  const int greedy_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<long> opened_{0};
  std::vector<std::thread> threads_;
};

// Idle connections opened flat out beyond the endpoint's connection cap,
// trickling ones and greedy ones that never read: the daemon holds no more
// descriptors for them than the cap allows, honest scrapes, version requests
// and a keeper's heartbeat are answered, and the stop is clean. Before the
// cap and the head reading, such floods ran the daemon out of descriptors
// and left no scrape through.
class EndpointFloodTest : public LoadFaultTest {
 protected:
  // `cap_flag`: the connection cap flag, 0 for the default; `openers`
  // threads each hold `per_opener` idle connections; `greedy` clients send a
  // request and never read (fewer than the cap: at the cap, whole requests
  // are never closed for a new connection).
  void Run(int cap_flag, int openers, int per_opener, int greedy) {
    if (cap_flag != 0) {
      StartDaemon({"--common_metrics_prometheus_max_connections=" + std::to_string(cap_flag)});
    } else {
      StartDaemon();
    }
    const pid_t pid = d_.pid();
    // The cap the daemon works with: the flag, within a quarter of its
    // descriptor limit less the endpoint's four descriptors of its own.
    rlimit files{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &files), 0);
    const long quarter_room = static_cast<long>(files.rlim_cur / 4) - 4;
    const long cap = std::min<long>(cap_flag != 0 ? cap_flag : 1024, quarter_room);
    const int fds_before = OpenDescriptors(pid);
    int fds_most = fds_before;
    {
      SlowScrapeClients slow(MetricsSocket());
      EndpointFlood flood(MetricsSocket(), openers, per_opener, greedy);
      ASSERT_TRUE(WaitFor([&] { return flood.opened() > cap + 100; }, milliseconds(30000)))
          << "opened " << flood.opened();
      for (int i = 0; i < 5; ++i) {
        fds_most = std::max(fds_most, OpenDescriptors(pid));
        const std::string answer = Scrape(MetricsSocket(), milliseconds(30000));
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << "scrape " << i;
        fds_most = std::max(fds_most, OpenDescriptors(pid));
      }
      ExpectPromptVersions("during an endpoint flood", 10);
      EXPECT_EQ(d_.Request(Heartbeat("flood0"), 30000), Resp("OK", "Success"));
      fds_most = std::max(fds_most, OpenDescriptors(pid));
    }
    std::cout << "the daemon's descriptors: " << fds_before << " before the flood, at most " << fds_most
              << " during it (connection cap " << cap << ")" << std::endl;
    // The endpoint's connections, one descriptor each, and a few that the
    // daemon's own work opens and closes meanwhile.
    EXPECT_LE(fds_most - fds_before, cap + 16);
    ExpectCleanStop();
  }
};

TEST_F(EndpointFloodTest, FloodBeyondASmallCap) { Run(64, 3, 100, 16); }

TEST_F(EndpointFloodTest, FloodBeyondTheDefaultCap) { Run(0, 3, 500, 68); }

// A mount keeper (the fake keeper program) whose metrics text makes every
// scrape a few MB, until destroyed.
class BigKeeper {
 public:
  BigKeeper(const std::filesystem::path& socket_dir, const std::string& name, int series)
      : socket_(socket_dir / ("mountkeeper_" + name + ".socket")) {
    std::vector<std::string> args = {testing_support::BinaryDir() + "/tests/support/fake_mountkeeper/fake_mountkeeper",
                                     "--instances=" + name, "--socket_dir=" + socket_dir.string(),
                                     "--series=" + std::to_string(series)};
    std::vector<std::string> env = {testing_support::TestPidVariable()};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp = {const_cast<char*>(env[0].c_str()), nullptr};
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~BigKeeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Its socket file is there from the bind on, a moment before the keeper
  // listens: a connection taken is what tells.
  bool WaitServing() const { return WaitFor([&] { return Conn().Open(socket_.string()); }, milliseconds(30000)); }

 private:
  const std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// Whether an HTTP answer is all there: its head states its length and the
// body has it.
bool IsWholeAnswer(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t at = answer.find("\r\nContent-Length: ");
  if (at == std::string::npos || at > end) return false;
  return answer.size() - end - 4 == static_cast<size_t>(std::atol(answer.c_str() + at + 18));
}

// A hundred clients that ask for a scrape of a few MB, never read and
// connect again (each once a second), past the endpoint's cap of 64: honest
// scrapes beside them are answered whole (each while the flood goes on, each
// within a bound only a stalled endpoint reaches: such clients once left no
// scrape through in 10 s), the daemon holds no more descriptors than the cap
// allows, version requests are answered promptly and the stop is clean. An
// honest client that takes no byte for as long as the flood needs to fill
// the room for unread answers (a fraction of a second here; a test thread on
// a crowded machine may stall that long) has its answer cut, sees it cut, and
// asks again, at most twice.
TEST_F(EndpointFloodTest, NeverReadingReconnectingClientsPastTheCapHoldUpNoScrape) {
  constexpr int kCap = 64;
  constexpr int kScrapes = 5;
  constexpr int kAttempts = 3;
  // The scrape waits for the big keeper as long as the daemon allows, on its
  // one exchange too.
  StartDaemon({"--common_metrics_prometheus_max_connections=" + std::to_string(kCap),
               std::string("--") + kScrapeDeadlineFlag + "=" + std::to_string(kLongestScrapeDeadlineMs),
               "--common_uds_recv_timeout_ms=" + std::to_string(kLongestScrapeDeadlineMs)});
  BigKeeper keeper(d_.work() / "socket", "bigscrape", 30000);
  ASSERT_TRUE(keeper.WaitServing());
  ASSERT_EQ(d_.Request(Heartbeat("bigscrape")), Resp("OK", "Success"));
  // Before the flood a scrape holds the big keeper's text, unless the machine
  // is so busy that the keeper missed even that deadline: then it is asked
  // again until it does, for two minutes at most.
  const auto holds_keeper = [](const std::string& answer) {
    return IsWholeAnswer(answer) &&
           answer.find("\nfake_keeper_family0{instance_name=\"bigscrape\"} 0\n") != std::string::npos;
  };
  std::string first;
  ASSERT_TRUE(WaitFor(
      [&] {
        first = Scrape(MetricsSocket(), milliseconds(30000));
        return holds_keeper(first);
      },
      milliseconds(120000))) << first.size() << " bytes: " << first.substr(0, 300);
  ASSERT_GT(first.size(), 2u << 20);
  const pid_t pid = d_.pid();
  const int fds_before = OpenDescriptors(pid);
  int fds_most = fds_before;
  int during = 0;
  int cut = 0;
  {
    testing_support::NeverReadingClients greedy(MetricsSocket(), 100, 10, milliseconds(100));
    // Past the cap they connect only as fast as the endpoint takes them in,
    // which is at the pace of its gatherings of the big keeper's text: a
    // crowded machine slows it a great deal, only a fault stops it.
    ASSERT_TRUE(WaitFor([&] { return greedy.connects() > 4 * kCap; }, milliseconds(120000)))
        << greedy.connects() << " connections";
    for (int i = 0; i < kScrapes; ++i) {
      std::string answer;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        answer = Scrape(MetricsSocket(), milliseconds(30000));
        if (IsWholeAnswer(answer)) break;
        if (answer.rfind("HTTP/1.1 200", 0) == 0) ++cut;
      }
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << "scrape " << i;
      EXPECT_TRUE(IsWholeAnswer(answer)) << "scrape " << i << ": " << answer.size() << " bytes";
      if (greedy.running()) ++during;
      fds_most = std::max(fds_most, OpenDescriptors(pid));
    }
    ExpectPromptVersions("beside never-reading scrape clients", 10);
    EXPECT_EQ(d_.Request(Heartbeat("bigscrape"), 30000), Resp("OK", "Success"));
    fds_most = std::max(fds_most, OpenDescriptors(pid));
    std::cout << kScrapes << " scrapes of " << first.size() << " bytes (" << cut << " cut and asked again) beside "
              << greedy.connects() << " never-reading connections; the daemon's descriptors: " << fds_before
              << " before, at most " << fds_most << std::endl;
  }
  EXPECT_EQ(during, kScrapes) << "scrapes that ran while the flood went on";
  EXPECT_LE(fds_most - fds_before, kCap + 16);
  ExpectCleanStop();
}

// ---------------------------------------------------------------------------
// Floods on the control socket, past its connection cap: of connections that
// send nothing, and of clients that pipeline requests and never read.
//
// Connects made faster than the daemon accepts wait in the kernel's accept
// queue (4096 long), and a blocking connect waits there until the daemon has
// accepted everything queued ahead of it. A flood bounded by a count rather
// than by time, with connects that wait without limit, so kept every
// exchange of the test behind thousands of queued connections for as long
// as the flood lasted, which on a loaded machine under the sanitizers was
// longer than the test's time-out. Here every connect has a time limit, the
// floods end when the exchanges are done (or at kMostFlood), and each
// exchange is tried again until it is answered, bounded by the same limit.

namespace control_flood {

using Clock = std::chrono::steady_clock;

constexpr char kCapFlag[] = "mountwarden_socket_max_connections";
constexpr int kCap = 64;
constexpr auto kMostFlood = std::chrono::seconds(120);
// A connect that waits longer in the accept queue gives up (and its client
// sees the end of the flood, or tries again).
constexpr int kConnectLimitMs = 1000;

// A connected socket, or -1; the connect waits at most `limit_ms`.
int ConnectWithin(const std::string& path, int limit_ms) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{limit_ms / 1000, (limit_ms % 1000) * 1000};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange, each try on a connection of its own, tried until answered or
// `until`; "" when it never was. A new connection that finds none idle at
// the cap waits for room and is closed after a while, and one whose request
// has not arrived yet may be the idle one the cap closes.
struct Exchanger {
  std::string socket;
  Clock::time_point until;
  int tries = 0;
  int64_t longest_ms = 0;

  std::string Run(const std::string& request) {
    const auto began = Clock::now();
    std::string reply;
    while (reply.empty() && Clock::now() < until) {
      ++tries;
      sockline::BlockingClient client;
      sockline::BlockingClient::Options options;
      options.apply_to_connect = true;
      options.send_ms = kConnectLimitMs;
      options.recv_ms = 10000;
      if (!client.Start(socket, options) || client.SendAndReceive(request, &reply) != 0) reply.clear();
    }
    longest_ms = std::max<int64_t>(
        longest_ms, std::chrono::duration_cast<milliseconds>(Clock::now() - began).count());
    return reply;
  }
};

}  // namespace control_flood

// Two threads open idle connections as fast as they can, each keeping its
// last 300, until a keeper's heartbeats and version requests (each on a new
// connection) are answered: each of them runs while the flood goes on, the
// daemon never holds more than its cap of control connections, writes the
// cap warning, and stops cleanly.
TEST_F(LoadFaultTest, AConnectionFloodPastTheControlCapLeavesHeartbeatsAndVersionsAnswered) {
  using namespace control_flood;
  constexpr size_t kKeptPerFlooder = 300;
  constexpr int kFlooders = 2;
  constexpr int kPairs = 20;
  ASSERT_TRUE(DaemonHasFlag(kCapFlag));
  StartDaemon({std::string("--") + kCapFlag + "=" + std::to_string(kCap), "--mountwarden_enable_clean_daemon=false"});
  const pid_t pid = d_.pid();
  const int fds_before = OpenDescriptors(pid);
  const auto until = Clock::now() + kMostFlood;
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::atomic<int> flooding{kFlooders};
  std::atomic<bool> release{false};
  std::vector<std::thread> flooders;
  for (int k = 0; k < kFlooders; ++k) {
    flooders.emplace_back([&] {
      std::deque<int> kept;
      while (!done.load() && Clock::now() < until) {
        const int fd = ConnectWithin(ControlSocket(), kConnectLimitMs);
        if (fd < 0) continue;
        ++opened;
        kept.push_back(fd);
        if (kept.size() > kKeptPerFlooder) {
          ::close(kept.front());
          kept.pop_front();
        }
      }
      --flooding;
      // Held until the test has looked at the daemon's descriptors.
      while (!release.load()) std::this_thread::sleep_for(milliseconds(10));
      for (int fd : kept) ::close(fd);
    });
  }
  const auto join = [&] {
    done = true;
    release = true;
    for (auto& t : flooders) t.join();
  };
  if (!WaitFor([&] { return opened.load() >= 4 * kCap; }, milliseconds(60000))) {
    join();
    FAIL() << "the flood did not start";
  }
  Exchanger exchanger{ControlSocket(), until};
  int most_fds = 0;
  int outside_flood = 0;
  for (int i = 0; i < kPairs; ++i) {
    const bool before = flooding.load() == kFlooders;
    EXPECT_EQ(exchanger.Run(Heartbeat("flood" + std::to_string(i % 4))), Resp("OK", "Success")) << i;
    EXPECT_EQ(exchanger.Run(kVersionRequest), VersionReply()) << i;
    if (!before || flooding.load() != kFlooders) ++outside_flood;
    most_fds = std::max(most_fds, OpenDescriptors(pid));
  }
  done = true;
  most_fds = std::max(most_fds, OpenDescriptors(pid));
  const int flooded = opened.load();
  std::cout << "flood of " << flooded << " connections: at most " << most_fds << " descriptors open in the daemon ("
            << fds_before << " before); " << exchanger.tries << " tries for " << 2 * kPairs
            << " exchanges, the longest " << exchanger.longest_ms << " ms\n";
  EXPECT_EQ(outside_flood, 0) << "heartbeat and version pairs that did not run while the flood went on";
  EXPECT_GT(flooded, 4 * kCap);
  // The cap at one descriptor a connection (its socket; the pidfd of its
  // peer is taken only while a pool heartbeat's sender is checked), and a
  // few for the daemon's own work meanwhile.
  EXPECT_LE(most_fds, fds_before + kCap + 16);
  EXPECT_TRUE(d_.WaitLog("at the cap of 64 connections")) << Tail(d_.Log());
  join();
  ExpectPromptVersions("after the connection flood");
  ExpectCleanStop();
}

// Clients that pipeline requests and never read their replies, twice as
// many as the cap and each replaced as soon as the daemon closes it, while a
// keeper's heartbeats and version requests arrive (each on a new
// connection). A connection whose replies have waited untaken past a short
// age counts as idle at the cap, so each heartbeat and version request is
// answered while the flood goes on; the daemon holds no more than its cap
// and stops cleanly.
TEST_F(LoadFaultTest, ClientsThatPipelineAndNeverReadPastTheControlCapLeaveHeartbeatsAndVersionsAnswered) {
  using namespace control_flood;
  constexpr int kPipeliners = 2 * kCap;
  constexpr int kPairs = 10;
  ASSERT_TRUE(DaemonHasFlag(kCapFlag));
  // An idle time-out far past the flood's time limit: only the cap's own
  // rule makes room.
  StartDaemon({std::string("--") + kCapFlag + "=" + std::to_string(kCap), "--mountwarden_enable_clean_daemon=false",
               std::string("--") + kIdleTimeoutFlag + "=600"});
  const pid_t pid = d_.pid();
  const int fds_before = OpenDescriptors(pid);
  // Version requests: small replies, so a client's unread ones stay below
  // the output limits that would close it.
  std::string burst;
  for (int i = 0; i < 256; ++i) {
    burst += std::string{'\0', '\0', '\0', static_cast<char>(sizeof(kVersionRequest) - 1)} + kVersionRequest;
  }
  const auto until = Clock::now() + kMostFlood;
  std::atomic<bool> done{false};
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::atomic<int> closed_by_daemon{0};
  std::thread flooder([&] {
    struct Pipeliner {
      int fd = -1;
      size_t sent = 0;  // of the current burst
    };
    std::vector<Pipeliner> clients(kPipeliners);
    while (!done.load() && Clock::now() < until) {
      for (Pipeliner& p : clients) {
        if (p.fd < 0) {
          p.fd = ConnectWithin(ControlSocket(), kConnectLimitMs);
          if (p.fd < 0) continue;
          ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
          p.sent = 0;
          ++opened;
        }
        // As much as the daemon takes; nothing is ever read.
        for (;;) {
          const ssize_t w = ::send(p.fd, burst.data() + p.sent, burst.size() - p.sent, MSG_NOSIGNAL);
          if (w > 0) {
            p.sent = (p.sent + static_cast<size_t>(w)) % burst.size();
            continue;
          }
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          // Closed by the daemon: a new client takes its place.
          ::close(p.fd);
          p.fd = -1;
          ++closed_by_daemon;
          break;
        }
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    flooding = false;
    for (Pipeliner& p : clients) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  // The pipeliners hold the cap before the first exchange.
  if (!WaitFor([&] { return opened.load() >= kPipeliners || !flooding.load(); }, milliseconds(60000))) {
    done = true;
    flooder.join();
    FAIL() << "the flood did not start";
  }
  Exchanger exchanger{ControlSocket(), until};
  int most_fds = 0;
  int outside_flood = 0;
  for (int i = 0; i < kPairs; ++i) {
    const bool before = flooding.load();
    EXPECT_EQ(exchanger.Run(Heartbeat("pipe" + std::to_string(i % 4))), Resp("OK", "Success")) << i;
    EXPECT_EQ(exchanger.Run(kVersionRequest), VersionReply()) << i;
    if (!before || !flooding.load()) ++outside_flood;
    most_fds = std::max(most_fds, OpenDescriptors(pid));
  }
  done = true;
  flooder.join();
  std::cout << opened.load() << " pipelining clients, " << closed_by_daemon.load() << " closed by the daemon; at most "
            << most_fds << " descriptors open in the daemon (" << fds_before << " before); " << exchanger.tries
            << " tries for " << 2 * kPairs << " exchanges, the longest " << exchanger.longest_ms << " ms\n";
  EXPECT_EQ(outside_flood, 0) << "heartbeat and version pairs that did not run while the flood went on";
  EXPECT_GT(closed_by_daemon.load(), 0);
  EXPECT_LE(most_fds, fds_before + 2 * kCap + 16);
  EXPECT_TRUE(d_.WaitLog("at the cap of 64 connections")) << Tail(d_.Log());
  ExpectPromptVersions("after the pipelining flood");
  ExpectCleanStop();
}

}  // namespace
}  // namespace mirafs
