// Which connection gives up its input room when a read would take the input
// buffers of a poller set past their bound: the one slowest to finish the
// request it is sending. The rule alone, fed the time and what each
// connection did; the server gathers that and carries the answer out.
//
// The rule:
// - A connection receiving a request is judged by its pace lately: the bytes
//   read from it in the current window of kPaceWindowMs and the one before.
//   Its time to finish is the bytes its request still lacks over that pace.
//   It is slow when that time is over kSlowFinishMs (one that delivered
//   nothing lately is as slow as can be). A burst long ago buys nothing:
//   only the last two windows count.
// - One whose requests wait for its peer to take its replies is as slow as
//   can be: it reads nothing until its peer reads.
// - One whose bytes wait on the server (a request read and waiting for a
//   poller or being handled, bytes of its request waiting unread in its
//   socket, or itself waiting for room) is never closed: its pace is the
//   server's doing, not its own.
// - When room is short, the slow ones are closed, slowest first (among
//   those as slow, the one quiet longest, then the larger holder), until
//   what they and the ones already being closed hold covers the shortfall.
//   A connection that is not slow is never closed for room: when closing
//   the slow ones is not enough, the connection asking waits, reading
//   nothing, until room frees; it is not judged for that wait. Only when no other connection may free room (every
//   other holder waits for room itself, or there is none) is the connection
//   asking closed instead.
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

// The bytes read from one connection lately.
class Pace {
 public:
  struct Lately {
    uint64_t bytes = 0;   // read over the span
    int64_t span_ms = 1;  // how long the span is (at least 1)
    int64_t quiet_ms = 0;  // since the last byte read
  };

  // `bytes` were read from the connection at `now_ms`.
  void Add(uint64_t bytes, int64_t now_ms) {
    const int64_t window = now_ms / kPaceWindowMs;
    if (first_ms_ < 0) {
      first_ms_ = now_ms;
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
    last_ms_ = now_ms;
  }

  // The bytes read over the span that ends at `now_ms`: the current window
  // and the one before, from the first byte at the earliest.
  Lately At(int64_t now_ms) const {
    const int64_t window = now_ms / kPaceWindowMs;
    Lately lately;
    if (first_ms_ < 0) return lately;
    if (window == window_) {
      lately.bytes = current_ + previous_;
    } else if (window == window_ + 1) {
      lately.bytes = current_;
    }
    int64_t from = (window - 1) * kPaceWindowMs;
    if (first_ms_ > from) from = first_ms_;
    lately.span_ms = now_ms - from > 1 ? now_ms - from : 1;
    lately.quiet_ms = now_ms > last_ms_ ? now_ms - last_ms_ : 0;
    return lately;
  }

 private:
  int64_t first_ms_ = -1;  // the first byte read; -1 before
  int64_t last_ms_ = 0;    // the last byte read
  int64_t window_ = 0;     // the window `current_` counts
  uint64_t current_ = 0;
  uint64_t previous_ = 0;  // the window before `window_`
};

// A connection holding input room, as the rule sees it.
struct RoomHolder {
  enum class State {
    kReceiving,      // a request under way: judged by its pace
    kHeldByPeer,     // its requests wait for its peer to take its replies
    kWaitsOnServer,  // its bytes wait on the server (see the rule)
    kWaitsForRoom,   // it waits for room itself
    kClosing,        // closed already; its room frees when its poller lets go
  };
  State state = State::kReceiving;
  size_t held = 0;     // room it holds
  size_t missing = 0;  // bytes its request still lacks (kReceiving)
  Pace::Lately lately;  // (kReceiving)
};

// How long `h` would take to finish its request at its pace lately, in
// milliseconds; -1 for never (nothing lately, or held by its peer).
inline double FinishMs(const RoomHolder& h) {
  if (h.state == RoomHolder::State::kHeldByPeer) return -1;
  if (h.missing == 0) return 0;
  if (h.lately.bytes == 0) return -1;
  return static_cast<double>(h.missing) * static_cast<double>(h.lately.span_ms) / static_cast<double>(h.lately.bytes);
}

// Whether `h` may be closed to make room.
inline bool SlowToFinish(const RoomHolder& h) {
  if (h.state == RoomHolder::State::kHeldByPeer) return true;
  if (h.state != RoomHolder::State::kReceiving) return false;
  const double ms = FinishMs(h);
  return ms < 0 || ms > static_cast<double>(kSlowFinishMs);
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
    if (h.state == RoomHolder::State::kClosing) freeing += h.held;
    if (SlowToFinish(h)) {
      slow.push_back(i);
    } else if (h.state != RoomHolder::State::kWaitsForRoom) {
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
