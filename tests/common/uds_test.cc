/*
 * Tests the Unix-socket helpers: socket paths built from the work-dir and override flags, and
 * one-shot exchanges that send a framed request and parse the framed JSON reply into a UDSMessage.
 * RawPeer stands in for a server by hand. It reads exactly one frame and then replies, stays
 * silent, cuts the reply short or interrupts the client, so each client error can be provoked. A
 * real sockline Pollers server with MirrorHandler covers the normal path. Exchanges check what the
 * peer received, and failed calls must return an empty message.
 */
#include "common/uds.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "platform/sockline/client.h"
#include "platform/sockline/sockline.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

namespace fs = std::filesystem;
using mirafs::proto::UDSMessage;
using testing_support::TempDir;

TEST(SocketPathTest, SocketDir) {
  // FlagSaver puts every changed flag back when the test ends.
  gflags::FlagSaver saver;
  struct Case {
    const char* work_dir;
    const char* socket_dir;
  };
  // A trailing slash on the work dir does not double, and an empty work dir gives the relative
  // path socket.
  const Case cases[] = {
      {"/opt/tmp/quarn/", "/opt/tmp/quarn/socket"},
      {"/opt/tmp/quarn", "/opt/tmp/quarn/socket"},
      {"", "socket"},
      {"rel/dir", "rel/dir/socket"},
  };
  for (const auto& c : cases) {
    FLAGS_common_work_dir = c.work_dir;
    EXPECT_EQ(GetSocketDir(), fs::path(c.socket_dir)) << c.work_dir;
  }
}

TEST(SocketPathTest, SocketPathRules) {
  gflags::FlagSaver saver;
  FLAGS_common_work_dir = "/opt/tmp/quarn";
  // With the override empty, every relative name goes under the socket dir.
  FLAGS_common_mountwarden_uds_path = "";
  EXPECT_EQ(GetSocketPath("mountwarden.socket", false), "/opt/tmp/quarn/socket/mountwarden.socket");
  EXPECT_EQ(GetSocketPath("mountkeeper_nevo.socket", false),
            "/opt/tmp/quarn/socket/mountkeeper_nevo.socket");
  // An absolute name stands for itself.
  EXPECT_EQ(GetSocketPath("/run/x.socket", false), "/run/x.socket");

  // The override applies only to the exact name mountwarden.socket, whatever the second argument
  // is. A different case or an extra suffix still goes under the socket dir.
  FLAGS_common_mountwarden_uds_path = "/run/mw/control.sock";
  EXPECT_EQ(GetSocketPath("mountwarden.socket", false), "/run/mw/control.sock");
  EXPECT_EQ(GetSocketPath("mountwarden.socket", true), "/run/mw/control.sock");
  EXPECT_EQ(GetSocketPath("MountWarden.socket", false), "/opt/tmp/quarn/socket/MountWarden.socket");
  EXPECT_EQ(GetSocketPath("mountwarden.socket2", false),
            "/opt/tmp/quarn/socket/mountwarden.socket2");

  // For other names, true yields a lowercase version-4 UUID, an underscore and the name: 36 plus
  // 15 is 51 characters. The dashes sit at 8 and 23, the version digit at 14, and the first
  // character that is neither hex nor a dash is the underscore at 36. Four calls must give four
  // different names.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const fs::path unique = GetSocketPath("metrics.socket", true);
    EXPECT_EQ(unique.parent_path(), "/opt/tmp/quarn/socket");
    const std::string name = unique.filename().string();
    ASSERT_EQ(name.size(), 51u) << name;
    EXPECT_EQ(name.substr(36), "_metrics.socket");
    EXPECT_EQ(name[8], '-');
    EXPECT_EQ(name[23], '-');
    EXPECT_EQ(name[14], '4') << "a random (version 4) UUID: " << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), 36u) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// A listening socket served by one thread that accepts one connection, reads
// one framed request and then does what the test asks.
class RawPeer {
 public:
  using Action = std::function<void(int fd, const std::string& request)>;

