// The bounds a poller set keeps: unread replies, idle connections and
// running out of descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <glog/logging.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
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
    return c->Send(std::string(kReplyBytes, 'r')) == 0;
  });
}

// A peer that sends nothing, or 500 requests whose replies it never reads.
// Returns its descriptor, or -1.
int ConnectQuietPeer(const Server& server, bool pipeline_unread) {
  const int fd = RawConnect(server.listener->path());
  if (fd < 0 || !pipeline_unread) return fd;
  std::string pipelined;
  for (int i = 0; i < 500; ++i) pipelined += Frame("");
  if (WriteAll(fd, pipelined)) return fd;
  close(fd);
  return -1;
}

// Reads whatever replies the socket held; true when the stream then ends.
// Closes `fd`.
bool EndsAfterWhatTheSocketHeld(int fd) {
  std::string body;
  while (ReadFrame(fd, &body)) {
  }
  const bool ended = ReadsEndOfStream(fd);
  close(fd);
  return ended;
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
// every reply. None of its requests is handled while its replies are over
// the limit; they wait, and go on in order once it reads.
TEST(SocklineLimits, RepliesNobodyReadsStayBoundedAndArriveWholeOnceRead) {
  TempDir dir;
  std::atomic<int> calls{0};
  std::atomic<int> over_limit_calls{0};
  std::atomic<sockline::Pollers*> set{nullptr};
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  // The only connection: what the set holds queued is its own.
                  if (set.load()->queued_bytes() >= SmallLimits().max_queued_per_connection) ++over_limit_calls;
                  ++calls;
                  std::string reply = std::string(data, n) + ":";
                  reply.resize(kReplyBytes, 'r');
                  return c->Send(std::move(reply)) == 0;
                }),
                2);
  set = server.set.get();
  server.set->SetLimits(SmallLimits());
  const int fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  const int requests = 2000;
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += Frame(std::to_string(i));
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
    ASSERT_EQ(body.substr(0, body.find(':')), std::to_string(i));
  }
  EXPECT_EQ(calls.load(), requests);
  EXPECT_EQ(over_limit_calls.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return server.set->queued_bytes() == 0; }));
  close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// Clients that pipeline requests and never read their replies, each with
// plenty of requests read and waiting: another client's request waits behind
// at most 8 of each one's (a connection's turn), not for each of them to reach
// its output limit. Every reply still arrives, whole and in order, once the
// greedy clients read.
TEST(SocklineLimits, ClientsThatPipelineAndNeverReadDoNotHoldUpAnother) {
  TempDir dir;
  constexpr size_t kReply = 16 * 1024;
  constexpr size_t kLimit = 512 * 1024;
  constexpr int kGreedy = 4;
  constexpr int kPipelined = 200;
  constexpr int kTurn = 8;  // requests of one connection handled in a row at most
  Gate gate;
  std::mutex mu;
  std::map<const Connection*, int> handled;  // greedy requests handled, by connection
  std::map<const Connection*, int> when_polite;  // the same when the polite request came
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  const std::string request(data, n);
                  if (request == "hold") {
                    gate.Wait();
                    return c->Send("released") == 0;
                  }
                  if (request == "polite") {
                    std::lock_guard<std::mutex> lock(mu);
                    if (when_polite.empty()) when_polite = handled;
                    return c->Send("welcome") == 0;
                  }
                  {
                    std::lock_guard<std::mutex> lock(mu);
                    ++handled[c.get()];
                  }
                  std::string reply = request + ":";
                  reply.resize(kReply, 'g');
                  return c->Send(std::move(reply)) == 0;
                }),
                1);
  Limits limits;
  limits.max_queued_per_connection = kLimit;
  limits.stall_timeout_ms = -1;
  limits.idle_timeout_ms = -1;
  server.set->SetLimits(limits);
  // Everyone connected first; then the one poller is held in a handler while
  // the greedy clients send everything and the polite client its request.
  const int holder = RawConnect(server.listener->path());
  std::vector<int> greedy;
  for (int i = 0; i < kGreedy; ++i) greedy.push_back(RawConnect(server.listener->path()));
  const int polite = RawConnect(server.listener->path());
  ASSERT_GE(holder, 0);
  ASSERT_GE(polite, 0);
  for (int fd : greedy) ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == kGreedy + 2; }));
  ASSERT_TRUE(WriteAll(holder, Frame("hold")));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) pipelined += Frame(std::to_string(i));
  for (int fd : greedy) ASSERT_TRUE(WriteAll(fd, pipelined));
  ASSERT_TRUE(WriteAll(polite, Frame("polite")));
  gate.Open();

  std::string reply;
  ASSERT_TRUE(ReadFrame(polite, &reply));
  EXPECT_EQ("welcome", reply);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(handled.empty());
    // A turn's worth of replies stays well under the output limit, so the
    // limit is not what stops a greedy connection here.
    static_assert(kTurn * kReply * 2 <= kLimit, "the output limit would cut a turn short");
    for (const auto& entry : when_polite) {
      EXPECT_LE(entry.second, kTurn) << "the polite request waited behind more than one turn of a greedy connection";
    }
  }
  for (size_t k = 0; k < greedy.size(); ++k) {
    SCOPED_TRACE(k);
    for (int i = 0; i < kPipelined; ++i) {
      ASSERT_TRUE(ReadFrame(greedy[k], &reply)) << i;
      ASSERT_EQ(kReply, reply.size());
      ASSERT_EQ(std::to_string(i), reply.substr(0, reply.find(':')));
    }
    close(greedy[k]);
  }
  ASSERT_TRUE(ReadFrame(holder, &reply));
  EXPECT_EQ("released", reply);
  close(holder);
  close(polite);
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
  EXPECT_TRUE(AllFreed(server));
}

