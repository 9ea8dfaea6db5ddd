// The connection cap of a poller set: a flood of connections beyond it, and
// which connection makes room for a new one.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockline/room_lines.h"
#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::Connection;
using sockline::Limits;
using namespace sockline_test;

constexpr size_t kBigReply = 4 * 1024 * 1024;
constexpr size_t kHugeReply = 12 * 1024 * 1024;

// Answers "version" and "heartbeat" at once, holds "hold" on the gate (and
// "hold2" on the second gate), and answers "big" with kBigReply bytes,
// "huge" with kHugeReply.
std::shared_ptr<sockline::Handler> ControlHandler(Gate* gate, Gate* second = nullptr) {
  return std::make_shared<FnHandler>([gate, second](std::shared_ptr<Connection> c, char* data, size_t n) {
    const std::string request(data, n);
    if (request == "hold" || (request == "hold2" && second != nullptr)) {
      (request == "hold" ? gate : second)->Wait();
      return c->Send("released") == 0;
    }
    if (request == "big") return c->Send(std::string(kBigReply, 'b')) == 0;
    if (request == "huge") return c->Send(std::string(kHugeReply, 'h')) == 0;
    if (request == "version") return c->Send("v1") == 0;
    if (request == "heartbeat") return c->Send("alive") == 0;
    return c->Send("unknown") == 0;
  });
}

Limits CapOf(size_t cap) {
  Limits limits;
  limits.idle_timeout_ms = -1;
  limits.stall_timeout_ms = -1;
  limits.max_connections = cap;
  return limits;
}

// One exchange on a connection of its own: the reply, or "" when the
// server closed the connection first.
std::string ExchangeOnNew(const std::string& path, const std::string& request) {
  const int fd = RawConnect(path);
  if (fd < 0) return std::string();
  std::string reply;
  if (!WriteAll(fd, Frame(request)) || !ReadFrame(fd, &reply)) reply.clear();
  close(fd);
  return reply;
}

std::string Exchange(int fd, const std::string& request) {
  std::string reply;
  if (!WriteAll(fd, Frame(request)) || !ReadFrame(fd, &reply)) return std::string();
  return reply;
}

// Opens a gate when it goes, so a test that ends early never leaves the
// server's pollers held as it stops.
struct OpensOnExit {
  Gate* gate;
  ~OpensOnExit() { gate->Open(); }
};

// How long a new connection waiting at the cap is looked at: it must see
// neither a reply nor its end meanwhile.
constexpr int kWaitingLooked = 100;

// True when the server closed `fd`: the stream ends after whatever the socket
// held of replies.
bool ClosedByServer(int fd) {
  std::string body;
  while (ReadFrame(fd, &body)) {
  }
  return ReadsEndOfStream(fd);
}

