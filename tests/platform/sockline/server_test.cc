// The sockline server: framing, connection life, stop, and process hygiene.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockline/sockline.h"
#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using sockline::kMaxFrameBytes;
using namespace sockline_test;

// The sizes sit on both sides of 4096 and 65536 and end at kMaxFrameBytes, the largest body the
// server accepts (one byte more is refused in the oversize test). Each size gets its own
// connection and its own count, so a body that reached the handler twice, or in pieces, shows as a
// count other than 1.
TEST(SocklineServer, RequestOfAnySizeArrivesWholeAndGetsExactlyOneReply) {
  TempDir dir;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  ++calls;
                  // The handler's return value decides whether the connection stays open. Here it
                  // stays only while Send reports 0.
                  return c->Send(std::string(data, n)) == 0;
                }));
  for (size_t size : {size_t{0}, size_t{1}, size_t{200}, size_t{4095}, size_t{65535}, size_t{65536},
                      size_t{65541}, size_t{1024 * 1024 + 3}, kMaxFrameBytes}) {
    SCOPED_TRACE(size);
    calls = 0;
    const std::string body = Bytes(size, static_cast<unsigned>(size));
    const int fd = RawConnect(server.listener->path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame(body)));
    std::string reply;
    ASSERT_TRUE(ReadFrame(fd, &reply));
    EXPECT_TRUE(reply == body);
    // Nothing else follows: after our side stops sending, the stream ends.
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ReadsEndOfStream(fd));
    close(fd);
    // ++calls runs before Send inside the handler. So once the reply has been read, this request
    // is already in the count.
    EXPECT_EQ(1, calls.load());
  }
}

TEST(SocklineServer, RequestsArriveWholeAndInOrderHoweverTheStreamIsCut) {
  TempDir dir;
  Server server(dir.File("s.sock"), EchoHandler());
  // The empty body checks a frame that is only a header. The 70000-byte body is larger than 65536.
  const std::vector<std::string> bodies = {"first", "", Bytes(300), Bytes(70000, 3), "last"};
  std::string stream;
  for (const auto& b : bodies) stream += Frame(b);
  // Several requests sent before any reply is read, cut into pieces of
  // every size: single bytes, pieces across headers, one write.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4099}, stream.size()}) {
    SCOPED_TRACE(piece);
    const int fd = RawConnect(server.listener->path());
    ASSERT_GE(fd, 0);
    // substr stops at the end of the string, so the last piece is shorter when stream.size() is
    // not a multiple of piece. With piece 1, every 4-byte header arrives one byte at a time.
    for (size_t off = 0; off < stream.size(); off += piece) ASSERT_TRUE(WriteAll(fd, stream.substr(off, piece)));
    // Replies are read only after every request has been written. They must come back one per
    // request and in the order sent.
    for (const auto& b : bodies) {
      std::string reply;
      ASSERT_TRUE(ReadFrame(fd, &reply));
      EXPECT_TRUE(reply == b);
    }
    close(fd);
  }
  // One after another on one connection, each answered before the next.
  const int fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  for (const auto& b : bodies) {
    ASSERT_TRUE(WriteAll(fd, Frame(b)));
    std::string reply;
    ASSERT_TRUE(ReadFrame(fd, &reply));
    EXPECT_TRUE(reply == b);
  }
  close(fd);
}

TEST(SocklineServer, LargeRepliesToAPeerThatReadsLateArriveWholeAndInOrder) {
  TempDir dir;
  constexpr size_t kReply = 4 * 1024 * 1024;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([](std::shared_ptr<Connection> c, char* data, size_t n) {
                  // The reply repeats the request's first byte (or '?' for an empty request). This
                  // lets the reading loop tell the three replies apart and check their order.
                  // EXPECT_EQ runs on the poller's thread, so a failed Send is still recorded by
                  // the test.
                  EXPECT_EQ(0, c->Send(std::string(kReply, n > 0 ? data[0] : '?')));
                  return true;
                }));
  const int fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  // Three requests before reading anything: the replies cannot fit the socket
  // and must wait in the server for the reader.
  ASSERT_TRUE(WriteAll(fd, Frame("x") + Frame("y") + Frame("z")));
  // Three replies of 4 MiB each are waiting by the time the first read starts.
  for (char c : std::string("xyz")) {
    std::string reply;
    ASSERT_TRUE(ReadFrame(fd, &reply));
    EXPECT_TRUE(reply == std::string(kReply, c));
  }
  close(fd);
}