// The stall time-out applies only to a connection over its output limit: one
// with replies queued under it is closed when idle, not before.
TEST(SocklineLimits, ConnectionsThatStayIdleOrKeepRepliesUnreadAreClosed) {
  struct Case {
    const char* what;
    bool pipeline_unread;  // else connect and send nothing
    Limits limits;
    const char* why;  // as the warning says
  };
  Limits idle = SmallLimits();
  idle.idle_timeout_ms = 200;
  Limits stall = SmallLimits();
  stall.stall_timeout_ms = 200;
  Limits under_limit = SmallLimits();
  under_limit.max_queued_per_connection = size_t{64} << 20;
  under_limit.max_queued_total = size_t{1} << 30;
  under_limit.stall_timeout_ms = 200;
  under_limit.idle_timeout_ms = 1000;
  const Case cases[] = {
      {"idle", false, idle, "it was idle"},
      {"replies unread", true, stall, "it left its replies unread"},
      {"replies unread under the limit", true, under_limit, "it was idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WarningSink warnings;
    std::atomic<int> calls{0};
    Server server(dir.File("s.sock"), BigReplyHandler(&calls), 2);
    server.set->SetLimits(c.limits);
    const int fd = ConnectQuietPeer(server, c.pipeline_unread);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    EXPECT_TRUE(AllFreed(server));
    EXPECT_EQ(server.set->queued_bytes(), 0u);
    // Written once the idle orders are let go, which may be just after.
    EXPECT_TRUE(WaitFor([&] { return warnings.Has(c.why); }));
    EXPECT_TRUE(EndsAfterWhatTheSocketHeld(fd));
  }
}

// Replies of two sizes: "small" gets kSmallReply bytes, more than a socket
// takes at once, "large" gets kLargeReply; anything else is echoed.
constexpr size_t kSmallReply = 512 * 1024;
constexpr size_t kLargeReply = 4 * 1024 * 1024;
std::shared_ptr<sockline::Handler> SizedReplyHandler() {
  return std::make_shared<FnHandler>([](std::shared_ptr<Connection> c, char* data, size_t n) {
    const std::string request(data, n);
    if (request == "small") return c->Send(std::string(kSmallReply, 's')) == 0;
    if (request == "large") return c->Send(std::string(kLargeReply, 'l')) == 0;
    return c->Send(request) == 0;
  });
}

// Reads one reply of `size` bytes of `fill`; false when it did not come whole.
bool ReadsWholeReply(int fd, size_t size, char fill) {
  std::string body;
  return ReadFrame(fd, &body) && body == std::string(size, fill);
}

// The sweep looks past a connection with unread replies whose time is not
// up: one kept under the per-connection limit (never due here, with no idle
// time-out) turned idle first, and one over the limit behind it is still
// closed at its stall time-out. The first gets its reply whole and serves
// on.
TEST(SocklineLimits, AConnectionStalledBehindOneNotDueIsClosed) {
  TempDir dir;
  WarningSink warnings;
  Server server(dir.File("s.sock"), SizedReplyHandler(), 2);
  Limits limits;
  limits.idle_timeout_ms = -1;
  limits.stall_timeout_ms = 200;
  limits.max_queued_per_connection = 1024 * 1024;
  limits.max_queued_total = size_t{1} << 30;
  server.set->SetLimits(limits);
  const int under = RawConnect(server.listener->path());
  ASSERT_GE(under, 0);
  ASSERT_TRUE(WriteAll(under, Frame("small")));
  ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() > 0; }));
  const int over = RawConnect(server.listener->path());
  ASSERT_GE(over, 0);
  ASSERT_TRUE(WriteAll(over, Frame("large")));
  EXPECT_TRUE(WaitFor([&] { return warnings.Has("it left its replies unread"); })) << "the stalled connection stayed";
  EXPECT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
  EXPECT_TRUE(EndsAfterWhatTheSocketHeld(over));
  EXPECT_TRUE(ReadsWholeReply(under, kSmallReply, 's'));
  ASSERT_TRUE(WriteAll(under, Frame("ping")));
  std::string reply;
  EXPECT_TRUE(ReadFrame(under, &reply));
  EXPECT_EQ("ping", reply);
  close(under);
}