// A flooder opens connections as fast as it can (sending nothing) and keeps
// the last 200 open, until a keeper has sent its heartbeats and a client
// its version requests, each on a new connection; every one of these must
// have run while the flood went on. The set never holds more than its cap,
// the oldest flood connections are closed by the server, every heartbeat and
// version request is answered, and the cap warning is written at most once
// per interval, however many connections it closed. A new connection is
// idle until its request arrives: should the flood bring a cap's worth of
// newer connections between a connect and its request (a thread of the
// test held up that long), the server closes it, and the client tries once
// more.
TEST(SocklineConnectionCap, AFloodPastTheCapLeavesHeartbeatsAndVersionsAnswered) {
  constexpr size_t kCap = 64;
  constexpr size_t kKeptByFlooder = 200;
  constexpr auto kMostFlood = std::chrono::seconds(60);  // bounds the flood whatever happens
  constexpr int64_t kConnectLimitMs = 1000;  // a connect queued behind the flood gives up after this
  constexpr int kExchanges = 25;
  constexpr int kAttempts = 3;
  constexpr int64_t kCapWarningIntervalMs = 10000;
  constexpr int kAcceptQueue = 16;
  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Server server(dir.File("s.sock"), ControlHandler(&gate), 3);
  server.set->SetLimits(CapOf(kCap));
  EXPECT_EQ(kCap, server.set->max_connections());
  const std::string path = server.listener->path();
  // A short accept queue, so the flood reaches the server instead of
  // waiting in the kernel's queue (connections closed there before the
  // server accepts them never count against the cap).
  ASSERT_EQ(0, listen(server.listener->fd(), kAcceptQueue));

  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::atomic<size_t> most_held{0};
  std::deque<int> kept;  // the flooder's, then the test's once it joined
  std::thread flooder([&] {
    while (!done.load() && std::chrono::steady_clock::now() - began < kMostFlood) {
      const int fd = sockline::ConnectUnix(path, kConnectLimitMs);
      if (fd < 0) continue;
      ++opened;
      kept.push_back(fd);
      if (kept.size() > kKeptByFlooder) {
        close(kept.front());
        kept.pop_front();
      }
      const size_t held = server.Connections();
      if (held > most_held.load()) most_held.store(held);
    }
    flooding = false;
  });
  // The flood is well past the cap before the first exchange.
  ASSERT_TRUE(WaitFor([&] { return opened.load() >= static_cast<int>(kKeptByFlooder) || !flooding.load(); }));
  int retried = 0;
  int after_flood = 0;
  for (int i = 0; i < kExchanges; ++i) {
    for (const auto& expected : {std::make_pair("heartbeat", "alive"), std::make_pair("version", "v1")}) {
      const bool flood_before = flooding.load();
      std::string reply;
      for (int attempt = 0; attempt < kAttempts && reply.empty(); ++attempt) {
        reply = ExchangeOnNew(path, expected.first);
        if (reply.empty()) ++retried;
      }
      EXPECT_EQ(expected.second, reply) << expected.first << " " << i;
      if (!flood_before || !flooding.load()) ++after_flood;
    }
  }
  done = true;
  flooder.join();
  const int64_t took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::cout << "flood of " << opened.load() << " connections in " << took_ms << " ms; " << retried
            << " exchange(s) tried again\n";
  EXPECT_EQ(0, after_flood) << "exchanges that did not run while the flood went on";
  EXPECT_GE(opened.load(), static_cast<int>(kKeptByFlooder));
  EXPECT_LE(most_held.load(), kCap) << "the set held more connections than its cap";
  EXPECT_LE(server.Connections(), kCap);
  // Once when the cap first closed a connection, then at most once per
  // interval: not a line per connection.
  const size_t cap_lines = warnings.Count("at the cap of 64 connections");
  EXPECT_GE(cap_lines, 1u);
  EXPECT_LE(cap_lines, static_cast<size_t>(1 + took_ms / kCapWarningIntervalMs));

  // The oldest the flooder kept were closed to make room.
  ASSERT_EQ(kKeptByFlooder, kept.size());
  for (size_t i = 0; i < kCap; ++i) {
    if (!ReadsEndOfStream(kept[i])) {
      ADD_FAILURE() << "the flooder's connection " << i << " of " << kept.size() << " is still open";
      break;
    }
  }
  // The newest connections are served, each with its own request.
  std::vector<int> newest;
  for (int i = 0; i < 16; ++i) {
    newest.push_back(RawConnect(path));
    ASSERT_GE(newest.back(), 0);
  }
  for (int fd : newest) EXPECT_EQ("v1", Exchange(fd, "version"));
  EXPECT_LE(server.Connections(), kCap);
  for (int fd : newest) close(fd);
  for (int fd : kept) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// Which connection makes room at the cap: only an idle one (no request being
// handled; a request partly received does not count; replies left untaken
// count once they waited kUnreadRepliesAgeMs), the one idle longest; with
// none idle the new connection waits for room unanswered (taking no place
// once its client gives up), and the others go on.
TEST(SocklineConnectionCap, OnlyTheIdleLongestMakesRoomForANewConnection) {
  struct Case {
    const char* what;
    size_t cap;
    size_t pollers;
    // Opens the connections already there (the test closes them) and brings
    // them to the state under test.
    std::function<void(const Server&, Gate*, std::vector<int>*)> prepare;
    int closed_to_make_room;  // index of the connection closed, -1: the new one waits
    // Checks the connections that stay, after the new one came.
    std::function<void(const Server&, Gate*, const std::vector<int>&)> after;
  };
  const auto open_n = [](const Server& s, size_t n, std::vector<int>* fds) {
    for (size_t i = 0; i < n; ++i) {
      fds->push_back(RawConnect(s.listener->path()));
      ASSERT_GE(fds->back(), 0);
    }
  };
  // The `n`-th connection (from 0) to leave a "big" reply untaken sends its
  // request on `fd`; far more than a socket buffer of it stays queued.
  const auto leave_big_unread = [](const Server& s, int fd, size_t n) {
    ASSERT_TRUE(WriteAll(fd, Frame("big")));
    ASSERT_TRUE(WaitFor([&] { return s.set->queued_bytes() >= (n + 1) * (kBigReply - 1024 * 1024); }));
  };
  const auto age_unread = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(sockline::kUnreadRepliesAgeMs + 100));
  };
  // The second connection takes its big reply whole and is served on.
  const auto second_takes_big_reply = [](const Server&, Gate*, const std::vector<int>& fds) {
    std::string reply;
    ASSERT_TRUE(ReadFrame(fds[1], &reply));
    EXPECT_EQ(kBigReply, reply.size());
    EXPECT_EQ("v1", Exchange(fds[1], "version"));
  };
  const Case cases[] = {
      {"every connection has its request being handled", 2, 3,
       [&](const Server& s, Gate* gate, std::vector<int>* fds) {
         open_n(s, 2, fds);
         for (int fd : *fds) ASSERT_TRUE(WriteAll(fd, Frame("hold")));
         ASSERT_TRUE(gate->AwaitWaiting(2));
       },
       -1,
       [](const Server&, Gate* gate, const std::vector<int>& fds) {
         gate->Open();
         std::string reply;
         for (int fd : fds) {
           ASSERT_TRUE(ReadFrame(fd, &reply));
           EXPECT_EQ("released", reply);
           EXPECT_EQ("v1", Exchange(fd, "version"));
         }
       }},
      {"replies left untaken past the age: the one waiting longest goes", 2, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 2, fds);
         // The first's from before the second's.
         for (size_t i = 0; i < fds->size(); ++i) leave_big_unread(s, (*fds)[i], i);
         age_unread();
       },
       0, second_takes_big_reply},
      {"replies left untaken past the age, requests of it waiting behind them: it goes all the same", 1, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 1, fds);
         std::string pipelined = Frame("big");
         for (int i = 0; i < 2000; ++i) pipelined += Frame("version");
         ASSERT_TRUE(WriteAll(fds->front(), pipelined));
         ASSERT_TRUE(WaitFor([&] { return s.set->queued_bytes() >= kBigReply - 1024 * 1024; }));
         age_unread();
       },
       0, [](const Server&, Gate*, const std::vector<int>&) {}},
      {"a request partly received", 1, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 1, fds);
         ASSERT_TRUE(WriteAll(fds->front(), Frame("version").substr(0, 6)));
         ASSERT_TRUE(WaitFor([&] { return s.Connections() == 1; }));
       },
       0, [](const Server&, Gate*, const std::vector<int>&) {}},
      {"a quiet connection idle longer than one whose replies waited past the age: the quiet one goes", 2, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 2, fds);
         ASSERT_EQ("v1", Exchange((*fds)[0], "version"));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         leave_big_unread(s, (*fds)[1], 0);
         age_unread();
       },
       0, second_takes_big_reply},
      {"replies that waited past the age, longer than a quiet connection: the unread one goes", 2, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 2, fds);
         leave_big_unread(s, (*fds)[0], 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         ASSERT_EQ("v1", Exchange((*fds)[1], "version"));
         age_unread();
       },
       0,
       [](const Server&, Gate*, const std::vector<int>& fds) { EXPECT_EQ("v1", Exchange(fds[1], "version")); }},
      {"two idle connections: the one quiet longer goes", 2, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 2, fds);
         ASSERT_EQ("v1", Exchange((*fds)[0], "version"));
         // The clock moves on between the two last replies, however fast.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         ASSERT_EQ("v1", Exchange((*fds)[1], "version"));
       },
       0,
       [](const Server&, Gate*, const std::vector<int>& fds) { EXPECT_EQ("v1", Exchange(fds[1], "version")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), ControlHandler(&gate), c.pollers);
    server.set->SetLimits(CapOf(c.cap));
    std::vector<int> fds;
    c.prepare(server, &gate, &fds);
    if (HasFatalFailure()) {
      gate.Open();
      for (int fd : fds) close(fd);
      return;
    }
    int fresh = RawConnect(server.listener->path());
    ASSERT_GE(fresh, 0);
    if (c.closed_to_make_room < 0) {
      EXPECT_TRUE(QuietFor(fresh, kWaitingLooked)) << "the new connection was answered or closed";
      close(std::exchange(fresh, -1));
    } else {
      EXPECT_EQ("v1", Exchange(fresh, "version"));
      EXPECT_TRUE(ClosedByServer(fds[static_cast<size_t>(c.closed_to_make_room)]));
    }
    c.after(server, &gate, fds);
    EXPECT_LE(server.Connections(), c.cap);
    gate.Open();
    if (fresh >= 0) close(fresh);
    for (int fd : fds) close(fd);
  }
}