TEST(SocklineServer, HandlerDecidesWhetherTheConnectionStays) {
  TempDir dir;
  constexpr size_t kBigReply = 4 * 1024 * 1024;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  ++calls;
                  const std::string req(data, n);
                  if (req == "throw") throw std::runtime_error("bad request");
                  if (req == "big bye") {
                    EXPECT_EQ(0, c->Send(std::string(kBigReply, 'b')));
                    return false;
                  }
                  // A reply is sent for "bye" too. Only the `req != "bye"` check makes the handler
                  // return false, so the connection closes after that reply.
                  return c->Send("ok:" + req) == 0 && req != "bye";
                }));
  // false: the reply goes out, then the connection closes; later requests
  // already sent are not served.
  int fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  // "never" goes out in the same write as "bye", so it can already be in the server's input when
  // "bye" is handled. The count of 1 checked below shows it was dropped.
  ASSERT_TRUE(WriteAll(fd, Frame("bye") + Frame("never")));
  std::string reply;
  ASSERT_TRUE(ReadFrame(fd, &reply));
  EXPECT_EQ("ok:bye", reply);
  EXPECT_TRUE(ReadsEndOfStream(fd));
  close(fd);
  EXPECT_EQ(1, calls.load());

  // false after a reply too large for the socket: the close waits until the
  // peer, reading late, has the whole reply.
  fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, Frame("big bye")));
  // calls reaches 2 as the "big bye" handler begins. The 200 ms sleep then gives the server time
  // to act on the false return while most of the 4 MiB reply is still unsent. Reading the whole
  // reply afterwards shows the close waited for it.
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(ReadFrame(fd, &reply));
  EXPECT_TRUE(reply == std::string(kBigReply, 'b')) << reply.size();
  EXPECT_TRUE(ReadsEndOfStream(fd));
  close(fd);

  // A throwing handler closes only that connection.
  BlockingClient thrower;
  ASSERT_TRUE(thrower.Start(server.listener->path(), Opts()));
  // The throwing handler sends nothing. The client sees the connection reset instead of waiting
  // for a reply.
  EXPECT_EQ(ECONNRESET, thrower.SendAndReceive("throw", &reply));
  // A fresh client after the throw shows the listener and poller are still serving.
  BlockingClient next;
  ASSERT_TRUE(next.Start(server.listener->path(), Opts()));
  EXPECT_EQ(0, next.SendAndReceive("hi", &reply));
  EXPECT_EQ("ok:hi", reply);
}

TEST(SocklineServer, ReplySentLaterFromAnotherThreadArrives) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Connection> kept;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char*, size_t) {
                  std::lock_guard<std::mutex> lock(mu);
                  // Moving the shared_ptr out keeps the Connection alive after the handler
                  // returns. The handler's return value of true keeps it open without any reply
                  // sent yet.
                  kept = std::move(c);
                  cv.notify_all();
                  return true;
                }));
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return kept != nullptr; });
    // The only reply comes from this worker thread, not from the handler's thread. The client's
    // SendAndReceive waits until it arrives.
    EXPECT_EQ(0, kept->Send("later"));
  });
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  EXPECT_EQ(0, client.SendAndReceive("q", &reply));
  EXPECT_EQ("later", reply);
  worker.join();
  client.Close();
  // Once the poller has let the connection go, a late Send is refused.
  ASSERT_TRUE(AllFreed(server));
  // kept still owns a reference, so the Connection object outlives the poller's release. It then
  // reports closed(), and Send returns EPIPE instead of writing.
  EXPECT_TRUE(kept->closed());
  EXPECT_EQ(EPIPE, kept->Send("too late"));
}

