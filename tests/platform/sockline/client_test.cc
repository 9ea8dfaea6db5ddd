// The blocking client: connecting, results of an exchange, time-outs and
// peers that misbehave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/sockline/sockline.h"
#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::kMaxFrameBytes;
using namespace sockline_test;

// A hand-written peer: accepts one connection, reads one request and then
// does what `act` says with the accepted descriptor.
class RawPeer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; the thread serves exactly one connection and closes it after act.
  RawPeer(const std::string& path, std::function<void(int fd, const std::string& request)> act)
      : listen_fd_(RawListen(path)) {
    EXPECT_GE(listen_fd_, 0);
    thread_ = std::thread([this, act] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      if (ReadFrame(fd, &request)) act(fd, request);
      close(fd);
    });
  }
  // join waits for the peer thread, which sits in accept until a client connects, so every RawPeer
  // needs one connection before it goes out of scope.
  ~RawPeer() {
    thread_.join();
    close(listen_fd_);
  }

 private:
  int listen_fd_;
  std::thread thread_;
};

// Both errno values count as a time-out, since a blocking socket call that times out can report
// EAGAIN.
bool IsTimeout(int rc) { return rc == EAGAIN || rc == ETIMEDOUT; }

TEST(SocklineClient, StartFailsWhenNothingListens) {
  TempDir dir;
  BlockingClient client;
  EXPECT_FALSE(client.Start(dir.File("absent.sock"), Opts()));
  // A missing socket path fails with ENOENT; a bound socket that never called listen fails with
  // ECONNREFUSED.
  EXPECT_EQ(ENOENT, client.error());
  EXPECT_FALSE(client.connected());

  // A socket file whose owner never listened (a stale socket).
  const int bound = RawListen(dir.File("stale.sock"), /*do_listen=*/false);
  ASSERT_GE(bound, 0);
  EXPECT_FALSE(client.Start(dir.File("stale.sock"), Opts()));
  EXPECT_EQ(ECONNREFUSED, client.error());
  close(bound);

  std::string reply = "untouched";
  // Without a connection, SendAndReceive returns ENOTCONN and still clears the reply.
  EXPECT_EQ(ENOTCONN, client.SendAndReceive("x", &reply));
  EXPECT_TRUE(reply.empty());
}

TEST(SocklineClient, ExchangesWithTheServerForEverySize) {
  TempDir dir;
  Server server(dir.File("s.sock"), EchoHandler());
  // Frames carry a 4-byte length header, so 4092 and 4093 put the framed size at exactly 4096 and
  // just past it; 0 and kMaxFrameBytes are the ends of the allowed range.
  for (size_t size : {size_t{0}, size_t{200}, size_t{4092}, size_t{4093}, size_t{300000}, kMaxFrameBytes}) {
    SCOPED_TRACE(size);
    const std::string request = Bytes(size, 11);
    BlockingClient client;
    ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
    std::string reply;
    EXPECT_EQ(0, client.SendAndReceive(request, &reply));
    EXPECT_TRUE(reply == request);
  }
}

TEST(SocklineClient, ConnectionIsReusableOnlyAfterASuccess) {
  TempDir dir;
  Server server(dir.File("s.sock"), EchoHandler());
  BlockingClient client;
  ASSERT_TRUE(client.Start(server.listener->path(), Opts()));
  std::string reply;
  // A null reply pointer and a request one byte over kMaxFrameBytes are both rejected without
  // breaking the connection: the exchanges after them still succeed.
  EXPECT_EQ(EINVAL, client.SendAndReceive("x", nullptr));
  EXPECT_EQ(EMSGSIZE, client.SendAndReceive(std::string(kMaxFrameBytes + 1, 'x'), &reply));
  EXPECT_EQ(0, client.SendAndReceive("one", &reply));
  EXPECT_EQ("one", reply);
  EXPECT_EQ(0, client.SendAndReceive("two", &reply));
  EXPECT_EQ("two", reply);
}

