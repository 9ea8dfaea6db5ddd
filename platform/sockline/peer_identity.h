// Who is at the other end of an accepted Unix stream: the process that
// connected, and whether it still lives.
//
// The pid the kernel records at connect time stays with the socket after that
// process exits (the socket may have been handed on to another process, or
// kept by a child), and the pid may then be given to an unrelated process.
// So the identity also holds what tells that very process apart: a pidfd of
// it where the kernel gives one for the peer (SO_PEERPIDFD, Linux 6.5 and
// later), else its start time from /proc/<pid>/stat.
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
    kAssumed,    // a process known by its pid only, taken as alive
    kPidfd,      // a pidfd of the peer, taken at accept
    kStartTime,  // the peer's start time, read at accept
  };

  // The process that connected on the accepted socket `fd`. With
  // `allow_pidfd` false the start time is used even where the kernel offers
  // a pidfd (tests of that route).
  static PeerIdentity OfSocket(int fd, bool allow_pidfd = true);
  // A process known by its pid only and taken as alive (requests a process
  // makes to itself).
  static PeerIdentity Assumed(pid_t pid);

  PeerIdentity() = default;
  ~PeerIdentity();
  PeerIdentity(PeerIdentity&& other) noexcept;
  PeerIdentity& operator=(PeerIdentity&& other) noexcept;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  // The pid of the process that connected (SO_PEERCRED, in this process's pid
  // namespace); 0 when the kernel gave none.
  pid_t pid() const { return pid_; }
  Route route() const { return route_; }
  // The pidfd held for the peer, -1 when none (close-on-exec; closed with
  // the identity).
  int pidfd() const { return pidfd_; }
  // True while the process that connected has not exited: its pidfd does not
  // report an exit, or a process of its pid with the start time read at
  // accept exists and is not a zombie. Any thread; a system call each time.
  bool Alive() const;

 private:
  void Reset();

  pid_t pid_ = 0;
  Route route_ = Route::kNone;
  int pidfd_ = -1;
  // kStartTime: the start time read at accept (clock ticks after boot);
  // unknown when the peer had exited by then.
  uint64_t start_time_ = 0;
  bool start_known_ = false;
};

// What /proc/<pid>/stat says of a process: its state letter (field 3) and its
// start time in clock ticks after boot (field 22). False when `text` is not
// such a line. The command name (field 2) may hold any byte, parentheses and
// spaces included; it ends at the line's last ')'.
bool ParseProcStat(std::string_view text, char* state, uint64_t* start_time);

}  // namespace sockline