TEST(SocklineServer, OversizeMessageClosesThatConnectionOnly) {
  TempDir dir;
  WarningSink warnings;
  Server server(dir.File("s.sock"), EchoHandler());
  const std::string path = server.listener->path();
  // bystander is connected before the bad frame is sent. This shows an already open connection
  // survives the refusal, not just new ones.
  const int bystander = RawConnect(path);
  ASSERT_GE(bystander, 0);

  const int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  std::string head(4, '\0');
  // The header declares kMaxFrameBytes + 1 bytes, but only ten bytes follow. The end of stream
  // therefore comes from the header alone, without waiting for the declared body.
  sockline::EncodeFrameHeader(static_cast<uint32_t>(kMaxFrameBytes + 1), &head[0]);
  ASSERT_TRUE(WriteAll(fd, head + "some bytes"));
  EXPECT_TRUE(ReadsEndOfStream(fd));
  close(fd);
  EXPECT_TRUE(warnings.Has("over the limit"));

  // The connection open before and a new one are both served.
  ASSERT_TRUE(WriteAll(bystander, Frame("still here")));
  std::string reply;
  ASSERT_TRUE(ReadFrame(bystander, &reply));
  EXPECT_EQ("still here", reply);
  close(bystander);
  BlockingClient client;
  ASSERT_TRUE(client.Start(path, Opts()));
  EXPECT_EQ(0, client.SendAndReceive("new", &reply));
  EXPECT_EQ("new", reply);
}

TEST(SocklineServer, OversizeReplyIsRefusedAndThePeerIsNotLeftWaiting) {
  TempDir dir;
  WarningSink warnings;
  std::atomic<int> result{-1};
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char*, size_t) {
                  // The reply is one byte over the limit. Send refuses it with EMSGSIZE, and the
                  // handler still returns true.
                  result = c->Send(std::string(kMaxFrameBytes + 1, 'r'));
                  return true;
                }));
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  // Even though the handler returned true, the client sees a reset rather than waiting until its
  // deadline for a reply that will never come.
  EXPECT_EQ(ECONNRESET, client.SendAndReceive("big please", &reply));
  // result is stored on the handler's thread, so it is awaited here rather than read the moment
  // the client returns.
  ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
  EXPECT_EQ(EMSGSIZE, result.load());
  EXPECT_TRUE(warnings.Has("over the message limit"));
}

TEST(SocklineServer, StopIsHarmlessAgainAndBeforeStart) {
  TempDir dir;
  {
    // A set that never started must survive Stop twice, and then its own destructor.
    sockline::Pollers never_started(2, EchoHandler());
    never_started.Stop();
    never_started.Stop();
  }
  Server server(dir.File("s.sock"), EchoHandler(), 2);
  for (const auto& p : server.set->pollers()) EXPECT_TRUE(p->running());
  // Starting a poller that is already running returns EALREADY and leaves it running.
  EXPECT_EQ(EALREADY, server.set->at(0)->Start());
  server.set->Stop();
  server.set->Stop();
  for (const auto& p : server.set->pollers()) {
    // A poller already stopped by its set can be stopped once more on its own.
    p->Stop();
    EXPECT_FALSE(p->running());
  }
  // Stopped pollers take no request: the listener still queues connections,
  // but nothing answers them.
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts(1000, 200)));
  std::string reply;
  const int rc = client.SendAndReceive("anyone?", &reply);
  // Either code means no reply came before the client's limits ran out. An end of stream would
  // return a different code.
  EXPECT_TRUE(rc == EAGAIN || rc == ETIMEDOUT) << rc;
  // The destructor stops once more.
}