// Two connections that never read their replies stall 100 ms apart, and
// nothing else is connected to wake the pollers: each is closed at its own
// stall time-out (the timer fires for the second after it closed the
// first), neither before it. The time-out is long enough against the 100 ms
// that their deadlines, rounded up to the timer step, differ.
TEST(SocklineLimits, ConnectionsStallingApartAreEachClosedAtTheirOwnStallTimeOut) {
  constexpr int64_t kStallMs = 400;
  constexpr auto kApart = std::chrono::milliseconds(100);
  TempDir dir;
  WarningSink warnings;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"), BigReplyHandler(&calls), 2);
  Limits limits = SmallLimits();
  limits.max_queued_total = size_t{1} << 30;
  limits.stall_timeout_ms = kStallMs;
  server.set->SetLimits(limits);
  using Clock = std::chrono::steady_clock;
  std::vector<int> fds;
  std::vector<Clock::time_point> stalled_from;  // no later than the server's idea of it
  for (int i = 0; i < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(kApart);
    stalled_from.push_back(Clock::now());
    fds.push_back(ConnectQuietPeer(server, true));
    ASSERT_GE(fds.back(), 0);
    const size_t held = static_cast<size_t>(i + 1) * limits.max_queued_per_connection;
    ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() >= held; }));
  }
  std::vector<Clock::time_point> closed_at(fds.size());
  std::vector<bool> closed(fds.size(), false);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kGenerousMs);
  while ((!closed[0] || !closed[1]) && Clock::now() < deadline) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || !ShutDownByServer(fds[i])) continue;
      closed[i] = true;
      closed_at[i] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_TRUE(closed[i]) << "never closed";
    EXPECT_GE(closed_at[i] - stalled_from[i], std::chrono::milliseconds(kStallMs)) << "closed before its time";
    EXPECT_TRUE(EndsAfterWhatTheSocketHeld(fds[i]));
  }
  EXPECT_EQ(2u, warnings.Count("it left its replies unread"));
  EXPECT_TRUE(AllFreed(server));
}

// Clients each send all of a message of the largest size but its last byte,
// one after another, more than the input room holds together. The room is
// never over its bound. A sender that stopped is not slow at first (it sent
// all of its request but a byte a moment ago), so the next one waits for
// room; once the pace of the first has fallen to nothing over two windows it
// is the slowest and is closed, and so on: the first senders go, in order,
// as many as needed, and a connection idle longer that holds nothing stays.
// The requests kept arrive whole once finished, and a request on a new
// connection is answered. One poller, so each sender's turn is over before
// the next one's bytes come.
TEST(SocklineLimits, SendersThatStopShortMakeRoomOnceSlowOldestFirst) {
  const std::string frame = Frame(std::string(sockline::kMaxFrameBytes, 'x'));
  const std::string held = frame.substr(0, frame.size() - 1);
  constexpr int kSenders = 5;  // three such requests fit in the room, not four
  RoomServer room(1);
  Server& server = room.server;
  const std::string& path = room.path;
  // Idle longest, holding nothing.
  const int quiet = RawConnect(path);
  ASSERT_GE(quiet, 0);
  std::string reply;
  ASSERT_TRUE(WriteAll(quiet, Frame("ping")) && ReadFrame(quiet, &reply));
  std::vector<int> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(ConnectWide(path));
    ASSERT_GE(senders.back(), 0);
    ASSERT_TRUE(WriteAll(senders.back(), held)) << "sender " << i;
    // Read to its last byte.
    ASSERT_TRUE(WaitFor([&] { return Unread(senders.back()) == 0; })) << "sender " << i;
  }
  int closed = 0;
  for (int fd : senders) {
    if (!ShutDownByServer(fd)) break;
    ++closed;
  }
  EXPECT_EQ(closed, 2);
  for (size_t i = static_cast<size_t>(closed); i < senders.size(); ++i) {
    EXPECT_FALSE(ShutDownByServer(senders[i])) << "sender " << i << " closed after a younger one was kept";
  }
  EXPECT_FALSE(ShutDownByServer(quiet)) << "the quiet connection holding nothing was closed";
  // Written before its peer saw the end.
  EXPECT_GE(room.warnings.Count("closed the connection slowest to finish its request"), 1u);
  for (size_t i = static_cast<size_t>(closed); i < senders.size(); ++i) {
    ASSERT_TRUE(WriteAll(senders[i], frame.substr(frame.size() - 1)));
    ASSERT_TRUE(ReadFrame(senders[i], &reply));
    EXPECT_EQ(std::to_string(sockline::kMaxFrameBytes), reply);
  }
  const int fresh = RawConnect(path);
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(WriteAll(fresh, Frame("ping")) && ReadFrame(fresh, &reply));
  EXPECT_EQ("4", reply);
  EXPECT_TRUE(WriteAll(quiet, Frame("ping")) && ReadFrame(quiet, &reply));
  EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
  close(fresh);
  close(quiet);
  for (int fd : senders) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// Three requests of the largest size being handled hold the room; a fourth
