// What travels on every sockline stream, and the Unix socket address rules.
//
// A message is a 4-byte unsigned big-endian length followed by that many
// bytes. A zero length is a valid, empty message. A message longer than
// kMaxFrameBytes is refused: the side that receives its header closes the
// connection.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace sockline {

constexpr size_t kFrameHeaderBytes = 4;
constexpr size_t kMaxFrameBytes = 16u * 1024u * 1024u;

// A socket path must fit sockaddr_un::sun_path with its terminating NUL:
// 107 bytes at most, so a path of 108 bytes or more is refused.
constexpr size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

inline void EncodeFrameHeader(uint32_t length, char* out) {
  out[0] = static_cast<char>((length >> 24) & 0xff);
  out[1] = static_cast<char>((length >> 16) & 0xff);
  out[2] = static_cast<char>((length >> 8) & 0xff);
  out[3] = static_cast<char>(length & 0xff);
}

inline uint32_t DecodeFrameHeader(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Fills `addr`/`len` for a filesystem socket at `path`. Returns 0, EINVAL for
// an empty path or one holding a NUL byte, ENAMETOOLONG for 108 bytes or more.
int MakeUnixAddress(const std::string& path, sockaddr_un* addr, socklen_t* len);

// Writes on `fd` (MSG_NOSIGNAL, one call, retried on EINTR) what is left of a
// message whose 4-byte header is `head` and body `body`, after `sent` bytes
// of it went out. Returns the count written, or -1 with errno set.
ssize_t SendFramePart(int fd, const char* head, const std::string& body, size_t sent);

// Opens a blocking, close-on-exec stream socket connected to `path`. With a
// non-negative `send_timeout_ms` the socket's send time-out (SO_SNDTIMEO, 0
// meaning the shortest wait) is set first and so bounds the connect too.
// Returns the descriptor, or minus the error number.
int ConnectUnix(const std::string& path, int64_t send_timeout_ms);

// A socket time-out option value for `ms` milliseconds: none when negative,
// the shortest wait for 0.
timeval TimeoutValue(int64_t ms);

// The system's text for an error number (thread-safe).
std::string ErrorText(int err);

}  // namespace sockline
