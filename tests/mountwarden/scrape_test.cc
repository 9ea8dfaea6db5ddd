// The monitor's scrape across many mount keepers, hung ones included: real
// fake-keeper processes on real sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "mountwarden/keeper_exchanges.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"
#include "platform/sockline/sockline.h"
#include "tests/common/metrics/embedded_metrics/promtool_check.h"
#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"
#include "tests/support/self_sender.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

// The sender of the heartbeats these tests hand in directly; outside pool
// mode its pid is not read.
const sockline::PeerIdentity& Self() { return testing_support::SelfSender::Self(); }

using testing::HasSubstr;
using testing_support::DaemonHarness;
using testing_support::WaitFor;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string Names(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + prefix + std::to_string(i);
  return out;
}

// Whether a listener at `path` takes a connection now.
bool TakesConnections(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool taken = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) ::close(fd);
  return taken;
}

// One fake mount-keeper process serving the keepers `names` in `socket_dir`.
class FakeKeepers {
 public:
  FakeKeepers(const std::filesystem::path& socket_dir, const std::string& names, const std::vector<std::string>& extra) {
    std::filesystem::create_directories(socket_dir);
    std::vector<std::string> args = {
        testing_support::BinaryDir() + "/tests/support/fake_mountkeeper/fake_mountkeeper",
        "--instances=" + names, "--socket_dir=" + socket_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    size_t pos = 0;
    while (pos <= names.size()) {
      size_t comma = names.find(',', pos);
      if (comma == std::string::npos) comma = names.size();
      sockets_.push_back(socket_dir / ("mountkeeper_" + names.substr(pos, comma - pos) + ".socket"));
      pos = comma + 1;
    }
  }
  ~FakeKeepers() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether every keeper takes connections. Its socket file is there from
  // the bind on, a moment before the keeper listens, so a connect is what
  // tells.
  bool WaitServing() const {
    return WaitFor([&] {
      for (const auto& s : sockets_) {
        if (!TakesConnections(s)) return false;
      }
      return true;
    });
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::filesystem::path> sockets_;
};

proto::UDSMessage Heartbeat(const std::string& name) {
  proto::UDSMessage msg;
  msg.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
  msg.mutable_mountkeeper_heartbeat_req()->set_instance_name(name);
  return msg;
}

class ScrapeTest : public testing_support::MonitorTreeTest {};

// Keepers exposing the same families used to give one TYPE line per keeper
// and collapse their unlabelled series into one.
TEST_F(ScrapeTest, ScrapesOfOneTenAndAHundredKeepersAreOneValidExposition) {
  // The longest deadline the monitor allows, and no shorter limit on each
  // exchange: a hundred keepers answer within it unless the machine is so
  // busy that some cannot. Then the scrape is asked again, a bounded number
  // of times, until it holds every keeper.
  FLAGS_mountwarden_metrics_scrape_deadline_ms = MountWarden::kMaxScrapeDeadlineMs;
  FLAGS_common_uds_recv_timeout_ms = MountWarden::kMaxScrapeDeadlineMs;
  constexpr int kAttempts = 10;
  for (int n : {1, 10, 100}) {
    SCOPED_TRACE(n);
    const std::string prefix = "k" + std::to_string(n) + "_";
    FakeKeepers keepers(dir_ / "work/socket", Names(prefix, n), {"--series=200"});
    ASSERT_TRUE(keepers.WaitServing());
    MountWarden monitor{MountWarden::Opts()};
    for (int i = 0; i < n; ++i) monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + std::to_string(i)), Self());
    const auto sample = [&](int i) {
      return "\nfake_keeper_family0{instance_name=\"" + prefix + std::to_string(i) + "\"} 0\n";
    };
    const auto every_keeper = [&](const std::string& text) {
      for (int i = 0; i < n; ++i) {
        if (text.find(sample(i)) == std::string::npos) return false;
      }
      return true;
    };

    std::string text = monitor.GetAllMetrics();
    for (int attempt = 1; attempt < kAttempts && !every_keeper(text); ++attempt) text = monitor.GetAllMetrics();
    EXPECT_EQ(Count(text, "# TYPE fake_keeper_family0 gauge\n"), 1u);
    EXPECT_EQ(Count(text, "# TYPE fake_keeper_requests_total counter\n"), 1u);
    // 200 series over eleven families: the ten gauge families hold 182 of
    // them, every keeper's kept.
    EXPECT_EQ(Count(text, "\nfake_keeper_family"), static_cast<size_t>(n) * 182);
    for (int i = 0; i < n; ++i) EXPECT_THAT(text, HasSubstr(sample(i)));
    EXPECT_THAT(text, HasSubstr("fake_keeper_family1{op=\"op12\",path=\"/mnt/\\\"q\\\"\",instance_name=\"" + prefix +
                                "0\"} 12.5\n"));
    if (testing_support::HavePromtool()) {
      EXPECT_EQ(testing_support::PromtoolProblems(text), "") << text.substr(0, 2000);
    }
  }
}