// A new connection whose client has not sent its first bytes yet, just
// after its connect (a busy machine holds a client up between its connect
// and its first write), is not closed as idle at the cap, though idle
// longest: the connection idle next longest pays, and the new one's
// request, sent after, is answered. Once open kFirstBytesGraceMs with
// nothing sent, it counts like any other idle connection.
TEST(SocklineConnectionCap, ANewConnectionIsGivenAMomentForItsFirstBytes) {
  const struct {
    const char* what;
    int wait_ms;  // before the newcomer comes
    bool first_stays;
  } cases[] = {
      {"within the grace", 0, true},
      {"after the grace", static_cast<int>(sockline::kFirstBytesGraceMs) + 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), ControlHandler(&gate), 2);
    server.set->SetLimits(CapOf(2));
    const std::string& path = server.listener->path();
    const auto opened = std::chrono::steady_clock::now();
    const int first = RawConnect(path);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    const int kept = RawConnect(path);
    ASSERT_GE(kept, 0);
    ASSERT_EQ("v1", Exchange(kept, "version"));  // idle since, later than the first's accept
    std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
    EXPECT_EQ("v1", ExchangeOnNew(path, "version")) << "the newcomer was not served";
    const auto elapsed = std::chrono::steady_clock::now() - opened;
    if (c.first_stays && elapsed >= std::chrono::milliseconds(sockline::kFirstBytesGraceMs)) {
      std::cout << c.what << ": the machine held the test up past the grace, "
                << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms" << std::endl;
    } else if (c.first_stays) {
      EXPECT_TRUE(WaitFor([&] { return ShutDownByServer(kept); })) << "the connection idle next longest did not pay";
      EXPECT_FALSE(ShutDownByServer(first)) << "a new connection was closed before its first bytes could come";
      EXPECT_EQ("v1", Exchange(first, "version"));
    } else {
      EXPECT_TRUE(WaitFor([&] { return ShutDownByServer(first); })) << "one that sent nothing for the grace stayed";
      EXPECT_FALSE(ShutDownByServer(kept));
    }
    close(first);
    close(kept);
    EXPECT_TRUE(AllFreed(server));
  }
}

