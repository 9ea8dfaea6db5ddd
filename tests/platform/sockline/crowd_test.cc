// Crowds of clients that hold the control socket's connections and input
// room badly, each beside the honest clients it could cost something: small
// requests on new connections at the connection cap, a kept connection that
// sends a heartbeat every 100 ms, and a large request sent in one go within
// the cap. One row per kind of crowd; every row ends with the server holding
// nothing once every client has left.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using namespace sockline_test;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBigReply = 2 * kMiB;
// The cap of the rows at the cap, and the crowd there: more than the cap.
constexpr size_t kCap = 40;
constexpr int kCrowdAtCap = 48;
// The crowd within the cap: enough that serving it a window at a time
// would take far longer than kPromptMs.
constexpr int kCrowdWithinCap = 90;
// A large request sent in one go beside the crowd is answered within this.
// The crowd only ever holds what it sent, so it waits at most for the room
// taken before the crowd came (a window); a crowd that bought room with
// bytes sent once would keep it for a window apiece, three at a time: 30 s.
constexpr int64_t kPromptMs = 10000;

// Answers "big" with kBigReply bytes, "hold..." once `gate` opens, and
// every other request with its size.
std::shared_ptr<sockline::Handler> CrowdHandler(Gate* gate) {
  return std::make_shared<FnHandler>([gate](std::shared_ptr<Connection> c, char* data, size_t n) {
    if (n == 3 && std::string(data, 3) == "big") return c->Send(std::string(kBigReply, 'b')) == 0;
    if (n >= 4 && std::string(data, 4) == "hold") gate->Wait();
    return c->Send(std::to_string(n)) == 0;
  });
}

// The room large requests may take, held: three requests of the largest
// size in handlers that wait on a gate, and a fourth sent in one go that
// waits for room. Let go (the gate opened, every reply read) when it ends.
// At the cap the fourth, a waiter whose client can send nothing more, is
// idle like any other and may be closed for a new connection.
class HeldRoom {
 public:
  HeldRoom(const std::string& path, Gate* gate, const sockline::Pollers& set) : gate_(gate) {
    held_ = HoldInHandlers(path, gate, 3);
    waiting_ = ConnectWide(path);
    writer_ = std::thread([this] {
      sent_ = waiting_ >= 0 && WriteAll(waiting_, Frame(std::string(sockline::kMaxFrameBytes, 'w')));
    });
    EXPECT_TRUE(WaitFor([&] { return set.input_waiting() >= 1; })) << "the fourth request never waited";
  }
  ~HeldRoom() {
    gate_->Open();
    writer_.join();
    std::string reply;
    for (int fd : held_) EXPECT_TRUE(ReadFrame(fd, &reply));
    if (sent_.load()) ReadFrame(waiting_, &reply);
    for (int fd : held_) close(fd);
    if (waiting_ >= 0) close(waiting_);
  }

 private:
  Gate* const gate_;
  std::vector<int> held_;
  int waiting_ = -1;
  std::atomic<bool> sent_{false};
  std::thread writer_;
};

// The first `bytes` of a request of `body` bytes.
std::string Part(size_t body, size_t bytes) {
  std::string part(sockline::kFrameHeaderBytes, '\0');
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body), &part[0]);
  part.resize(bytes, 'c');
  return part;
}