TEST(SocklineServer, StopClosesIdleConnections) {
  TempDir dir;
  Server server(dir.File("s.sock"), EchoHandler(), 3);
  std::vector<std::unique_ptr<BlockingClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<BlockingClient>());
    ASSERT_TRUE(clients.back()->Start(server.listener->path(), Opts()));
  }
  // All five connections must be accepted before Stop. Otherwise some would still sit in the
  // listen queue, where Stop cannot close them and the clients would time out instead.
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 5; }));
  server.set->Stop();
  // The count is already 0 when Stop returns, so the closing happens before Stop finishes, not
  // afterwards.
  EXPECT_EQ(0u, server.Connections());
  for (auto& c : clients) {
    std::string reply;
    const int rc = c->SendAndReceive("hello", &reply);
    EXPECT_NE(0, rc);
    EXPECT_NE(EAGAIN, rc);  // an end of stream, not a wait
    EXPECT_NE(ETIMEDOUT, rc);
  }
}

TEST(SocklineServer, StopWaitsForABlockedHandlerWhoseReplyStillArrives) {
  TempDir dir;
  Gate gate;
  std::atomic<int> calls{0};
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  ++calls;
                  gate.Wait();
                  return c->Send("released:" + std::string(data, n)) == 0;
                }),
                2);
  std::string reply;
  int rc = -1;
  std::thread client_thread([&] {
    BlockingClient client;
    ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
    rc = client.SendAndReceive("held", &reply);
  });
  // The handler must be inside gate.Wait before Stop starts. Otherwise Stop could finish before
  // any request was taken.
  ASSERT_TRUE(gate.AwaitWaiting(1));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.set->Stop();
    stopped = true;
  });
  // Stop cannot finish while the handler is inside its call.
  EXPECT_FALSE(stopped.load());
  // Opening the gate lets the blocked handler send. Its reply still reaches the client even though
  // Stop has begun.
  gate.Open();
  stopper.join();
  client_thread.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("released:held", reply);
  EXPECT_EQ(1, calls.load());
}

TEST(SocklineServer, RequestStopThenReleaseThenStopDoesNotDeadlock) {
  TempDir dir;
  Gate gate;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char*, size_t) {
                  gate.Wait();
                  return c->Send("done") == 0;
                }),
                3);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      BlockingClient client;
      ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
      std::string reply;
      if (client.SendAndReceive("wait", &reply) == 0 && reply == "done") ++answered;
    });
  }
  ASSERT_TRUE(gate.AwaitWaiting(3));  // one blocked handler on every poller
  // RequestStop has to return while all three handlers are still blocked, because the gate only
  // opens on the next line. If it waited for them, the test would hang here.
  server.set->RequestStop();
  gate.Open();
  // Stop runs after the gate is open, so it waits only for handlers that are finishing. All three
  // replies still arrive.
  server.set->Stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(3, answered.load());
}

TEST(SocklineServer, BlockedHandlerHoldsUpOnlyItsOwnConnection) {
  TempDir dir;
  Gate gate;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  const std::string req(data, n);
                  if (req == "block") gate.Wait();
                  return c->Send("re:" + req) == 0;
                }),
                2);
  // Both connected before either speaks, so neither belongs to a poller.
  const int a = RawConnect(server.listener->path());
  const int b = RawConnect(server.listener->path());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both connections are accepted and idle before "block" is sent. So whichever poller blocks in
  // the handler, b is still served.
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 2; }));
  ASSERT_TRUE(WriteAll(a, Frame("block")));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  ASSERT_TRUE(WriteAll(b, Frame("hi")));
  std::string reply;
  ASSERT_TRUE(ReadFrame(b, &reply));
  EXPECT_EQ("re:hi", reply);
  gate.Open();
  // a's reply arrives only after the gate opens, after b has already been answered.
  ASSERT_TRUE(ReadFrame(a, &reply));
  EXPECT_EQ("re:block", reply);
  close(a);
  close(b);
}

