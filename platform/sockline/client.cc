/*
 * BlockingClient connects through ConnectUnix, arms the socket's send and receive time-outs, and
 * runs each exchange as one framed request written by SendFrame followed by one framed reply read
 * by ReceiveFrame. The armed time-outs are cached in send_armed_ms_ and recv_armed_ms_, so
 * setsockopt runs only when a value changes. After its first system call, each loop re-arms the
 * option with the milliseconds left before a deadline. That bounds the whole send or the whole
 * reply, not each call. A failed exchange sets broken_, which only Close() or Start() clears.
 */
#include "platform/sockline/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sockline/wire.h"

namespace sockline {
namespace {

// With SO_SNDTIMEO or SO_RCVTIMEO set, these errors mean the time-out expired.
bool IsTimeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

BlockingClient::~BlockingClient() { Close(); }

void BlockingClient::Interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void BlockingClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  broken_ = false;
}

int BlockingClient::ArmTimeout(int option, int64_t ms, int64_t* armed_ms) {
  // *armed_ms changes only after setsockopt succeeds, so the cache never claims a time-out the
  // socket lacks.
  if (*armed_ms == ms) return 0;
  const timeval tv = TimeoutValue(ms);
  if (setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) return errno;
  *armed_ms = ms;
  return 0;
}

int64_t BlockingClient::Remaining(bool bounded, Clock::time_point deadline) {
  if (!bounded) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() > 0) return left.count();
  // duration_cast truncates, so 0.4 ms left gives a count of 0; returning 1 while the deadline is
  // still ahead keeps 0 meaning only that it has passed.
  return Clock::now() < deadline ? 1 : 0;
}

bool BlockingClient::Start(const std::string& path, const Options& options) {
  Close();
  error_ = 0;
  options_ = options;
  const int64_t connect_ms = options.apply_to_connect ? options.send_ms : -1;
  fd_ = ConnectUnix(path, connect_ms);
  if (fd_ < 0) {
    // ConnectUnix reports failure as minus an errno.
    error_ = -fd_;
    fd_ = -1;
    return false;
  }
  // This records the send time-out the connect left on the socket, so the arm below skips
  // setsockopt when apply_to_connect made connect_ms equal send_ms.
  send_armed_ms_ = connect_ms;
  recv_armed_ms_ = -1;  // a fresh socket has no receive time-out
  int err = ArmTimeout(SO_SNDTIMEO, options.send_ms, &send_armed_ms_);
  if (err == 0) err = ArmTimeout(SO_RCVTIMEO, options.recv_ms, &recv_armed_ms_);
  if (err != 0) {
    error_ = err;
    Close();
    return false;
  }
  return true;
}

int BlockingClient::SendAndReceive(const std::string& request, std::string* reply) {
  if (reply == nullptr) return EINVAL;
  reply->clear();
  // broken_ keeps refusing exchanges until Start() or Close() resets it.
  if (fd_ < 0 || broken_) return ENOTCONN;
  if (request.size() > kMaxFrameBytes) return EMSGSIZE;  // nothing was sent
  int err = SendFrame(request);
  if (err == 0) err = ReceiveFrame(reply);
  if (err != 0) {
    // Part of an exchange may be left on the stream: never reuse it.
    broken_ = true;
    reply->clear();
  }
  return err;
}

int BlockingClient::SendFrame(const std::string& request) {
  char head[kFrameHeaderBytes];
  EncodeFrameHeader(static_cast<uint32_t>(request.size()), head);
  const bool bounded = options_.send_ms >= 0;
  // std::max keeps a negative time-out from building a past deadline; when not bounded, the
  // deadline is never read.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, options_.send_ms));
  if (int err = ArmTimeout(SO_SNDTIMEO, options_.send_ms, &send_armed_ms_); err != 0) return err;

  const size_t total = sizeof(head) + request.size();
  size_t sent = 0;
  bool first = true;
  while (sent < total) {
    // With send_ms 100, a first partial send that took 60 ms arms 40 ms for the next one.
    if (!first) {
      const int64_t left = Remaining(bounded, deadline);
      if (left == 0) return ETIMEDOUT;
      if (int err = ArmTimeout(SO_SNDTIMEO, left, &send_armed_ms_); err != 0) return err;
    }
    first = false;
    const ssize_t n = SendFramePart(fd_, head, request, sent);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A timed-out send is reported as EAGAIN, the value callers check for.
    return IsTimeout(errno) ? EAGAIN : errno;
  }
  return 0;
}

int BlockingClient::ReceiveFrame(std::string* reply) {
  const bool bounded = options_.recv_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, options_.recv_ms));
  if (int err = ArmTimeout(SO_RCVTIMEO, options_.recv_ms, &recv_armed_ms_); err != 0) return err;

  bool first = true;
  // Receives up to `size` bytes into `dst`: the count, or minus an errno.
  const auto receive = [&](char* dst, size_t size) -> ssize_t {
    for (;;) {
      if (!first) {
        const int64_t left = Remaining(bounded, deadline);
        // Errors come back negated so they share one return value with byte counts.
        if (left == 0) return -ETIMEDOUT;
        if (int err = ArmTimeout(SO_RCVTIMEO, left, &recv_armed_ms_); err != 0) return -err;
      }
      first = false;
      const ssize_t n = recv(fd_, dst, size, 0);
      if (n > 0) return n;
      if (n == 0) return -ECONNRESET;  // the peer closed before the whole reply
      if (errno == EINTR) continue;
      return IsTimeout(errno) ? -EAGAIN : -errno;
    }
  };

  // Small replies come whole with the header in one call.
  char head[4096];
  size_t have = 0;
  while (have < kFrameHeaderBytes) {
    const ssize_t n = receive(head + have, sizeof(head) - have);
    if (n < 0) return static_cast<int>(-n);
    have += static_cast<size_t>(n);
  }
  const uint32_t length = DecodeFrameHeader(head);
  if (length > kMaxFrameBytes) return EMSGSIZE;
  // The body bytes that came with the header are capped at the announced length. For example, 30
  // extra bytes with a length of 20 keep 20.
  size_t got = std::min<size_t>(have - kFrameHeaderBytes, length);
  reply->assign(head + kFrameHeaderBytes, got);
  if (got < length) {
    // The rest is read straight into the string's storage from offset got.
    reply->resize(length);
    while (got < length) {
      const ssize_t n = receive(&(*reply)[got], length - got);
      if (n < 0) return static_cast<int>(-n);
      got += static_cast<size_t>(n);
    }
  }
  return 0;
}

}  // namespace sockline