// A new connection that has sent `bytes`, or -1.
int JoinWith(const std::string& path, const std::string& bytes) {
  const int fd = RawConnect(path);
  if (fd < 0) return -1;
  if (!WriteAll(fd, bytes)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One kind of crowd: how a member joins, and what it does every `tick_ms`
// after (false once the server closed it).
struct CrowdKind {
  const char* what = "";
  std::function<int(const std::string&)> join;
  int tick_ms = 0;
  std::function<bool(int)> tick;
  // Members closed by the server connect again at once.
  bool reconnects = false;
  // Its members are honest: each is answered.
  bool honest = false;
};

bool SendByte(int fd) { return !ShutDownByServer(fd) && WriteAll(fd, "x", 1000); }

CrowdKind Kind(const char* what, std::function<int(const std::string&)> join, int tick_ms = 0,
               std::function<bool(int)> tick = nullptr) {
  CrowdKind kind;
  kind.what = what;
  kind.join = std::move(join);
  kind.tick_ms = tick_ms;
  kind.tick = std::move(tick);
  return kind;
}

std::vector<CrowdKind> Kinds() {
  const size_t large = sockline::kMaxFrameBytes;
  const auto sends = [](std::string bytes) {
    return [bytes](const std::string& path) { return JoinWith(path, bytes); };
  };
  std::vector<CrowdKind> kinds;
  kinds.push_back(Kind("stop after 2 bytes of a length", sends(Part(large, 2))));
  kinds.push_back(Kind("stop after the length", sends(Part(large, 4))));
  kinds.push_back(Kind("stop within their first 64 KiB", sends(Part(large, 30 * 1024))));
  kinds.push_back(Kind("stop after 64 KiB", sends(Part(large, 68 * 1024))));
  kinds.push_back(Kind("stop after 136 KiB (ready)", sends(Part(large, 136 * 1024))));
  kinds.push_back(Kind("136 KiB, then a byte every second", sends(Part(large, 136 * 1024)), 1000, SendByte));
  kinds.push_back(Kind("trickle a byte every 100 ms", sends(Part(large, 4096)), 100, SendByte));
  CrowdKind again = Kind("send 136 KiB and stop, connecting again as they are closed", sends(Part(large, 136 * 1024)));
  again.reconnects = true;
  kinds.push_back(again);
  kinds.push_back(Kind("leave one large reply unread", sends(Frame("big"))));
  CrowdKind honest = Kind("a whole request, then a half-close", [](const std::string& path) {
    const int fd = JoinWith(path, Frame(std::string(200 * 1024, 'h')));
    if (fd >= 0) shutdown(fd, SHUT_WR);
    return fd;
  });
  honest.honest = true;
  kinds.push_back(honest);
  return kinds;
}

// A crowd of `size` members of `kind`, kept up by a thread of its own until
// it is stopped; then every member is closed.
class Crowd {
 public:
  Crowd(const CrowdKind& kind, const std::string& path, int size) : kind_(kind), path_(path) {
    for (int i = 0; i < size; ++i) fds_.push_back(kind_.join(path_));
    if (kind_.tick_ms > 0 || kind_.reconnects) thread_ = std::thread([this] { Run(); });
  }
  ~Crowd() { Stop(); }

  // Stops the crowd; then whether each honest member was answered.
  bool Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    bool answered = true;
    for (int fd : fds_) {
      if (fd < 0) continue;
      if (kind_.honest) {
        std::string reply;
        answered = answered && ReadFrame(fd, &reply) && reply == std::to_string(200 * 1024);
      }
      close(fd);
    }
    fds_.clear();
    return answered;
  }

 private:
  void Run() {
    const int step_ms = kind_.tick_ms > 0 ? kind_.tick_ms : 20;
    // Bounded: the rows last seconds, and this stops with them.
    for (int round = 0; !done_.load() && round < 100000; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
      for (int& fd : fds_) {
        if (done_.load()) break;
        const bool open = fd >= 0 && (kind_.tick ? kind_.tick(fd) : !ShutDownByServer(fd));
        if (open || !kind_.reconnects) continue;
        if (fd >= 0) close(fd);
        fd = kind_.join(path_);
      }
    }
  }

  const CrowdKind kind_;
  const std::string path_;
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A connection kept open that sends a small request every 100 ms while it
// lives; whether every one was answered.
class Keeper {
 public:
  explicit Keeper(const std::string& path) : fd_(RawConnect(path)) {
    thread_ = std::thread([this] {
      std::string reply;
      for (int i = 0; !done_.load() && i < 100000; ++i) {
        if (fd_ < 0 || !WriteAll(fd_, Frame("beat")) || !ReadFrame(fd_, &reply) || reply != "4") {
          kept_ = false;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Keeper() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool kept() const { return kept_.load(); }

 private:
  const int fd_;
  std::atomic<bool> done_{false};
  std::atomic<bool> kept_{true};
  std::thread thread_;
};

int SmallOnNewConnections(const std::string& path, int count) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    BlockingClient client;
    std::string reply;
    if (client.Start(path, Opts()) && client.SendAndReceive("hello", &reply) == 0 && reply == "5") ++answered;
  }
  return answered;
}

// At a cap of kCap, a crowd larger than the cap: the cap makes room by
// closing the connection idle longest, and half a request is idle, so small
// requests on new connections are answered, and a kept connection that
// joins after the crowd and sends a request every 100 ms is never idle
// longest and keeps its connection
// (beside a crowd that connects again as soon as it is closed, the kept
// one may be closed: its client would connect again too). A column holds
// the room large requests may take, so that the crowd's large requests wait
// in the line: waiters that make no progress, ready or not, are idle too
// (so an honest member of the crowd waiting for room may be closed for a
// new connection there, and a crowd that connects again as soon as it is
// closed takes each waiter as soon as it turns idle: nothing is promised to
// honest newcomers beside it).
TEST(SocklineCrowds, AtTheConnectionCapHonestRequestsOnNewConnectionsAreAnswered) {
  // Fewer than the crowd holds of the cap, so the crowd, not the kept
  // connection, is what a new connection finds idle longest every time
  // (each may close one of the crowd, when the one before it is not gone
  // yet).
  constexpr int kSmall = 24;
  for (const bool room_held : {false, true}) {
  for (const CrowdKind& kind : Kinds()) {
    SCOPED_TRACE(std::string(kind.what) + (room_held ? ", the room held" : ""));
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
    sockline::Limits limits = NoTimeOuts();
    limits.max_connections = kCap;
    server.set->SetLimits(limits);
    const std::string path = server.listener->path();
    int answered = 0;
    bool kept = true;
    bool crowd_answered = true;
    {
      std::unique_ptr<HeldRoom> held;
      if (room_held) held = std::make_unique<HeldRoom>(path, &gate, *server.set);
      Crowd crowd(kind, path, kCrowdAtCap);
      if (!kind.honest) {
        EXPECT_TRUE(WaitFor([&] { return server.Connections() == kCap; }));
      }
      // The crowd has been there as long as the rules give a waiter or a
      // client leaving its replies unread before it counts as idle.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::max(sockline::kWaiterQuietMs, sockline::kUnreadRepliesAgeMs) + 200));
      // Joins the full cap, and is never idle longest from then on.
      Keeper keeper(path);
      answered = SmallOnNewConnections(path, kSmall);
      kept = keeper.kept();
      crowd_answered = crowd.Stop();
    }
    std::cout << kind.what << (room_held ? ", the room held: " : ": ") << answered << " of " << kSmall
              << " small requests answered at the cap" << (kept ? "" : ", the kept connection closed") << std::endl;
    if (!kind.reconnects) {
      EXPECT_EQ(kSmall, answered);
      // With the room held the crowd waits in line and turns idle a moment
      // after each look: the kept connection, between two requests, may be
      // the one idle longest then (its client would connect again).
      if (!room_held) {
        EXPECT_TRUE(kept) << "the kept connection was closed";
      }
    } else if (!room_held) {
      EXPECT_GE(answered, kSmall * 9 / 10);
    }
    if (!room_held) {
      EXPECT_TRUE(crowd_answered) << "an honest member of the crowd was not answered";
    }
    EXPECT_TRUE(AllFreed(server));
  }
  }
}

// Within the cap, a crowd of kCrowdWithinCap: a request of 12 MiB sent in
// one go on a new connection is answered within kPromptMs, and so is each
// of the three that follow it.
TEST(SocklineCrowds, WithinTheCapALargeRequestSentInOneGoIsAnsweredPromptly) {
  for (const CrowdKind& kind : Kinds()) {
    SCOPED_TRACE(kind.what);
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), CrowdHandler(&gate), 3);
    server.set->SetLimits(NoTimeOuts());
    const std::string path = server.listener->path();
    int64_t slowest_ms = 0;
    int answered = 0;
    bool crowd_answered = true;
    {
      Crowd crowd(kind, path, kCrowdWithinCap);
      for (int i = 0; i < 4; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const int fd = ConnectWide(path);
        std::string reply;
        if (fd >= 0 && WriteAll(fd, Frame(std::string(12 * kMiB, 'o'))) && ReadFrame(fd, &reply) &&
            reply == std::to_string(12 * kMiB)) {
          ++answered;
        }
        if (fd >= 0) close(fd);
        slowest_ms = std::max<int64_t>(
            slowest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      }
      crowd_answered = crowd.Stop();
    }
    std::cout << kind.what << ": " << answered << " of 4 large requests answered, the slowest in " << slowest_ms
              << " ms" << std::endl;
    EXPECT_EQ(4, answered);
    EXPECT_LE(slowest_ms, kPromptMs);
    EXPECT_TRUE(crowd_answered) << "an honest member of the crowd was not answered";
    EXPECT_TRUE(AllFreed(server));
  }
}

}  // namespace
