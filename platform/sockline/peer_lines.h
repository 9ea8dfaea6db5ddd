// The log lines of the poller sets that a peer can multiply with its bytes or
// its connections: a frame over the size limit (one a connection), a reply
// over it, a handler that threw, the closing of connections idle or whose
// replies wait unread, and the failures of the calls made for every
// connection or accept (should one fail, it fails for each). Each kind is
// written at most a few times every ten seconds by the rule of
// base/log_limit.h, the others counted; a kind's count line begins as its
// lines do. The lines of the room (at the cap, at the input bound) are in
// room_lines.h.
//
// Threads: any (each line locks itself).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/log_limit.h"

namespace sockline {

constexpr std::chrono::seconds kPeerLineInterval(10);
// The closing lines name this many connections every interval, as one look
// of the timer names at most; the others are counted.
constexpr uint64_t kClosingLinesPerInterval = 8;

struct PeerLines {
  using LimitedLine = mirafs::base::LimitedLine;

  LimitedLine frame_over_limit{google::GLOG_WARNING, "sockline: message of ", kPeerLineInterval};
  LimitedLine reply_over_limit{google::GLOG_WARNING, "sockline: reply of ", kPeerLineInterval};
  LimitedLine handler_threw{google::GLOG_ERROR, "sockline: request handler threw on fd ", kPeerLineInterval};
  LimitedLine closing{google::GLOG_WARNING, "sockline: closing the connection on fd ", kPeerLineInterval,
                      kClosingLinesPerInterval};
  LimitedLine connection_add_failed{google::GLOG_ERROR, "sockline: epoll_ctl(ADD) failed for a new connection",
                                    kPeerLineInterval};
  LimitedLine connection_arm_failed{google::GLOG_ERROR, "sockline: epoll_ctl(MOD) failed for fd ", kPeerLineInterval};
  LimitedLine listener_rearm_failed{google::GLOG_ERROR, "sockline: epoll_ctl(MOD) failed for a listener on fd ",
                                    kPeerLineInterval};
  LimitedLine listeners_arm_failed{google::GLOG_ERROR, "sockline: epoll_ctl(MOD) failed for listener ",
                                   kPeerLineInterval};
  LimitedLine timer_arm_failed{google::GLOG_ERROR, "sockline: epoll_ctl(MOD) failed for the timer",
                               kPeerLineInterval};
  LimitedLine timer_set_failed{google::GLOG_ERROR, "sockline: timerfd_settime failed", kPeerLineInterval};

  // Tests that count lines: every line starts afresh.
  void Reset() {
    for (LimitedLine* line : {&frame_over_limit, &reply_over_limit, &handler_threw, &closing, &connection_add_failed,
                              &connection_arm_failed, &listener_rearm_failed, &listeners_arm_failed,
                              &timer_arm_failed, &timer_set_failed}) {
      line->Reset();
    }
  }
};

// The process's own, never destroyed: a line may be logged while the
// process exits.
PeerLines& ProcessPeerLines();

}  // namespace sockline