TEST(SocklineServer, RequestsReadByAStoppingPollerAreServedByAnother) {
  TempDir dir;
  Gate gate;
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> served;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
                  const std::string req(data, n);
                  {
                    std::lock_guard<std::mutex> lock(mu);
                    served.emplace_back(req, std::this_thread::get_id());
                  }
                  if (req == "first") gate.Wait();
                  return c->Send("re:" + req) == 0;
                }),
                2);
  sockline::Poller* p0 = server.set->at(0);
  sockline::Poller* p1 = server.set->at(1);
  // With p1 stopped, the one connection goes to p0, which reads both frames from the single write.
  p1->Stop();  // only p0 serves: it reads both requests and blocks in the first
  const int fd = RawConnect(server.listener->path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, Frame("first") + Frame("second")));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  // p1 is restarted while p0 is blocked in "first". Then p0 is asked to stop, so "second", already
  // read by p0, has to be served elsewhere.
  ASSERT_EQ(0, p1->Start());
  p0->RequestStop();
  gate.Open();
  std::string reply;
  ASSERT_TRUE(ReadFrame(fd, &reply));
  EXPECT_EQ("re:first", reply);
  ASSERT_TRUE(ReadFrame(fd, &reply));
  EXPECT_EQ("re:second", reply);
  p0->Stop();
  EXPECT_FALSE(p0->running());
  EXPECT_TRUE(p1->running());
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(2u, served.size());
  // The two requests ran on different threads. This shows "second" was handed to p1 rather than
  // served by p0 after its stop request.
  EXPECT_NE(served[0].second, served[1].second);
  close(fd);
}

TEST(SocklineServer, SixtyFourConcurrentClientsAllGetTheirOwnReplies) {
  TempDir dir;
  // The reply is the request reversed, so a reply given to the wrong client
  // or cut short shows.
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([](std::shared_ptr<Connection> c, char* data, size_t n) {
                  std::string reversed(std::make_reverse_iterator(data + n), std::make_reverse_iterator(data));
                  return c->Send(std::move(reversed)) == 0;
                }),
                3);
  constexpr int kClients = 64;
  constexpr int kRounds = 8;
  // The index (t + r) % 6 makes each client cycle through all six sizes over its eight rounds,
  // from empty to 300000 bytes.
  const size_t sizes[] = {0, 17, 200, 5000, 70000, 300000};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // t * 100 + r differs for every client and round because r stays below 8. No two requests
        // share the same second argument.
        const std::string request = Bytes(sizes[(t + r) % 6], static_cast<unsigned>(t * 100 + r));
        BlockingClient client;
        // A round whose Start fails is skipped and never counted. It then shows up as a shortfall
        // from the 512 expected below.
        if (!client.Start(server.listener->path(), Opts())) continue;
        std::string reply;
        if (client.SendAndReceive(request, &reply) == 0 &&
            reply == std::string(request.rbegin(), request.rend())) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kClients * kRounds, good.load());
}

TEST(SocklineServer, PollerCountOutOfRangeStillServes) {
  TempDir dir;
  // A count of 0 is raised to a single poller, not left as a set that cannot serve.
  Server server(dir.File("s.sock"), EchoHandler(), 0);
  EXPECT_EQ(1u, server.set->size());
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  EXPECT_EQ(0, client.SendAndReceive("one", &reply));
  EXPECT_EQ("one", reply);
}

TEST(SocklineServer, APollerOnItsOwnServesAndMayBeStoppedFromItsHandler) {
  TempDir dir;
  sockline::Poller no_handler(nullptr);
  // A poller without a handler refuses to start with EINVAL.
  EXPECT_EQ(EINVAL, no_handler.Start());

  sockline::Poller* self = nullptr;
  auto poller = std::make_unique<sockline::Poller>(
      std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char* data, size_t n) {
        const std::string req(data, n);
        if (req == "stop") self->Stop();  // must not wait for its own thread
        return c->Send("re:" + req) == 0;
      }));
  // self is set before Start, so the handler never sees it as null.
  self = poller.get();
  ASSERT_EQ(0, poller->AddListener(std::make_shared<sockline::UnixStreamListener>(dir.File("p.sock"))));
  ASSERT_EQ(0, poller->Start());
  for (const char* req : {"one", "stop"}) {
    BlockingClient client;
    ASSERT_TRUE(client.Start(dir.File("p.sock"), Opts()));
    std::string reply;
    // The "stop" request still gets its reply. Send runs after Stop in the handler and returns 0.
    EXPECT_EQ(0, client.SendAndReceive(req, &reply));
    EXPECT_EQ(std::string("re:") + req, reply);
  }
  // The poller thread ends by itself after the "stop" request. The Stop that follows, from the
  // test thread, finds it already stopped.
  ASSERT_TRUE(WaitFor([&] { return !poller->running(); }));
  poller->Stop();
  poller.reset();
}

