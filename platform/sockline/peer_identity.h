// Who is at the other end of an accepted Unix stream: the process that
// connected, and whether it still lives.
//
// The pid the kernel records at connect time stays with the socket after that
// process exits (the socket may have been handed on to another process, or
// kept by a child), and the pid may then be given to an unrelated process.
// So the check asks what tells that very process apart. Where the kernel has
// the option (SO_PEERPIDFD, Linux 6.5 and later) it keeps the connecting
// process itself for the socket's life: each check takes a pidfd of it, looks
// and closes it again, so an identity holds no descriptor. Elsewhere the
// start time of the process holding the pid at accept (/proc/<pid>/stat)
// stands in; that route cannot tell a peer that exited and whose pid was
// taken by another process before the accept from that other process (nor
// from one started within the same clock tick, which only a privileged
// process choosing the next pid can arrange).
//
// Only what shows the process gone makes a check say so: the kernel naming
// no such process (ESRCH, EINVAL, ENOENT), a pidfd that reports its exit, a
// zombie, or a start time that differs. Any other failure of the kernel's
// (no descriptor free, memory short, ...) leaves the peer unchecked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace sockline {

class PeerIdentity {
 public:
  // How the identity tells whether the peer still lives.
  enum class Route {
    kNone,       // no peer known: never alive
    kPidfd,      // a pidfd of the peer, taken for each check
    kStartTime,  // the peer's start time, read at accept
  };

  // What a check finds.
  enum class Status {
    kAlive,  // the process that connected has not exited
    kGone,   // it has exited (or was never known)
    // Not looked up: a call the check needs failed (no descriptor free for
    // the pidfd or for /proc, memory short, ...). Says nothing of the peer.
    // On the pidfd route a later check asks again; on the start-time route a
    // failure at accept stays (the start time was never read): only a new
    // connection can be checked.
    kUnchecked,
  };

  // The process that connected on the accepted socket `fd`, which must stay
  // open while the identity is checked (the pidfd route asks the socket). No
  // descriptor is taken on the pidfd route; the start-time route reads
  // /proc/<pid>/stat at once. With `allow_pidfd` false the start time is used
  // even where the kernel has the option (tests of that route).
  static PeerIdentity OfSocket(int fd, bool allow_pidfd = true);

  PeerIdentity() = default;
  // Not copied: it names a socket it does not own, so it stays with the
  // connection that holds that socket open.
  PeerIdentity(PeerIdentity&&) = default;
  PeerIdentity& operator=(PeerIdentity&&) = default;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  // The pid of the process that connected (SO_PEERCRED, in this process's pid
  // namespace); 0 when the kernel gave none.
  pid_t pid() const { return pid_; }
  Route route() const { return route_; }
  // Asks the kernel now whether the process that connected lives. Any
  // thread; a few system calls each time, and on the pidfd route one
  // descriptor for the length of the call. For kUnchecked, `*error` (when
  // given) is the error number of the call that failed (EMFILE or ENFILE: no
  // descriptor was free); otherwise it is set to 0.
  Status Check(int* error = nullptr) const;

 private:
  int socket_fd_ = -1;  // kPidfd: the socket asked, not owned
  pid_t pid_ = 0;
  Route route_ = Route::kNone;
  // kStartTime: what the look at accept found (with the error number when
  // it was kUnchecked), and the start time read then (clock ticks after
  // boot) when it found the peer alive.
  Status at_accept_ = Status::kGone;
  int at_accept_error_ = 0;
  uint64_t start_time_ = 0;
};

// What /proc/<pid>/stat says of a process: its state letter (field 3) and its
// start time in clock ticks after boot (field 22). False when `text` is not
// such a line. The command name (field 2) may hold any byte, parentheses and
// spaces included; it ends at the line's last ')'.
bool ParseProcStat(std::string_view text, char* state, uint64_t* start_time);

}  // namespace sockline