// sent at once waits, reading nothing, instead of being closed, and is
// answered once they are done. The handlers are let go at once, or held
// past two windows of a sender's pace while the fourth waits and judges the
// holders again at every retry: a request being handled is never closed for
// room, whatever its pace, and every reply comes.
TEST(SocklineLimits, ARequestSentAtOnceWaitsForRoomHeldByRequestsBeingHandled) {
  const std::string frame = Frame(std::string(sockline::kMaxFrameBytes, 'x'));
  struct Case {
    const char* what;
    int64_t held_ms;  // the handlers are held this long once the fourth waits
    bool wide;        // the fourth's send buffer: the system's default, or wide
  };
  const Case cases[] = {
      {"the handlers let go at once", 0, false},
      {"the handlers let go at once, a wide send buffer", 0, true},
      {"the handlers held past two pace windows", 3 * sockline::kPaceWindowMs, false},
      {"the handlers held past two pace windows, a wide send buffer", 3 * sockline::kPaceWindowMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(4);
    Server& server = room.server;
    const std::string& path = room.path;
    Gate& gate = room.gate;
    const std::vector<int> busy = HoldInHandlers(path, &gate, 3);
    ASSERT_EQ(3u, busy.size());
    const int sender = ConnectHonest(path, c.wide);
    ASSERT_GE(sender, 0);
    std::atomic<bool> sent{false};
    std::thread writer([&] { sent = WriteAll(sender, frame); });
    EXPECT_TRUE(WaitFor([&] { return server.set->input_waiting() == 1; })) << "the sender never waited for room";
    std::this_thread::sleep_for(std::chrono::milliseconds(c.held_ms));
    for (int fd : busy) EXPECT_FALSE(ShutDownByServer(fd)) << "a connection whose request is being handled was closed";
    EXPECT_FALSE(ShutDownByServer(sender));
    gate.Open();
    std::string reply;
    for (int fd : busy) {
      EXPECT_TRUE(ReadFrame(fd, &reply)) << "the reply of a request being handled was lost";
      EXPECT_EQ(std::to_string(sockline::kMaxFrameBytes), reply);
    }
    writer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_TRUE(ReadFrame(sender, &reply)) << "the request sent at once was closed";
    EXPECT_EQ(std::to_string(sockline::kMaxFrameBytes), reply);
    EXPECT_EQ(0u, room.warnings.Count("sockline: closed"));
    EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
    close(sender);
    for (int fd : busy) close(fd);
    EXPECT_TRUE(AllFreed(server));
  }
}

// Four senders hold requests of the largest size in part and feed them a
// byte every 5 ms, each starting afresh on a new connection once closed:
// three of them hold all the room large requests may take, the fourth waits
// for it. Once three are feeding, 20 requests of 12 MiB, each sent at once on
// a new connection (in one go, or in two halves with a pause), four at a
// time. None of those is closed: the senders
// that trickle are the slowest to finish and make the room (once their
// burst is over two seconds old).
TEST(SocklineLimits, TricklingSendersNeverCostARequestSentAtOnce) {
  constexpr int kTricklers = 4;
  constexpr int kHonestThreads = 4;
  constexpr int kHonestEach = 5;
  constexpr size_t kHonestBytes = size_t{12} << 20;
  const std::string honest_frame = Frame(std::string(kHonestBytes, 'o'));
  // All of it but 4 MiB sent at once.
  const std::string trickle_frame = Frame(std::string(sockline::kMaxFrameBytes, 't'));
  const size_t trickle_burst = trickle_frame.size() - (size_t{4} << 20);
  struct Case {
    const char* what;
    int pause_ms;  // between the two halves of each request sent at once
    bool wide;     // the honest clients' send buffers: the system's default, or wide
  };
  const Case cases[] = {{"sent in one go", 0, false},
                        {"sent in one go, wide send buffers", 0, true},
                        {"sent in two halves 300 ms apart", 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(3);
    Server& server = room.server;
    const std::string& path = room.path;
    std::atomic<bool> done{false};
    std::atomic<int> trickler_closed{0};
    std::atomic<int> feeding{0};
    std::vector<std::thread> tricklers;
    for (int t = 0; t < kTricklers; ++t) {
      tricklers.emplace_back([&] {
        while (!done.load()) {
          const int fd = ConnectWide(path);
          if (fd < 0) continue;
          bool open = WriteAll(fd, trickle_frame.substr(0, trickle_burst));
          if (open) ++feeding;
          for (size_t at = trickle_burst; open && !done.load() && at < trickle_frame.size(); ++at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            open = !ShutDownByServer(fd) && WriteAll(fd, trickle_frame.substr(at, 1));
          }
          if (!open) ++trickler_closed;
          close(fd);
        }
      });
    }
    EXPECT_TRUE(WaitFor([&] { return feeding.load() >= kTricklers - 1; }));
    std::atomic<int> answered{0};
    std::atomic<int> honest_closed{0};
    const size_t half = honest_frame.size() / 2;
    std::vector<std::thread> honest;
    for (int t = 0; t < kHonestThreads; ++t) {
      honest.emplace_back([&] {
        for (int i = 0; i < kHonestEach; ++i) {
          const int fd = ConnectHonest(path, c.wide);
          std::string reply;
          bool sent = fd >= 0 && WriteAll(fd, honest_frame.substr(0, half));
          if (sent && c.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
          sent = sent && WriteAll(fd, honest_frame.substr(half));
          if (sent && ReadFrame(fd, &reply) && reply == std::to_string(kHonestBytes)) {
            ++answered;
          } else {
            ++honest_closed;
          }
          if (fd >= 0) close(fd);
        }
      });
    }
    for (std::thread& t : honest) t.join();
    done = true;
    for (std::thread& t : tricklers) t.join();
    std::cout << c.what << ": requests " << answered.load() << " answered, " << honest_closed.load()
              << " closed; trickling senders closed: " << trickler_closed.load() << std::endl;
    EXPECT_EQ(0, honest_closed.load());
    EXPECT_EQ(kHonestThreads * kHonestEach, answered.load());
    EXPECT_GE(trickler_closed.load(), 1);
    EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
    EXPECT_TRUE(AllFreed(server));
  }
}

// The test above with `crowd` requests of 1 MiB waiting beside the senders.
void SmallRequestsBesideSteadySenders(int crowd) {
  constexpr int kSenders = 4;
  constexpr size_t kChunk = 384 * 1024;
  constexpr auto kEvery = std::chrono::milliseconds(100);  // 3.9 MB/s
  constexpr int kSmallThreads = 4;
  constexpr int kSmallEach = 10;
  constexpr auto kSmallGap = std::chrono::milliseconds(200);
  constexpr auto kSmallFor = std::chrono::milliseconds(2 * sockline::kPaceWindowMs + 200);
  const std::string large = Frame(std::string(sockline::kMaxFrameBytes - 16 * 1024, 's'));
  const std::string small(300, 'h');
  RoomServer room(3);
  Server& server = room.server;
  const std::string& path = room.path;
  std::atomic<bool> done{false};
  // Large requests whose last bytes are being sent or were sent: counted
  // before those bytes go, so a small request answered while none is had
  // no room freed by a large request finishing.
  std::atomic<int> ending{0};
  std::vector<int> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(RawConnect(path));
    ASSERT_GE(senders.back(), 0);
  }
  // The crowd's connections and senders are made first, so that they start
  // at once when let go.
  const std::string crowd_frame = Frame(std::string(size_t{1} << 20, 'c'));
  std::atomic<bool> crowd_go{false};
  std::vector<int> crowd_fds;
  std::vector<std::thread> crowd_senders;
  for (int i = 0; i < crowd; ++i) {
    const int fd = RawConnect(path);
    if (fd < 0) continue;
    crowd_fds.push_back(fd);
    crowd_senders.emplace_back([&crowd_frame, &crowd_go, &done, fd] {
      if (WaitFor([&] { return crowd_go.load() || done.load(); }) && !done.load()) WriteAll(fd, crowd_frame);
    });
  }
  std::vector<std::thread> steady;
  for (int fd : senders) {
    steady.emplace_back([&, fd] {
      // Bounded by the size of the request, whatever happens.
      for (size_t at = 0; at < large.size() && !done.load();) {
        const size_t part = std::min(kChunk, large.size() - at);
        if (at + part == large.size()) ++ending;
        if (!WriteAll(fd, large.substr(at, part))) return;
        at += part;
        std::this_thread::sleep_for(kEvery);
      }
      std::string reply;
      if (!done.load()) ReadFrame(fd, &reply);
    });
  }
  // Three hold the room large requests may take; the fourth waits for it.
  const bool filled = WaitFor([&] { return server.set->input_bytes() >= 3 * (large.size() - 64 * 1024); });
  EXPECT_TRUE(filled) << server.set->input_bytes() << " bytes held";
  // The crowd, each sending all of its request at once; what the room left
  // beside the three (12 MiB) takes a few of them and the first bytes of
  // others, the rest wait (at any moment, those whose first bytes were
  // read may be on their way back to the line).
  crowd_go = true;
  if (crowd > 0) {
    EXPECT_TRUE(WaitFor([&] { return server.set->input_waiting() >= static_cast<size_t>(crowd) / 2; }));
  }
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  std::atomic<int64_t> slowest_ms{0};
  std::vector<std::thread> small_clients;
  for (int t = 0; t < kSmallThreads && filled; ++t) {
    small_clients.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + kSmallFor;
      for (int i = 0; i < kSmallEach && std::chrono::steady_clock::now() < until; ++i) {
        const auto began = std::chrono::steady_clock::now();
        ++sent;
        BlockingClient client;
        std::string reply;
        if (client.Start(path, Opts()) && client.SendAndReceive(small, &reply) == 0 &&
            reply == std::to_string(small.size()) && ending.load() == 0) {
          ++answered;
        }
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began).count();
        for (int64_t was = slowest_ms.load(); ms > was && !slowest_ms.compare_exchange_weak(was, ms);) {
        }
        std::this_thread::sleep_for(kSmallGap);
      }
    });
  }
  for (std::thread& t : small_clients) t.join();
  std::cout << "small requests answered while the large senders held the room: " << answered.load() << " of "
            << sent.load() << ", the slowest in " << slowest_ms.load() << " ms; input waiting: "
            << server.set->input_waiting() << std::endl;
  EXPECT_GE(sent.load(), filled ? kSmallThreads : 0);
  EXPECT_EQ(sent.load(), answered.load());
  // (A sender the machine slows below its pace may be closed as slow: the
  // rule's doing, not what this test is about.)
  EXPECT_LE(room.sampler.most(), sockline::kMaxInputBytes);
  done = true;
  for (int fd : senders) shutdown(fd, SHUT_RDWR);  // a sender waiting to write gives up at once
  for (std::thread& t : steady) t.join();
  for (int fd : crowd_fds) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : crowd_senders) t.join();
  for (int fd : senders) close(fd);
  for (int fd : crowd_fds) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// Four clients keep requests of nearly the largest size in flight at a