// Answers every request with one fixed text.
class FixedReply : public sockline::Handler {
 public:
  explicit FixedReply(std::string reply) : reply_(std::move(reply)) {}
  bool HandleRequest(std::shared_ptr<sockline::Connection> c, char*, size_t) override {
    return c->Send(reply_) == 0;
  }

 private:
  std::string reply_;
};

// A keeper's metrics reply is read by the general message reader: any
// well-formed get-metrics reply gives its text, anything else none.
TEST_F(ScrapeTest, MetricsRepliesAreReadByTheMessageReader) {
  struct Case {
    const char* what;
    std::string reply;
    std::string metrics;  // expected; empty when refused
  };
  const Case cases[] = {
      {"plain", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"status":{"code":"OK"},"metrics":"a 1\n"}})",
       "a 1\n"},
      {"plain with message", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"status":{"code":"OK","message":"m"},"metrics":"a \u00e9 1"}})",
       "a \xc3\xa9 1"},
      {"original field names", R"({"message_type":"GETMETRICSRSP","get_metrics_rsp":{"status":{"code":"OK"},"metrics":"b 2"}})",
       "b 2"},
      {"type by number", R"({"messageType":17,"getMetricsRsp":{"status":{"code":"OK"},"metrics":"c 3"}})", "c 3"},
      {"unknown member", R"({"messageType":"GETMETRICSRSP","x":1,"getMetricsRsp":{"status":{"code":"OK"},"metrics":"d 4"}})",
       "d 4"},
      {"unknown status code", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"status":{"code":"NOPE"},"metrics":"e"}})", ""},
      {"no metrics", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"status":{"code":"OK"}}})", ""},
      {"no status", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"metrics":"f"}})", ""},
      {"another type", R"({"messageType":"UDSRESP","getMetricsRsp":{"status":{"code":"OK"},"metrics":"g"}})", ""},
      {"metrics not text", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"status":{"code":"OK"},"metrics":5}})", ""},
      {"trailing comma", R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"status":{"code":"OK"},"metrics":"h"},})", ""},
      {"invalid UTF-8", "{\"messageType\":\"GETMETRICSRSP\",\"getMetricsRsp\":{\"status\":{\"code\":\"OK\"},\"metrics\":\"\xff\"}}", ""},
      {"not JSON", "metrics", ""},
  };
  const auto socket = dir_ / "work/socket/mountkeeper_r.socket";
  std::filesystem::create_directories(socket.parent_path());
  MountWarden monitor{MountWarden::Opts()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(socket);
    sockline::Pollers server(1, std::make_shared<FixedReply>(c.reply));
    ASSERT_EQ(0, server.AddListener(std::make_shared<sockline::UnixStreamListener>(socket.string()), -1));
    ASSERT_EQ(0, server.Start());
    EXPECT_EQ(monitor.GetMetrics("r"), c.metrics);
    server.Stop();
  }
}

sockaddr_un UnixAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  return addr;
}

