// The WARNING lines a poller set writes when it makes room, for a new
// connection at the connection cap or for input at the input bound. Each
// line stands for one event; those held back are counted by its
// base::LimitedLine alone, and the line that counts them at an interval's
// end begins as the line itself does.
//
// Threads: any; each line has a lock of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>

#include "base/log_limit.h"
#include "platform/sockline/input_room.h"

namespace sockline {

class RoomLines {
 public:
  using Clock = std::chrono::steady_clock;

  // The fixed beginnings of the lines.
  static constexpr const char* kCapClosedLead = "sockline: closed a connection at the cap of ";
  static constexpr const char* kCapRefusedLead = "sockline: refused a new connection, at the cap of ";
  static constexpr const char* kInputClosedLead =
      "sockline: closed the connection slowest to finish its request, as requests being received would hold more "
      "than ";
  static constexpr const char* kInputRefusedLead =
      "sockline: closed a connection receiving a request, as requests being received would hold more than ";

  // Each kind at most once per `interval`; `clock` is the steady clock
  // unless given (tests move their own).
  explicit RoomLines(Clock::duration interval, std::function<Clock::time_point()> clock = nullptr)
      : cap_closed_(google::GLOG_WARNING, kCapClosedLead, interval, 1, clock),
        cap_refused_(google::GLOG_WARNING, kCapRefusedLead, interval, 1, clock),
        input_closed_(google::GLOG_WARNING, kInputClosedLead, interval, 1, clock),
        input_refused_(google::GLOG_WARNING, kInputRefusedLead, interval, 1, std::move(clock)) {}

  // At the cap of `cap` connections, the connection on `fd`, of process
  // `pid`, was closed for a new one as the one idle longest of all.
  void CapClosed(size_t cap, int fd, pid_t pid) {
    LOG_LIMITED(cap_closed_.Take()) << kCapClosedLead << cap << " connections to make room for a new one: "
                                    << "the one idle longest of all (fd " << fd << ", process " << pid << ")";
  }
  // The same, the connection of process `pid`, which held `count`
  // connections over its share of `share`: its idle longest or, `far` over
  // its share with none idle, its oldest one no poller served.
  void CapClosedOverShare(size_t cap, int fd, pid_t pid, size_t count, size_t share, bool far) {
    LOG_LIMITED(cap_closed_.Take()) << kCapClosedLead << cap << " connections to make room for a new one: "
                                    << (far ? "the oldest one no poller served" : "the one idle longest")
                                    << " of process " << pid << ", which held " << count << " connections, "
                                    << (far ? "far over its share of " : "over its share of ") << share
                                    << (far ? " with none idle" : "") << " (fd " << fd << ")";
  }
  // At the cap of `cap` connections, a new one was closed with none idle.
  void CapRefused(size_t cap) {
    LOG_LIMITED(cap_refused_.Take()) << kCapRefusedLead << cap << " connections with none idle";
  }
  // At the input bound of `bound` bytes, the connection on `fd`, seen as
  // `h`, was closed as the slowest to finish its request.
  // A holder whose peer left its replies unread is named by those: the
  // bytes untaken and for how long; a waiter by its wait; any other by its
  // request.
  void InputClosed(size_t bound, int fd, const RoomHolder& h) {
    const mirafs::base::LineTicket ticket = input_closed_.Take();
    if (!ticket.write) return;
    std::ostringstream why;
    if (HeldByPeer(h)) {
      why << "its replies left unread, " << h.replies_queued << " reply bytes untaken for " << h.replies_still_ms
          << " ms";
    } else if (h.state == RoomState::kWaitsForRoom) {
      why << "waiting for room for " << h.waited_ms << " ms while holding " << h.held << " bytes";
    } else {
      why << h.missing << " bytes of its request missing, " << h.lately.bytes << " received in the last "
          << h.lately.span_ms << " ms";
    }
    LOG_LIMITED(ticket) << kInputClosedLead << bound << " bytes (fd " << fd << ": " << why.str() << ")";
  }
  // At the input bound, the connection on `fd` asking for room was closed,
  // as no other could make room.
  void InputRefused(size_t bound, int fd) {
    LOG_LIMITED(input_refused_.Take()) << kInputRefusedLead << bound
                                       << " bytes and no other connection can make room (fd " << fd << ")";
  }

  // Writes the counts of every line whose interval has ended (the flusher
  // thread does it too).
  void Flush() {
    cap_closed_.Flush();
    cap_refused_.Flush();
    input_closed_.Flush();
    input_refused_.Flush();
  }

 private:
  mirafs::base::LimitedLine cap_closed_;
  mirafs::base::LimitedLine cap_refused_;
  mirafs::base::LimitedLine input_closed_;
  mirafs::base::LimitedLine input_refused_;
};

}  // namespace sockline
