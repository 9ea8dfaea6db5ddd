// The pollers of a set all waiting on its one epoll set: order and one
// poller at a time per connection under load, stops that must reach pollers
// blocked in epoll_wait, and connections closed while another thread holds
// one of their events.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using sockline::Limits;
using namespace sockline_test;

std::string Reversed(const char* data, size_t n) {
  return std::string(std::make_reverse_iterator(data + n), std::make_reverse_iterator(data));
}

// Counts handler calls that overlap on one connection (there must be none).
class OverlapCounter {
 public:
  // Runs `call` as the handler call on `c`.
  template <typename Fn>
  bool Around(const Connection* c, Fn call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (++inside_[c] > 1) ++overlaps_;
    }
    std::this_thread::yield();  // leaves room for a second poller to step in
    const bool keep = call();
    std::lock_guard<std::mutex> lock(mu_);
    if (--inside_[c] == 0) inside_.erase(c);
    return keep;
  }
  int overlaps() {
    std::lock_guard<std::mutex> lock(mu_);
    return overlaps_;
  }

 private:
  std::mutex mu_;
  std::map<const Connection*, int> inside_;
  int overlaps_ = 0;
};

// Answers every request with its bytes reversed.
class OrderCheckingHandler : public sockline::Handler {
 public:
  bool HandleRequest(std::shared_ptr<Connection> c, char* data, size_t n) override {
    return calls.Around(c.get(), [&] { return c->Send(Reversed(data, n)) == 0; });
  }
  int overlaps() { return calls.overlaps(); }

 private:
  OverlapCounter calls;
};

