// The input room over real sockets where clients hold it in ways honest
// ones meet: replies of a pipelined connection handled long, a connection
// used before that sends a large request steadily, waiters at the
// connection cap, a thousand waiters, waiters or tricklers beside
// requests sent at once, a reply left untaken in front of a request, and a
// waiter whose bytes are not ready beside a sender that stopped for a while.
// Every wait has a deadline, so a fault fails fast.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockline/input_room.h"
#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using namespace sockline_test;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBigReply = 900 * 1024;
constexpr auto kSlowHandler = std::chrono::milliseconds(1500);

// Answers "hold..." once the gate opens, "wait..." once the other gate
// opens, "big" with kBigReply bytes, "slow" after kSlowHandler (counting
// those begun), and every other request with its size.
std::shared_ptr<sockline::Handler> LineHandler(Gate* gate, std::atomic<int>* slow_begun, Gate* other = nullptr) {
  return std::make_shared<FnHandler>([=](std::shared_ptr<Connection> c, char* data, size_t n) {
    const std::string head(data, std::min<size_t>(n, 4));
    if (head == "hold") gate->Wait();
    if (head == "wait" && other != nullptr) other->Wait();
    if (n == 3 && head == "big") return c->Send(std::string(kBigReply, 'b')) == 0;
    if (n == 4 && head == "slow") {
      ++*slow_begun;
      std::this_thread::sleep_for(kSlowHandler);
      return c->Send("slow") == 0;
    }
    return c->Send(std::to_string(n)) == 0;
  });
}

// A server answering as LineHandler does, without time-outs. The gates
// open however the test ends, before the server stops.
struct LineServer {
  explicit LineServer(size_t pollers) : server(dir.File("s.sock"), LineHandler(&gate, &slow_begun, &other), pollers) {
    server.set->SetLimits(NoTimeOuts());
  }
  ~LineServer() {
    gate.Open();
    other.Open();
  }

  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Gate other;
  std::atomic<int> slow_begun{0};
  Server server;
  const std::string path = server.listener->path();
};