// A listener whose queue is full and that never accepts: a connect to it
// cannot complete.
class FullListener {
 public:
  explicit FullListener(const std::filesystem::path& path) {
    sockaddr_un addr = UnixAddress(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 0) != 0) return;
    // Bounded: a queue of length 0 takes one or two.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        break;
      }
      queued_.push_back(fd);
    }
  }
  ~FullListener() { Close(); }
  bool full() const { return full_; }
  // Later connects are refused at once.
  void Close() {
    for (int fd : queued_) ::close(fd);
    queued_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

// A listener that never accepts: connects complete into its queue (room
// for a few), where the test can take them.
class QuietListener {
 public:
  explicit QuietListener(const std::filesystem::path& path) {
    sockaddr_un addr = UnixAddress(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
  }
  ~QuietListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // A connection made to it, or -1 when none is waiting.
  int TakeConnection() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Each exchange of a scrape ends with the scrape's deadline even when the
// keepers' own socket time-outs are far longer. The hung keepers accept and
// never answer.
constexpr int kLongTimeoutMs = 600000;  // socket time-outs of ten minutes

TEST_F(ScrapeTest, KeepersAreAskedOnlyWithinTheScrapeDeadline) {
  constexpr int kLong = kLongTimeoutMs;
  struct Case {
    const char* what;
    int hung;              // keepers that never answer
    bool full_queue;       // plus one whose connect cannot complete
    int send_ms, recv_ms;  // the socket time-out flags
    int deadline_ms;
  };
  const Case cases[] = {
      {"a receive time-out longer than the deadline is cut to it", 1, false, 1000, kLong, 2000},
      {"a connect time-out longer than the deadline is cut to it", 0, true, kLong, 1000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "d" + std::to_string(&c - cases) + "_";
    const auto socket_dir = dir_ / "work/socket";
    FLAGS_common_uds_send_timeout_ms = c.send_ms;
    FLAGS_common_uds_recv_timeout_ms = c.recv_ms;
    auto hung = std::make_unique<FakeKeepers>(socket_dir, Names(prefix + "hung", std::max(c.hung, 1)),
                                              std::vector<std::string>{"--answer=never"});
    FakeKeepers good(socket_dir, prefix + "good", {"--metrics=good_keeper_up 1"});
    ASSERT_TRUE(hung->WaitServing());
    ASSERT_TRUE(good.WaitServing());
    std::unique_ptr<FullListener> full;
    if (c.full_queue) {
      full = std::make_unique<FullListener>(socket_dir / ("mountkeeper_" + prefix + "full.socket"));
      ASSERT_TRUE(full->full());
    }

    MountWarden monitor{MountWarden::Opts()};
    monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + "good"), Self());
    for (int i = 0; i < c.hung; ++i) {
      monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + "hung" + std::to_string(i)), Self());
    }
    if (c.full_queue) monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + "full"), Self());
    const std::string missed = "Mountkeeper missed the scrape deadline, left out of this scrape: " + prefix;
    // The good keeper answers at once, unless the machine is so busy that
    // even it missed the deadline: the scrape is then tried again with twice
    // the deadline, up to the longest the monitor allows.
    for (int deadline_ms = c.deadline_ms;;
         deadline_ms = std::min(2 * deadline_ms, MountWarden::kMaxScrapeDeadlineMs)) {
      SCOPED_TRACE(deadline_ms);
      FLAGS_mountwarden_metrics_scrape_deadline_ms = deadline_ms;
      testing_support::LogCapture log;
      auto scrape = std::async(std::launch::async, [&] { return monitor.GetAllMetrics(); });
      // Far past the deadline, far short of the socket time-outs.
      const bool returned = scrape.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      if (!returned) {  // let the scrape end before the test does
        hung.reset();
        if (full) full->Close();
      }
      const std::string text = scrape.get();
      if (returned && log.Count(missed + "good") > 0 && deadline_ms < MountWarden::kMaxScrapeDeadlineMs) continue;
      EXPECT_TRUE(returned);
      EXPECT_THAT(text, HasSubstr("good_keeper_up{instance_name=\"" + prefix + "good\"} 1\n"));
      EXPECT_THAT(text, testing::Not(HasSubstr(prefix + "hung")));
      EXPECT_EQ(log.Count(missed + "hung"), static_cast<size_t>(c.hung));
      break;
    }
  }
}