  // Binds and listens at once, so a client can connect as soon as the constructor returns. On any
  // failure, ok() is false and no thread runs.
  RawPeer(const std::string& path, Action action) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy copies at most one byte less than sun_path holds, so the zeroed addr stays
    // NUL-terminated even for a long path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          listen(fd_, 4) == 0;
    if (!ok_) return;
    thread_ = std::thread([this, action] {
      // Only the first connection is served.
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      if (ReadFrame(conn, &request)) action(conn, request);
      // Wait for the client to go away before closing our side.
      char byte;
      while (read(conn, &byte, 1) > 0) {
      }
      close(conn);
    });
  }
  // Joins first: the thread ends only after the client has closed its end, so destruction waits
  // for the client.
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // A frame is a kFrameHeaderBytes header carrying the encoded body length, followed by the body.
  static std::string Frame(const std::string& body) {
    std::string out(sockline::kFrameHeaderBytes, '\0');
    sockline::EncodeFrameHeader(static_cast<uint32_t>(body.size()), &out[0]);
    return out + body;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. The loop
  // handles short sends and stops at the first error.
  static void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  // Returns false on end of file or on an error before n bytes have arrived.
  static bool ReadExactly(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // The header gives the body length, and the body is then read in full.
  static bool ReadFrame(int fd, std::string* body) {
    char header[sockline::kFrameHeaderBytes];
    if (!ReadExactly(fd, header, sizeof(header))) return false;
    body->assign(sockline::DecodeFrameHeader(header), '\0');
    return ReadExactly(fd, body->data(), body->size());
  }

  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Serializes a response with the given type, status code and text, keeping only the JSON text from
// the returned pair.
std::string ReplyJson(mirafs::proto::UDSMessageType type, mirafs::proto::StatusCode code,
                      const std::string& text) {
  UDSMessage reply;
  reply.set_message_type(type);
  reply.mutable_resp()->mutable_status()->set_code(code);
  reply.mutable_resp()->mutable_status()->set_message(text);
  return MessageToJsonString(reply).second;
}

class SendOneMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Socket files go under the fixture's temporary directory.
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(SendOneMessageTest, OutcomesAgainstRawPeers) {
  const std::string request = R"({"messageType":"GETVERSIONREQ"})";
  const std::string good = ReplyJson(mirafs::proto::UDSRESP, mirafs::proto::OK, "1.0.0.0");
  struct Case {
    const char* name;
    RawPeer::Action action;
    Error error;
  };
  // Closing mid-reply sends only 10 bytes of the frame before shutting the socket. A body that is
  // not JSON, lacks messageType, names an unknown enumerator or is empty gives kInvalidArgument in
  // each case.
  const Case cases[] = {
      {"reply", [&](int fd, const std::string&) { RawPeer::WriteAll(fd, RawPeer::Frame(good)); },
       Error()},
      {"never answers", [](int, const std::string&) {}, Error::kUDSTimeout},
      {"closes mid-reply",
       [&](int fd, const std::string&) {
         RawPeer::WriteAll(fd, RawPeer::Frame(good).substr(0, 10));
         shutdown(fd, SHUT_RDWR);
       },
       Error::kIOError},
      {"not JSON", [](int fd, const std::string&) { RawPeer::WriteAll(fd, RawPeer::Frame("hello")); },
       Error::kInvalidArgument},
      {"missing required field",
       [](int fd, const std::string&) {
         RawPeer::WriteAll(fd, RawPeer::Frame(R"({"resp":{"status":{"code":"OK"}}})"));
       },
       Error::kInvalidArgument},
      {"unknown enumerator",
       [](int fd, const std::string&) {
         RawPeer::WriteAll(fd, RawPeer::Frame(R"({"messageType":"NOSUCHTYPE"})"));
       },
       Error::kInvalidArgument},
      {"empty reply", [](int fd, const std::string&) { RawPeer::WriteAll(fd, RawPeer::Frame("")); },
       Error::kInvalidArgument},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh socket path, since the file bound by the previous peer stays behind.
    const std::string path = Path("peer" + std::to_string(n++) + ".socket");
    std::string seen;
    {
      RawPeer peer(path, [&](int fd, const std::string& got) {
        seen = got;
        c.action(fd, got);
      });
      ASSERT_TRUE(peer.ok()) << c.name;
      auto [err, message] = SendOneMessageToUDS(path, request, 1000, 300);
      EXPECT_EQ(err, c.error) << c.name << ": " << err.Message();
      if (err.IsOk()) {
        EXPECT_EQ(message.message_type(), mirafs::proto::UDSRESP);
        EXPECT_EQ(message.resp().status().message(), "1.0.0.0");
      } else {
        // On error, the returned message must be empty, with no field set and a serialized size of
        // zero.
        EXPECT_EQ(message.ByteSizeLong(), 0u) << c.name;
        EXPECT_FALSE(message.has_message_type()) << c.name;
      }
    }  // joining the peer shows the client closed its connection
    // The peer received the request bytes unchanged, even in the cases where the reply failed.
    EXPECT_EQ(seen, request) << c.name;
  }
}

TEST_F(SendOneMessageTest, ConnectFailures) {
  // No file, a stale socket file without a listener, and a path too long.
  const std::string stale = Path("stale.socket");
  {
    // Bound and then closed without listen: the file remains but nothing accepts, so connect is
    // refused.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  // 120 characters plus the directory exceed what the path field of sockaddr_un can hold. The
  // empty path is the fourth failing case.
  const std::string too_long = Path(std::string(120, 'x'));
  for (const std::string& path : {Path("missing.socket"), stale, too_long, std::string()}) {
    auto [err, message] = SendOneMessageToUDS(path, "{}", 1000, 1000);
    EXPECT_EQ(err, Error::kConnectFailed) << path;
    EXPECT_FALSE(message.has_message_type());
  }
}

// The hooks see the connected client around the exchange; a refusal gives the
// exchange up before anything is sent, and an interrupt from the hook's
// holder cuts an exchange that waits for a reply.
TEST_F(SendOneMessageTest, HooksAroundARawExchange) {
  const std::string good = ReplyJson(mirafs::proto::UDSRESP, mirafs::proto::OK, "1.0.0.0");
  struct Case {
    const char* what;
    bool refuse;
    bool interrupt;  // the peer never answers; the client is interrupted
    Error error;
  };
  const Case cases[] = {
      {"exchange", false, false, Error()},
      {"refused", true, false, Error::kIOError},
      {"interrupted", false, true, Error::kIOError},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("hooked" + std::to_string(n++) + ".socket");
    std::string seen;
    // Atomic because the hook stores the client on the calling thread while the peer thread reads
    // it to interrupt.
    std::atomic<sockline::BlockingClient*> waiting{nullptr};
    int connected = 0;
    int done = 0;
    std::pair<Error, std::string> raw;
    {
      RawPeer peer(path, [&](int fd, const std::string& got) {
        seen = got;
        // The interrupt comes from the peer's thread while the client waits for a reply that never
        // comes.
        if (c.interrupt) {
          // Stands for a keeper that never answers: the exchange is cut.
          waiting.load()->Interrupt();
          return;
        }
        RawPeer::WriteAll(fd, RawPeer::Frame(good));
      });
      ASSERT_TRUE(peer.ok());
      ExchangeHooks hooks;
      hooks.connected = [&](sockline::BlockingClient* client) {
        ++connected;
        waiting = client;
        // Returning false refuses the exchange before anything is sent. The peer's frame read then
        // fails and its action never runs, which leaves seen empty.
        return !c.refuse;
      };
      hooks.done = [&](sockline::BlockingClient* client) {
        ++done;
        EXPECT_EQ(client, waiting.load());
      };
      raw = SendOneRawMessageToUDS(path, "{}", 1000, 10000, hooks);
    }
    EXPECT_EQ(raw.first, c.error) << raw.first.Message();
    // The raw call returns the reply text unparsed on success, and an empty string on any error.
    EXPECT_EQ(raw.second, c.error.IsOk() ? good : std::string());
    EXPECT_EQ(connected, 1);
    // done runs once after every exchange that was not refused, the interrupted one included.
    EXPECT_EQ(done, c.refuse ? 0 : 1);
    EXPECT_EQ(seen, c.refuse ? std::string() : std::string("{}"));
  }
}

// Answers every request with a reply of a type the client did not ask for,
// carrying the request's bytes back in the status message.
class MirrorHandler : public sockline::Handler {
 public:
  // The request body is never parsed and only its length goes back, so any bytes are accepted.
  // Returns whether Send reported 0.
  bool HandleRequest(std::shared_ptr<sockline::Connection> connection, char* data,
                     size_t length) override {
    UDSMessage reply;
    reply.set_message_type(mirafs::proto::LISTMOUNTPOINTREQ);
    reply.mutable_resp()->mutable_status()->set_code(mirafs::proto::EBADREQ);
    reply.mutable_resp()->mutable_status()->set_message(std::to_string(length));
    ++served;  // before the reply, which the client may see at once
    return connection->Send(MessageToJsonString(reply).second) == 0;
  }
  std::atomic<int> served{0};
};

TEST_F(SendOneMessageTest, RepliesOfAnyTypeComeBackFromASocklineServer) {
  const std::string path = Path("mountkeeper_nevo.socket");
  auto handler = std::make_shared<MirrorHandler>();
  sockline::Pollers pollers(2, handler);
  ASSERT_EQ(pollers.AddListener(std::make_shared<sockline::UnixStreamListener>(path), -1), 0);
  ASSERT_EQ(pollers.Start(), 0);
  // The requests are an empty body, minimal JSON, 8 bytes holding a NUL and bytes that are not
  // UTF-8, and a 100000-byte body. Each reply reports the request's length back.
  const std::vector<std::string> requests = {"", "{}", std::string("\xff\xfe\0bytes", 8),
                                             std::string(100000, 'r')};
  for (const auto& request : requests) {
    auto [err, message] = SendOneMessageToUDS(path, request, -1, -1);
    ASSERT_TRUE(err.IsOk()) << err.Message();
    // The reply's type differs from any request type, and the client returns it as it came.
    EXPECT_EQ(message.message_type(), mirafs::proto::LISTMOUNTPOINTREQ);
    EXPECT_EQ(message.resp().status().code(), mirafs::proto::EBADREQ);
    EXPECT_EQ(message.resp().status().message(), std::to_string(request.size()));
  }
  // served counts one per request and is raised before each reply goes out, so it is final once
  // the last reply has arrived.
  EXPECT_EQ(handler->served.load(), static_cast<int>(requests.size()));
  pollers.Stop();
}

}  // namespace
}  // namespace common
}  // namespace mirafs