// steady 3.9 MB/s, so each request takes seconds and none of them is
// slow; four such requests would fill the input room all but a few bytes.
// Large requests leave room to small ones, so three of them take their room
// and the fourth waits, and heartbeat-sized requests sent on new connections
// beside them for over two seconds (past two windows of the senders' pace,
// while the fourth judges them at every retry) are each answered while the
// steady senders still hold the room
// (a fault that lets small requests wait behind large ones would keep them
// until a large request finished, seconds later). A column adds a crowd of
// 80 requests of 1 MiB, each sent at once on a connection of its own just
// before the small ones: they wait for room too, and what a waiter holds
// (the first bytes of its request, read out of the line) is never of the
// room small requests have (80 first reads of 64 KiB would take it all).
TEST(SocklineLimits, SmallRequestsAreAnsweredWhileSteadyLargeSendersFillTheRoom) {
  struct Case {
    const char* what;
    int crowd;
  };
  const Case cases[] = {{"steady senders alone", 0}, {"beside a crowd of 80 requests of 1 MiB", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallRequestsBesideSteadySenders(c.crowd);
  }
}

// A connection shut down by a failed send no longer counts the replies it
// had queued, at once, before a poller drops it: the only poller is held in
// a handler throughout.
TEST(SocklineLimits, AConnectionShutDownByAFailedSendNoLongerCountsItsQueuedReplies) {
  TempDir dir;
  Gate gate;
  std::mutex mu;
  std::shared_ptr<Connection> kept;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  const std::string request(data, n);
                  if (request == "hold") {
                    gate.Wait();
                    return c->Send("released") == 0;
                  }
                  {
                    std::lock_guard<std::mutex> lock(mu);
                    kept = c;
                  }
                  return c->Send(std::string(kLargeReply, 'q')) == 0;  // more than the socket takes
                }),
                1);
  Limits limits = NoTimeOuts();
  limits.max_queued_per_connection = size_t{64} << 20;
  server.set->SetLimits(limits);
  const int unread = RawConnect(server.listener->path());
  ASSERT_GE(unread, 0);
  ASSERT_TRUE(WriteAll(unread, Frame("queue")));
  ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() > 0; }));
  const int holder = RawConnect(server.listener->path());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(WriteAll(holder, Frame("hold")));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu);
    conn = kept;
  }
  ASSERT_NE(nullptr, conn);
  EXPECT_EQ(EMSGSIZE, conn->Send(std::string(sockline::kMaxFrameBytes + 1, 'o')));
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(0u, server.set->queued_bytes()) << "the replies of a connection shut down still count";
  gate.Open();
  std::string reply;
  EXPECT_TRUE(ReadFrame(holder, &reply));
  EXPECT_EQ("released", reply);
  EXPECT_TRUE(EndsAfterWhatTheSocketHeld(unread));
  conn.reset();
  {
    std::lock_guard<std::mutex> lock(mu);
    kept.reset();
  }
  close(holder);
  EXPECT_TRUE(AllFreed(server));
}

