// Which connection gives up its input room when a read would take the input
// buffers of a poller set past their bound: the one slowest to finish the
// request it is sending. The rule alone, fed the time and each connection's
// room state; the server keeps that state and carries the answer out.
//
// Each connection has one room state, which the server writes at each
// transition under the connection's lock (RoomState below); the rule reads
// it as it is and never pieces one together.
//
// The rule:
// - A connection receiving a request is judged by its pace lately: the bytes
//   read from it in the current window of kPaceWindowMs and the one before,
//   on a clock that runs only while it is receiving (time spent waiting for
//   room, waiting for a poller, being handled or with replies queued is not
//   its peer's doing and counts nothing). Its time to finish is the bytes
//   its request still lacks over that pace. It is slow when that time is
//   over kSlowFinishMs (one that delivered nothing lately is as slow as can
//   be). A burst long ago buys nothing: only the last two windows count.
//   A pace watched for less than one window says too little (a sender in
//   bursts may look slow between its first two): it is not judged yet.
//   One whose bytes wait unread in its socket is not judged: its pace is the
//   server's doing.
// - One whose requests wait for its peer to take its replies, and whose peer
//   has taken none for kUnreadRepliesAgeMs, is as slow as can be: it reads
//   nothing until its peer reads.
// - One with a request read whole (waiting for a poller or being handled),
//   one waiting for room itself, and one whose peer takes its replies are
//   never closed.
// - When room is short, the slow ones are closed, slowest first (among
//   those as slow, the one quiet longest, then the larger holder), until
//   what they and the ones already being closed hold covers the shortfall.
//   A connection that is not slow is never closed for room: when closing
//   the slow ones is not enough, the connection asking waits, reading
//   nothing, until room frees; it stays a waiter until it has its room, and
//   is not judged meanwhile. Only when no other connection may free room
//   (every other holder waits for room itself, or there is none) is the
//   connection asking closed instead.
//
// Threads: none of its own; a Pace is guarded by its owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sockline {

// A connection's pace is counted in windows of this many milliseconds: the
// current one and the one before.
constexpr int64_t kPaceWindowMs = 1000;
// A connection that, at its pace lately, would need longer than this to
// finish the request it is sending is slow.
constexpr int64_t kSlowFinishMs = 10000;
// Replies left untaken this long: at the connection cap the connection
// counts as idle, and at the input bound as held by its peer. A peer that
// reads its replies as they come takes bytes far more often, so it is never
// closed for this.
constexpr int64_t kUnreadRepliesAgeMs = 1000;

// The bytes read from one connection lately, on a clock that runs only
// while the connection is receiving (see Pause).
class Pace {
 public:
  struct Lately {
    uint64_t bytes = 0;   // read over the span
    int64_t span_ms = 1;  // how long the span is (at least 1)
    int64_t quiet_ms = 0;  // since the last byte read
  };

  // `bytes` were read from the connection at `now_ms`.
  void Add(uint64_t bytes, int64_t now_ms) {
    const int64_t t = std::max(Own(now_ms), last_ms_);
    const int64_t window = t / kPaceWindowMs;
    if (first_ms_ < 0) {
      first_ms_ = t;
      window_ = window;
    }
    if (window == window_ + 1) {
      previous_ = current_;
      current_ = 0;
    } else if (window > window_ + 1) {
      previous_ = current_ = 0;
    }
    if (window > window_) window_ = window;
    current_ += bytes;
    last_ms_ = t;
  }

  // The bytes read over the span that ends at `now_ms`: the current window
  // and the one before, from the first byte at the earliest. A time before
  // the latest read (read by a thread before that read was counted) is
  // taken as the time of that read, so the read counts.
  Lately At(int64_t now_ms) const {
    Lately lately;
    if (first_ms_ < 0) return lately;
    const int64_t t = std::max(Own(now_ms), last_ms_);
    const int64_t window = t / kPaceWindowMs;
    if (window == window_) {
      lately.bytes = current_ + previous_;
    } else if (window == window_ + 1) {
      lately.bytes = current_;
    }
    const int64_t from = std::max((window - 1) * kPaceWindowMs, first_ms_);
    lately.span_ms = std::max<int64_t>(t - from, 1);
    lately.quiet_ms = t - last_ms_;
    return lately;
  }