TEST(SocklineListener, SocketFileHasMode0660WhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string path = dir.File("m" + std::to_string(mask) + ".sock");
    // The umask is changed only around Listen and restored straight away, so other tests are not
    // affected by it.
    const mode_t old = umask(mask);
    sockline::UnixStreamListener listener(path);
    const int rc = listener.Listen();
    umask(old);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // With umask 0, 022 and 077 alike the mode is 0660. So the mode cannot come from the umask
    // alone.
    EXPECT_EQ(0660u, st.st_mode & 07777);
  }
}

TEST(SocklineListener, PathLimitIs107Bytes) {
  TempDir dir;
  const std::string base = dir.path().string() + "/";
  // On Linux sun_path holds 108 bytes including the terminating NUL. So 107 characters is the
  // longest path that fits, and 108 is one too many.
  const std::string fits = base + std::string(107 - base.size(), 'a');
  const std::string too_long = base + std::string(108 - base.size(), 'b');
  ASSERT_EQ(107u, fits.size());
  ASSERT_EQ(108u, too_long.size());

  auto refused = std::make_shared<sockline::UnixStreamListener>(too_long);
  EXPECT_EQ(ENAMETOOLONG, refused->Listen());
  sockline::Pollers set(1, EchoHandler());
  // AddListener starts the listener and returns the error from Listen unchanged.
  EXPECT_EQ(ENAMETOOLONG, set.AddListener(refused, -1));
  BlockingClient client;
  // The client refuses the over-long path itself and reports the same ENAMETOOLONG through
  // error().
  EXPECT_FALSE(client.Start(too_long, Opts()));
  EXPECT_EQ(ENAMETOOLONG, client.error());

  Server server(fits, EchoHandler());
  ASSERT_TRUE(client.Start(fits, Opts()));
  std::string reply;
  EXPECT_EQ(0, client.SendAndReceive("edge", &reply));
  EXPECT_EQ("edge", reply);
}

TEST(SocklineListener, BindFailuresAreReportedAndNothingIsRemoved) {
  TempDir dir;
  const std::string file = dir.File("taken");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("keep me", f);
  fclose(f);

  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {file, EADDRINUSE},
      {dir.File("missing/s.sock"), ENOENT},
      {"", EINVAL},
      {std::string("bad\0name", 8), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto listener = std::make_shared<sockline::UnixStreamListener>(c.path);
    EXPECT_EQ(c.err, listener->Listen());
    // After each failed Listen, the listener reports that it is not listening.
    EXPECT_FALSE(listener->listening());
    sockline::Pollers set(2, EchoHandler());
    EXPECT_EQ(c.err, set.AddListener(listener, -1));
  }
  struct stat st;
  // "taken" is still a regular file of 7 bytes ("keep me"). The EADDRINUSE case did not unlink or
  // replace the file.
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(7, st.st_size);

  auto fine = std::make_shared<sockline::UnixStreamListener>(dir.File("ok.sock"));
  sockline::Pollers set(2, EchoHandler());
  // With two pollers, index 2 is out of range. A null listener is also refused, while index 1 is
  // accepted.
  EXPECT_EQ(EINVAL, set.AddListener(fine, 2));
  EXPECT_EQ(EINVAL, set.AddListener(nullptr, -1));
  EXPECT_EQ(0, set.AddListener(fine, 1));
}