// Many connections, each pipelining bursts of requests of mixed sizes: every
// connection gets every reply, whole and in order, and no two pollers ever
// serve one connection at the same time.
TEST(SocklineSharedWait, ManyPollersAndClientsGetEveryReplyInOrder) {
  TempDir dir;
  auto handler = std::make_shared<OrderCheckingHandler>();
  Server server(dir.File("s.sock"), handler, 8);
  constexpr int kClients = 24;
  constexpr int kRounds = 30;
  const size_t sizes[] = {0, 1, 33, 4000, 70000};
  std::atomic<int> good{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      const int fd = RawConnect(server.listener->path());
      if (fd < 0) return;
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::string> burst;
        std::string wire;
        for (int i = 0; i <= (t + r) % 5; ++i) {
          std::string body = std::to_string(t) + ":" + std::to_string(r) + ":" + std::to_string(i) + ":";
          body += Bytes(sizes[(t + r + i) % 5], static_cast<unsigned>(t * 1000 + r * 10 + i));
          wire += Frame(body);
          burst.push_back(std::move(body));
        }
        if (!WriteAll(fd, wire)) break;
        sent += static_cast<int>(burst.size());
        for (const auto& body : burst) {
          std::string reply;
          if (!ReadFrame(fd, &reply)) break;
          if (reply == std::string(body.rbegin(), body.rend())) ++good;
        }
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(sent.load(), kClients * kRounds);
  EXPECT_EQ(sent.load(), good.load());
  EXPECT_EQ(0, handler->overlaps());
  EXPECT_TRUE(AllFreed(server));
}

// With no time-outs the pollers sleep in epoll_wait until something wakes
// them, so a stop request that failed to wake one of them would hold the
// stop for ever; after the bound below, which only that reaches, a peer
// connects so the stop ends and the test reports it.
TEST(SocklineSharedWait, StopReachesPollersThatAllWaitInEpoll) {
  struct Case {
    const char* what;
    bool one_by_one;  // else the whole set at once
  };
  const Case cases[] = {{"whole set", false}, {"one poller at a time", true}};
  constexpr int64_t kHungMs = 10000;
  // Whether `stop` returned within kHungMs.
  auto stops_in_time = [kHungMs](const std::function<void()>& stop, const std::string& path) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread stopper([&] {
      stop();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    });
    bool in_time;
    {
      std::unique_lock<std::mutex> lock(mu);
      in_time = cv.wait_for(lock, std::chrono::milliseconds(kHungMs), [&] { return done; });
    }
    int poke = -1;
    if (!in_time) poke = RawConnect(path);  // an event for the poller that sleeps on
    stopper.join();
    if (poke >= 0) close(poke);
    return in_time;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Server server(dir.File("s.sock"), EchoHandler(), 6);
    Limits no_timers;
    no_timers.idle_timeout_ms = -1;
    no_timers.stall_timeout_ms = -1;
    server.set->SetLimits(no_timers);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (round > 0) {
        ASSERT_EQ(0, server.set->Start());
      }
      BlockingClient client;
      ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
      std::string reply;
      ASSERT_EQ(0, client.SendAndReceive("settle", &reply));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every poller back in epoll_wait
      if (!c.one_by_one) {
        EXPECT_TRUE(stops_in_time([&] { server.set->Stop(); }, server.listener->path()));
      } else {
        for (size_t i = 0; i < server.set->size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_TRUE(stops_in_time([&] { server.set->at(i)->Stop(); }, server.listener->path()));
          EXPECT_FALSE(server.set->at(i)->running());
          if (i + 1 < server.set->size()) {
            // The others, woken along the way, serve on and wait again.
            ASSERT_EQ(0, client.SendAndReceive("still", &reply));
            EXPECT_EQ("still", reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
      }
      for (const auto& p : server.set->pollers()) EXPECT_FALSE(p->running());
      EXPECT_EQ(0u, server.Connections());
    }
  }
}

// Pollers stopped and started again over and over while clients keep
// exchanging on kept connections: an event or request a stopping poller held
// goes to another poller, so no exchange is lost.
TEST(SocklineSharedWait, PollersStoppedUnderLoadLoseNoRequest) {
  TempDir dir;
  Server server(dir.File("s.sock"), std::make_shared<OrderCheckingHandler>(), 4);
  constexpr int kClients = 6;
  constexpr int kMaxExchanges = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> exchanges{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      BlockingClient client;
      if (!client.Start(server.listener->path(), Opts())) {
        ++failures;
        return;
      }
      for (int i = 0; i < kMaxExchanges && !done.load(); ++i) {
        const std::string request = std::to_string(t) + "/" + std::to_string(i);
        std::string reply;
        if (client.SendAndReceive(request, &reply) != 0 || reply != std::string(request.rbegin(), request.rend())) {
          ++failures;
          return;
        }
        ++exchanges;
      }
    });
  }
  // The last poller runs throughout; the others take turns stopping.
  for (int cycle = 0; cycle < 200 && failures.load() == 0; ++cycle) {
    sockline::Poller* p = server.set->at(static_cast<size_t>(cycle) % (server.set->size() - 1));
    p->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0, p->Start());
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_GT(exchanges.load(), 0);
  // The others serve alone once the last one stops.
  server.set->at(server.set->size() - 1)->Stop();
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  EXPECT_EQ(0, client.SendAndReceive("abc", &reply));
  EXPECT_EQ("cba", reply);
}

// Sends from outside the pollers that fill the socket re-arm a connection
// while a poller may hold one of its events; the peer or the handler ends
// the connection meanwhile. Under the sanitizers this catches a connection
// used after another thread let it go; in any build, every connection is
// let go in the end and nothing stays queued.
TEST(SocklineSharedWait, ConnectionsClosedWhileAnotherThreadHoldsTheirEvent) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Connection>> to_answer;
  bool finished = false;
  OverlapCounter calls;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  const Connection* key = c.get();
                  return calls.Around(key, [&] {
                    const bool keep = std::string(data, n) != "last";
                    std::lock_guard<std::mutex> lock(mu);
                    to_answer.push_back(std::move(c));
                    cv.notify_all();
                    return keep;
                  });
                }),
                4);
  std::thread answerer([&] {
    const std::string big(256 * 1024, 'b');
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return finished || !to_answer.empty(); });
      if (to_answer.empty()) return;
      std::shared_ptr<Connection> c = std::move(to_answer.front());
      to_answer.pop_front();
      lock.unlock();
      // The socket fills: queued for the pollers. The peer or the handler may
      // have ended the connection meanwhile, which is what this test is after.
      for (int i = 0; i < 3; ++i) static_cast<void>(c->Send(big));
      c.reset();
      lock.lock();
    }
  });
  constexpr int kConnections = 120;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; i < kConnections; i += 4) {
        const int fd = RawConnect(server.listener->path());
        if (fd < 0) continue;
        std::string wire = Frame("one") + Frame("two");
        if (i % 3 == 0) wire += Frame("last");
        WriteAll(fd, wire);
        // Take part of the replies, or none, asking for more meanwhile, then go.
        for (int part = 0; part < i % 5; ++part) {
          std::string some(100 * 1024, '\0');
          if (ReadFull(fd, &some[0], some.size()) <= 0) break;
          if (i % 3 != 0) WriteAll(fd, Frame("more"));
        }
        if (i % 2 == 0) {
          linger hard{1, 0};  // a reset instead of an orderly end
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
    cv.notify_all();
  }
  answerer.join();
  EXPECT_EQ(0, calls.overlaps());
  EXPECT_TRUE(AllFreed(server))
      << server.Connections() << " connections, " << server.set->queued_bytes() << " bytes queued";
}