  // The clock stops at `now_ms`: what follows until Resume is not the
  // peer's doing. Stopping a stopped clock changes nothing.
  void Pause(int64_t now_ms) {
    if (paused_at_ < 0) paused_at_ = now_ms;
  }
  // The clock goes on from where it stopped.
  void Resume(int64_t now_ms) {
    if (paused_at_ < 0) return;
    paused_ms_ += std::max<int64_t>(now_ms - paused_at_, 0);
    paused_at_ = -1;
  }

 private:
  // `now_ms` on the pace's own clock.
  int64_t Own(int64_t now_ms) const { return (paused_at_ >= 0 ? std::min(now_ms, paused_at_) : now_ms) - paused_ms_; }

  int64_t first_ms_ = -1;  // the first byte read; -1 before
  int64_t last_ms_ = 0;    // the last byte read
  int64_t window_ = 0;     // the window `current_` counts
  uint64_t current_ = 0;
  uint64_t previous_ = 0;  // the window before `window_`
  int64_t paused_ms_ = 0;  // the clock stood still this long before
  int64_t paused_at_ = -1;  // when it stopped; -1 while it runs
};

// Where a connection stands as far as input room goes.
enum class RoomState {
  kReceiving,     // its peer is sending (or has yet to send) a request: judged by its pace
  kWaitsForRoom,  // it waits for room to read on, reading nothing
  kQueued,        // a request read whole waits for a poller (its turn)
  kHandled,       // a request of it is being handled
  kReplying,      // its requests wait for its peer to take its replies
  kClosing,       // closed already; its room frees when its poller lets go
};

// A connection holding input room, as the rule sees it.
struct RoomHolder {
  using State = RoomState;
  State state = State::kReceiving;
  size_t held = 0;     // room it holds
  size_t missing = 0;  // bytes its request still lacks (kReceiving)
  Pace::Lately lately;  // (kReceiving)
  bool bytes_waiting = false;  // bytes of its request wait unread in its socket (kReceiving)
  int64_t replies_still_ms = 0;  // since its peer last took reply bytes (kReplying)
};

// One connection's room state and what the rule judges it by, kept by its
// owner under one lock and changed only by the transitions below, each at
// the time it happens.
class RoomTrack {
 public:
  RoomState state() const { return state_; }
  size_t missing() const { return missing_; }

  // The connection moves to `state` at `now_ms`. The pace's clock runs only
  // while it is receiving: a wait for room, a request queued or being
  // handled, replies queued count nothing against it.
  void To(RoomState state, int64_t now_ms) {
    if (state == state_) return;
    if (state == RoomState::kReceiving) {
      pace_.Resume(now_ms);
    } else if (state_ == RoomState::kReceiving) {
      pace_.Pause(now_ms);
    }
    state_ = state;
  }
  // `bytes` were read from it at `now_ms` (it was receiving: it had its
  // room).
  void Read(uint64_t bytes, int64_t now_ms) {
    To(RoomState::kReceiving, now_ms);
    pace_.Add(bytes, now_ms);
  }
  // What its poller found its buffer to begin with at `now_ms`: a request
  // read whole (`whole`: queued), or one lacking `missing` bytes (0: none
  // under way), which it receives.
  void Found(bool whole, size_t missing, int64_t now_ms) {
    missing_ = whole ? 0 : missing;
    To(whole ? RoomState::kQueued : RoomState::kReceiving, now_ms);
  }
  // Its peer took reply bytes at `now_ms`, or its first replies were queued.
  void RepliesMoved(int64_t now_ms) { replies_moved_ms_ = now_ms; }

