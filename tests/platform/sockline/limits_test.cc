// The bounds a poller set keeps: unread replies, idle connections and
// running out of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using sockline::Limits;
using namespace sockline_test;

constexpr size_t kReplyBytes = 8 * 1024;

// Answers every request with kReplyBytes and counts the calls.
std::shared_ptr<sockline::Handler> BigReplyHandler(std::atomic<int>* calls) {
  return std::make_shared<FnHandler>([calls](std::shared_ptr<Connection> c, char*, size_t) {
    ++*calls;
    c->Send(std::string(kReplyBytes, 'r'));
    return true;
  });
}

Limits SmallLimits() {
  Limits limits;
  limits.max_queued_per_connection = 64 * 1024;
  limits.max_queued_total = 1 << 20;
  limits.stall_timeout_ms = -1;
  limits.idle_timeout_ms = -1;
  return limits;
}

// A peer pipelining requests it never reads used to make the server queue
// every reply.
TEST(SocklineLimits, RepliesNobodyReadsStayBoundedAndArriveWholeOnceRead) {
  TempDir dir;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"), BigReplyHandler(&calls), 2);
  server.set->SetLimits(SmallLimits());
  const int fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  const int requests = 2000;
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += Frame("");
  ASSERT_TRUE(WriteAll(fd, pipelined));
  // The server stops handling the connection's requests once its replies
  // back up over the limit.
  ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() >= 64 * 1024; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(server.set->queued_bytes(), 64 * 1024 + kReplyBytes + 8);
  EXPECT_LT(calls.load(), 100);
  // Read at last: every reply arrives, whole and in order.
  std::string body;
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(ReadFrame(fd, &body)) << i;
    ASSERT_EQ(body.size(), kReplyBytes);
  }
  EXPECT_EQ(calls.load(), requests);
  EXPECT_TRUE(WaitFor([&] { return server.set->queued_bytes() == 0; }));
  close(fd);
}

TEST(SocklineLimits, TotalOfQueuedRepliesIsBoundedAcrossConnections) {
  TempDir dir;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"), BigReplyHandler(&calls), 2);
  Limits limits = SmallLimits();
  limits.max_queued_per_connection = 1 << 20;
  limits.max_queued_total = 128 * 1024;
  server.set->SetLimits(limits);
  std::vector<int> fds;
  std::string pipelined;
  for (int i = 0; i < 500; ++i) pipelined += Frame("");
  for (int i = 0; i < 4; ++i) {
    fds.push_back(RawConnect(server.listener->path()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(WriteAll(fds.back(), pipelined));
  }
  ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() >= 128 * 1024; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Over the total, only a connection with nothing queued gets one more reply.
  EXPECT_LE(server.set->queued_bytes(), 128 * 1024 + 4 * (kReplyBytes + 8));
  for (int fd : fds) close(fd);
  EXPECT_TRUE(WaitFor([&] { return server.set->queued_bytes() == 0 && server.Connections() == 0; }));
}

TEST(SocklineLimits, ConnectionsThatStayIdleOrKeepRepliesUnreadAreClosed) {
  struct Case {
    const char* what;
    bool pipeline_unread;  // else connect and send nothing
    Limits limits;
  };
  Limits idle = SmallLimits();
  idle.idle_timeout_ms = 200;
  Limits stall = SmallLimits();
  stall.stall_timeout_ms = 200;
  const Case cases[] = {{"idle", false, idle}, {"replies unread", true, stall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::atomic<int> calls{0};
    Server server(dir.File("s.sock"), BigReplyHandler(&calls), 2);
    server.set->SetLimits(c.limits);
    const int fd = RawConnect(server.listener->path());
    ASSERT_GE(fd, 0);
    if (c.pipeline_unread) {
      std::string pipelined;
      for (int i = 0; i < 500; ++i) pipelined += Frame("");
      ASSERT_TRUE(WriteAll(fd, pipelined));
    }
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return server.Connections() == 0; }));
    EXPECT_EQ(server.set->queued_bytes(), 0u);
    // The peer sees the end of the stream (after whatever the socket held).
    std::string body;
    while (ReadFrame(fd, &body)) {
    }
    close(fd);
  }
}

