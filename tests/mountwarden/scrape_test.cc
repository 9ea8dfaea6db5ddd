// The monitor's scrape across many mount keepers, hung ones included: real
// fake-keeper processes on real sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"
#include "platform/sockline/sockline.h"
#include "tests/common/metrics/embedded_metrics/promtool_check.h"
#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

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
  bool WaitServing() const {
    return WaitFor([&] {
      for (const auto& s : sockets_) {
        if (!std::filesystem::exists(s)) return false;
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
  for (int n : {1, 10, 100}) {
    SCOPED_TRACE(n);
    const std::string prefix = "k" + std::to_string(n) + "_";
    FakeKeepers keepers(dir_ / "work/socket", Names(prefix, n), {"--series=200"});
    ASSERT_TRUE(keepers.WaitServing());
    MountWarden monitor{MountWarden::Opts()};
    for (int i = 0; i < n; ++i) monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + std::to_string(i)), getpid());

    const std::string text = monitor.GetAllMetrics();
    EXPECT_EQ(Count(text, "# TYPE fake_keeper_family0 gauge\n"), 1u);
    EXPECT_EQ(Count(text, "# TYPE fake_keeper_requests_total counter\n"), 1u);
    // 200 series over eleven families: the ten gauge families hold 182 of
    // them, every keeper's kept.
    EXPECT_EQ(Count(text, "\nfake_keeper_family"), static_cast<size_t>(n) * 182);
    for (int i = 0; i < n; ++i) {
      EXPECT_THAT(text, HasSubstr("\nfake_keeper_family0{instance_name=\"" + prefix + std::to_string(i) + "\"} 0\n"));
    }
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
    c->Send(reply_);
    return true;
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

// Lines of the fake keepers' event file that record a request of `name`
// (every request when `name` is empty).
size_t Asked(const std::filesystem::path& events, const std::string& name = "") {
  return Count(testing_support::ReadFile(events), "UNANSWERED " + name);
}

// A listener whose queue is full and that never accepts: a connect to it
// cannot complete.
class FullListener {
 public:
  explicit FullListener(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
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

// Each exchange of a scrape ends with the scrape's deadline even when the
// keepers' own socket time-outs are far longer, and no keeper is asked once
// the deadline has passed. The hung keepers accept and never answer.
TEST_F(ScrapeTest, KeepersAreAskedOnlyWithinTheScrapeDeadline) {
  constexpr int kLong = 600000;  // the socket time-outs: ten minutes
  const int queued = static_cast<int>(MountWarden::kScrapeParallelism);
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
      {"keepers still waiting when the deadline passes are never asked", queued + 4, false, 1000, kLong, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "d" + std::to_string(&c - cases) + "_";
    const auto socket_dir = dir_ / "work/socket";
    const auto events = dir_ / (prefix + "events");
    FLAGS_common_uds_send_timeout_ms = c.send_ms;
    FLAGS_common_uds_recv_timeout_ms = c.recv_ms;
    FLAGS_mountwarden_metrics_scrape_deadline_ms = c.deadline_ms;
    auto hung = std::make_unique<FakeKeepers>(socket_dir, Names(prefix + "hung", std::max(c.hung, 1)),
                                              std::vector<std::string>{"--answer=never", "--events=" + events.string()});
    FakeKeepers good(socket_dir, prefix + "good", {"--metrics=good_keeper_up 1"});
    ASSERT_TRUE(hung->WaitServing());
    ASSERT_TRUE(good.WaitServing());
    std::unique_ptr<FullListener> full;
    if (c.full_queue) {
      full = std::make_unique<FullListener>(socket_dir / ("mountkeeper_" + prefix + "full.socket"));
      ASSERT_TRUE(full->full());
    }

    MountWarden monitor{MountWarden::Opts()};
    monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + "good"), getpid());
    for (int i = 0; i < c.hung; ++i) {
      monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + "hung" + std::to_string(i)), getpid());
    }
    if (c.full_queue) monitor.ProcessMountKeeperHeartbeat(Heartbeat(prefix + "full"), getpid());
    testing_support::LogCapture log;
    auto scrape = std::async(std::launch::async, [&] { return monitor.GetAllMetrics(); });
    // Far past the deadline, far short of the socket time-outs.
    const bool returned = scrape.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    if (!returned) {  // let the scrape end before the test does
      hung.reset();
      if (full) full->Close();
    }
    const std::string text = scrape.get();
    if (c.hung < queued) {  // else it may be among the keepers never asked
      EXPECT_THAT(text, HasSubstr("good_keeper_up{instance_name=\"" + prefix + "good\"} 1\n"));
    }
    EXPECT_THAT(text, testing::Not(HasSubstr(prefix + "hung")));
    if (returned) {
      EXPECT_EQ(log.Count("Mountkeeper missed the scrape deadline, left out of this scrape: " + prefix + "hung"),
                static_cast<size_t>(c.hung));
    }
    if (c.hung > queued) {
      // Every keeper is asked once more here, after the scrape: each of these
      // requests comes behind any the scrape sent on the same socket.
      std::vector<int> late;
      for (int i = 0; i < c.hung; ++i) {
        late.push_back(sockline::ConnectUnix((socket_dir / ("mountkeeper_" + prefix + "hung" + std::to_string(i) +
                                                            ".socket")).string(), 1000));
        char frame[4] = {0, 0, 0, 0};
        ASSERT_EQ(::send(late.back(), frame, sizeof(frame), MSG_NOSIGNAL), 4);
      }
      WaitFor([&] { return Asked(events) >= static_cast<size_t>(c.hung + queued); });
      size_t asked_by_scrape = 0;
      for (int i = 0; i < c.hung; ++i) {
        const size_t asked = Asked(events, prefix + "hung" + std::to_string(i) + "\n");
        asked_by_scrape += asked > 0 ? asked - 1 : 0;
      }
      // Only the keepers asked before the deadline, at most the ones under way at once.
      EXPECT_LE(asked_by_scrape, static_cast<size_t>(queued)) << testing_support::ReadFile(events);
      for (int fd : late) ::close(fd);
    }
  }
}

std::string Scrape(const std::filesystem::path& socket) {
  return testing_support::CommandOutput("curl -s --max-time 10 -w '\nCODE %{http_code}' --unix-socket '" +
                                        socket.string() + "' http://localhost/metrics 2>&1");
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
  for (const char* name : {"hung0", "hung1", "hung2", "hung3", "good"}) {
    const std::string hb = R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" +
                           std::string(name) + R"(","isExistMountpoint":true}})";
    ASSERT_FALSE(d.Request(hb).empty());
  }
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

// A scrape whose request is still arriving when the daemon is told to stop
// neither reaches the freed monitor nor holds up the exit.
TEST(ScrapeDaemonTest, HalfSentScrapeDoesNotHoldTheStop) {
  DaemonHarness d;
  ASSERT_TRUE(d.Start({"--common_metrics_mode=2", "--common_metrics_prometheus_thread_num=2"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const auto socket = d.work() / "socket/metrics.socket";
  // The rest of the request never comes.
  const int half = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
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