// What the input buffers hold counts toward the bound as it grows, and an
// emptied buffer is given back at the end of its turn, while its connection
// stays open. A request is sent in pieces, each read to its last byte
// before the next; after the last, its reply comes.
TEST(SocklineLimits, InputBytesCountWhatBuffersHoldAndEmptiedOnesAreGivenBack) {
  struct Case {
    const char* what;
    size_t request_bytes;
    std::vector<size_t> pieces;  // bytes of the frame sent in turn, before its rest
  };
  const Case cases[] = {
      {"a small request, the second piece added to the first", 60000, {20000, 20000}},
      {"a small request whose emptied buffer would keep its memory", 30000, {10000}},
      {"a large request, read straight into its buffer", size_t{8} << 20, {3 << 20, 2 << 20}},
      {"a request sent whole", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomServer room(1);
    Server& server = room.server;
    const int fd = ConnectWide(room.path);
    ASSERT_GE(fd, 0);
    const std::string frame = Frame(std::string(c.request_bytes, 'p'));
    size_t sent = 0;
    for (size_t piece : c.pieces) {
      ASSERT_TRUE(WriteAll(fd, frame.substr(sent, piece)));
      sent += piece;
      ASSERT_TRUE(WaitFor([&] { return Unread(fd) == 0; }));
      // The turn that read it may still run: wait for it to end.
      EXPECT_TRUE(WaitFor([&] { return server.set->input_bytes() >= sent; }))
          << server.set->input_bytes() << " bytes counted for " << sent << " held";
    }
    std::string reply;
    ASSERT_TRUE(WriteAll(fd, frame.substr(sent)) && ReadFrame(fd, &reply));
    EXPECT_EQ(std::to_string(c.request_bytes), reply);
    EXPECT_TRUE(WaitFor([&] { return server.set->input_bytes() == 0; }))
        << server.set->input_bytes() << " bytes kept by an emptied buffer";
    EXPECT_EQ(1u, server.Connections());
    close(fd);
  }
}

// A request that arrives while every poller is held in a handler, after its
// connection's idle time is up, makes the connection busy, not idle: the
// poller let go first runs the timer (due before the request came), then
// serves the request, which is answered. The pollers are let go one at a
// time, so the first meets the timer and the request in the order they came.
TEST(SocklineLimits, ARequestArrivedWhileEveryPollerIsHeldIsAnsweredNotTimedOut) {
  constexpr int64_t kIdleMs = 200;
  for (size_t pollers : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(std::to_string(pollers) + " poller(s)");
    TempDir dir;
    std::vector<Gate> gates(pollers);
    Server server(dir.File("s.sock"),
                  std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                    const std::string request(data, n);
                    if (request.rfind("hold", 0) == 0) {
                      gates.at(std::stoul(request.substr(4))).Wait();
                      return c->Send("released") == 0;
                    }
                    return c->Send(request) == 0;
                  }),
                  pollers);
    Limits limits = SmallLimits();
    limits.idle_timeout_ms = kIdleMs;
    server.set->SetLimits(limits);
    const int kept = RawConnect(server.listener->path());
    ASSERT_GE(kept, 0);
    std::string reply;
    ASSERT_TRUE(WriteAll(kept, Frame("first")));
    ASSERT_TRUE(ReadFrame(kept, &reply));
    std::vector<int> holders;
    for (size_t i = 0; i < pollers; ++i) {
      holders.push_back(RawConnect(server.listener->path()));
      ASSERT_GE(holders.back(), 0);
      ASSERT_TRUE(WriteAll(holders.back(), Frame("hold" + std::to_string(i))));
      ASSERT_TRUE(gates[i].AwaitWaiting(1));
    }
    // Well past the idle time-out and its step: the timer is due before the
    // request comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIdleMs));
    ASSERT_TRUE(WriteAll(kept, Frame("second")));
    for (size_t i = 0; i < pollers; ++i) {
      gates[i].Open();
      ASSERT_TRUE(ReadFrame(holders[i], &reply));
      EXPECT_EQ("released", reply);
      if (i == 0) {
        EXPECT_TRUE(ReadFrame(kept, &reply)) << "the connection was closed with its request unanswered";
        EXPECT_EQ("second", reply);
      }
    }
    for (int fd : holders) close(fd);
    close(kept);
  }
}