TEST(SocklineLimits, ABusyConnectionStaysOpenPastTheIdleTimeOut) {
  TempDir dir;
  Server server(dir.File("s.sock"), EchoHandler(), 2);
  Limits limits;
  // Gaps of 100 ms, a tenth of the limit (a loaded machine can stretch a
  // sleep), over 1.5 s in all.
  limits.idle_timeout_ms = 1000;
  server.set->SetLimits(limits);
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(0, client.SendAndReceive("ping", &reply)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Read from a pipe in the child: one line at a time.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int64_t CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Out of descriptors, the reserve descriptor possibly lost (as it used to be
// to a race between pollers): the pollers used to spin on accept at full
// speed with a warning per round. In a child process, so its descriptor limit and its
// log stay its own.
TEST(SocklineLimits, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  const std::string log = dir.File("child.log");
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(0, pipe(to_child));
  ASSERT_EQ(0, pipe(from_child));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log_fd, 2);
    close(log_fd);
    // A small limit, whatever the runner's, so filling it is quick.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    {
      // One exchange first: the sanitizers check a type the first time they
      // meet it, through a pipe, which they could not open later on.
      sockline::Pollers warm(3, EchoHandler());
      if (warm.AddListener(std::make_shared<sockline::UnixStreamListener>(path + ".warm"), -1) != 0 ||
          warm.Start() != 0) {
        _exit(7);
      }
      BlockingClient client;
      std::string reply;
      if (!client.Start(path + ".warm", Opts()) || client.SendAndReceive("warm", &reply) != 0) _exit(8);
      LOG(WARNING) << "warming up the log stream " << reply.size() << " " << reply;
    }
    auto listener = std::make_shared<sockline::UnixStreamListener>(path);
    if (listener->Listen() != 0) _exit(3);
    // Use up every descriptor but the two the poller set needs for its own
    // epoll and wake-up descriptors: no reserve descriptor is left.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 2 && !fillers.empty(); ++i) {
      close(fillers.back());
      fillers.pop_back();
    }
    sockline::Pollers pollers(3, EchoHandler());
    if (pollers.AddListener(listener, -1) != 0 || pollers.Start() != 0) _exit(4);
    const std::string ready = "ready\n";
    if (write(from_child[1], ready.data(), ready.size()) < 0) _exit(5);
    ReadLine(to_child[0]);  // the peer is connecting
    const int64_t before = CpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string cpu = std::to_string(CpuMs() - before) + "\n";
    // Descriptors come back: the waiting peer gets served.
    for (int fd : fillers) close(fd);
    if (write(from_child[1], cpu.data(), cpu.size()) < 0) _exit(6);
    ReadLine(to_child[0]);  // done
    pollers.Stop();
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  const std::string ready = ReadLine(from_child[0]);
  if (ready != "ready") {
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    FAIL() << "child status " << status << ": " << ss.str();
  }
  BlockingClient client;
  ASSERT_TRUE(client.Start(path, Opts()));  // waits in the listener's backlog
  ASSERT_EQ(1, write(to_child[1], "\n", 1));
  const int64_t cpu_ms = std::atoll(ReadLine(from_child[0]).c_str());
  // Three pollers spinning burn about three seconds of CPU in that second.
  EXPECT_LT(cpu_ms, 500);
  // The waiting peer is either refused at once (through the reserve, when
  // the set holds one) or served now; a new one is served either way.
  std::string reply;
  const int waited = client.SendAndReceive("waited", &reply);
  EXPECT_TRUE(waited == 0 || waited == EPIPE || waited == ECONNRESET) << waited;
  BlockingClient fresh;
  const bool connected = WaitFor([&] { return fresh.Start(path, Opts()); });
  if (!connected) {
    ASSERT_EQ(1, write(to_child[1], "\n", 1));
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    FAIL() << "cannot connect (" << fresh.error() << "), child status " << status << ": " << ss.str();
  }
  EXPECT_EQ(0, fresh.SendAndReceive("after", &reply));
  EXPECT_EQ(reply, "after");
  ASSERT_EQ(1, write(to_child[1], "\n", 1));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  size_t warnings = 0;
  const std::string text = ss.str();
  for (size_t pos = text.find("out of file descriptors"); pos != std::string::npos;
       pos = text.find("out of file descriptors", pos + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 1u) << text.substr(0, 2000);
  EXPECT_LE(warnings, 2u) << text.substr(0, 2000);
  close(to_child[1]);
  close(from_child[0]);
}

}  // namespace
