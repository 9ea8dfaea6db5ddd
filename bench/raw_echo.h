// The simplest blocking echo server and client with the sockline framing,
// the yardstick of the socket benchmarks.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <thread>
#include <utility>

#include "platform/sockline/sockline.h"

namespace bench_support {

// ------------------------------------------------------------ raw framing

inline bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool ReadAll(int fd, char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, data, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool SendFrame(int fd, const std::string& body) {
  char head[sockline::kFrameHeaderBytes];
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body.size()), head);
  std::string out(head, sizeof(head));
  out += body;
  return WriteAll(fd, out.data(), out.size());
}

inline bool ReadFrame(int fd, std::string* body) {
  char head[sockline::kFrameHeaderBytes];
  if (!ReadAll(fd, head, sizeof(head))) return false;
  const uint32_t n = sockline::DecodeFrameHeader(head);
  if (n > sockline::kMaxFrameBytes) return false;
  body->resize(n);
  return n == 0 || ReadAll(fd, &(*body)[0], n);
}

inline int Connect(const std::string& path) {
  const int fd = sockline::ConnectUnix(path, -1);
  return fd >= 0 ? fd : -1;
}

// The simplest server with the same framing: one thread, blocking calls,
// one connection at a time, each request echoed back.
class RawEchoServer {
 public:
  explicit RawEchoServer(const std::string& path) : path_(path) {
    unlink(path.c_str());  // left by an earlier run of the benchmark
    sockaddr_un addr;
    socklen_t len = 0;
    sockline::MakeUnixAddress(path, &addr, &len);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 128) != 0) {
      std::perror("raw echo listen");
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~RawEchoServer() {
    stop_ = true;
    const int fd = Connect(path_);  // wakes the blocked accept
    if (fd >= 0) close(fd);
    thread_.join();
    close(listen_fd_);
  }

 private:
  void Run() {
    std::string body;
    while (!stop_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      while (ReadFrame(fd, &body) && SendFrame(fd, body)) {
      }
      close(fd);
    }
  }

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A sockline handler that answers every request with one reply built once.
class FixedReplyHandler : public sockline::Handler {
 public:
  explicit FixedReplyHandler(std::string reply) : reply_(std::move(reply)) {}
  bool HandleRequest(std::shared_ptr<sockline::Connection> connection, char*, size_t) override {
    return connection->Send(reply_) == 0;
  }

 private:
  const std::string reply_;
};

}  // namespace bench_support