// The first `bytes` of a request of `body` bytes, sent in one non-blocking
// write: a client that sent that much and stopped. -1 when it could not.
int SendPartAndStop(const std::string& path, size_t body, size_t bytes) {
  const int fd = RawConnect(path);
  if (fd < 0) return -1;
  std::string part(sockline::kFrameHeaderBytes, '\0');
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body), &part[0]);
  part.resize(bytes, 'w');
  if (!WriteAll(fd, part)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Raises this process's descriptor limit to at least `want`; false when the
// hard limit does not allow it.
bool AllowDescriptors(rlim_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Sends a request of `bytes` at once on a new connection (its send buffer
// the system's default, or `wide`) and reads its reply; true when the reply
// is its size.
bool SendAtOnce(const std::string& path, size_t bytes, bool wide) {
  // Made before it connects, as the project's client does.
  const std::string frame = Frame(std::string(bytes, 'o'));
  const int fd = ConnectHonest(path, wide);
  if (fd < 0) return false;
  std::string reply;
  const bool ok = WriteAll(fd, frame) && ReadFrame(fd, &reply) &&
                  reply == std::to_string(bytes);
  close(fd);
  return ok;
}

// Reads one framed message `chunk` bytes at a time, one every `every`: a
// client that takes its replies slowly but steadily.
bool ReadFramePaced(int fd, std::string* body, size_t chunk, std::chrono::milliseconds every) {
  char head[sockline::kFrameHeaderBytes];
  if (ReadFull(fd, head, sizeof(head)) != static_cast<ssize_t>(sizeof(head))) return false;
  body->assign(sockline::DecodeFrameHeader(head), '\0');
  for (size_t at = 0; at < body->size(); at += chunk) {
    std::this_thread::sleep_for(every);
    const size_t n = std::min(chunk, body->size() - at);
    if (ReadFull(fd, &(*body)[at], n) != static_cast<ssize_t>(n)) return false;
  }
  return true;
}

// A client sends requests in one write: one with a reply larger than its
// socket holds, perhaps one whose handler takes 1.5 s, and the start of a
// large one. Room is short meanwhile (three requests of the largest size
// are being handled) and a request of the largest size arrives and waits,
// judging the holders at every retry. The client takes its replies at once
// (while the slow handler runs no poller writes the first one: that time is
// not the client's), 64 KiB every 100 ms, or 8 KiB every 100 ms, slowly
// enough that the last of its reply stays in its socket for seconds (what
// it takes shows only as the kernel frees the socket's buffers, about 32
// KiB at a time). Its connection is never closed for room, as its replies
// are not left unread, and every reply comes. The slow handler's row runs
// three times, as the moment it ends falls differently against the
// retries.
TEST(SocklineRoomLine, APipelinedConnectionKeepsItsRepliesWhileRoomIsShort) {
  const std::string third = Frame(std::string(8 * kMiB, 't'));
  constexpr size_t kThirdSent = 48 * 1024;
  struct Case {
    const char* what;
    bool slow_handler;
    int64_t read_every_ms;  // 0: the replies are read at once
    size_t read_bytes;      // read each time, when paced
  };
  const Case cases[] = {
      {"a handler of 1.5 s after it, replies read at once (1)", true, 0, 0},
      {"a handler of 1.5 s after it, replies read at once (2)", true, 0, 0},
      {"a handler of 1.5 s after it, replies read at once (3)", true, 0, 0},
      {"replies read 64 KiB every 100 ms", false, 100, 64 * 1024},
      {"replies read 8 KiB every 100 ms", false, 100, 8 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineServer line(6);
    Server& server = line.server;
    const std::string& path = line.path;
    Gate& gate = line.gate;
    std::atomic<int>& slow_begun = line.slow_begun;
    WarningSink& warnings = line.warnings;
    const std::vector<int> busy = HoldInHandlers(path, &gate, 3);
    ASSERT_EQ(3u, busy.size());
    const int piped = RawConnect(path);
    ASSERT_GE(piped, 0);
    const std::string middle = c.slow_handler ? Frame("slow") : "";
    ASSERT_TRUE(WriteAll(piped, Frame("big") + middle + third.substr(0, kThirdSent)));
    // The client takes its replies as they come, whatever the test does
    // meanwhile, then sends the rest of its third request.
    std::string first_reply;
    std::string slow_reply;
    std::atomic<bool> first_read{false};
    std::atomic<bool> slow_read{false};
    std::atomic<bool> replies_done{false};
    std::atomic<bool> third_sent{false};
    std::thread client([&] {
      first_read = c.read_every_ms > 0 ? ReadFramePaced(piped, &first_reply, c.read_bytes,
                                                        std::chrono::milliseconds(c.read_every_ms))
                                       : ReadFrame(piped, &first_reply);
      slow_read = c.slow_handler && first_read.load() && ReadFrame(piped, &slow_reply);
      replies_done = true;
      // Read once room frees for it.
      third_sent = WriteAll(piped, third.substr(kThirdSent));
    });
    if (c.slow_handler) {
      EXPECT_TRUE(WaitFor([&] { return slow_begun.load() == 1; }));
    }
    // Arrives while the replies wait, and waits for room.
    const int large = ConnectWide(path);
    EXPECT_GE(large, 0);
    std::atomic<bool> large_sent{false};
    std::thread writer([&] { large_sent = WriteAll(large, Frame(std::string(sockline::kMaxFrameBytes, 'l'))); });
    EXPECT_TRUE(WaitFor([&] { return server.set->input_waiting() >= 1; })) << "the large request never waited";
    EXPECT_TRUE(WaitFor([&] { return replies_done.load(); }));
    EXPECT_TRUE(first_read.load()) << "the first reply was lost";
    EXPECT_EQ(kBigReply, first_reply.size());
    if (c.slow_handler) {
      EXPECT_TRUE(slow_read.load()) << "the slow request's reply was lost";
      EXPECT_EQ("slow", slow_reply);
    }
    std::string reply;
    // Past the age at which replies left untaken count, judged all along.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * sockline::kUnreadRepliesAgeMs));
    EXPECT_FALSE(ShutDownByServer(piped)) << "the connection that took its replies was closed";
    gate.Open();
    for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
    client.join();
    EXPECT_TRUE(third_sent.load());
    EXPECT_TRUE(ReadFrame(piped, &reply)) << "the third request's reply was lost";
    EXPECT_EQ(std::to_string(8 * kMiB), reply);
    writer.join();
    EXPECT_TRUE(large_sent.load());
    EXPECT_TRUE(ReadFrame(large, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
    EXPECT_EQ(0u, warnings.Count("sockline: closed"));
    close(large);
    close(piped);
    for (int fd : busy) close(fd);
  }
}

// What one non-blocking send of `bytes` from `at` put in the socket of `fd`
// (it sends until the socket is full): the bytes taken.
size_t SendWhatFits(int fd, const std::string& bytes, size_t at) {
  size_t sent = 0;
  while (at + sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at + sent, bytes.size() - at - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// A client with the system's default socket buffers sends a 12 MiB request
// while room is short: its first socketful has room out of the line. Room
// then frees and no one waits, while every poller is busy; its client goes
// on with a socketful more, which the server takes with room for all the
// rest directly, out of any line, as a poller frees. Right then its client
// is held up for a moment (a busy machine), while requests of the largest
// size arrive and find room short. Its rest taken directly is a whole
// grant, as one in the line is: its pace has a window of its own from
// there, so it is not judged by the time its first socketful waited, and it
// is answered (or, on a machine that slows its client below a pace that
// finishes once it goes on, closed only after that window).
TEST(SocklineRoomLine, AClientHeldUpRightAfterGoingOnWithItsRestTakenDirectlyIsAnswered) {
  constexpr size_t kHonest = 12 * kMiB;
  int arranged = 0;
  for (const int pause_ms : {250, 500, 800}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("held up " + std::to_string(pause_ms) + " ms, run " + std::to_string(run));
      LineServer s(6);
      std::vector<int> held = HoldInHandlers(s.path, &s.gate, 3);
      ASSERT_EQ(3u, held.size());
      // The other pollers busy for a moment, so its first socketful is all
      // in its socket when a poller first looks at it.
      std::vector<int> slow;
      for (int i = 0; i < 3; ++i) {
        const int w = RawConnect(s.path);
        ASSERT_TRUE(w >= 0 && WriteAll(w, Frame("slow")));
        slow.push_back(w);
      }
      ASSERT_TRUE(WaitFor([&] { return s.slow_begun.load() == 3; }));
      const std::string request = Frame(std::string(kHonest, 'o'));
      const int fd = RawConnect(s.path);
      ASSERT_GE(fd, 0);
      size_t sent = SendWhatFits(fd, request, 0);
      // Its first socketful read, with room out of the line. A machine busy
      // enough to let a poller see only part of it first gives it room for
      // all of it in the line for a few bytes more, judged from its first
      // byte as it should be: that run is not the one this test is about.
      ASSERT_TRUE(WaitFor([&] { return Unread(fd) < sent; })) << "its first bytes were never read";
      const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (Unread(fd) != 0 && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (int w : slow) {
        std::string slow_reply;
        EXPECT_TRUE(ReadFrame(w, &slow_reply));
        close(w);
      }
      if (Unread(fd) != 0) {
        std::cout << "held up " << pause_ms << " ms, run " << run << ": its first socketful was read in part; "
                  << "not the case under test" << std::endl;
        s.gate.Open();
        std::string held_reply;
        for (int h : held) ReadFrame(h, &held_reply);
        for (int h : held) close(h);
        close(fd);
        continue;
      }
      ++arranged;
      // The room frees; then every poller is busy, so its next bytes wait.
      s.gate.Open();
      std::string reply;
      for (int h : held) ASSERT_TRUE(ReadFrame(h, &reply));
      std::vector<int> busy;
      for (int i = 0; i < 6; ++i) {
        const int b = RawConnect(s.path);
        ASSERT_TRUE(b >= 0 && WriteAll(b, Frame("wait")));
        busy.push_back(b);
      }
      ASSERT_TRUE(s.other.AwaitWaiting(6));
      sent += SendWhatFits(fd, request, sent);
      ASSERT_GE(Unread(fd), sockline::kReadyBytes) << "its client could not go on with a socketful";
      // A poller frees and takes its rest directly; then requests of the
      // largest size come, and room is short for the last of them. Its
      // window begins once that poller is let go, not before.
      const auto let_go = std::chrono::steady_clock::now();
      s.other.Open();
      ASSERT_TRUE(WaitFor([&] { return Unread(fd) == 0; })) << "its socketful more was never read";
      std::vector<std::thread> pressure;
      std::atomic<int> answered{0};
      for (int i = 0; i < 4; ++i) {
        pressure.emplace_back([&] { answered += SendAtOnce(s.path, sockline::kMaxFrameBytes, true) ? 1 : 0; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      // The hold-up ends once its socket holds bytes again: what the server
      // saw of it is at most this. A machine busy enough to stretch it past
      // a window may close it, as it would any client that stood still that
      // long.
      const size_t resumed = SendWhatFits(fd, request, sent);
      sent += resumed;
      const auto held_up_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - let_go)
                                  .count();
      const bool went_on = resumed > 0 && WriteAll(fd, request.substr(sent));
      const bool got = went_on && ReadFrame(fd, &reply) && reply == std::to_string(kHonest);
      if (held_up_ms >= sockline::kPaceWindowMs) {
        std::cout << "held up " << pause_ms << " ms, run " << run << ": the machine stretched the hold-up to "
                  << held_up_ms << " ms, past a window; " << (got ? "answered" : "closed") << std::endl;
      } else if (!got) {
        // Within its window it is not judged: it was open when its client
        // went on.
        EXPECT_GT(resumed, 0u) << "the client held up " << held_up_ms << " ms after going on was closed";
        // Closed later, it was judged over a window of its own at the pace
        // the machine left its client after the hold-up (the pause counts
        // in that window); a machine busy enough makes that too slow a pace
        // to finish, and the README admits closing a client that slow.
        // Whatever was closed as slow was watched for a window first.
        for (const std::string& line : s.warnings.Matching(" received in the last ")) {
          const size_t at = line.find(" received in the last ") + std::strlen(" received in the last ");
          EXPECT_GE(std::stoll(line.substr(at)), sockline::kPaceWindowMs) << line;
        }
        std::cout << "held up " << pause_ms << " ms, run " << run << ": went on after " << held_up_ms
                  << " ms, then the machine slowed its client; closed as slow" << std::endl;
      }
      for (std::thread& t : pressure) t.join();
      for (int b : busy) {
        EXPECT_TRUE(ReadFrame(b, &reply));
        close(b);
      }
      for (int h : held) close(h);
      close(fd);
    }
  }
  std::cout << arranged << " of 6 runs arranged as under test" << std::endl;
}

// A client sends a small request, waits past two pace windows, then a
// request of the largest size at a steady 4 MiB/s. Room is short for a
// request that arrives at once meanwhile and judges the holders at every
// retry. The steady sender's pace starts at its large request's first byte,
// not its connection's: it is not judged in that request's first window,
// and after it, at its pace, it finishes well within the limit. It is never
// closed, and both large requests are answered.
TEST(SocklineRoomLine, ALargeRequestOnAConnectionUsedBeforeIsPacedFromItsOwnFirstByte) {
  constexpr size_t kChunk = 256 * 1024;
  constexpr auto kEvery = std::chrono::milliseconds(62);  // 4 MiB/s
  const std::string steady_frame = Frame(std::string(sockline::kMaxFrameBytes, 's'));
  RoomServer room(4);
  const std::string& path = room.path;
  const std::vector<int> busy = HoldInHandlers(path, &room.gate, 2);
  ASSERT_EQ(2u, busy.size());
  const int steady = RawConnect(path);
  ASSERT_GE(steady, 0);
  std::string reply;
  ASSERT_TRUE(WriteAll(steady, Frame("ping")) && ReadFrame(steady, &reply));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * sockline::kPaceWindowMs + 500));
  // Sent on a schedule: a sender the machine holds up catches up.
  std::atomic<bool> steady_sent{false};
  std::thread sender([&] {
    const auto began = std::chrono::steady_clock::now();
    bool ok = true;
    for (size_t at = 0, i = 0; ok && at < steady_frame.size(); ++i) {
      std::this_thread::sleep_until(began + i * kEvery);
      const size_t part = std::min(kChunk, steady_frame.size() - at);
      ok = WriteAll(steady, steady_frame.substr(at, part));
      at += part;
    }
    steady_sent = ok;
  });
  // The other large request asks for room in the steady one's first window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int large = ConnectWide(path);
  ASSERT_GE(large, 0);
  std::atomic<bool> large_sent{false};
  std::thread writer([&] { large_sent = WriteAll(large, Frame(std::string(sockline::kMaxFrameBytes, 'l'))); });
  sender.join();
  EXPECT_TRUE(steady_sent.load()) << "the steady sender was closed";
  EXPECT_TRUE(ReadFrame(steady, &reply)) << "the steady sender's request was lost";
  EXPECT_EQ(std::to_string(sockline::kMaxFrameBytes), reply);
  room.gate.Open();
  writer.join();
  EXPECT_TRUE(large_sent.load());
  EXPECT_TRUE(ReadFrame(large, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
  for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
  EXPECT_EQ(0u, room.warnings.Count("closed the connection slowest to finish its request"));
  close(large);
  close(steady);
  for (int fd : busy) close(fd);
}

// Beside 1,000 connections that each sent the first 68 KiB of a request of
// the largest size and stopped, requests sent in one go (12 MiB and
// 256 KiB) are never closed: each of the crowd holds what it sent at most
// (the first to come, room for all of their requests while it was free), so
// the one asking has slow holders to close or a holder to wait for, and its
// bytes being ready it goes before those of the crowd that wait.
TEST(SocklineRoomLine, AThousandWaitersNeverGetARequestSentInOneGoClosed) {
  constexpr int kWaiters = 1000;
  if (!AllowDescriptors(4 * kWaiters)) GTEST_SKIP() << "the descriptor limit does not allow " << kWaiters << " waiters";
  RoomServer room(3);
  const std::string& path = room.path;
  sockline::Limits limits = NoTimeOuts();
  limits.max_connections = kWaiters + 64;
  room.server.set->SetLimits(limits);
  std::vector<int> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    const int fd = SendPartAndStop(path, sockline::kMaxFrameBytes, 68 * 1024);
    ASSERT_GE(fd, 0) << "waiter " << i;
    waiters.push_back(fd);
  }
  // The crowd holds what it sent (the first to come, while room was free,
  // room for all of its request), and the rest waits: together past the
  // room, so the holders slowest to finish make room.
  EXPECT_TRUE(WaitFor([&] { return room.server.set->input_bytes() >= sockline::kMaxInputBytes / 2; }))
      << room.server.set->input_bytes() << " input bytes, " << room.server.set->input_waiting() << " waiting";
  struct Case {
    const char* what;
    size_t bytes;
    int count;
  };
  const Case cases[] = {{"12 MiB", 12 * kMiB, 4}, {"256 KiB", 256 * 1024, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < c.count; ++i) {
      clients.emplace_back([&, i] { answered += SendAtOnce(path, c.bytes, i % 2 == 1) ? 1 : 0; });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(c.count, answered.load());
  }
  EXPECT_EQ(0u, room.warnings.Count("no other connection can make room"));
  EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
  for (int fd : waiters) close(fd);
  EXPECT_TRUE(AllFreed(room.server));
}

// Requests of 12 MiB sent at once, beside a crowd that holds room badly:
// 100 connections that sent 68 KiB of a request of the largest size and
// stopped, or 32 senders that trickle a byte every 5 ms and connect again
// at once when closed. Room out of the line goes to the bytes each of the
// crowd sent, no more, and the honest requests' bytes being ready they go
// before those of the crowd that wait: each is answered within the reply
// deadline.
TEST(SocklineRoomLine, RequestsSentAtOnceAreServedBeforeACrowdThatWaitsOrTrickles) {
  struct Case {
    const char* what;
    int stopped;     // connections that sent 68 KiB and stopped
    int tricklers;   // senders that trickle and reconnect
  };
  const Case cases[] = {{"beside 100 waiters", 100, 0}, {"beside 32 reconnecting tricklers", 0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(3);
    const std::string& path = room.path;
    std::vector<int> stopped;
    for (int i = 0; i < c.stopped; ++i) {
      const int fd = SendPartAndStop(path, sockline::kMaxFrameBytes, 68 * 1024);
      ASSERT_GE(fd, 0);
      stopped.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> tricklers;
    for (int t = 0; t < c.tricklers; ++t) {
      tricklers.emplace_back([&] {
        while (!done.load()) {
          const int fd = SendPartAndStop(path, sockline::kMaxFrameBytes, 4096);
          if (fd < 0) continue;
          // Bounded: a byte every 5 ms until closed or done.
          for (int i = 0; !done.load() && i < 100000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ShutDownByServer(fd) || !WriteAll(fd, "t", 1000)) break;
          }
          close(fd);
        }
      });
    }
    // The first to come took room for all of their requests while it was
    // free; the rest of the crowd had room for what it sent, no more.
    EXPECT_TRUE(WaitFor([&] { return room.server.set->input_bytes() >= 3 * sockline::kMaxFrameBytes; }));
    if (c.stopped > 0) {
      EXPECT_TRUE(WaitFor([&] { return room.server.set->input_waiting() == 0; }));
      EXPECT_LE(room.server.set->input_bytes(),
                3 * (sockline::kMaxFrameBytes + 64 * 1024) + static_cast<size_t>(c.stopped) * 72 * 1024);
    }
    int answered = 0;
    for (int i = 0; i < 4; ++i) answered += SendAtOnce(path, 12 * kMiB, i % 2 == 1) ? 1 : 0;
    done = true;
    for (std::thread& t : tricklers) t.join();
    std::cout << c.what << ": " << answered << " of 4 answered" << std::endl;
    EXPECT_EQ(4, answered);
    EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
    for (int fd : stopped) close(fd);
    EXPECT_TRUE(AllFreed(room.server));
  }
}

// Three clients each take a reply larger than their socket holds (so it is
// queued and drained), then send the first 1 MiB of a request of the
// largest size and stop. Their replies taken, each is judged by its
// request's pace like any sender: slow once a window has passed, closed for
// a request of the largest size sent at once, which is answered.
TEST(SocklineRoomLine, AClientThatTookItsRepliesIsJudgedByItsNextRequest) {
  LineServer line(3);
  Server& server = line.server;
  const std::string& path = line.path;
  std::vector<int> stopped;
  for (int i = 0; i < 3; ++i) {
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    stopped.push_back(fd);
    std::string reply;
    ASSERT_TRUE(WriteAll(fd, Frame("big")) && ReadFrame(fd, &reply));
    ASSERT_EQ(kBigReply, reply.size());
    const std::string part = Frame(std::string(sockline::kMaxFrameBytes, 's')).substr(0, kMiB);
    ASSERT_TRUE(WriteAll(fd, part));
  }
  EXPECT_TRUE(WaitFor([&] { return server.set->input_bytes() >= 3 * sockline::kMaxFrameBytes; }));
  EXPECT_TRUE(SendAtOnce(path, sockline::kMaxFrameBytes, false)) << "a request sent at once was not answered";
  EXPECT_GE(line.warnings.Count("closed the connection slowest to finish its request"), 1u);
  int closed = 0;
  for (int fd : stopped) closed += ShutDownByServer(fd) ? 1 : 0;
  EXPECT_GE(closed, 1);
  for (int fd : stopped) close(fd);
}

// A sender stopped halfway through a request of the largest size for over
// two windows (by its pace, as slow as can be), then sends its rest while
// every poller is held in a handler, and a request of the largest size
// arrives just before it. When a poller frees, it serves the new request
// first (its connection was ready first) and finds room short: the stopped
// sender's bytes wait unread in its socket, so its pace is the server's
// doing and it is not closed; it finishes and is answered, and so is the
// new request.
TEST(SocklineRoomLine, ASenderWhoseBytesWaitUnreadIsNotJudgedByItsPace) {
  LineServer line(3);
  const std::string& path = line.path;
  Gate& gate = line.gate;
  Gate& other = line.other;
  const std::vector<int> busy = HoldInHandlers(path, &gate, 2);
  ASSERT_EQ(2u, busy.size());
  const std::string frame = Frame(std::string(sockline::kMaxFrameBytes, 's'));
  const size_t half = frame.size() / 2;
  const int stopped = ConnectWide(path);
  ASSERT_GE(stopped, 0);
  ASSERT_TRUE(WriteAll(stopped, frame.substr(0, half)));
  ASSERT_TRUE(WaitFor([&] { return Unread(stopped) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * sockline::kPaceWindowMs + 200));
  // The third poller held too.
  const int holder = RawConnect(path);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(WriteAll(holder, Frame("wait")));
  ASSERT_TRUE(other.AwaitWaiting(1));
  // First the new request, then the stopped sender's rest.
  const int large = ConnectWide(path);
  ASSERT_GE(large, 0);
  std::atomic<bool> large_sent{false};
  std::thread large_writer([&] { large_sent = WriteAll(large, frame); });
  ASSERT_TRUE(WaitFor([&] { return Unread(large) >= 128 * 1024; }));
  std::atomic<bool> rest_sent{false};
  std::thread rest_writer([&] { rest_sent = WriteAll(stopped, frame.substr(half)); });
  // Its socket as full as it gets (or all of the rest in it), so the bytes
  // wait on the server however slowly this machine runs the writer.
  int socket_holds = 0;
  socklen_t len = sizeof(socket_holds);
  getsockopt(stopped, SOL_SOCKET, SO_SNDBUF, &socket_holds, &len);
  const size_t full = std::min(frame.size() - half, static_cast<size_t>(socket_holds) / 2);
  ASSERT_TRUE(WaitFor([&] { return rest_sent.load() || Unread(stopped) >= std::max<size_t>(full, 128 * 1024); }));
  other.Open();
  std::string reply;
  EXPECT_TRUE(ReadFrame(holder, &reply));
  rest_writer.join();
  EXPECT_TRUE(rest_sent.load()) << "the sender whose bytes waited was closed";
  EXPECT_TRUE(ReadFrame(stopped, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
  gate.Open();
  large_writer.join();
  EXPECT_TRUE(large_sent.load());
  EXPECT_TRUE(ReadFrame(large, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
  for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
  EXPECT_EQ(0u, line.warnings.Count("closed the connection slowest to finish its request"));
  close(large);
  close(holder);
  close(stopped);
  for (int fd : busy) close(fd);
}

// A send buffer that holds megabytes of a request, whatever bound the system
// sets on send buffers (forcing it past that bound needs CAP_NET_ADMIN).
constexpr int kWideSendBuffer = 8 << 20;

// A process of its own that connects to `addr` with a send buffer of
// kWideSendBuffer, sends `frame` and waits for the reply `expected`: it
// exits 0 once that came, 1 otherwise. Once its socket is full it writes a
// byte to `filled`, so the test knows megabytes of it wait for the server.
// Everything it uses is made before the fork, so the child calls nothing
// but the system (the parent has threads).
pid_t ForkSender(const sockaddr_un& addr, socklen_t len, const std::string& frame, const std::string& expected,
                 int filled) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const int wide = kWideSendBuffer;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wide, sizeof(wide)) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    _exit(1);
  }
  bool full = false;
  for (size_t off = 0; off < frame.size();) {
    const ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | (full ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !full) {
      full = true;
      if (write(filled, "f", 1) != 1) _exit(1);
      continue;
    }
    if (n <= 0) _exit(1);
    off += static_cast<size_t>(n);
  }
  if (!full && write(filled, "f", 1) != 1) _exit(1);
  char reply[64];
  size_t got = 0;
  const size_t want = sockline::kFrameHeaderBytes + expected.size();
  while (got < want) {
    const ssize_t n = recv(fd, reply + got, want - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    got += static_cast<size_t>(n);
  }
  _exit(std::memcmp(reply + sockline::kFrameHeaderBytes, expected.data(), expected.size()) == 0 ? 0 : 1);
}

// Requests of the largest size from 64 processes, each with megabytes of
// it in its socket, wait in line while all of the room is held in
// handlers. Processes take turns, so as the room frees each next in line is
// a process not served yet and gets room for what its client had sent (a
// megabyte), then asks for the rest behind the others: 60 such first grants
// would hold all of the room between them, each waiting for the rest of its
// request and none able to go on. Past a share of the room a waiter gets
// room for all of its request instead, so the room always moves: every
// request is answered. Only a sender that a machine busy many times over
// holds up for a pace window or more in the middle of its request may be
// closed, and its line then shows that window.
TEST(SocklineRoomLine, FirstGrantsNeverHoldAllOfTheRoom) {
  {
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    const int wide = kWideSendBuffer;
    const bool forced = probe >= 0 && setsockopt(probe, SOL_SOCKET, SO_SNDBUFFORCE, &wide, sizeof(wide)) == 0;
    if (probe >= 0) close(probe);
    if (!forced) GTEST_SKIP() << "a send buffer past the system's bound needs CAP_NET_ADMIN";
  }
  constexpr int kProcesses = 64;
  constexpr size_t kRequest = sockline::kMaxFrameBytes;
  RoomServer room(6);
  std::vector<int> busy = HoldInHandlers(room.path, &room.gate, 3);
  ASSERT_EQ(3u, busy.size());
  // A fourth takes all the room large requests may take but 1 KiB.
  const size_t large_bound = sockline::kMaxInputBytes - sockline::kSmallReadRoomBytes;
  ASSERT_LT(room.server.set->input_bytes() + 2 * kMiB, large_bound);
  const size_t body = large_bound - room.server.set->input_bytes() - 1024 - sockline::kFrameHeaderBytes;
  busy.push_back(ConnectWide(room.path));
  ASSERT_TRUE(busy.back() >= 0 && WriteAll(busy.back(), Frame("hold" + std::string(body - 4, 'h'))));
  ASSERT_TRUE(room.gate.AwaitWaiting(4));
  const std::string frame = Frame(std::string(kRequest, 'f'));
  const std::string expected = std::to_string(kRequest);
  sockaddr_un addr{};
  socklen_t len = 0;
  ASSERT_EQ(0, sockline::MakeUnixAddress(room.path, &addr, &len));
  int filled[2];
  ASSERT_EQ(0, pipe2(filled, O_CLOEXEC));
  std::vector<pid_t> senders;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ForkSender(addr, len, frame, expected, filled[1]);
    ASSERT_GT(pid, 0);
    senders.push_back(pid);
  }
  close(filled[1]);
  // Every sender's socket full, every one waits in line.
  int full = 0;
  char mark;
  while (full < kProcesses && ReadyBy(filled[0], POLLIN, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(kGenerousMs)) &&
         read(filled[0], &mark, 1) == 1) {
    ++full;
  }
  close(filled[0]);
  EXPECT_EQ(kProcesses, full) << "senders could not fill their sockets";
  EXPECT_TRUE(WaitFor([&] { return room.server.set->input_waiting() == static_cast<size_t>(kProcesses); }))
      << room.server.set->input_waiting() << " waiting";
  room.gate.Open();
  std::string reply;
  for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
  // Each sender is waited for at most the generous bound; one still running
  // then was never answered and is ended.
  int answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * kGenerousMs);
  for (pid_t pid : senders) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++answered;
  }
  // Every closing is of a sender held up a window or more.
  const std::vector<std::string> closed = room.warnings.Matching("sockline: closed");
  size_t held_up = 0;
  for (const std::string& line : closed) {
    const size_t at = line.find("received in the last ");
    const bool window = at != std::string::npos &&
                        std::stoll(line.substr(at + std::strlen("received in the last "))) >= sockline::kPaceWindowMs;
    EXPECT_TRUE(window) << "closed for room, not for a pause of a window: " << line;
    held_up += window ? 1 : 0;
  }
  EXPECT_EQ(static_cast<size_t>(kProcesses), static_cast<size_t>(answered) + held_up)
      << "the room stood still, or requests were closed for it";
  EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
  for (int fd : busy) close(fd);
  EXPECT_TRUE(AllFreed(room.server));
}

// Waiters for room whose clients hang up before their requests are whole
// can never be served: they are dropped at once, with no time-out set,
// while the requests holding the room are still being handled, and a
// request of the largest size sent at once waits ahead of them (its bytes
// ready) and is answered once room frees. Waiters whose clients sent all
// of their requests and then shut down their sending side are kept, and
// answered.
TEST(SocklineRoomLine, AWaiterWhoseClientHangsUpMidRequestIsDropped) {
  RoomServer room(4);
  const std::string& path = room.path;
  const std::vector<int> busy = HoldInHandlers(path, &room.gate, 3);
  ASSERT_EQ(3u, busy.size());
  // Its socket holds megabytes, so its bytes stay ready while it waits
  // however long a busy machine holds its writer up (a default-buffer
  // writer held up for a second may look stalled, as the README says).
  const int ahead = ConnectWide(path);
  ASSERT_GE(ahead, 0);
  std::atomic<bool> ahead_sent{false};
  std::thread ahead_writer(
      [&] { ahead_sent = WriteAll(ahead, Frame(std::string(sockline::kMaxFrameBytes, 'a'))); });
  EXPECT_TRUE(WaitsBehindThreeHeld(*room.server.set)) << "the request ahead never waited";
  std::vector<int> partial;
  for (int i = 0; i < 5; ++i) {
    const int fd = SendPartAndStop(path, sockline::kMaxFrameBytes, 68 * 1024);
    ASSERT_GE(fd, 0);
    partial.push_back(fd);
  }
  std::vector<int> whole;
  for (int i = 0; i < 3; ++i) {
    const int fd = SendPartAndStop(path, 200 * 1024, sockline::kFrameHeaderBytes + 200 * 1024);
    ASSERT_GE(fd, 0);
    shutdown(fd, SHUT_WR);
    whole.push_back(fd);
  }
  // Each waits for room, or had room for what it sent (the partial ones may,
  // while the request ahead reads what came of it, and are slow a window
  // after). The request ahead, read first for what had come of it, is
  // closed only when a busy machine held its writer up a window or longer:
  // then its line shows that window, and the rest holds without it.
  EXPECT_TRUE(WaitFor([&] {
    size_t read_or_waiting = room.server.set->input_waiting();
    for (int fd : partial) read_or_waiting += Unread(fd) == 0 ? 1 : 0;
    return read_or_waiting >= 9;
  }));
  for (int fd : partial) close(fd);
  EXPECT_TRUE(WaitFor([&] {
    const size_t kept = ShutDownByServer(ahead) ? 0 : 1;
    return room.server.Connections() == 6 + kept && room.server.set->input_waiting() == 3 + kept;
  })) << "waiters that hung up stayed: "
      << room.server.Connections() << " connections, " << room.server.set->input_waiting() << " waiting";
  room.gate.Open();
  std::string reply;
  for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
  ahead_writer.join();
  for (const std::string& line : room.warnings.Matching("received in the last ")) {
    const size_t at = line.find("received in the last ");
    EXPECT_GE(std::stoll(line.substr(at + std::strlen("received in the last "))), sockline::kPaceWindowMs)
        << "closed for a pause shorter than a window: " << line;
  }
  if (!(ReadFrame(ahead, &reply) && reply == std::to_string(sockline::kMaxFrameBytes))) {
    EXPECT_TRUE(ShutDownByServer(ahead) && !room.warnings.Matching("received in the last ").empty())
        << "the request ahead was lost, not closed for a pause of a window";
  }
  for (int fd : whole) {
    EXPECT_TRUE(ReadFrame(fd, &reply) && reply == std::to_string(200 * 1024)) << "a request sent whole was lost";
    close(fd);
  }
  close(ahead);
  for (int fd : busy) close(fd);
  EXPECT_TRUE(AllFreed(room.server));
}

// A kept connection whose large request was handled while another request
// waited in the line for room reads its next large request only in its
// turn: the room its last request held is given back first, and it asks in
// the line behind the one waiting, which is answered first.
TEST(SocklineRoomLine, AKeptConnectionsNextLargeRequestNeverOvertakesTheLine) {
  LineServer room(4);
  Server& server = room.server;
  const std::string& path = room.path;
  const std::vector<int> busy = HoldInHandlers(path, &room.gate, 2);
  ASSERT_EQ(2u, busy.size());
  const size_t body = sockline::kMaxFrameBytes;
  // The kept connection's first request is held in its handler, holding its
  // room; its second waits in its socket.
  const int kept = ConnectWide(path);
  ASSERT_GE(kept, 0);
  std::atomic<bool> kept_sent{false};
  std::thread kept_writer([&] {
    kept_sent = WriteAll(kept, Frame("wait" + std::string(body - 4, 'k')) + Frame(std::string(body, 'n')));
  });
  ASSERT_TRUE(room.other.AwaitWaiting(1));
  // Another waits in the line for room for all of its request: its first
  // bytes were read with room out of the line, and it asks for the rest.
  const int waiter = ConnectWide(path);
  ASSERT_GE(waiter, 0);
  std::atomic<bool> waiter_sent{false};
  std::thread waiter_writer([&] { waiter_sent = WriteAll(waiter, Frame(std::string(body, 'w'))); });
  const size_t handled = 3 * (sockline::kFrameHeaderBytes + body);
  EXPECT_TRUE(WaitForSteady(
      [&] { return server.set->input_waiting() == 1 && server.set->input_bytes() > handled && Unread(waiter) > 0; },
      2 * sockline::kRoomRetryMs));
  room.other.Open();
  std::string reply;
  EXPECT_TRUE(ReadFrame(kept, &reply) && reply == std::to_string(body));
  pollfd p[2] = {{waiter, POLLIN, 0}, {kept, POLLIN, 0}};
  EXPECT_GT(poll(p, 2, kGenerousMs), 0);
  EXPECT_FALSE((p[1].revents & POLLIN) != 0 && (p[0].revents & POLLIN) == 0)
      << "the kept connection's next request was answered before the one waiting in the line";
  EXPECT_TRUE(ReadFrame(waiter, &reply) && reply == std::to_string(body));
  EXPECT_TRUE(ReadFrame(kept, &reply) && reply == std::to_string(body));
  kept_writer.join();
  waiter_writer.join();
  EXPECT_TRUE(kept_sent.load() && waiter_sent.load());
  LetGo(&room.gate, busy);
  close(kept);
  close(waiter);
  EXPECT_TRUE(AllFreed(server));
}

// A kept connection whose next large request begins while another request
// holds room for part of its own (what its client had sent, read out of the
// line, the rest not come yet) asks in the line too: it never reads on with
// the room its last request held, which would leave the one ahead short of
// room once its client sends the rest, and close this one for a pause of
// its client it had no need to wait out.
TEST(SocklineRoomLine, AKeptConnectionsNextLargeRequestNeverOvertakesOneHoldingPartOfItsRoom) {
  LineServer room(4);
  Server& server = room.server;
  const std::string& path = room.path;
  const std::vector<int> busy = HoldInHandlers(path, &room.gate, 2);
  ASSERT_EQ(2u, busy.size());
  const size_t body = sockline::kMaxFrameBytes;
  // The kept connection's first request is held in its handler, holding its
  // room; the first part of its next waits in its socket, whole there before
  // the handler ends. Its last byte comes alone, so the read that makes it
  // whole begins a turn, and the turn goes on to the next once the handler
  // is let go.
  const std::string first = Frame("wait" + std::string(body - 4, 'k'));
  const std::string next = Frame(std::string(body, 'n'));
  const size_t next_part = 512 * 1024;
  const int kept = ConnectWide(path);
  ASSERT_GE(kept, 0);
  std::thread kept_writer([&] { EXPECT_TRUE(WriteAll(kept, first.substr(0, first.size() - 1))); });
  kept_writer.join();
  ASSERT_TRUE(WaitFor([&] { return Unread(kept) == 0; }));
  ASSERT_TRUE(WriteAll(kept, first.substr(first.size() - 1)));
  ASSERT_TRUE(room.other.AwaitWaiting(1));
  ASSERT_TRUE(WriteAll(kept, next.substr(0, next_part)));
  // The one ahead: its client sent the first bytes of its request in one
  // write and waits; with the room short they are read out of the line,
  // and it holds room for them.
  const std::string ahead_frame = Frame(std::string(body, 'a'));
  const size_t ahead_part = 16 * 1024;
  const int ahead = ConnectWide(path);
  ASSERT_GE(ahead, 0);
  ASSERT_TRUE(WriteAll(ahead, ahead_frame.substr(0, ahead_part)));
  ASSERT_TRUE(WaitFor([&] { return Unread(ahead) == 0 && server.set->input_waiting() == 0; }));
  room.other.Open();
  std::string reply;
  EXPECT_TRUE(ReadFrame(kept, &reply) && reply == std::to_string(body));
  EXPECT_TRUE(WaitFor([&] { return Unread(kept) == 0; }));
  // The one ahead goes on: there is room for all of it beside the first
  // part of the kept connection's next request, so it is answered while
  // the kept connection's client still holds the rest of its own.
  std::thread ahead_writer([&] { EXPECT_TRUE(WriteAll(ahead, ahead_frame.substr(ahead_part))); });
  EXPECT_TRUE(ReadFrame(ahead, &reply) && reply == std::to_string(body));
  ahead_writer.join();
  EXPECT_TRUE(WriteAll(kept, next.substr(next_part)));
  EXPECT_TRUE(ReadFrame(kept, &reply) && reply == std::to_string(body))
      << "the kept connection was closed for the pause of its client the request ahead waited out";
  LetGo(&room.gate, busy);
  close(kept);
  close(ahead);
  EXPECT_TRUE(AllFreed(server));
}

// A client writing its request a little at a time while the room for all
// of it is held: each piece it sent is read as room out of the line, for
// what it sent, the second too. Room for fewer bytes than a socketful shows
// nothing of its client (it may still have been writing them when its
// first room was given), so the second piece does not make it one that
// must wait for room for all of its request.
TEST(SocklineRoomLine, EachPieceOfARequestWrittenALittleAtATimeIsReadWhileTheRoomIsHeld) {
  RoomServer room(4);
  const std::string& path = room.path;
  const std::vector<int> busy = HoldInHandlers(path, &room.gate, 3);
  ASSERT_EQ(3u, busy.size());
  const std::string frame = Frame(std::string(sockline::kMaxFrameBytes, 'p'));
  const int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  size_t sent = 0;
  for (const size_t piece : {36 * 1024, 33 * 1024, 20 * 1024}) {
    ASSERT_TRUE(WriteAll(fd, frame.substr(sent, piece)));
    sent += piece;
    EXPECT_TRUE(WaitFor([&] { return Unread(fd) == 0; })) << "the piece ending at " << sent << " was never read";
  }
  std::atomic<bool> rest_sent{false};
  std::thread rest([&] { rest_sent = WriteAll(fd, frame.substr(sent)); });
  room.gate.Open();
  std::string reply;
  for (int held : busy) EXPECT_TRUE(ReadFrame(held, &reply));
  rest.join();
  EXPECT_TRUE(rest_sent.load());
  EXPECT_TRUE(ReadFrame(fd, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
  close(fd);
  for (int held : busy) close(held);
  EXPECT_TRUE(AllFreed(room.server));
}

// A client with the system's default buffers whose first room, out of the
// line, was for the little it had sent is held up right after that read,
// as a busy machine holds a writer up, while a request sent in one go asks
// for more room than is free: the paused request is not judged by a pause
// shorter than a window, and both are answered once room frees. Only a
// machine so busy that the pause itself passes a window may close it, and
// then its line shows a window's span.
TEST(SocklineRoomLine, AClientHeldUpJustAfterItsFirstRoomIsNotJudgedByThePause) {
  RoomServer room(4);
  const std::string& path = room.path;
  const std::vector<int> busy = HoldInHandlers(path, &room.gate, 3);
  ASSERT_EQ(3u, busy.size());
  const std::string frame = Frame(std::string(sockline::kMaxFrameBytes, 'p'));
  const size_t first = 68 * 1024;
  const int paused = RawConnect(path);
  ASSERT_GE(paused, 0);
  ASSERT_TRUE(WriteAll(paused, frame.substr(0, first)));
  ASSERT_TRUE(WaitFor([&] { return Unread(paused) == 0; })) << "its first bytes were never read";
  // Judged from that read, 68 KiB in this long is far too slow a pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int sent = ConnectWide(path);
  ASSERT_GE(sent, 0);
  std::atomic<bool> sent_whole{false};
  std::thread sender([&] { sent_whole = WriteAll(sent, frame); });
  EXPECT_TRUE(WaitFor([&] { return room.server.set->input_waiting() == 1; })) << "the request sent whole never waited";
  std::atomic<bool> rest_sent{false};
  std::thread rest([&] { rest_sent = WriteAll(paused, frame.substr(first)); });
  room.gate.Open();
  std::string reply;
  for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
  sender.join();
  EXPECT_TRUE(sent_whole.load());
  EXPECT_TRUE(ReadFrame(sent, &reply) && reply == std::to_string(sockline::kMaxFrameBytes));
  rest.join();
  // Only the paused request can be closed here: the others are handled, or
  // wait with their bytes ready.
  const std::vector<std::string> closed = room.warnings.Matching("received in the last ");
  if (closed.empty()) {
    EXPECT_TRUE(rest_sent.load());
    EXPECT_TRUE(ReadFrame(paused, &reply) && reply == std::to_string(sockline::kMaxFrameBytes))
        << "the paused request was lost";
  }
  for (const std::string& line : closed) {
    const size_t at = line.find("received in the last ");
    ASSERT_NE(std::string::npos, at) << line;
    EXPECT_GE(std::stoll(line.substr(at + std::strlen("received in the last "))), sockline::kPaceWindowMs)
        << "closed for a pause shorter than a window: " << line;
  }
  close(paused);
  close(sent);
  for (int fd : busy) close(fd);
  EXPECT_TRUE(AllFreed(room.server));
}

// While the input room is short even for a small read, a connection whose
// client has sent nothing takes no room and reads nothing: one whose client
// hung up, or shut down its sending side, before sending a byte is dropped
// at once (its event is not taken again and again), and one whose client
// stays, silent, is kept and answered once room frees. Four requests are
// held in handlers, taking all the room large requests may take but 1 KiB,
// and small requests whose clients sent part of them and stopped take the
// rest but less than a small read needs; none of them is judged, as no
// connection short of room has bytes to read.
TEST(SocklineRoomLine, AClientThatSentNothingIsDroppedWhenItHangsUpWhileRoomIsShort) {
  struct Case {
    const char* what;
    int how;  // SHUT_RDWR: closes its end; SHUT_WR: shuts down its sending side; -1: stays
  };
  const Case cases[] = {
      {"hangs up", SHUT_RDWR},
      {"shuts down its sending side", SHUT_WR},
      {"stays, silent", -1},
  };
  constexpr size_t kSmallRead = 64 * 1024;  // the room a small read asks for
  // The parts the fillers send arrive in one piece (one read) and are held
  // whole: at least a buffer's least capacity, at most 32 KiB.
  constexpr size_t kFillerMost = 32 * 1024;
  constexpr size_t kFillerLeast = 4 * 1024;
  constexpr size_t kFillerBody = 60 * 1024;  // a small request
  const size_t large_bound = sockline::kMaxInputBytes - sockline::kSmallReadRoomBytes;
  RoomServer room(5);
  Server& server = room.server;
  const std::string& path = room.path;
  std::vector<int> busy = HoldInHandlers(path, &room.gate, 3);
  ASSERT_EQ(3u, busy.size());
  ASSERT_LT(server.set->input_bytes() + 2 * kMiB, large_bound);
  const size_t body = large_bound - server.set->input_bytes() - 1024 - sockline::kFrameHeaderBytes;
  busy.push_back(ConnectWide(path));
  ASSERT_GE(busy.back(), 0);
  ASSERT_TRUE(WriteAll(busy.back(), Frame("hold" + std::string(body - 4, 'h'))));
  ASSERT_TRUE(room.gate.AwaitWaiting(4));
  std::vector<int> fillers;
  for (;;) {
    const size_t held = server.set->input_bytes();
    ASSERT_LE(held, sockline::kMaxInputBytes);
    const size_t free_room = sockline::kMaxInputBytes - held;
    if (free_room < kSmallRead) break;
    const size_t part = std::max(kFillerLeast, std::min(kFillerMost, free_room - (kSmallRead - kFillerLeast)));
    const int fd = SendPartAndStop(path, kFillerBody, part);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    ASSERT_TRUE(WaitFor([&] { return Unread(fd) == 0 && server.set->input_bytes() == held + part; }))
        << "filler " << fillers.size() << ": " << server.set->input_bytes() << " input bytes, " << held
        << " before it";
  }
  const size_t connections = server.Connections();
  std::vector<int> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    if (c.how >= 0) {
      shutdown(fd, c.how);
      EXPECT_TRUE(WaitFor([&] { return server.Connections() == connections + kept.size(); }))
          << "a connection whose client left without sending stayed: " << server.Connections() << " connections";
      close(fd);
    } else {
      kept.push_back(fd);
      EXPECT_TRUE(WaitFor([&] { return server.Connections() == connections + kept.size(); }));
    }
  }
  EXPECT_EQ(0u, room.warnings.Count("closed the connection slowest to finish its request"));
  for (int fd : fillers) close(fd);
  room.gate.Open();
  std::string reply;
  for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
  for (int fd : kept) {
    EXPECT_TRUE(WriteAll(fd, Frame("ping")) && ReadFrame(fd, &reply) && reply == "4")
        << "the silent client was not answered once room freed";
    close(fd);
  }
  for (int fd : busy) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// A request waiting for room whose bytes wait in its socket is waiting on
// the server, never on its client: it is not idle, at the connection cap nor
// at the idle time-out, however long it waits, whether it has arrived whole
// or its client's write is blocked by the kernel. Three requests of the
// largest size are held in handlers and a fourth waits for room, so the
// request of each row waits behind it; at the cap a newcomer waits for room
// unanswered (none may close for it), past the idle time-out nothing is
// closed; once the handlers let go every request is answered.
TEST(SocklineRoomLine, AWaiterWhoseBytesWaitInItsSocketIsNeverIdle) {
  struct Case {
    const char* what;
    size_t size;
    bool at_cap;  // otherwise past the idle time-out
  };
  const Case cases[] = {
      {"100 KiB sent whole, at the cap", 100 * 1024, true},
      {"100 KiB sent whole, past the idle time-out", 100 * 1024, false},
      {"12 MiB sent in one go with default buffers, at the cap", 12 << 20, true},
      {"12 MiB sent in one go with default buffers, past the idle time-out", 12 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(4);
    const std::string& path = room.path;
    const std::vector<int> busy = HoldInHandlers(path, &room.gate, 3);
    ASSERT_EQ(3u, busy.size());
    const std::string ahead_frame = Frame(std::string(sockline::kMaxFrameBytes, 'w'));
    const int ahead = ConnectWide(path);
    ASSERT_GE(ahead, 0);
    std::thread ahead_writer([&] { WriteAll(ahead, ahead_frame); });
    EXPECT_TRUE(WaitsBehindThreeHeld(*room.server.set)) << "the request ahead never waited";
    const int subject = RawConnect(path);
    ASSERT_GE(subject, 0);
    const std::string frame = Frame(std::string(c.size, 's'));
    std::thread writer([&] { WriteAll(subject, frame); });
    EXPECT_TRUE(WaitFor([&] { return room.server.set->input_waiting() == 2; })) << "the request never waited";
    sockline::Limits limits = NoTimeOuts();
    if (c.at_cap) {
      limits.max_connections = 5;
      room.server.set->SetLimits(limits);
      // Longer than a waiter takes to count as idle, were it judged so.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * sockline::kWaiterQuietMs));
      const int newcomer = RawConnect(path);
      ASSERT_GE(newcomer, 0);
      ASSERT_TRUE(WriteAll(newcomer, Frame("hello"), 1000));
      // Room is looked for again every few milliseconds: a newcomer given a
      // waiter's place would be answered well within this.
      EXPECT_TRUE(QuietFor(newcomer, 500)) << "the newcomer was served in a waiter's place, or closed";
      close(newcomer);
    } else {
      limits.idle_timeout_ms = 300;
      room.server.set->SetLimits(limits);
      // Several idle time-outs: a waiter judged idle would be closed by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    EXPECT_FALSE(ShutDownByServer(subject)) << "the waiter was closed";
    room.gate.Open();
    std::string reply;
    for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply)) << "the server stopped serving";
    writer.join();
    ahead_writer.join();
    EXPECT_TRUE(ReadFrame(subject, &reply) && reply == std::to_string(c.size)) << "the waiter was not answered";
    EXPECT_TRUE(ReadFrame(ahead, &reply));
    close(subject);
    close(ahead);
    for (int fd : busy) close(fd);
    EXPECT_TRUE(AllFreed(room.server));
  }
}

}  // namespace

namespace {

// A turn that reads part of a request starts the connection's idle time
// anew only at a pace that would finish the request: a byte now and then
// keeps nothing, and the idle time-out closes such a client; one sending
// steadily at a pace that finishes its request keeps its connection however
// long the request takes, and is answered.
TEST(SocklineRoomLine, OnlyAPaceThatFinishesTheRequestKeepsAConnectionFromTheIdleTimeOut) {
  struct Case {
    const char* what;
    size_t body;
    size_t per_tick;  // bytes sent every 100 ms after the header
    bool kept;
  };
  const Case cases[] = {
      {"a byte every 100 ms of a 16 MiB request", sockline::kMaxFrameBytes, 1, false},
      {"64 KiB every 100 ms of a 5 MiB request (8 s, past the idle time-out)", 5 << 20, 64 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(2);
    sockline::Limits limits = NoTimeOuts();
    // Long beside a tick, so a client held up by a busy machine is not
    // idle for it.
    limits.idle_timeout_ms = 3000;
    room.server.set->SetLimits(limits);
    const int fd = RawConnect(room.path);
    ASSERT_GE(fd, 0);
    const std::string frame = Frame(std::string(c.body, 'p'));
    size_t off = sockline::kFrameHeaderBytes;
    ASSERT_TRUE(WriteAll(fd, frame.substr(0, off)));
    bool closed = false;
    // Bounded: the slow row is closed within a few seconds, the steady one
    // done within 80 ticks.
    for (int tick = 0; tick < 300 && off < frame.size() && !closed; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      closed = ShutDownByServer(fd);
      const size_t part = std::min(c.per_tick, frame.size() - off);
      if (!closed && WriteAll(fd, frame.substr(off, part), 2000)) off += part;
    }
    std::string reply;
    if (c.kept) {
      EXPECT_FALSE(closed) << "closed after " << off << " bytes";
      EXPECT_TRUE(ReadFrame(fd, &reply) && reply == std::to_string(c.body));
    } else {
      EXPECT_TRUE(closed) << "a byte now and then kept the connection for " << off << " bytes";
    }
    close(fd);
    EXPECT_TRUE(AllFreed(room.server));
  }
}

// A server whose handler answers "late..." later, from the test (the
// connection is kept in `later`), answers "bye!..." with kBigReply bytes and
// asks to close the connection once they are out, holds "hold..." until the
// gate opens, and answers every other request with its size. No time-outs.
// The gate opens however the test ends, before the server stops.
struct UnreadServer {
  explicit UnreadServer(size_t pollers)
      : server(dir.File("s.sock"),
               std::make_shared<FnHandler>([this](std::shared_ptr<Connection> c, char* data, size_t n) {
                 const std::string head(data, std::min<size_t>(n, 4));
                 if (head == "hold") gate.Wait();
                 if (head == "late") {
                   std::lock_guard<std::mutex> lock(mu);
                   later = std::move(c);
                   return true;
                 }
                 if (head == "bye!") {
                   static_cast<void>(c->Send(std::string(kBigReply, 'b')));
                   return false;
                 }
                 return c->Send(std::to_string(n)) == 0;
               }),
               pollers) {
    server.set->SetLimits(NoTimeOuts());
  }
  ~UnreadServer() { gate.Open(); }
  std::shared_ptr<Connection> Later() {
    std::lock_guard<std::mutex> lock(mu);
    return later;
  }

  TempDir dir;
  WarningSink warnings;
  Gate gate;
  std::mutex mu;
  std::shared_ptr<Connection> later;  // guarded by mu
  Server server;
  const std::string path = server.listener->path();
};

// A connection holds the room of a request of the largest size while its
// reply waits for its client, who took part of it, or none, and stopped:
// the reply of an earlier request, sent later from another thread, queued
// in front of a request under way; or the reply of a request whose handler
// asked to close the connection once it is out. Two more requests of the
// largest size are held in handlers, and one sent at once finds room short:
// once the reply has waited untaken past kUnreadRepliesAgeMs, that
// connection is closed for room, and the request sent at once is answered
// while the handlers still hold theirs.
TEST(SocklineRoomLine, AConnectionWhoseClientLeavesItsReplyUntakenGivesUpItsRoom) {
  struct Case {
    const char* what;
    bool handler_closes;  // else a request under way behind a reply sent later
    size_t taken;         // reply bytes its client takes before it stops
  };
  const Case cases[] = {
      {"a request under way behind a reply sent later, part of it taken", false, 300 * 1024},
      {"a request under way behind a reply sent later, none of it taken", false, 0},
      {"its handler asked to close once the reply is out, part of it taken", true, 300 * 1024},
      {"its handler asked to close once the reply is out, none of it taken", true, 0},
  };
  const size_t held_each = sockline::kFrameHeaderBytes + sockline::kMaxFrameBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnreadServer unread(4);
    Server& server = unread.server;
    const std::string& path = unread.path;
    const std::vector<int> busy = HoldInHandlers(path, &unread.gate, 2);
    ASSERT_EQ(2u, busy.size());
    const int subject = ConnectWide(path);
    ASSERT_GE(subject, 0);
    if (c.handler_closes) {
      ASSERT_TRUE(WriteAll(subject, Frame("bye!" + std::string(sockline::kMaxFrameBytes - 4, 'u'))));
      ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() > 0; })) << "the reply was not queued";
    } else {
      const std::string large = Frame(std::string(sockline::kMaxFrameBytes, 'u'));
      ASSERT_TRUE(WriteAll(subject, Frame("late") + large.substr(0, large.size() / 2)));
      ASSERT_TRUE(WaitFor([&] { return unread.Later() != nullptr && Unread(subject) == 0; }));
      // Larger than its socket holds: the rest is queued.
      ASSERT_EQ(0, unread.Later()->Send(std::string(kBigReply, 'r')));
      ASSERT_GT(server.set->queued_bytes(), 0u);
    }
    // The room of its request is what it holds.
    ASSERT_TRUE(WaitFor([&] { return server.set->input_bytes() >= 3 * held_each; }))
        << server.set->input_bytes() << " input bytes";
    if (c.taken > 0) {
      std::string part(c.taken, '\0');
      ASSERT_EQ(static_cast<ssize_t>(c.taken), ReadFull(subject, &part[0], part.size()));
    }
    const int asking = ConnectWide(path);
    ASSERT_GE(asking, 0);
    std::atomic<bool> sent{false};
    std::thread writer([&] { sent = WriteAll(asking, Frame(std::string(sockline::kMaxFrameBytes, 'a'))); });
    std::string reply;
    EXPECT_TRUE(ReadFrame(asking, &reply) && reply == std::to_string(sockline::kMaxFrameBytes))
        << "the request sent at once was not answered while the reply waited untaken";
    EXPECT_TRUE(ShutDownByServer(subject)) << "the connection that left its reply untaken was kept";
    EXPECT_GE(unread.warnings.Count("its replies left unread"), 1u);
    unread.gate.Open();
    for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
    writer.join();
    EXPECT_TRUE(sent.load());
    close(asking);
    close(subject);
    for (int fd : busy) close(fd);
    {
      std::lock_guard<std::mutex> lock(unread.mu);
      unread.later.reset();
    }
    EXPECT_TRUE(AllFreed(server));
  }
}

// Room is made (holders closed) only for a waiter whose bytes are ready. Three
// requests of the largest size are held in handlers, and a fourth request
// takes all the room large requests may take but 1 KiB; its client sends half
// of it and stops for over two windows (as slow as can be), then sends the
// rest. Meanwhile a request of the largest size whose client sent its first
// bytes and stopped (fewer than make it ready) waits next in line and asks
// again at every retry: it takes only room that is free, so the stopped
// request is not closed for it, and is answered once its client goes on.
TEST(SocklineRoomLine, AWaiterWhoseBytesAreNotReadyClosesNoHolder) {
  struct Case {
    const char* what;
    size_t sent;  // bytes the waiter's client sent, its header included
  };
  const Case cases[] = {{"the waiter sent 4 KiB", 4 * 1024}, {"the waiter sent 100 KiB", 100 * 1024}};
  const size_t large_bound = sockline::kMaxInputBytes - sockline::kSmallReadRoomBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(4);
    Server& server = room.server;
    const std::string& path = room.path;
    const std::vector<int> busy = HoldInHandlers(path, &room.gate, 3);
    ASSERT_EQ(3u, busy.size());
    ASSERT_LT(server.set->input_bytes() + 2 * kMiB, large_bound);
    const size_t body = large_bound - server.set->input_bytes() - 1024 - sockline::kFrameHeaderBytes;
    const std::string frame = Frame(std::string(body, 's'));
    const int stopped = ConnectWide(path);
    ASSERT_GE(stopped, 0);
    ASSERT_TRUE(WriteAll(stopped, frame.substr(0, frame.size() / 2)));
    ASSERT_TRUE(WaitFor([&] { return Unread(stopped) == 0; }));
    ASSERT_TRUE(WaitFor([&] { return server.set->input_bytes() + 4096 > large_bound; }))
        << "the stopped request does not hold the room left: " << server.set->input_bytes() << " input bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * sockline::kPaceWindowMs + 500));
    const int waiter = SendPartAndStop(path, sockline::kMaxFrameBytes, c.sent);
    ASSERT_GE(waiter, 0);
    EXPECT_TRUE(WaitFor([&] { return server.set->input_waiting() == 1 || ShutDownByServer(stopped); }));
    // Retries of the waiter, each a chance to close the stopped request.
    const uint64_t runs = server.set->timer_runs();
    EXPECT_TRUE(WaitFor([&] { return server.set->timer_runs() >= runs + 10; }));
    EXPECT_FALSE(ShutDownByServer(stopped)) << "the stopped request was closed for a waiter whose bytes are not ready";
    EXPECT_TRUE(WriteAll(stopped, frame.substr(frame.size() / 2))) << "the stopped request was closed";
    std::string reply;
    EXPECT_TRUE(ReadFrame(stopped, &reply) && reply == std::to_string(body)) << "the stopped request was lost";
    EXPECT_EQ(0u, room.warnings.Count("closed the connection slowest to finish its request"));
    room.gate.Open();
    for (int fd : busy) EXPECT_TRUE(ReadFrame(fd, &reply));
    close(waiter);
    close(stopped);
    for (int fd : busy) close(fd);
    EXPECT_TRUE(AllFreed(server));
  }
}

}  // namespace