// At the cap with none the rules let close (both connections' requests are
// being handled), a new connection waits for room, its request unread: it
// and the one behind it in the listen queue are served once connections
// turn idle, each in the place of one idle then; one whose client hangs up
// meanwhile takes no place; one that waited kMostCapWaitMs is closed, and a
// new one after it is closed at once, until room is made again: once it
// is, a new connection at the cap with none to close waits again.
TEST(SocklineConnectionCap, ANewConnectionWithNoneToCloseWaitsForRoom) {
  enum class Then { kRoomFrees, kClientHangsUp, kWaitsTooLong };
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"room frees", Then::kRoomFrees},
      {"its client hangs up", Then::kClientHangsUp},
      {"it waits too long", Then::kWaitsTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WarningSink warnings;
    Gate gate;
    Gate second;
    // A third poller, free, looks for room.
    Server server(dir.File("s.sock"), ControlHandler(&gate, &second), 3);
    const OpensOnExit open_gate{&gate};  // the handlers let go before the server stops
    const OpensOnExit open_second{&second};
    server.set->SetLimits(CapOf(2));
    const std::string& path = server.listener->path();
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(RawConnect(path));
      ASSERT_GE(held.back(), 0);
      ASSERT_TRUE(WriteAll(held.back(), Frame("hold")));
    }
    ASSERT_TRUE(gate.AwaitWaiting(2));
    int waiting = RawConnect(path);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(WriteAll(waiting, Frame("version")));
    EXPECT_TRUE(QuietFor(waiting, kWaitingLooked)) << "the new connection was answered or closed";
    std::string reply;
    switch (c.then) {
      case Then::kRoomFrees: {
        const int behind = RawConnect(path);
        ASSERT_GE(behind, 0);
        ASSERT_TRUE(WriteAll(behind, Frame("heartbeat")));
        gate.Open();
        for (int fd : held) {
          EXPECT_TRUE(ReadFrame(fd, &reply));
          EXPECT_EQ("released", reply);
        }
        // Each in the place of a connection then idle longest (which, a
        // busy machine decides: a held one, or the first new one served).
        EXPECT_TRUE(ReadFrame(waiting, &reply));
        EXPECT_EQ("v1", reply);
        EXPECT_TRUE(ReadFrame(behind, &reply));
        EXPECT_EQ("alive", reply);
        EXPECT_LE(server.Connections(), 2u);
        EXPECT_EQ(0u, warnings.Count(sockline::RoomLines::kCapRefusedLead));
        close(behind);
        break;
      }
      case Then::kClientHangsUp:
        close(std::exchange(waiting, -1));
        gate.Open();
        for (int fd : held) {
          EXPECT_TRUE(ReadFrame(fd, &reply));
          EXPECT_EQ("released", reply);
          EXPECT_EQ("v1", Exchange(fd, "version")) << "a connection was closed for one that hung up";
        }
        EXPECT_EQ(0u, warnings.Count(sockline::RoomLines::kCapClosedLead));
        break;
      case Then::kWaitsTooLong: {
        EXPECT_FALSE(QuietFor(waiting, 3 * static_cast<int>(sockline::kMostCapWaitMs))) << "never closed";
        EXPECT_TRUE(ReadsEndOfStream(waiting));
        EXPECT_GE(warnings.Count(sockline::RoomLines::kCapRefusedLead), 1u);
        const int next = RawConnect(path);
        ASSERT_GE(next, 0);
        static_cast<void>(WriteAll(next, Frame("version")));  // it may be closed already
        EXPECT_FALSE(QuietFor(next, static_cast<int>(sockline::kMostCapWaitMs) / 2)) << "it waited too";
        EXPECT_TRUE(ReadsEndOfStream(next));
        close(next);
        gate.Open();
        for (int fd : held) {
          EXPECT_TRUE(ReadFrame(fd, &reply));
          EXPECT_EQ("released", reply);
        }
        // The held connections turn idle as their turns end, a moment after
        // their replies: until then a new connection finds none to close and
        // is still refused at once.
        EXPECT_TRUE(WaitFor([&] { return ExchangeOnNew(path, "version") == "v1"; }))
            << "room made, a new connection is served";
        // At the cap again with none to close: the next new connection
        // waits, as the first did.
        for (int& fd : held) {
          close(fd);
          fd = RawConnect(path);
          ASSERT_GE(fd, 0);
          ASSERT_TRUE(WriteAll(fd, Frame("hold2")));
        }
        ASSERT_TRUE(second.AwaitWaiting(2));
        const int again = RawConnect(path);
        ASSERT_GE(again, 0);
        ASSERT_TRUE(WriteAll(again, Frame("version")));
        EXPECT_TRUE(QuietFor(again, kWaitingLooked)) << "closed at once, as if no room had been made since";
        second.Open();
        for (int fd : held) {
          EXPECT_TRUE(ReadFrame(fd, &reply));
          EXPECT_EQ("released", reply);
        }
        EXPECT_TRUE(ReadFrame(again, &reply) && reply == "v1") << "the waiting connection was not served";
        close(again);
        break;
      }
    }
    gate.Open();
    if (waiting >= 0) close(waiting);
    for (int fd : held) close(fd);
    EXPECT_TRUE(AllFreed(server));
  }
}

