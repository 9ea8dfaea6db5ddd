// The sockline server when memory runs out: each poll step (and each reply
// sent from another thread) is its own unit of failure. This binary replaces
// the global operator new, so it stands apart from the other sockline tests.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockline/sockline.h"
#include "tests/platform/sockline/test_util.h"
#include "tests/support/alloc_fault.h"  // replaces operator new and delete

namespace {

using sockline::Connection;
using namespace sockline_test;

const std::string kLate = "late";
// Larger than the socket takes at once: the rest is queued.
constexpr size_t kLateReplyBytes = size_t{1} << 20;
// Read straight into the connection's buffer (more than the scratch buffer).
constexpr size_t kLargeRequestBytes = 100000;
// Enough turns of kMaxRequestsPerTurn requests that the ready queue takes
// new room during one exchange; the replies are short enough to need no
// allocation of their own.
constexpr int kPipelined = 300;

// Answers the late requests from a thread of its own, as the daemon's
// handler threads do: the reply is made beforehand (its own allocations are
// exempt), Send is not.
class LateSender {
 public:
  LateSender() : thread_([this] { Run(); }) {}
  ~LateSender() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // From the handler: answer `c` (allocates nothing).
  void Hand(std::shared_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(c);
    cv_.notify_all();
  }
  // Waits until the connection last handed over is answered and let go.
  bool AwaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [this] { return ready_ && !pending_; });
  }
  pid_t tid() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return tid_ != 0; });
    return tid_;
  }
  int out_of_memory() const { return out_of_memory_.load(); }

 private:
  void Run() {
    for (;;) {
      std::string reply;
      {
        alloc_fault::Exempt exempt;
        reply = Bytes(kLateReplyBytes, 11);
      }
      std::shared_ptr<Connection> c;
      {
        std::unique_lock<std::mutex> lock(mu_);
        tid_ = ::gettid();
        ready_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return stop_ || pending_; });
        if (stop_) return;
        c = std::move(pending_);
        ready_ = false;
      }
      const int err = c->Send(std::move(reply));
      EXPECT_TRUE(err == 0 || err == ENOMEM || err == EPIPE) << err;
      if (err == ENOMEM) {
        ++out_of_memory_;
        EXPECT_TRUE(c->closed());
      }
      c.reset();  // the descriptor may close here
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool ready_ = false;
  pid_t tid_ = 0;
  std::shared_ptr<Connection> pending_;
  std::atomic<int> out_of_memory_{0};
  std::thread thread_;
};

std::vector<std::string> Requests() {
  std::vector<std::string> bodies;
  for (int i = 0; i < kPipelined; ++i) bodies.push_back("r" + std::to_string(i));
  bodies.push_back(Bytes(kLargeRequestBytes, 5));
  bodies.push_back(kLate);
  return bodies;
}

// Whether the stream has ended (nothing more is coming, and no time-out).
bool AtEnd(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends every request on a new connection at once, then reads the replies in
// order: the echoes, then the late reply. Returns how many came whole and
// right; the stream ended after the last of them, unless all came.
size_t Exchange(const std::string& path) {
  const std::vector<std::string> bodies = Requests();
  std::vector<std::string> replies(bodies.begin(), bodies.end() - 1);
  replies.push_back(Bytes(kLateReplyBytes, 11));
  std::string batch;
  for (const std::string& b : bodies) batch += Frame(b);
  const int fd = RawConnect(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return 0;
  // A failure may have closed the connection before all is sent.
  static_cast<void>(WriteAll(fd, batch));
  size_t whole = 0;
  std::string reply;
  while (whole < replies.size() && ReadFrame(fd, &reply)) {
    EXPECT_TRUE(reply == replies[whole]) << "reply " << whole << " differs";
    ++whole;
  }
  if (whole < replies.size()) {
    EXPECT_TRUE(AtEnd(fd)) << "the connection is left open after " << whole << " replies";
  }
  close(fd);
  return whole;
}

// Each allocation on a request's way through the server fails in turn: the
// accept, the reads (one straight into the connection's buffer), the turns
// (one ends after kMaxRequestsPerTurn and waits in the ready queue), the
// idle orders, replies queued by the handler and by a thread of its own.
// The failure closes that connection at most, and the server serves on;
// then every connection and queued byte is given back.
TEST(SocklinePollStepFailure, AnAllocationFailureClosesOneConnectionAndTheServerServesOn) {
  TempDir dir;
  LateSender sender;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  if (n == kLate.size() && std::memcmp(data, kLate.data(), n) == 0) {
                    sender.Hand(std::move(c));
                    return true;
                  }
                  return c->Send(std::string(data, n)) == 0;
                }),
                2);
  const std::string path = server.listener->path();
  struct Case {
    const char* what;
    pid_t thread;
  };
  const Case cases[] = {
      {"any thread of the server's", 0},
      {"the thread sending the late replies", sender.tid()},
  };
  // Served once before: what lives as long as the server is made.
  ASSERT_EQ(Exchange(path), Requests().size());
  ASSERT_TRUE(sender.AwaitIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    for (long n = 1; n <= 5000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
      alloc_fault::Arm(n, c.thread);
      const size_t whole = Exchange(path);
      ASSERT_TRUE(sender.AwaitIdle());
      const bool fired = alloc_fault::Disarm();
      if (!fired) {
        EXPECT_EQ(whole, Requests().size());
        break;
      }
      ++failed;
      ASSERT_EQ(Exchange(path), Requests().size()) << "the server no longer serves";
      ASSERT_TRUE(sender.AwaitIdle());
    }
    EXPECT_GT(failed, c.thread == 0 ? 5 : 0);
    std::cout << c.what << ": " << failed << " allocations failed in turn" << std::endl;
  }
  EXPECT_GT(sender.out_of_memory(), 0);
  EXPECT_TRUE(AllFreed(server)) << server.Connections();
  EXPECT_EQ(server.set->queued_bytes(), 0u);
}