// Nothing but time passes, and nothing else wakes a poller: the connection
// is closed when its time is up all the same. Three pollers waking every
// second would go to sleep again some fifteen times or more; the timer fires
// once or twice (its deadline, rounded up to the step, and a look at the
// limits just set). Only the pollers' own sleeps count: a busy machine
// taking the processor away from them does not.
TEST(SocklineLimits, TimeOutsFireWithNoPollerWakingBeforeThem) {
  struct Case {
    const char* what;
    bool pipeline_unread;  // else connect and send nothing
    Limits limits;
  };
  Limits idle = SmallLimits();
  idle.idle_timeout_ms = 5000;
  Limits stall = SmallLimits();
  stall.stall_timeout_ms = 5000;
  const Case cases[] = {{"idle", false, idle}, {"replies unread", true, stall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::atomic<int> calls{0};
    Server server(dir.File("s.sock"), BigReplyHandler(&calls), 3);
    server.set->SetLimits(c.limits);
    const int fd = ConnectQuietPeer(server, c.pipeline_unread);
    ASSERT_GE(fd, 0);
    if (c.pipeline_unread) {
      ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() >= c.limits.max_queued_per_connection; }));
    }
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    // The pollers are done with what came before (within the bound below).
    int64_t before = PollerSleeps();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int64_t now = PollerSleeps();
      if (now == before) break;
      before = now;
    }
    const uint64_t runs_before = server.set->timer_runs();
    EXPECT_TRUE(AllFreed(server));
    const int64_t sleeps = PollerSleeps() - before;
    EXPECT_LE(sleeps, 10) << "the pollers woke while nothing but time passed";
    EXPECT_LE(server.set->timer_runs() - runs_before, 2u) << "the timer fired while nothing but time passed";
    EXPECT_TRUE(EndsAfterWhatTheSocketHeld(fd));
  }
}

// A hundred idle connections, each falling due at its own millisecond: the
// timer fires (and looks at every connection) about once per step of an
// eighth of the time-out, not once per connection. The bound follows the
// time the whole run took, so a slow machine only widens it. Each look names
// a few of the connections it closes and counts the rest in one line.
TEST(SocklineLimits, ConnectionsFallingDueCloseTogetherShareTheTimer) {
  constexpr int64_t kIdleMs = 800;
  constexpr int64_t kStepMs = kIdleMs / 8;
  constexpr int kConnections = 100;
  TempDir dir;
  WarningSink warnings;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"), BigReplyHandler(&calls), 2);
  Limits limits = SmallLimits();
  limits.idle_timeout_ms = kIdleMs;
  server.set->SetLimits(limits);
  ASSERT_TRUE(WaitFor([&] { return server.set->timer_runs() >= 1; }));  // the look at the new limits
  const uint64_t runs_before = server.set->timer_runs();
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(RawConnect(server.listener->path()));
    ASSERT_GE(fds.back(), 0);
    // At least two milliseconds apart, so no two fall due together.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(AllFreed(server));
  const int64_t took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  const uint64_t runs = server.set->timer_runs() - runs_before;
  std::cout << runs << " timer runs for " << kConnections << " connections in " << took_ms << " ms\n";
  EXPECT_LE(runs, static_cast<uint64_t>(took_ms / kStepMs + 3));
  // At most 8 named and one count per look.
  EXPECT_LE(warnings.Count("it was idle"), 8 * runs);
  EXPECT_LE(warnings.Count("more connection(s) in this pass"), runs);
  EXPECT_TRUE(WaitFor([&] { return warnings.Count("it was idle") >= 1; }));
  for (int fd : fds) EXPECT_TRUE(EndsAfterWhatTheSocketHeld(fd));
}