// At the cap, a connection whose request has arrived but is not read yet,
// or whose requests wait their turn behind the others, is busy, not idle:
// it is not closed to make room, and gets every reply (a new connection
// waiting meanwhile takes its place once it is idle). Both pollers are
// held in handlers while the new connection (and the request) arrive; the
// epoll set reports them in the order they came, so the poller let go first
// takes the new connection before the request.
TEST(SocklineConnectionCap, ARequestInFlightOrWaitingItsTurnKeepsItsConnectionAtTheCap) {
  struct Case {
    const char* what;
    size_t cap;
    // Opens the connections, the one under test first, and holds both
    // pollers: one on the first gate, one on the second.
    std::function<void(const Server&, Gate*, Gate*, std::vector<int>*)> prepare;
    std::string sent_after_connect;  // by the one under test, once the new connection is queued
    int closed_to_make_room;  // index of the connection closed, -1: the new one waits
    std::vector<std::string> replies;  // what the one under test reads after the second gate opens
  };
  const auto open = [](const Server& s, std::vector<int>* fds) {
    fds->push_back(RawConnect(s.listener->path()));
    ASSERT_GE(fds->back(), 0);
  };
  const auto hold = [&](const Server& s, const char* request, Gate* gate, std::vector<int>* fds) {
    open(s, fds);
    ASSERT_TRUE(WriteAll(fds->back(), Frame(request)));
    ASSERT_TRUE(gate->AwaitWaiting(1));
  };
  std::string pipelined;
  for (int i = 0; i < 7; ++i) pipelined += Frame("version");
  pipelined += Frame("hold2") + Frame("version");  // the turn ends before the last
  const Case cases[] = {
      {"a request arrived that no poller has read", 3,
       [&](const Server& s, Gate* first, Gate* second, std::vector<int>* fds) {
         open(s, fds);
         ASSERT_EQ("v1", Exchange(fds->front(), "version"));  // idle longest, until its request
         hold(s, "hold", first, fds);
         hold(s, "hold2", second, fds);
       },
       Frame("version"), 2, {"v1"}},
      {"requests waiting their turn", 2,
       [&](const Server& s, Gate* first, Gate* second, std::vector<int>* fds) {
         open(s, fds);
         ASSERT_TRUE(WriteAll(fds->front(), pipelined));
         ASSERT_TRUE(second->AwaitWaiting(1));
         hold(s, "hold", first, fds);
       },
       "", -1, {"v1", "v1", "v1", "v1", "v1", "v1", "v1", "released", "v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Gate first;
    Gate second;
    Server server(dir.File("s.sock"), ControlHandler(&first, &second), 2);
    server.set->SetLimits(CapOf(c.cap));
    std::vector<int> fds;
    c.prepare(server, &first, &second, &fds);
    if (HasFatalFailure()) {
      first.Open();
      second.Open();
      for (int fd : fds) close(fd);
      return;
    }
    ASSERT_EQ(c.cap, server.Connections());
    int fresh = RawConnect(server.listener->path());
    ASSERT_GE(fresh, 0);
    if (!c.sent_after_connect.empty()) {
      ASSERT_TRUE(WriteAll(fds.front(), c.sent_after_connect));
    }
    second.Open();
    if (c.closed_to_make_room < 0) {
      EXPECT_TRUE(QuietFor(fresh, kWaitingLooked)) << "the new connection was answered or closed";
    } else {
      EXPECT_EQ("v1", Exchange(fresh, "version"));
      EXPECT_TRUE(ClosedByServer(fds[static_cast<size_t>(c.closed_to_make_room)]));
    }
    for (const std::string& expected : c.replies) {
      std::string reply;
      ASSERT_TRUE(ReadFrame(fds.front(), &reply)) << "the connection under test was closed";
      EXPECT_EQ(expected, reply);
    }
    if (c.closed_to_make_room < 0) {
      // Every request answered, the connection under test turned idle: the
      // new one, waiting, takes its place.
      EXPECT_EQ("v1", Exchange(fresh, "version"));
      EXPECT_TRUE(ClosedByServer(fds.front()));
    } else {
      EXPECT_EQ("v1", Exchange(fds.front(), "version"));
    }
    first.Open();
    std::string reply;
    EXPECT_TRUE(ReadFrame(fds[1], &reply));
    EXPECT_EQ("released", reply);
    EXPECT_LE(server.Connections(), c.cap);
    if (fresh >= 0) close(fresh);
    for (int fd : fds) close(fd);
  }
}

// At the cap, replies a peer takes as they come never make its connection
// idle: each time it takes bytes, its wait starts anew. A peer reads a huge
// reply slowly (32 KiB every 10 ms, for twice the age at which untaken
// replies count as idle) while new connections keep coming. Beside a
// connection whose replies nobody reads, the first new one closes that
// connection and the others each close the new connection before them;
// alone at the cap, the reader is never idle, so every new connection waits
// unanswered until its client gives up. Either way the reader gets its
// reply whole.
TEST(SocklineConnectionCap, APeerThatTakesItsRepliesAsTheyComeKeepsItsConnectionAtTheCap) {
  constexpr auto kReadFor = std::chrono::milliseconds(2 * sockline::kUnreadRepliesAgeMs + 500);
  constexpr size_t kSlice = 32 * 1024;
  constexpr int kReadsPerNewConnection = 10;
  constexpr int kMostReads = 2000;  // bounds the loop whatever the clock does
  const struct {
    const char* what;
    bool beside_unread;  // else the reader is alone at the cap
  } cases[] = {
      {"beside a connection whose replies nobody reads", true},
      {"alone at the cap", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), ControlHandler(&gate), 2);
    server.set->SetLimits(CapOf(c.beside_unread ? 2 : 1));
    const std::string path = server.listener->path();
    int unread = -1;
    if (c.beside_unread) {
      unread = RawConnect(path);
      ASSERT_GE(unread, 0);
      ASSERT_TRUE(WriteAll(unread, Frame("big")));
      ASSERT_TRUE(WaitFor([&] { return server.set->queued_bytes() >= kBigReply - 1024 * 1024; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(sockline::kUnreadRepliesAgeMs + 100));
    }
    const int reader = RawConnect(path);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(WriteAll(reader, Frame("huge")));

    std::string reply(sockline::kFrameHeaderBytes + kHugeReply, '\0');
    size_t off = 0;
    int newest = -1;
    int opened = 0;
    const auto began = std::chrono::steady_clock::now();
    // Long enough, and two new connections at least, however slow the machine.
    for (int i = 0; i < kMostReads && (std::chrono::steady_clock::now() - began < kReadFor || opened < 2); ++i) {
      const size_t part = std::min(kSlice, reply.size() - off);
      ASSERT_EQ(static_cast<ssize_t>(part), ReadFull(reader, &reply[off], part)) << "after " << off << " bytes";
      off += part;
      if (i % kReadsPerNewConnection == 0) {
        const int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        if (!c.beside_unread) {
          EXPECT_TRUE(QuietFor(fd, kWaitingLooked)) << "new connection " << opened << " was answered or closed";
          close(fd);
        } else {
          EXPECT_EQ("v1", Exchange(fd, "version")) << "new connection " << opened;
          if (newest >= 0) {
            EXPECT_TRUE(ClosedByServer(newest)) << "new connection " << opened - 1 << " stayed";
            close(newest);
          }
          newest = fd;
        }
        ++opened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(opened, 2);
    EXPECT_LT(off, reply.size()) << "the reply was read before the case lasted long enough";
    ASSERT_EQ(static_cast<ssize_t>(reply.size() - off), ReadFull(reader, &reply[off], reply.size() - off));
    EXPECT_EQ(kHugeReply, sockline::DecodeFrameHeader(reply.data()));
    EXPECT_TRUE(reply.substr(sockline::kFrameHeaderBytes) == std::string(kHugeReply, 'h'));
    EXPECT_EQ("v1", Exchange(reader, "version"));
    if (unread >= 0) {
      EXPECT_TRUE(ClosedByServer(unread));
      close(unread);
    }
    if (newest >= 0) close(newest);
    close(reader);
  }
}

// At the cap, a connection shut down meanwhile by a failed send from another
// thread (a reply over the message limit) makes the room for a new one,
// although no poller has dropped it yet: the new connection is served, not
// refused. Both pollers are held in handlers (so the shut-down connection's
// turn is over and it is idle) while the new connection arrives and the send
// fails; the poller let go takes the new connection, which came first.
TEST(SocklineConnectionCap, AConnectionShutDownMeanwhileMakesTheRoomForANewOne) {
  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Gate second;
  std::mutex mu;
  std::shared_ptr<Connection> kept;
  const auto control = ControlHandler(&gate, &second);
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  if (std::string(data, n) == "keep") {
                    std::lock_guard<std::mutex> lock(mu);
                    kept = c;
                  }
                  return control->HandleRequest(std::move(c), data, n);
                }),
                2);
  server.set->SetLimits(CapOf(3));
  const std::string& path = server.listener->path();
  const int shut = RawConnect(path);
  ASSERT_GE(shut, 0);
  EXPECT_EQ("unknown", Exchange(shut, "keep"));
  const int held = RawConnect(path);
  const int held2 = RawConnect(path);
  ASSERT_GE(held, 0);
  ASSERT_GE(held2, 0);
  ASSERT_TRUE(WriteAll(held, Frame("hold")));
  ASSERT_TRUE(WriteAll(held2, Frame("hold2")));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  ASSERT_TRUE(second.AwaitWaiting(1));
  ASSERT_EQ(3u, server.Connections());
  const int fresh = RawConnect(path);  // waits in the listener's backlog
  ASSERT_GE(fresh, 0);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu);
    conn = std::move(kept);
  }
  ASSERT_NE(nullptr, conn);
  EXPECT_EQ(EMSGSIZE, conn->Send(std::string(sockline::kMaxFrameBytes + 1, 'o')));
  conn.reset();
  second.Open();
  EXPECT_EQ("v1", Exchange(fresh, "version")) << "the new connection was refused";
  EXPECT_TRUE(ClosedByServer(shut));
  EXPECT_EQ(0u, warnings.Count(sockline::RoomLines::kCapRefusedLead));
  EXPECT_EQ(0u, warnings.Count(sockline::RoomLines::kCapClosedLead));
  std::string reply;
  EXPECT_TRUE(ReadFrame(held2, &reply));
  gate.Open();
  EXPECT_TRUE(ReadFrame(held, &reply));
  for (int fd : {held, held2, fresh, shut}) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// The default cap leaves half the descriptors and a reserve to the rest of
// the process.
TEST(SocklineConnectionCap, TheDefaultCapFollowsTheSoftDescriptorLimit) {
  struct Case {
    const char* what;
    rlim_t soft;
    size_t cap;
  };
  const Case cases[] = {
      {"a large limit keeps a reserve of 256", 20000, 9744},
      {"the usual default", 1024, 256},
      {"a small limit keeps a quarter", 256, 64},
      {"a tiny limit still allows one", 3, 1},
  };
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.soft > saved.rlim_max) continue;  // cannot be set here
    rlimit limit = saved;
    limit.rlim_cur = c.soft;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    const size_t cap = sockline::DefaultMaxConnections();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(c.cap, cap);
  }
  // A set without a cap of its own takes the default.
  TempDir dir;
  Gate gate;
  Server server(dir.File("s.sock"), ControlHandler(&gate), 1);
  EXPECT_EQ(sockline::DefaultMaxConnections(), server.set->max_connections());
  Limits limits = CapOf(0);
  server.set->SetLimits(limits);
  EXPECT_EQ(sockline::DefaultMaxConnections(), server.set->max_connections());
}

}  // namespace
