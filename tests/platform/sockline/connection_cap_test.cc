// The connection cap of a poller set: a flood of connections beyond it, and
// which connection makes room for a new one.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::Connection;
using sockline::Limits;
using namespace sockline_test;

constexpr size_t kBigReply = 4 * 1024 * 1024;

// Answers "version" and "heartbeat" at once, holds "hold" on the gate, and
// answers "big" with kBigReply bytes.
std::shared_ptr<sockline::Handler> ControlHandler(Gate* gate) {
  return std::make_shared<FnHandler>([gate](std::shared_ptr<Connection> c, char* data, size_t n) {
    const std::string request(data, n);
    if (request == "hold") {
      gate->Wait();
      c->Send("released");
    } else if (request == "big") {
      c->Send(std::string(kBigReply, 'b'));
    } else if (request == "version") {
      c->Send("v1");
    } else if (request == "heartbeat") {
      c->Send("alive");
    } else {
      c->Send("unknown");
    }
    return true;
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

// A flooder opens connections as fast as it can (sending nothing) and keeps
// the last 200 open, while a keeper sends heartbeats and a client asks for
// the version, each on a new connection. The set never holds more than its
// cap, the oldest flood connections are closed by the server, and every
// heartbeat and version request is answered. A new connection is idle until
// its request arrives: should the flood bring a cap's worth of newer
// connections between a connect and its request (a thread of the test held
// up that long), the server closes it, and the client tries once more.
TEST(SocklineConnectionCap, AFloodPastTheCapLeavesHeartbeatsAndVersionsAnswered) {
  constexpr size_t kCap = 64;
  constexpr size_t kKeptByFlooder = 200;
  constexpr int kMostFlood = 50000;  // bounds the flood whatever happens
  constexpr int kExchanges = 25;
  constexpr int kAttempts = 3;
  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Server server(dir.File("s.sock"), ControlHandler(&gate), 3);
  server.set->SetLimits(CapOf(kCap));
  EXPECT_EQ(kCap, server.set->max_connections());
  const std::string path = server.listener->path();

  std::atomic<bool> stop{false};
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::atomic<size_t> most_held{0};
  std::deque<int> kept;  // the flooder's, then the test's once it joined
  std::thread flooder([&] {
    for (int i = 0; i < kMostFlood && !stop.load(); ++i) {
      const int fd = RawConnect(path);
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
  ASSERT_TRUE(WaitFor([&] { return opened.load() >= static_cast<int>(kKeptByFlooder); }));
  int retried = 0;
  int during_flood = 0;
  for (int i = 0; i < kExchanges; ++i) {
    for (const auto& expected : {std::make_pair("heartbeat", "alive"), std::make_pair("version", "v1")}) {
      std::string reply;
      for (int attempt = 0; attempt < kAttempts && reply.empty(); ++attempt) {
        reply = ExchangeOnNew(path, expected.first);
        if (reply.empty()) ++retried;
      }
      EXPECT_EQ(expected.second, reply) << expected.first << " " << i;
      if (flooding.load()) ++during_flood;
    }
  }
  stop = true;
  flooder.join();
  std::cout << "flood of " << opened.load() << " connections; " << during_flood << " of " << 2 * kExchanges
            << " exchanges answered while it went on, " << retried << " tried again\n";
  EXPECT_GE(opened.load(), static_cast<int>(kKeptByFlooder));
  EXPECT_LE(most_held.load(), kCap) << "the set held more connections than its cap";
  EXPECT_LE(server.Connections(), kCap);
  EXPECT_TRUE(warnings.Has("at the cap of 64 connections"));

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
  EXPECT_TRUE(WaitFor([&] { return server.Connections() == 0; }));
}

// Which connection makes room at the cap: only an idle one (no request being
// handled, no reply queued; a request partly received does not count), the
// one whose last byte read or written is oldest; with none idle the new
// connection is closed at once, and the others go on.
TEST(SocklineConnectionCap, OnlyTheIdleLongestMakesRoomForANewConnection) {
  struct Case {
    const char* what;
    size_t cap;
    size_t pollers;
    // Opens the connections already there (the test closes them) and brings
    // them to the state under test.
    std::function<void(const Server&, Gate*, std::vector<int>*)> prepare;
    int closed_to_make_room;  // index of the connection closed, -1: the new one is refused
    // Checks the connections that stay, after the new one came.
    std::function<void(const Server&, Gate*, const std::vector<int>&)> after;
  };
  const auto open_n = [](const Server& s, size_t n, std::vector<int>* fds) {
    for (size_t i = 0; i < n; ++i) {
      fds->push_back(RawConnect(s.listener->path()));
      ASSERT_GE(fds->back(), 0);
    }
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
      {"every connection has a reply queued unread", 2, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 2, fds);
         for (int fd : *fds) ASSERT_TRUE(WriteAll(fd, Frame("big")));
         // Far more than a socket buffer of each stays queued.
         ASSERT_TRUE(WaitFor([&] { return s.set->queued_bytes() >= 2 * (kBigReply - 1024 * 1024); }));
       },
       -1,
       [](const Server&, Gate*, const std::vector<int>& fds) {
         std::string reply;
         for (int fd : fds) {
           ASSERT_TRUE(ReadFrame(fd, &reply));
           EXPECT_EQ(kBigReply, reply.size());
           EXPECT_EQ("v1", Exchange(fd, "version"));
         }
       }},
      {"a request partly received", 1, 1,
       [&](const Server& s, Gate*, std::vector<int>* fds) {
         open_n(s, 1, fds);
         ASSERT_TRUE(WriteAll(fds->front(), Frame("version").substr(0, 6)));
         ASSERT_TRUE(WaitFor([&] { return s.Connections() == 1; }));
       },
       0, [](const Server&, Gate*, const std::vector<int>&) {}},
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
    const int fresh = RawConnect(server.listener->path());
    ASSERT_GE(fresh, 0);
    if (c.closed_to_make_room < 0) {
      EXPECT_TRUE(ReadsEndOfStream(fresh)) << "the new connection was kept";
    } else {
      EXPECT_EQ("v1", Exchange(fresh, "version"));
      EXPECT_TRUE(ReadsEndOfStream(fds[static_cast<size_t>(c.closed_to_make_room)]));
    }
    c.after(server, &gate, fds);
    EXPECT_LE(server.Connections(), c.cap);
    gate.Open();
    close(fresh);
    for (int fd : fds) close(fd);
  }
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