  // How the rule sees it at `now_ms`, holding `held` bytes of room;
  // `bytes_waiting`: bytes of its request wait unread in its socket.
  // `closed`: it is closed already.
  RoomHolder View(int64_t now_ms, size_t held, bool bytes_waiting, bool closed) const;

 private:
  RoomState state_ = RoomState::kReceiving;
  Pace pace_;
  size_t missing_ = 0;          // what the request it receives still lacks
  int64_t replies_moved_ms_ = 0;  // its peer last took reply bytes, or replies were first queued
};

// Whether the peer of `h` leaves its replies untaken.
inline bool HeldByPeer(const RoomHolder& h) {
  return h.state == RoomState::kReplying && h.replies_still_ms >= kUnreadRepliesAgeMs;
}

// How long `h` would take to finish its request at its pace lately, in
// milliseconds; -1 for never (nothing lately, or held by its peer).
inline double FinishMs(const RoomHolder& h) {
  if (HeldByPeer(h)) return -1;
  if (h.missing == 0) return 0;
  if (h.lately.bytes == 0) return -1;
  return static_cast<double>(h.missing) * static_cast<double>(h.lately.span_ms) / static_cast<double>(h.lately.bytes);
}

// Whether `h` may be closed to make room.
inline bool SlowToFinish(const RoomHolder& h) {
  if (HeldByPeer(h)) return true;
  if (h.state != RoomState::kReceiving || h.bytes_waiting) return false;
  if (h.lately.span_ms < kPaceWindowMs) return false;  // too early to tell
  const double ms = FinishMs(h);
  return ms < 0 || ms > static_cast<double>(kSlowFinishMs);
}

inline RoomHolder RoomTrack::View(int64_t now_ms, size_t held, bool bytes_waiting, bool closed) const {
  RoomHolder h;
  h.state = closed ? RoomState::kClosing : state_;
  h.held = held;
  h.missing = missing_;
  h.lately = pace_.At(now_ms);
  h.bytes_waiting = h.state == RoomState::kReceiving && bytes_waiting;
  h.replies_still_ms = std::max<int64_t>(now_ms - replies_moved_ms_, 0);
  return h;
}

struct RoomChoice {
  std::vector<size_t> close;  // indices of the holders to close, slowest first
  // When closing those does not make the room: whether the one asking waits
  // for room (true) or is closed itself (false).
  bool wait = false;
};

// The connection asking is `short_by` bytes short of room; `others` holds
// every other connection holding room. What to close, and what the one
// asking does when that is not enough (see the rule at the top).
inline RoomChoice ChooseRoom(const std::vector<RoomHolder>& others, size_t short_by) {
  RoomChoice choice;
  std::vector<size_t> slow;
  size_t freeing = 0;  // held by those being closed already
  bool may_free = false;
  for (size_t i = 0; i < others.size(); ++i) {
    const RoomHolder& h = others[i];
    if (h.state == RoomState::kClosing) freeing += h.held;
    if (SlowToFinish(h)) {
      slow.push_back(i);
    } else if (h.state != RoomState::kWaitsForRoom) {
      may_free = true;  // finishes, or is being closed: its room frees
    }
  }
  // Slowest first: never before a finite time, then the longer time; among
  // equals the one quiet longest, then the larger holder.
  const auto slower = [&](size_t a, size_t b) {
    const double ta = FinishMs(others[a]);
    const double tb = FinishMs(others[b]);
    if ((ta < 0) != (tb < 0)) return ta < 0;
    if (ta != tb) return ta > tb;
    if (others[a].lately.quiet_ms != others[b].lately.quiet_ms) {
      return others[a].lately.quiet_ms > others[b].lately.quiet_ms;
    }
    return others[a].held > others[b].held;
  };
  std::sort(slow.begin(), slow.end(), slower);
  for (size_t i : slow) {
    if (freeing >= short_by) break;
    choice.close.push_back(i);
    freeing += others[i].held;
  }
  choice.wait = freeing >= short_by || may_free;
  return choice;
}

}  // namespace sockline
