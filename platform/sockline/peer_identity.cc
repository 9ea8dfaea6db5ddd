#include "platform/sockline/peer_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

// Older C library headers lack the option; the number is the kernel's.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace sockline {

namespace {

// Whether a failed call's error number shows that the process is gone: the
// kernel knows no such process (a /proc entry or pidfd asked for after it
// was reaped). Any other failure (no descriptor free, memory short, ...)
// says nothing of the process.
bool ShowsGone(int err) { return err == ESRCH || err == EINVAL || err == ENOENT; }

// The outcome of a look that failed with `err`.
PeerIdentity::Status FailedLook(int err, int* error) {
  if (ShowsGone(err)) return PeerIdentity::Status::kGone;
  *error = err;
  return PeerIdentity::Status::kUnchecked;
}

// The stat line of `pid` into `line`: kAlive when it was read, kGone when
// there is no such process, kUnchecked (with `*error`) when reading failed
// otherwise.
PeerIdentity::Status ReadProcStat(pid_t pid, std::string* line, int* error) {
  line->clear();
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailedLook(errno, error);
  // The line is well below this: a command name holds at most 64 bytes, and
  // the 50 numbers at most 20 digits each.
  char buffer[2048];
  size_t used = 0;
  int err = 0;
  while (used < sizeof(buffer)) {
    const ssize_t n = ::read(fd, buffer + used, sizeof(buffer) - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err != 0) return FailedLook(err, error);
  line->assign(buffer, used);
  return PeerIdentity::Status::kAlive;
}

// Whether `pid` is a live (not zombie) process, and its start time.
PeerIdentity::Status LookAtProcess(pid_t pid, uint64_t* start_time, int* error) {
  std::string line;
  const PeerIdentity::Status read = ReadProcStat(pid, &line, error);
  if (read != PeerIdentity::Status::kAlive) return read;
  char state = 0;
  if (!ParseProcStat(line, &state, start_time) || state == 'Z' || state == 'X' || state == 'x') {
    return PeerIdentity::Status::kGone;
  }
  return PeerIdentity::Status::kAlive;
}

// Whether the kernel has SO_PEERPIDFD, learnt from the first socket asked and
// kept for the process's life: only a kernel without the option answers
// ENOPROTOOPT; any other answer (a pidfd, a peer gone, no descriptor free)
// shows the option is there.
bool KernelHasPeerPidfd(int fd) {
  enum : int { kUnknown, kYes, kNo };
  static std::atomic<int> known{kUnknown};
  const int seen = known.load(std::memory_order_relaxed);
  if (seen != kUnknown) return seen == kYes;
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  const bool yes = ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 || errno != ENOPROTOOPT;
  if (pidfd >= 0) ::close(pidfd);
  known.store(yes ? kYes : kNo, std::memory_order_relaxed);
  return yes;
}

// Whether the process connected on `fd` lives: a pidfd of it taken from the
// kernel, looked at and closed.
PeerIdentity::Status CheckThroughPidfd(int fd, int* error) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    // ESRCH, EINVAL or ENOENT (by kernel version): the peer is gone.
    return FailedLook(errno, error);
  }
  if (len != sizeof(pidfd) || pidfd < 0) {
    if (pidfd >= 0) ::close(pidfd);
    *error = EPROTO;
    return PeerIdentity::Status::kUnchecked;
  }
  // A pidfd becomes readable once its process has exited (at once for one
  // reaped already).
  struct pollfd p {};
  p.fd = pidfd;
  p.events = POLLIN;
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(pidfd);
  if (n < 0) {
    *error = err;
    return PeerIdentity::Status::kUnchecked;
  }
  return n == 0 ? PeerIdentity::Status::kAlive : PeerIdentity::Status::kGone;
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
  if (allow_pidfd && KernelHasPeerPidfd(fd)) {
    id.route_ = Route::kPidfd;
    id.socket_fd_ = fd;
    return id;
  }
  // Read now: later the pid may belong to another process.
  id.route_ = Route::kStartTime;
  id.at_accept_ = LookAtProcess(id.pid_, &id.start_time_, &id.at_accept_error_);
  return id;
}

PeerIdentity::Status PeerIdentity::Check(int* error) const {
  int err = 0;
  Status status = Status::kGone;
  switch (route_) {
    case Route::kNone:
      break;
    case Route::kPidfd:
      status = CheckThroughPidfd(socket_fd_, &err);
      break;
    case Route::kStartTime: {
      if (at_accept_ != Status::kAlive) {
        status = at_accept_;
        err = at_accept_error_;
        break;
      }
      uint64_t start = 0;
      status = LookAtProcess(pid_, &start, &err);
      if (status == Status::kAlive && start != start_time_) status = Status::kGone;
      break;
    }
  }
  if (error != nullptr) *error = status == Status::kUnchecked ? err : 0;
  return status;
}

}  // namespace sockline