// A reply sent from another thread that fails (its client has shut down its
// reading side) closes the connection at whatever moment of the turn serving
// it: each client is answered once, then shuts down its reading side and
// sends a request whose handler hands the connection to a sender thread and
// returns once the sender has it; the sender sends a little later each
// time, so over the connections the failed sends fall before, during and
// after the end of the turn. Every such connection is dropped: none stays in
// the set, however its close meets the turn letting it go.
TEST(SocklineSharedWait, ConnectionsClosedByAFailedSendAsTheirTurnEndsAreDropped) {
  constexpr int kConnections = 3000;
  constexpr int64_t kLaterNs = 1;      // how much later each send starts than the one before
  constexpr int64_t kLatestNs = 1200;  // then it starts again at once
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  std::mutex mu;
  std::shared_ptr<Connection> handed;  // guarded by mu
  std::atomic<int> handed_count{0};
  std::atomic<int> taken_count{0};
  std::atomic<int> sent_count{0};
  std::atomic<bool> finished{false};
  // Spins until `done` holds, or the test ends, or a generous deadline passes.
  const auto spin_until = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    for (int k = 0; !done() && !finished.load(std::memory_order_relaxed); ++k) {
      if (k % 1024 == 0 && Clock::now() > deadline) return;
    }
  };
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  if (std::string(data, n) == "ping") return c->Send("pong") == 0;
                  {
                    std::lock_guard<std::mutex> lock(mu);
                    handed = std::move(c);
                  }
                  const int mine = handed_count.fetch_add(1, std::memory_order_acq_rel);
                  spin_until([&] { return taken_count.load(std::memory_order_acquire) > mine; });
                  return true;
                }),
                1);
  std::thread sender([&] {
    for (int i = 0; i < kConnections && !finished.load(); ++i) {
      spin_until([&] { return handed_count.load(std::memory_order_acquire) > i; });
      std::shared_ptr<Connection> c;
      {
        std::lock_guard<std::mutex> lock(mu);
        c = std::move(handed);
      }
      taken_count.fetch_add(1, std::memory_order_release);
      const auto at = Clock::now() + std::chrono::nanoseconds((i * kLaterNs) % kLatestNs);
      spin_until([&] { return Clock::now() >= at; });
      if (c) static_cast<void>(c->Send("x"));
      sent_count.fetch_add(1, std::memory_order_release);
    }
  });
  int done = 0;
  for (; done < kConnections; ++done) {
    const int fd = RawConnect(server.listener->path());
    if (fd < 0) break;
    std::string reply;
    const bool greeted = WriteAll(fd, Frame("ping")) && ReadFrame(fd, &reply) && reply == "pong";
    // Mostly the turn that answered is over by then, and the request comes
    // in a turn of its own, one a poller took from its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    shutdown(fd, SHUT_RD);
    const bool sent = greeted && WriteAll(fd, Frame("request"));
    const bool answered = sent && WaitFor([&] { return sent_count.load() > done; });
    close(fd);
    if (!answered) break;
  }
  finished = true;
  sender.join();
  EXPECT_EQ(kConnections, done);
  EXPECT_TRUE(AllFreed(server)) << "connections closed by a failed send stayed";
}

}  // namespace