TEST(SocklineServer, NoDescriptorLeaksIntoChildProcesses) {
  TempDir dir;
  Server server(dir.File("s.sock"), EchoHandler(), 2);
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  ASSERT_EQ(0, client.SendAndReceive("x", &reply));  // a served connection exists
  // Waiting for a count of 1 means the served connection's socket is still open in this process
  // when the child is forked.
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));

  // The child lists what it inherited: no socket, epoll or eventfd of ours
  // (0 to 2 are the standard streams, whatever the test runner gave).
  FILE* p = popen("ls -l /proc/$$/fd", "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> inherited;
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr) {
    std::string line(buf);
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // Each ls -l line ends with "N -> target". The number is the word just before the arrow.
    const size_t num = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(num + 1, arrow - num - 1));
    if (fd > 2) inherited.push_back(line.substr(arrow + 4));
  }
  pclose(p);
  for (const auto& target : inherited) {
    EXPECT_EQ(std::string::npos, target.find("socket:")) << target;
    EXPECT_EQ(std::string::npos, target.find("anon_inode:")) << target;
  }
  // The listening socket itself carries FD_CLOEXEC, not just the connections.
  EXPECT_NE(0, fcntl(server.listener->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(SocklineServer, ConnectionKnowsThePidOfTheProcessThatConnected) {
  TempDir dir;
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([](std::shared_ptr<Connection> c, char*, size_t) {
                  return c->Send(std::to_string(c->peer_pid())) == 0;
                }));
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  ASSERT_EQ(0, client.SendAndReceive("x", &reply));
  EXPECT_EQ(reply, std::to_string(getpid()));

  // Another process: everything the child needs is made before the fork.
  sockaddr_un addr;
  socklen_t len = 0;
  ASSERT_EQ(0, sockline::MakeUnixAddress(server.listener->path(), &addr, &len));
  const std::string request = Frame("x");
  int out[2];
  ASSERT_EQ(0, pipe(out));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    char buf[64];
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The timeouts on both directions stop the child from hanging if the server never answers.
    const timeval deadline{kGenerousMs / 1000, 0};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      _exit(1);
    }
    size_t got = 0;
    for (ssize_t n; got < sizeof(buf) && (n = read(fd, buf + got, sizeof(buf) - got)) > 0;) {
      got += static_cast<size_t>(n);
      if (got > sockline::kFrameHeaderBytes) break;  // the reply is a few digits, written at once
    }
    // The child passes the framed reply back raw through the pipe and exits with _exit, so it
    // never runs the parent's test cleanup.
    if (write(out[1], buf, got) != static_cast<ssize_t>(got)) _exit(1);
    _exit(0);
  }
  close(out[1]);
  std::string framed;
  char buf[64];
  for (ssize_t n; Readable(out[0]) && (n = read(out[0], buf, sizeof(buf))) > 0;) {
    framed.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(framed.size(), sockline::kFrameHeaderBytes);
  // The digits after the frame header must be the child's pid, not this process's pid.
  EXPECT_EQ(framed.substr(sockline::kFrameHeaderBytes), std::to_string(child));
}

TEST(SocklineServer, PollerThreadsBlockEverySignal) {
  TempDir dir;
  std::mutex mu;
  sigset_t seen;
  sigemptyset(&seen);
  Server server(dir.File("s.sock"),
                std::make_shared<FnHandler>([&](std::shared_ptr<Connection> c, char*, size_t) {
                  std::lock_guard<std::mutex> lock(mu);
                  // With a null new set, pthread_sigmask only reads the calling thread's mask,
                  // here the mask of the poller thread running the handler.
                  pthread_sigmask(SIG_BLOCK, nullptr, &seen);
                  return c->Send("") == 0;
                }));
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  ASSERT_EQ(0, client.SendAndReceive("mask?", &reply));
  std::lock_guard<std::mutex> lock(mu);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33) continue;  // cannot be blocked / libc's own
    EXPECT_EQ(1, sigismember(&seen, sig)) << "signal " << sig;
  }
  // The real-time signals from SIGRTMIN to SIGRTMAX must be blocked as well.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) EXPECT_EQ(1, sigismember(&seen, sig)) << "signal " << sig;
}

}  // namespace