// Keepers still waiting for a connection when the deadline passes are never
// asked. None of them ever answers, so only the ones under way at once can
// have been asked; each keeper's queue shows whether a connection came.
TEST_F(ScrapeTest, NoKeeperIsAskedAfterTheDeadline) {
  const size_t queued = MountWarden::kScrapeParallelism;
  const size_t keepers = queued + 4;
  FLAGS_common_uds_send_timeout_ms = 1000;
  FLAGS_common_uds_recv_timeout_ms = kLongTimeoutMs;
  FLAGS_mountwarden_metrics_scrape_deadline_ms = 2000;
  const auto socket_dir = dir_ / "work/socket";
  std::filesystem::create_directories(socket_dir);
  std::vector<std::unique_ptr<QuietListener>> listeners;
  MountWarden monitor{MountWarden::Opts()};
  for (size_t i = 0; i < keepers; ++i) {
    const std::string name = "late" + std::to_string(i);
    listeners.push_back(std::make_unique<QuietListener>(socket_dir / ("mountkeeper_" + name + ".socket")));
    ASSERT_TRUE(listeners.back()->ok());
    monitor.ProcessMountKeeperHeartbeat(Heartbeat(name), Self());
  }
  testing_support::LogCapture log;
  const std::string text = monitor.GetAllMetrics();
  EXPECT_THAT(text, testing::Not(HasSubstr("instance_name=\"late")));
  EXPECT_EQ(log.Count("Mountkeeper missed the scrape deadline, left out of this scrape: late"), keepers);
  size_t asked = 0;
  for (const auto& listener : listeners) {
    const int fd = listener->TakeConnection();
    if (fd < 0) continue;
    ++asked;
    ::close(fd);
  }
  EXPECT_GT(asked, 0u);
  EXPECT_LE(asked, queued);
}

