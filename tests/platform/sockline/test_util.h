// Helpers shared by the sockline tests: temp folders, raw framed sockets and
// a handler built from a function.
#pragma once

#include <dirent.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sockline/sockline.h"
#include "tests/support/temp_dir.h"

namespace sockline_test {

// The one temp-folder helper of the tests: it removes nothing when its
// creation failed.
using mirafs::testing_support::TempDir;

// The bound on every wait of the tests: only a fault reaches it.
constexpr int kGenerousMs = 20000;

class FnHandler : public sockline::Handler {
 public:
  using Fn = std::function<bool(std::shared_ptr<sockline::Connection>, char*, size_t)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  bool HandleRequest(std::shared_ptr<sockline::Connection> c, char* data, size_t length) override {
    return fn_(std::move(c), data, length);
  }

 private:
  Fn fn_;
};

// A handler that answers every request with its own bytes.
inline std::shared_ptr<sockline::Handler> EchoHandler() {
  return std::make_shared<FnHandler>([](std::shared_ptr<sockline::Connection> c, char* data, size_t n) {
    return c->Send(std::string(data, n)) == 0;
  });
}

inline std::string Frame(const std::string& body) {
  std::string out(sockline::kFrameHeaderBytes, '\0');
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body.size()), &out[0]);
  return out + body;
}

// Deterministic bytes covering every value, NUL and invalid UTF-8 included.
inline std::string Bytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
  return s;
}

// A blocking connection; the connect waits at most kGenerousMs.
inline int RawConnect(const std::string& path) {
  const int fd = sockline::ConnectUnix(path, kGenerousMs);
  return fd >= 0 ? fd : -1;
}

