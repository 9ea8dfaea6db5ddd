#include "platform/sockline/peer_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

// Older C library headers lack the option; the number is the kernel's.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace sockline {

namespace {

// The stat line of `pid`; empty when there is no such process (or it cannot
// be read).
std::string ReadProcStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  // The line is well below this: a command name holds at most 64 bytes, and
  // the 50 numbers at most 20 digits each.
  char buffer[2048];
  size_t used = 0;
  while (used < sizeof(buffer)) {
    const ssize_t n = ::read(fd, buffer + used, sizeof(buffer) - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string(buffer, used);
}

// Whether `pid` is a live (not zombie) process started at `start_time`.
bool LivesWithStartTime(pid_t pid, uint64_t start_time) {
  char state = 0;
  uint64_t start = 0;
  if (!ParseProcStat(ReadProcStat(pid), &state, &start)) return false;
  return state != 'Z' && state != 'X' && state != 'x' && start == start_time;
}

}  // namespace

bool ParseProcStat(std::string_view text, char* state, uint64_t* start_time) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  // Fields 3 to 22 follow, each after one space.
  constexpr int kFields = 20;
  std::string_view fields[kFields];
  for (int i = 0; i < kFields; ++i) {
    if (rest.empty() || rest.front() != ' ') return false;
    rest.remove_prefix(1);
    const size_t end = rest.find_first_of(" \n");
    const size_t len = end == std::string_view::npos ? rest.size() : end;
    if (len == 0) return false;
    fields[i] = rest.substr(0, len);
    rest.remove_prefix(len);
  }
  if (fields[0].size() != 1) return false;
  const std::string_view start = fields[kFields - 1];
  uint64_t value = 0;
  const auto parsed = std::from_chars(start.data(), start.data() + start.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != start.data() + start.size()) return false;
  *state = fields[0].front();
  *start_time = value;
  return true;
}

PeerIdentity PeerIdentity::OfSocket(int fd, bool allow_pidfd) {
  PeerIdentity id;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.pid <= 0) return id;
  id.pid_ = cred.pid;
  if (allow_pidfd) {
    int pidfd = -1;
    socklen_t pidfd_len = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_len) == 0 && pidfd_len == sizeof(pidfd) &&
        pidfd >= 0) {
      // The kernel makes it close-on-exec; this only makes sure.
      ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
      id.pidfd_ = pidfd;
      id.route_ = Route::kPidfd;
      return id;
    }
    if (errno == ESRCH) {
      // The peer has exited already: it never counts as alive.
      id.route_ = Route::kStartTime;
      return id;
    }
    // No such option here (or no descriptor left): the start time stands in.
  }
  id.route_ = Route::kStartTime;
  char state = 0;
  uint64_t start = 0;
  if (ParseProcStat(ReadProcStat(id.pid_), &state, &start) && state != 'Z' && state != 'X' && state != 'x') {
    id.start_time_ = start;
    id.start_known_ = true;
  }
  return id;
}

PeerIdentity PeerIdentity::Assumed(pid_t pid) {
  PeerIdentity id;
  id.pid_ = pid;
  id.route_ = pid > 0 ? Route::kAssumed : Route::kNone;
  return id;
}

PeerIdentity::~PeerIdentity() { Reset(); }

PeerIdentity::PeerIdentity(PeerIdentity&& other) noexcept
    : pid_(other.pid_),
      route_(other.route_),
      pidfd_(other.pidfd_),
      start_time_(other.start_time_),
      start_known_(other.start_known_) {
  other.pidfd_ = -1;
  other.route_ = Route::kNone;
  other.pid_ = 0;
}

PeerIdentity& PeerIdentity::operator=(PeerIdentity&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    route_ = other.route_;
    pidfd_ = other.pidfd_;
    start_time_ = other.start_time_;
    start_known_ = other.start_known_;
    other.pidfd_ = -1;
    other.route_ = Route::kNone;
    other.pid_ = 0;
  }
  return *this;
}

void PeerIdentity::Reset() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool PeerIdentity::Alive() const {
  switch (route_) {
    case Route::kNone:
      return false;
    case Route::kAssumed:
      return true;
    case Route::kPidfd: {
      // A pidfd becomes readable once its process has exited.
      struct pollfd p {};
      p.fd = pidfd_;
      p.events = POLLIN;
      int n;
      do {
        n = ::poll(&p, 1, 0);
      } while (n < 0 && errno == EINTR);
      return n == 0;
    }
    case Route::kStartTime:
      return start_known_ && LivesWithStartTime(pid_, start_time_);
  }
  return false;
}

}  // namespace sockline