KeeperRequest MetricsRequestTo(const std::filesystem::path& socket, const std::string& name) {
  return KeeperRequest{socket.string(),
                       R"({"messageType":"GETMETRICSREQ","getMetricsReq":{"instanceName":")" + name + R"("}})"};
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The callback may throw (it parses and allocates): the exchanges still
// under way then close their connections.
TEST_F(ScrapeTest, ACallbackThatThrowsLeavesNoConnectionOpen) {
  const auto socket_dir = dir_ / "work/socket";
  FakeKeepers quick(socket_dir, "quick", {"--metrics=quick_up 1"});
  ASSERT_TRUE(quick.WaitServing());
  QuietListener quiet0(socket_dir / "quiet0.socket");
  QuietListener quiet1(socket_dir / "quiet1.socket");
  ASSERT_TRUE(quiet0.ok());
  ASSERT_TRUE(quiet1.ok());
  const KeeperRequest answered = MetricsRequestTo(socket_dir / "mountkeeper_quick.socket", "quick");
  const KeeperRequest silent0 = MetricsRequestTo(socket_dir / "quiet0.socket", "quiet0");
  const KeeperRequest silent1 = MetricsRequestTo(socket_dir / "quiet1.socket", "quiet1");
  const KeeperRequest nobody = MetricsRequestTo(socket_dir / "nobody.socket", "nobody");
  struct Case {
    const char* what;
    std::vector<KeeperRequest> requests;  // the callback throws at its first call
  };
  const Case cases[] = {
      {"on a reply", {silent0, silent1, answered}},
      {"on a failed connect", {silent0, silent1, nobody}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeeperExchangeLimits limits;
    limits.send_ms = 1000;
    limits.recv_ms = kLongTimeoutMs;
    limits.in_flight = c.requests.size();
    const size_t before = OpenDescriptors();
    EXPECT_THROW(RunKeeperExchanges(c.requests, limits,
                                    [](size_t, KeeperReply) { throw std::runtime_error("callback failed"); }),
                 std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), before);
    for (const QuietListener* listener : {&quiet0, &quiet1}) ::close(listener->TakeConnection());
  }
}

// A scrape whose callback throws (a large reply's allocation, the message
// reader) leaves no stop signal open behind it.
TEST_F(ScrapeTest, AScrapeWhoseCallbackThrowsLeavesNoStopSignalOpen) {
  FakeKeepers quick(dir_ / "work/socket", "quick", {"--metrics=quick_up 1"});
  ASSERT_TRUE(quick.WaitServing());
  MountWarden monitor{MountWarden::Opts()};
  KeeperExchangeLimits limits;
  limits.send_ms = 1000;
  limits.recv_ms = 10000;
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(monitor.AskForMetrics({"quick"}, limits,
                                       [](size_t, std::pair<Error, std::string>) {
                                         throw std::runtime_error("callback failed");
                                       }),
                 std::runtime_error);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // The monitor is still scraped as before.
  EXPECT_EQ(monitor.GetMetrics("quick"), "quick_up 1");
}

// Reads one frame from a blocking socket.
std::string ReadFrame(int fd) {
  char head[4];
  if (::recv(fd, head, sizeof(head), MSG_WAITALL) != 4) return std::string();
  std::string body(sockline::DecodeFrameHeader(head), '\0');
  if (!body.empty() && ::recv(fd, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
    return std::string();
  }
  return body;
}

// A keeper whose reply came while another keeper's outcome was being handed
// on, and whose time ran out meanwhile, still counts as answered: what waits
// in its socket is read once more before it is failed. The outcome handed on
// is the first keeper's time-out (it never answers), so the order of events
// never depends on how fast a keeper answers: the first keeper was asked
// first, so its time runs out no later than the second's, and the second
// answers only while that time-out is being handed on.
TEST_F(ScrapeTest, AReplyWaitingWhenItsTimeRanOutIsStillRead) {
  constexpr int kReceiveMs = 200;
  const auto socket_dir = dir_ / "work/socket";
  std::filesystem::create_directories(socket_dir);
  QuietListener silent(socket_dir / "silent.socket");
  QuietListener slow(socket_dir / "slow.socket");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(slow.ok());
  const std::vector<KeeperRequest> requests = {MetricsRequestTo(socket_dir / "silent.socket", "silent"),
                                               MetricsRequestTo(socket_dir / "slow.socket", "slow")};
  const std::string slow_reply = R"({"messageType":"GETMETRICSRSP","getMetricsRsp":{"metrics":"slow_up 1"}})";
  KeeperExchangeLimits limits;
  limits.send_ms = 1000;
  limits.recv_ms = kReceiveMs;
  limits.in_flight = 2;
  std::vector<KeeperReply> replies(requests.size());
  int slow_side = -1;
  RunKeeperExchanges(requests, limits, [&](size_t i, KeeperReply reply) {
    replies[i] = std::move(reply);
    if (i != 0) return;
    // While the first outcome is handed on, the second keeper answers, and
    // its receive bound (which began before this call) runs out before the
    // exchanges look again.
    slow_side = slow.TakeConnection();
    ASSERT_GE(slow_side, 0);
    ASSERT_EQ(::fcntl(slow_side, F_SETFL, 0), 0);
    ASSERT_EQ(ReadFrame(slow_side), requests[1].request);
    std::string frame(4, '\0');
    sockline::EncodeFrameHeader(static_cast<uint32_t>(slow_reply.size()), &frame[0]);
    frame += slow_reply;
    ASSERT_EQ(::send(slow_side, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(kReceiveMs));
  });
  ::close(slow_side);
  ::close(silent.TakeConnection());
  EXPECT_EQ(replies[0].error, Error::kUDSTimeout) << replies[0].error;
  EXPECT_TRUE(replies[1].error.IsOk()) << replies[1].error;
  EXPECT_EQ(replies[1].reply, slow_reply);
}

// A scrape that starts once the stop has come asks no keeper, and has no
// failed exchange to log.
TEST_F(ScrapeTest, AScrapeAfterTheStopAsksNoKeeperAndLogsNoFailure) {
  FakeKeepers keepers(dir_ / "work/socket", Names("s", 3), {"--metrics=s_up 1"});
  ASSERT_TRUE(keepers.WaitServing());
  MountWarden monitor{MountWarden::Opts()};
  ASSERT_TRUE(monitor.Init().IsOk());
  for (int i = 0; i < 3; ++i) monitor.ProcessMountKeeperHeartbeat(Heartbeat("s" + std::to_string(i)), Self());
  ASSERT_TRUE(monitor.StopAllServices().IsOk());
  testing_support::LogCapture log;
  const std::string text = monitor.GetAllMetrics();
  EXPECT_THAT(text, testing::Not(HasSubstr("s_up")));
  EXPECT_EQ(log.Count("Failed to send message to daemon"), 0u);
}

// The raw reply of a get-metrics request to `socket`.
std::string RawMetricsReply(const std::filesystem::path& socket, const std::string& name) {
  sockline::BlockingClient client;
  sockline::BlockingClient::Options options;
  options.send_ms = 1000;
  options.recv_ms = 10000;
  std::string reply;
  if (!client.Start(socket.string(), options)) return reply;
  if (client.SendAndReceive(MetricsRequestTo(socket, name).request, &reply) != 0) reply.clear();
  return reply;
}

// The line about texts left out over the budget is written once per
// interval: the first stands alone, and the count of those held back follows
// when the interval ends, with no later scrape to carry it.
TEST_F(ScrapeTest, TextsLeftOutOverTheBudgetAreLoggedOncePerIntervalWithTheirCount) {
  const auto socket_dir = dir_ / "work/socket";
  FakeKeepers big(socket_dir, "big", {"--series=4000"});
  ASSERT_TRUE(big.WaitServing());
  MountWarden monitor{MountWarden::Opts()};
  monitor.ProcessMountKeeperHeartbeat(Heartbeat("big"), Self());
  FLAGS_mountwarden_scrape_keeper_texts_max_bytes = 16 << 10;
  testing_support::LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_THAT(monitor.GetAllMetrics(), testing::Not(HasSubstr("instance_name=\"big\"")));
  const std::string lead = "Scrape left out the metrics of ";
  ASSERT_TRUE(WaitFor([&] { return log.Count(lead) >= 2; }));
  EXPECT_THAT(log.Matching(lead),
              testing::ElementsAre("Scrape left out the metrics of 1 mountkeepers over the memory budget of keeper "
                                   "texts (mountwarden_scrape_keeper_texts_max_bytes=16384): big",
                                   "Scrape left out the metrics of mountkeepers over the memory budget ... (2 more "
                                   "like this since the last line)"));
}

// Keeper texts are taken from one budget before room is made for them: a
// text beyond what is left is left out of its scrape (and logged), and a
// scrape gives its share back when it ends.
TEST_F(ScrapeTest, KeeperTextsBeyondTheBudgetAreLeftOut) {
  const auto socket_dir = dir_ / "work/socket";
  FakeKeepers small(socket_dir, "small", {"--metrics=small_up 1"});
  FakeKeepers big(socket_dir, "big", {"--series=4000"});
  ASSERT_TRUE(small.WaitServing());
  ASSERT_TRUE(big.WaitServing());
  const size_t big_reply = RawMetricsReply(socket_dir / "mountkeeper_big.socket", "big").size();
  ASSERT_GT(big_reply, 64u << 10);
  MountWarden monitor{MountWarden::Opts()};
  monitor.ProcessMountKeeperHeartbeat(Heartbeat("small"), Self());
  monitor.ProcessMountKeeperHeartbeat(Heartbeat("big"), Self());
  const std::string big_series = "fake_keeper_family0{instance_name=\"big\"} 0\n";

  FLAGS_mountwarden_scrape_keeper_texts_max_bytes = 16 << 10;
  {
    testing_support::LogCapture log;
    const std::string text = monitor.GetAllMetrics();
    EXPECT_THAT(text, HasSubstr("small_up{instance_name=\"small\"} 1\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("instance_name=\"big\"")));
    EXPECT_EQ(log.Count("Scrape left out the metrics of 1 mountkeepers over the memory budget of keeper texts"
                        " (mountwarden_scrape_keeper_texts_max_bytes=16384): big"),
              1u);
  }
  // Room for the big text once (four times its reply while it is read,
  // then about twice and a half) beside the buffers kept between scrapes,
  // but not for two: each scrape finds it given back by the one before.
  FLAGS_mountwarden_scrape_keeper_texts_max_bytes = static_cast<int64_t>(5 * big_reply);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THAT(monitor.GetAllMetrics(), HasSubstr(big_series));
  }
}

// The get-metrics reply of a keeper whose text is `text`.
std::string MetricsReply(const std::string& text) {
  proto::UDSMessage reply;
  reply.set_message_type(proto::GETMETRICSRSP);
  reply.mutable_get_metrics_rsp()->mutable_status()->set_code(proto::OK);
  reply.mutable_get_metrics_rsp()->set_metrics(text);
  return common::MessageToJsonString(reply).second;
}

std::string Repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// While a keeper's reply is read it is charged four times its length; once
// merged, its part is charged as held (twice the text and an instance_name
// label on each sample). A text is left out when either does not fit.
TEST_F(ScrapeTest, AKeeperTextMustFitFourTimesWhileReadAndAgainOnceMerged) {
  // Long lines: the merged part holds about 2.7 times the reply. Short
  // lines under a long name: about 30 times.
  const std::string long_line = "keeper_metric_with_a_long_name_for_the_budget_test 1\n";
  const std::string long_name(60, 'n');
  const struct {
    const char* what;
    std::string name;
    std::string text;
    double budget;  // times the reply's length
    bool kept;
  } cases[] = {
      {"room for four times the reply and for the merged part", "fits", Repeated(long_line, 2000), 4.5, true},
      {"room for the merged part but not four times the reply", "short", Repeated(long_line, 2000), 3.5, false},
      {"room for four times the reply but not the labelled part", long_name, Repeated("a 1\n", 20000), 8, false},
  };
  const auto socket_dir = dir_ / "work/socket";
  std::filesystem::create_directories(socket_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = MetricsReply(c.text);
    sockline::Pollers server(1, std::make_shared<FixedReply>(reply));
    ASSERT_EQ(0, server.AddListener(std::make_shared<sockline::UnixStreamListener>(
                                        (socket_dir / ("mountkeeper_" + c.name + ".socket")).string()),
                                    -1));
    ASSERT_EQ(0, server.Start());
    MountWarden monitor{MountWarden::Opts()};
    monitor.ProcessMountKeeperHeartbeat(Heartbeat(c.name), Self());
    FLAGS_mountwarden_scrape_keeper_texts_max_bytes = static_cast<int64_t>(c.budget * reply.size());
    const std::string text = monitor.GetAllMetrics();
    EXPECT_EQ(text.find("instance_name=\"" + c.name + "\"") != std::string::npos, c.kept);
    server.Stop();
  }
}

// A keeper served by a thread of this test: it takes one connection, reads
// the request, waits for `go` when given, answers `reply` and then waits for
// the monitor to close the connection, which `closed` reports.
class ScriptedKeeper {
 public:
  ScriptedKeeper(const std::filesystem::path& path, std::string reply, std::shared_future<void> go = {})
      : listener_(path) {
    thread_ = std::thread([this, reply = std::move(reply), go] {
      Serve(reply, go);
      closed_.set_value();
    });
  }
  ~ScriptedKeeper() { thread_.join(); }
  bool ok() const { return listener_.ok(); }
  std::shared_future<void> closed() { return closed_future_; }

 private:
  void Serve(const std::string& reply, const std::shared_future<void>& go) {
    int fd = -1;
    // Each wait is bounded; a scrape that never comes ends the keeper.
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = listener_.TakeConnection();
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    timeval bound{10, 0};
    ::fcntl(fd, F_SETFL, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    if (!ReadFrame(fd).empty() && (!go.valid() || go.wait_for(std::chrono::seconds(10)) == std::future_status::ready)) {
      std::string frame(4, '\0');
      sockline::EncodeFrameHeader(static_cast<uint32_t>(reply.size()), &frame[0]);
      frame += reply;
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      }
    }
    ::close(fd);
  }

  QuietListener listener_;
  std::promise<void> closed_;
  std::shared_future<void> closed_future_ = closed_.get_future().share();
  std::thread thread_;
};

// A reply admitted and then found unreadable gives its charge back at once:
// a keeper whose reply is read after it finds the room.
TEST_F(ScrapeTest, AReplyThatFailsAfterAdmissionGivesItsChargeBackAtOnce) {
  const auto socket_dir = dir_ / "work/socket";
  std::filesystem::create_directories(socket_dir);
  const std::string good = MetricsReply(Repeated("keeper_metric_with_a_long_name_for_the_budget_test 1\n", 2000));
  ScriptedKeeper broken(socket_dir / "mountkeeper_broken.socket", std::string(good.size(), 'x'));
  // Answers once the broken keeper's exchange is over.
  ScriptedKeeper later(socket_dir / "mountkeeper_later.socket", good, broken.closed());
  ASSERT_TRUE(broken.ok());
  ASSERT_TRUE(later.ok());
  MountWarden monitor{MountWarden::Opts()};
  monitor.ProcessMountKeeperHeartbeat(Heartbeat("broken"), Self());
  monitor.ProcessMountKeeperHeartbeat(Heartbeat("later"), Self());
  // Room for one reply read at a time, not two.
  FLAGS_mountwarden_scrape_keeper_texts_max_bytes = static_cast<int64_t>(5 * good.size());
  const std::string text = monitor.GetAllMetrics();
  EXPECT_THAT(text, HasSubstr("instance_name=\"later\""));
  EXPECT_THAT(text, testing::Not(HasSubstr("instance_name=\"broken\"")));
}

std::string Scrape(const std::filesystem::path& socket) {
  return testing_support::CommandOutput("curl -s --max-time 10 -w '\nCODE %{http_code}' --unix-socket '" +
                                        socket.string() + "' http://localhost/metrics 2>&1");
}

// Sends one heartbeat of each name to the daemon; true when each was answered.
bool AnnounceKeepers(DaemonHarness& d, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string hb = R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" +
                           name + R"(","isExistMountpoint":true}})";
    if (d.Request(hb).empty()) return false;
  }
  return true;
}