TEST(SocklineClient, PeerThatNeverAnswersTimesOut) {
  TempDir dir;
  // Listening, never accepting: connect and send succeed, no reply comes.
  const int fd = RawListen(dir.File("mute.sock"));
  ASSERT_GE(fd, 0);
  // The second Opts argument is tried as 0 and as 100, and both must end in a time-out; the
  // kernel's listen backlog completes the connect even though nothing accepts.
  for (int32_t recv_ms : {0, 100}) {
    SCOPED_TRACE(recv_ms);
    BlockingClient client;
    ASSERT_TRUE(client.Start(dir.File("mute.sock"), Opts(1000, recv_ms)));
    std::string reply;
    const int rc = client.SendAndReceive("hello?", &reply);
    EXPECT_TRUE(IsTimeout(rc)) << rc;
    EXPECT_TRUE(reply.empty());
    // A failed exchange leaves the connection unusable.
    EXPECT_EQ(ENOTCONN, client.SendAndReceive("again", &reply));
  }
  close(fd);
}

TEST(SocklineClient, PeerThatNeverReadsTimesOutTheSend) {
  TempDir dir;
  const int fd = RawListen(dir.File("deaf.sock"));
  ASSERT_GE(fd, 0);
  BlockingClient client;
  ASSERT_TRUE(client.Start(dir.File("deaf.sock"), Opts(100, 100)));
  std::string reply;
  // Eight MiB is more than the socket buffers hold, so with no reader the write blocks until the
  // send limit runs out.
  const int rc = client.SendAndReceive(std::string(8 * 1024 * 1024, 'q'), &reply);
  EXPECT_TRUE(IsTimeout(rc)) << rc;
  close(fd);
}

TEST(SocklineClient, PeerThatFailsMidReplyIsAnIoFailure) {
  struct Case {
    const char* name;
    std::function<void(int, const std::string&)> act;
    int expected;
  };
  // Builds a 4-byte frame header announcing n body bytes.
  const auto header = [](uint32_t n) {
    std::string h(4, '\0');
    sockline::EncodeFrameHeader(n, &h[0]);
    return h;
  };
  // A close anywhere in the reply ends as ECONNRESET, and a header over the frame limit gives
  // EMSGSIZE before its body is read; no case may look like a time-out or leave bytes in reply.
  const Case cases[] = {
      {"closes without a reply", [](int, const std::string&) {}, ECONNRESET},
      {"closes inside the header",
       [&](int fd, const std::string&) { WriteAll(fd, header(100).substr(0, 2)); }, ECONNRESET},
      {"closes inside the body",
       [&](int fd, const std::string&) { WriteAll(fd, header(100) + std::string(10, 'r')); }, ECONNRESET},
      {"resets the connection",
       [&](int fd, const std::string&) {
         WriteAll(fd, header(100) + "r");
         linger l{1, 0};  // close with a reset
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
       },
       ECONNRESET},
      {"announces an oversize reply",
       [&](int fd, const std::string&) { WriteAll(fd, header(kMaxFrameBytes + 1) + "r"); }, EMSGSIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RawPeer peer(dir.File("p.sock"), c.act);
    BlockingClient client;
    ASSERT_TRUE(client.Start(dir.File("p.sock"), Opts()));
    std::string reply;
    const int rc = client.SendAndReceive("request", &reply);
    EXPECT_EQ(c.expected, rc);
    EXPECT_FALSE(IsTimeout(rc));
    EXPECT_TRUE(reply.empty());
  }
}

TEST(SocklineClient, ReplyFromAHandWrittenPeerIsReadWhole) {
  TempDir dir;
  // The reply arrives in small pieces; the client must put them together.
  RawPeer peer(dir.File("p.sock"), [](int fd, const std::string& request) {
    const std::string framed = Frame("re:" + request);
    // One byte per write makes the client assemble both the header and the body across many reads.
    for (char c : framed) WriteAll(fd, std::string(1, c));
  });
  BlockingClient client;
  ASSERT_TRUE(client.Start(dir.File("p.sock"), Opts()));
  std::string reply;
  // The explicit length keeps the bytes after the zero byte, so the request and the reply are
  // compared as binary data.
  EXPECT_EQ(0, client.SendAndReceive(std::string("\xff\x00\xfe", 3), &reply));
  EXPECT_EQ(std::string("re:\xff\x00\xfe", 6), reply);
}

}  // namespace