// A raw listening socket with no server behind it.
inline int RawListen(const std::string& path, bool do_listen = true) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (sockline::MakeUnixAddress(path, &addr, &len) != 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      (do_listen && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds left until `deadline` (0 once it passed).
inline int LeftMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes; false then. Readiness includes the end of the stream or an error.
inline bool ReadyBy(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, LeftMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Waits until `fd` (a socket or a pipe) has something to read, at most
// kGenerousMs: a blocking read after it returns at once.
inline bool Readable(int fd) {
  return ReadyBy(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs));
}

// Writes all of `data`, waiting at most `wait_ms` in all for the peer to
// take it. False on error or time-out.
inline bool WriteAll(int fd, const std::string& data, int wait_ms = kGenerousMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ReadyBy(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes, waiting at most kGenerousMs in all. Returns the
// count read (less than `n` at end of stream), or -1 on error or time-out.
inline ssize_t ReadFull(int fd, char* dst, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  size_t got = 0;
  while (got < n) {
    if (!ReadyBy(fd, POLLIN, deadline)) return -1;
    const ssize_t k = recv(fd, dst + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno == ECONNRESET ? static_cast<ssize_t>(got) : -1;
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

// Reads one framed message; false at end of stream, on error or time-out.
inline bool ReadFrame(int fd, std::string* body) {
  char head[sockline::kFrameHeaderBytes];
  if (ReadFull(fd, head, sizeof(head)) != static_cast<ssize_t>(sizeof(head))) return false;
  body->assign(sockline::DecodeFrameHeader(head), '\0');
  if (body->empty()) return true;
  return ReadFull(fd, &(*body)[0], body->size()) == static_cast<ssize_t>(body->size());
}

// True when the stream ends (orderly or by reset) with no further byte.
inline bool ReadsEndOfStream(int fd) {
  char c;
  return ReadFull(fd, &c, 1) == 0;
}

// Whether neither a byte nor the end arrives on `fd` for `ms`: a new
// connection waiting for room at the cap.
inline bool QuietFor(int fd, int ms) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return poll(&p, 1, ms) == 0;
}

// Polls `cond` until it holds or a generous deadline passes.
inline bool WaitFor(const std::function<bool()>& cond, int wait_ms = kGenerousMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until `cond` holds at every look over `steady_ms`, waiting at most
// `wait_ms` in all: a state the server only passes through, between two
// steps of one turn, is not taken for one it stays in.
inline bool WaitForSteady(const std::function<bool()>& cond, int steady_ms, int wait_ms = kGenerousMs) {
  std::chrono::steady_clock::time_point since;
  bool holding = false;
  return WaitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!cond()) {
          holding = false;
          return false;
        }
        if (!holding) {
          holding = true;
          since = now;
        }
        return now - since >= std::chrono::milliseconds(steady_ms);
      },
      wait_ms);
}

// Waits until a request of the largest size, sent behind three such held in
// handlers, waits in the line holding room for part of it: not while it
// reads its first part, out of the line (a request that came then would find
// the line empty), nor at the moment it is given room for that part, still
// in the line.
inline bool WaitsBehindThreeHeld(const sockline::Pollers& set) {
  const size_t handled = 3 * (sockline::kFrameHeaderBytes + sockline::kMaxFrameBytes);
  return WaitForSteady([&] { return set.input_waiting() >= 1 && set.input_bytes() > handled; },
                       2 * sockline::kRoomRetryMs);
}

// A server with `pollers` pollers on a listener at `path`, started.
struct Server {
  Server(const std::string& path, std::shared_ptr<sockline::Handler> handler, size_t pollers = 1)
      : listener(std::make_shared<sockline::UnixStreamListener>(path)),
        set(std::make_unique<sockline::Pollers>(pollers, std::move(handler))) {
    EXPECT_EQ(0, set->AddListener(listener, -1));
    EXPECT_EQ(0, set->Start());
  }
  size_t Connections() const { return set->connection_count(); }
  std::shared_ptr<sockline::UnixStreamListener> listener;
  std::unique_ptr<sockline::Pollers> set;
};

// Waits until the server holds nothing once every client has left: no
// connection, no input held, none waiting for room, no reply queued. A path
// that keeps a closed connection anywhere fails here.
inline ::testing::AssertionResult AllFreed(const Server& server) {
  const sockline::Pollers& set = *server.set;
  const auto freed = [&] {
    return set.connection_count() == 0 && set.input_bytes() == 0 && set.input_waiting() == 0 &&
           set.queued_bytes() == 0;
  };
  if (WaitFor(freed)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still held after every client left: " << set.connection_count()
                                       << " connections, " << set.input_bytes() << " input bytes, "
                                       << set.input_waiting() << " waiting for room, " << set.queued_bytes()
                                       << " reply bytes queued";
}

// Collects WARNING-or-worse lines that glog emits while it lives.
class WarningSink : public google::LogSink {
 public:
  WarningSink() { google::AddLogSink(this); }
  ~WarningSink() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    if (severity < google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message, length);
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  // Lines that hold `part`.
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  // The lines that hold `part`.
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> found;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [&] { return waiting >= n; });
  }
};

// Voluntary context switches of this process's poller threads (named
// "sockline-poll") so far: one for every time a poller went to sleep (in
// epoll_wait, or on a lock), so one for every time it was woken. A busy
// machine taking the processor away adds none (those switches are counted
// apart, as involuntary).
inline int64_t PollerSleeps() {
  int64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name != "sockline-poll") continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(tasks);
  return total;
}

inline sockline::BlockingClient::Options Opts(int32_t send_ms = kGenerousMs, int32_t recv_ms = kGenerousMs) {
  sockline::BlockingClient::Options o;
  o.apply_to_connect = true;
  o.send_ms = send_ms;
  o.recv_ms = recv_ms;
  return o;
}

// Whether the server has shut `fd` down, seen without reading what it holds
// (which would count as taking replies).
inline bool ShutDownByServer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Bytes of `fd` that its peer has not read yet.
inline size_t Unread(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// A connection whose socket takes as much of a large message at once as the
// system lets it: fewer round trips to the server, which a busy machine
// makes slow.
inline int ConnectWide(const std::string& path) {
  const int fd = RawConnect(path);
  const int bytes = 8 << 20;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  return fd;
}

// An honest client's connection: with the system's default socket buffers,
// as the project's clients have, or (`wide`) with a send buffer as wide as
// the system lets it be, as a column beside the default.
inline int ConnectHonest(const std::string& path, bool wide) { return wide ? ConnectWide(path) : RawConnect(path); }

// Answers "hold..." once the gate opens, and every request with its size.
inline std::shared_ptr<sockline::Handler> SizeHandler(Gate* gate) {
  return std::make_shared<FnHandler>([gate](std::shared_ptr<sockline::Connection> c, char* data, size_t n) {
    if (n >= 4 && std::string(data, 4) == "hold") gate->Wait();
    return c->Send(std::to_string(n)) == 0;
  });
}

// Samples the set's input bytes every millisecond while it lives: the most
// they ever were.
class InputSampler {
 public:
  explicit InputSampler(const sockline::Pollers& set)
      : thread_([this, &set] {
          while (sampling_.load()) {
            most_.store(std::max(most_.load(), set.input_bytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~InputSampler() {
    sampling_ = false;
    thread_.join();
  }
  size_t most() const { return most_.load(); }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<size_t> most_{0};
  std::thread thread_;
};

inline sockline::Limits NoTimeOuts() {
  sockline::Limits limits;
  limits.idle_timeout_ms = -1;
  limits.stall_timeout_ms = -1;
  return limits;
}

// A server answering with the request's size (SizeHandler), without
// time-outs, its input bytes sampled. The gate opens however the test ends,
// before the server stops.
struct RoomServer {
  explicit RoomServer(size_t pollers) : server(dir.File("s.sock"), SizeHandler(&gate), pollers) {
    server.set->SetLimits(NoTimeOuts());
  }
  ~RoomServer() { gate.Open(); }

  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Server server;
  const std::string path = server.listener->path();
  InputSampler sampler{*server.set};
};

// `count` connections, each with a request of the largest size held in a
// handler that waits on `gate` (SizeHandler's "hold..."); fewer when one
// could not be held (a test failure).
inline std::vector<int> HoldInHandlers(const std::string& path, Gate* gate, int count) {
  const std::string frame = Frame("hold" + std::string(sockline::kMaxFrameBytes - 4, 'h'));
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectWide(path);
    if (fd < 0 || !WriteAll(fd, frame) || !gate->AwaitWaiting(i + 1)) {
      ADD_FAILURE() << "request " << i << " was not held in its handler";
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Lets requests HoldInHandlers held go: opens `gate`, and reads each reply
// and closes each connection of `held`.
inline void LetGo(Gate* gate, const std::vector<int>& held) {
  gate->Open();
  std::string reply;
  for (int fd : held) {
    EXPECT_TRUE(ReadFrame(fd, &reply)) << "a held request was not answered";
    close(fd);
  }
}

}  // namespace sockline_test