// The id of the one poller thread of this process (named "sockline-poll"),
// 0 when there is not exactly one.
pid_t OnlyPollerThread() {
  pid_t found = 0;
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
    if (name != "sockline-poll") continue;
    found = static_cast<pid_t>(std::atoi(entry->d_name));
    ++count;
  }
  closedir(tasks);
  return count == 1 ? found : 0;
}

// A timer pass, and a connection's turn handed to the ready queue, each fail
// in turn at every allocation the poller makes in them. After each failure
// the connections concerned are let go (none is left in the ready queue,
// which would keep it), the time-outs still run (a connection that sends
// nothing is closed at its idle time-out, with nothing else to wake the
// timer) and the server answers a new request. A failed timer pass is armed
// again: the connection it was closing is closed by the next pass, though
// nothing else sets the timer for it.
TEST(SocklinePollStepFailure, AfterAFailedTimerPassOrHandOffTimeOutsStillRunAndNothingWaits) {
  constexpr int64_t kIdleMs = 200;
  constexpr long kMostSteps = 2000;
  // Requests sent at once on one connection: turns of kMaxRequestsPerTurn,
  // each handed to the ready queue, enough of them for its storage to grow.
  constexpr int kTurns = 40;
  constexpr int kAttempts = 3;  // a new connection idle past its time-out on a busy machine is closed
  TempDir dir;
  std::mutex mu;
  std::vector<std::weak_ptr<Connection>> seen;  // guarded by mu
  Server server(dir.File("s.sock"), std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  {
                    alloc_fault::Exempt exempt;  // the test's own book-keeping
                    std::lock_guard<std::mutex> lock(mu);
                    seen.push_back(c);
                  }
                  return c->Send(std::string(data, n)) == 0;
                }),
                1);
  sockline::Limits limits;
  limits.idle_timeout_ms = kIdleMs;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  pid_t poller = 0;
  ASSERT_TRUE(WaitFor([&] { return (poller = OnlyPollerThread()) != 0; }));  // named once it runs
  // Whether `fd` is closed by the server without having sent anything.
  const auto closed_when_idle = [](int fd) {
    const bool ended = fd >= 0 && ReadsEndOfStream(fd);
    if (fd >= 0) close(fd);
    return ended;
  };
  // The replies that came, in order, before the stream ended.
  const auto pipelined = [&] {
    std::string batch;
    for (int i = 0; i < kTurns * 8; ++i) batch += Frame("r" + std::to_string(i));
    const int fd = RawConnect(path);
    if (fd < 0) return 0;
    static_cast<void>(WriteAll(fd, batch));
    int whole = 0;
    std::string reply;
    while (whole < kTurns * 8 && ReadFrame(fd, &reply) && reply == "r" + std::to_string(whole)) ++whole;
    close(fd);
    return whole;
  };
  const auto answered = [&] {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const int fd = RawConnect(path);
      if (fd < 0) continue;
      std::string reply;
      const bool ok = WriteAll(fd, Frame("ping")) && ReadFrame(fd, &reply) && reply == "ping";
      close(fd);
      if (ok) return true;
    }
    return false;
  };
  struct Case {
    const char* what;
    // Sets up what the failing step works on, before the failure is armed.
    std::function<int()> prepare;
    // Runs the step; true when it did all it would have without a failure.
    std::function<bool(int)> step;
    // Allocations that fail in turn at least.
    int least_failures;
    // The step still does all of it after a failure (it is run again).
    bool done_after_failure;
  };
  const Case cases[] = {
      {"a timer pass closing an idle connection",
       [&] {
         const int fd = RawConnect(path);
         // Accepted and placed: the poller has no more to do with it.
         if (!WaitFor([&] { return server.Connections() == 1; })) return -1;
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return fd;
       },
       [&](int fd) { return closed_when_idle(fd); }, 1, true},
      {"turns handed to the ready queue", [] { return -1; },
       [&](int) { return pipelined() == kTurns * 8; }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    for (long n = 1; n <= kMostSteps; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of the poller fails");
      const int fd = c.prepare();
      alloc_fault::Arm(n, poller);
      const bool whole = c.step(fd);
      const bool fired = alloc_fault::Disarm();
      if (!fired || c.done_after_failure) {
        EXPECT_TRUE(whole);
      }
      if (!fired) break;
      ++failed;
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& weak : seen) {
          if (!weak.expired()) return false;
        }
        seen.clear();
        return true;
      })) << "a connection is kept after its failure";
      EXPECT_TRUE(closed_when_idle(RawConnect(path))) << "the idle time-out no longer runs";
      ASSERT_TRUE(answered()) << "the server no longer serves";
      ASSERT_TRUE(AllFreed(server));
    }
    EXPECT_GE(failed, c.least_failures);
    std::cout << c.what << ": " << failed << " allocations failed in turn" << std::endl;
  }
  // Settled by the pollers' last turns with the connections: waited for,
  // not looked at once.
  EXPECT_TRUE(AllFreed(server)) << server.set->queued_bytes();
  EXPECT_TRUE(WaitFor([&] { return server.set->input_bytes() == 0; })) << server.set->input_bytes();
}

}  // namespace