// Four keepers that accept and never answer, asked one after another with a
// 3 s receive time-out each, used to hold a scrape past a scraper's 10 s.
TEST(ScrapeDaemonTest, HungKeepersAreLeftOutAndCounted) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0",
                       "--mountwarden_metrics_scrape_deadline_ms=1000"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  FakeKeepers hung(d.work() / "socket", Names("hung", 4), {"--answer=never"});
  FakeKeepers good(d.work() / "socket", "good", {"--metrics=good_keeper_up 1"});
  ASSERT_TRUE(hung.WaitServing());
  ASSERT_TRUE(good.WaitServing());
  ASSERT_TRUE(AnnounceKeepers(d, {"hung0", "hung1", "hung2", "hung3", "good"}));
  const auto socket = d.work() / "socket/metrics.socket";
  const std::string first = Scrape(socket);
  EXPECT_THAT(first, HasSubstr("CODE 200"));
  EXPECT_THAT(first, HasSubstr("good_keeper_up{instance_name=\"good\"} 1\n"));
  EXPECT_THAT(first, testing::Not(HasSubstr("instance_name=\"hung")));
  EXPECT_EQ(Count(d.Log(), "Mountkeeper missed the scrape deadline, left out of this scrape: hung"), 4u) << d.Log();
  // The next scrape shows what the first one counted.
  const std::string second = Scrape(socket);
  for (const char* name : {"hung0", "hung1", "hung2", "hung3"}) {
    EXPECT_THAT(second, HasSubstr("target_instance=\"" + std::string(name) + "\",status=\"scrape_deadline_exceeded\"}"))
        << second;
  }
  EXPECT_THAT(second, HasSubstr("good_keeper_up{instance_name=\"good\"} 1\n"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A keeper text beyond the budget is left out, logged and counted in the
// monitor's failed operations, shown by the next scrape.
TEST(ScrapeDaemonTest, KeeperTextsOverTheBudgetAreLeftOutAndCounted) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0",
                       "--mountwarden_scrape_keeper_texts_max_bytes=16384"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  FakeKeepers big(d.work() / "socket", "big", {"--series=4000"});
  FakeKeepers good(d.work() / "socket", "good", {"--metrics=good_keeper_up 1"});
  ASSERT_TRUE(big.WaitServing());
  ASSERT_TRUE(good.WaitServing());
  ASSERT_TRUE(AnnounceKeepers(d, {"big", "good"}));
  const auto socket = d.work() / "socket/metrics.socket";
  const std::string first = Scrape(socket);
  EXPECT_THAT(first, HasSubstr("CODE 200"));
  EXPECT_THAT(first, HasSubstr("good_keeper_up{instance_name=\"good\"} 1\n"));
  EXPECT_THAT(first, testing::Not(HasSubstr("instance_name=\"big\"")));
  EXPECT_EQ(Count(d.Log(), "Scrape left out the metrics of 1 mountkeepers over the memory budget of keeper texts"), 1u)
      << d.Log();
  const std::string second = Scrape(socket);
  EXPECT_THAT(second, HasSubstr("target_instance=\"big\",status=\"scrape_memory_budget_exceeded\"} 1")) << second;
  EXPECT_THAT(second, HasSubstr("good_keeper_up{instance_name=\"good\"} 1\n"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A scrape whose request is still arriving when the daemon is told to stop
// neither reaches the freed monitor nor holds up the exit.
TEST(ScrapeDaemonTest, HalfSentScrapeDoesNotHoldTheStop) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--common_metrics_mode=2", "--common_metrics_prometheus_thread_num=2"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const auto socket = d.work() / "socket/metrics.socket";
  // The rest of the request never comes.
  const int half = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = UnixAddress(socket);
  ASSERT_EQ(::connect(half, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(half, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Served behind it: the half-sent one has a server thread by now.
  ASSERT_TRUE(WaitFor([&] { return Scrape(socket).find("CODE 200") != std::string::npos; }));
  d.Signal(SIGTERM);
  // Well before the half-sent request could end by itself.
  EXPECT_EQ(d.WaitExit(std::chrono::milliseconds(3000)), 0) << d.Log();
  ::close(half);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