// Activity keeps a connection open past its idle time-out: requests read,
// and replies written, whether at once or as the peer takes them. The peer
// acts every 10 ms against a 3 s time-out, so only a stall of nearly 3 s on
// a loaded machine could close the connection; each case goes on until it
// has lasted longer than the time-out and its rounding step.
TEST(SocklineLimits, ABusyConnectionStaysOpenPastTheIdleTimeOut) {
  enum class Traffic { kRequests, kRepliesPushed, kLargeReplyReadSlowly };
  struct Case {
    const char* what;
    Traffic traffic;
  };
  const Case cases[] = {
      {"requests and replies", Traffic::kRequests},
      {"replies sent by the server alone", Traffic::kRepliesPushed},
      {"a large reply the peer reads slowly", Traffic::kLargeReplyReadSlowly},
  };
  constexpr int64_t kIdleMs = 3000;
  constexpr auto kGap = std::chrono::milliseconds(10);
  constexpr auto kLasts = std::chrono::milliseconds(kIdleMs + kIdleMs / 2);
  constexpr int kMostSteps = 2000;  // bounds each loop whatever the clock does
  constexpr size_t kLarge = 15 * 1024 * 1024;
  constexpr size_t kSlowRead = 16 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Connection> kept;
    Server server(dir.File("s.sock"),
                  std::make_shared<FnHandler>([&](std::shared_ptr<Connection> conn, char* data, size_t n) {
                    const std::string request(data, n);
                    if (request == "push") {
                      std::lock_guard<std::mutex> lock(mu);
                      kept = std::move(conn);
                      cv.notify_all();
                      return true;
                    }
                    return conn->Send(request == "large" ? std::string(kLarge, 'L') : request) == 0;
                  }),
                  2);
    Limits limits;
    limits.idle_timeout_ms = kIdleMs;
    server.set->SetLimits(limits);
    const auto began = std::chrono::steady_clock::now();
    const auto lasted = [&] { return std::chrono::steady_clock::now() - began > kLasts; };
    switch (c.traffic) {
      case Traffic::kRequests: {
        BlockingClient client;
        ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
        std::string reply;
        for (int i = 0; i < kMostSteps && !lasted(); ++i) {
          ASSERT_EQ(0, client.SendAndReceive("ping", &reply)) << i;
          std::this_thread::sleep_for(kGap);
        }
        break;
      }
      case Traffic::kRepliesPushed: {
        const int fd = RawConnect(server.listener->path());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("push")));
        std::shared_ptr<Connection> conn;
        {
          std::unique_lock<std::mutex> lock(mu);
          ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [&] { return kept != nullptr; }));
          conn = std::move(kept);
        }
        std::string reply;
        for (int i = 0; i < kMostSteps && !lasted(); ++i) {
          ASSERT_EQ(0, conn->Send("tick")) << i;
          ASSERT_TRUE(ReadFrame(fd, &reply)) << i;
          EXPECT_EQ("tick", reply);
          std::this_thread::sleep_for(kGap);
        }
        close(fd);
        break;
      }
      case Traffic::kLargeReplyReadSlowly: {
        const int fd = RawConnect(server.listener->path());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("large")));
        std::string reply(sockline::kFrameHeaderBytes + kLarge, '\0');
        size_t off = 0;
        // Slowly until the case has lasted long enough, then the rest at once.
        for (int i = 0; i < kMostSteps && !lasted() && off < reply.size(); ++i) {
          const size_t part = std::min(kSlowRead, reply.size() - off);
          ASSERT_EQ(static_cast<ssize_t>(part), ReadFull(fd, &reply[off], part)) << off;
          off += part;
          std::this_thread::sleep_for(kGap);
        }
        EXPECT_TRUE(lasted()) << "the reply was read before the idle time-out passed";
        ASSERT_EQ(static_cast<ssize_t>(reply.size() - off), ReadFull(fd, &reply[off], reply.size() - off));
        EXPECT_EQ(kLarge, sockline::DecodeFrameHeader(reply.data()));
        EXPECT_TRUE(reply.substr(sockline::kFrameHeaderBytes) == std::string(kLarge, 'L'));
        close(fd);
        break;
      }
    }
    EXPECT_TRUE(lasted());
  }
}

// Reads one line from a pipe, waiting at most kGenerousMs for each byte.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (Readable(fd) && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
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
    // Use up every descriptor but the three the poller set needs for its own
    // epoll, wake-up and timer descriptors: no reserve descriptor is left.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 3 && !fillers.empty(); ++i) {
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
