/*
 * Builds the Unix address, sends the rest of a framed message in one scatter write, turns
 * millisecond time-outs into timeval and connects clients. ConnectUnix checks the path with
 * MakeUnixAddress before it makes a socket, and sets the send time-out before connect so the
 * connect is bounded too.
 */
#include "platform/sockline/wire.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sockline {

int MakeUnixAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
  if (path.size() > kMaxPathBytes) return ENAMETOOLONG;
  // The zeroing leaves a NUL right after the copied path, and the length counts that NUL.
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return 0;
}

ssize_t SendFramePart(int fd, const char* head, const std::string& body, size_t sent) {
  char* data = const_cast<char*>(body.data());
  iovec iov[2];
  msghdr msg{};
  msg.msg_iov = iov;
  // With the header out, only the body's tail goes: sent 10 with a 20-byte body starts at body
  // byte 6 and writes 14.
  if (sent >= kFrameHeaderBytes) {
    iov[0] = {data + (sent - kFrameHeaderBytes), body.size() - (sent - kFrameHeaderBytes)};
    msg.msg_iovlen = 1;
  } else {
    iov[0] = {const_cast<char*>(head) + sent, kFrameHeaderBytes - sent};
    iov[1] = {data, body.size()};
    // An empty body sends only the header bytes left.
    msg.msg_iovlen = body.empty() ? 1 : 2;
  }
  for (;;) {
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    // A short count is returned as it is, for the caller to add to `sent`.
    if (n >= 0 || errno != EINTR) return n;
  }
}

timeval TimeoutValue(int64_t ms) {
  timeval tv{};
  if (ms < 0) return tv;  // zero: wait without limit
  if (ms == 0) {
    tv.tv_usec = 1;  // the smallest wait the socket layer takes
    return tv;
  }
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

int ConnectUnix(const std::string& path, int64_t send_timeout_ms) {
  sockaddr_un addr;
  socklen_t addr_len = 0;
  if (int err = MakeUnixAddress(path, &addr, &addr_len); err != 0) return -err;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int err = 0;
  if (send_timeout_ms >= 0) {
    const timeval tv = TimeoutValue(send_timeout_ms);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) err = errno;
  }
  while (err == 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINTR) err = errno;
  }
  // The descriptor is closed on any failure, so only a connected socket is returned.
  if (err != 0) {
    close(fd);
    return -err;
  }
  return fd;
}

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

}  // namespace sockline
