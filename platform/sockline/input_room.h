// The input room of a poller set as one unit: where each connection stands
// (RoomTrack, fed the events the server reports and owning every clock),
// which connection gives up its room when a read would take the input
// buffers past their bound (ChooseRoom: the one slowest to finish the
// request it is sending), and the order in which connections waiting for
// room get it (WaitLine). The server keeps one RoomTrack per connection
// under the connection's lock, reports what happens to it, and carries the
// verdicts out; nothing here touches a socket or a clock of its own.
//
// Each connection has one room state (RoomState below), moved only by the
// events of RoomTrack, each at the time it happens.
//
// The clocks, each started by the event that defines it:
// - A request's pace starts at its own first byte (a request whose first
//   bytes came with an earlier one starts when that one was handled), so
//   each request has its first window to itself, on a connection used
//   before as on a new one. The pace counts the bytes read in the current
//   window of kPaceWindowMs and the one before, on a clock that runs only
//   while the connection is receiving (a wait for room, a request queued or
//   being handled, replies queued are not its peer's doing).
// - The replies clock starts when a poller may write the replies queued
//   (the handlers of its turn are done, or the reply was queued outside a
//   turn) and again at each byte its peer takes. A reply queued while a
//   later request of the connection is handled waits on the server, not on
//   the peer.
// - A wait for room starts when the connection first finds no room for its
//   request, and lasts until it has it.
//
// The rule (ChooseRoom):
// - A connection receiving a request is judged by its pace: its time to
//   finish is the bytes its request still lacks over the pace lately. It is
//   slow when that time is over kSlowFinishMs (one that delivered nothing
//   lately is as slow as can be). A pace watched for less than one window is
//   not judged yet. One whose bytes wait unread in its socket is not judged:
//   its pace is the server's doing.
// - One whose replies wait in its socket, untaken by its peer for
//   kUnreadRepliesAgeMs, is as slow as can be: it reads nothing until its
//   peer reads. One whose socket holds none of its replies is never so: its
//   peer has taken all it was given.
// - One waiting for room that holds room has held it for nothing once it
//   has waited kSlowFinishMs: it is as slow as can be.
// - One with a request read whole (queued or being handled), one whose peer
//   takes its replies, and a waiter holding nothing are never closed.
// - When room is short, the slow ones are closed, slowest first (among
//   those as slow, the one quiet longest, then the larger holder), until
//   what they and the ones already being closed hold covers the shortfall.
//   When that is not enough the connection asking waits, reading nothing,
//   unless no other connection may free room: then it is closed instead.
//
// Waiting (WaitLine): room freed goes first to the connections that waited
// and whose bytes are ready (their socket holds kReadyBytes of their
// request, or all of it), in the order they began to wait, then to the rest
// in that order. A newcomer goes behind them all, unless its bytes are ready
// and no waiter's are. So a connection that reconnects and asks again never
// overtakes one that waited, and a crowd that sends a little and stops never
// keeps ready requests waiting longer than its own holders may hold room.
//
// Threads: none of its own; a RoomTrack is guarded by its connection's
// lock, a WaitLine by its owner's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>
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
// A request whose socket holds this many of its bytes (or all it lacks) is
// ready: its peer has sent what a socket holds, and waits on the server. A
// peer blocked in a write of a large request leaves about 200 KiB there.
constexpr size_t kReadyBytes = 128 * 1024;

// Whether a request lacking `need` bytes, `unread` of which wait in its
// socket, is ready to be read.
inline bool BytesReady(size_t unread, size_t need) { return need > 0 && unread >= std::min(need, kReadyBytes); }

// The bytes read from one request lately, on a clock that runs only while
// its connection is receiving (see Pause).
class Pace {
 public:
  struct Lately {
    uint64_t bytes = 0;   // read over the span
    int64_t span_ms = 1;  // how long the span is (at least 1)
    int64_t quiet_ms = 0;  // since the last byte read, or since the pace began
  };

  // A new request: the pace begins at `now_ms`, with nothing read yet.
  void Restart(int64_t now_ms) {
    *this = Pace();
    first_ms_ = last_ms_ = now_ms;
    window_ = now_ms / kPaceWindowMs;
  }

  // `bytes` were read at `now_ms`. A pace never begun begins here.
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
  // and the one before, from the pace's beginning at the earliest. A time
  // before the latest read (read by a thread before that read was counted)
  // is taken as the time of that read, so the read counts.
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

  int64_t first_ms_ = -1;  // the pace began (first byte, or Restart); -1 before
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
  int64_t replies_still_ms = 0;  // since a poller could write its replies, or its peer last took bytes (kReplying)
  size_t replies_queued = 0;     // reply bytes not yet written (kReplying)
  bool replies_in_socket = false;  // its socket holds reply bytes its peer has not taken (kReplying)
  int64_t waited_ms = 0;  // since its wait for room began (kWaitsForRoom)
};

// What a connection's socket shows when the rule looks at it.
struct SocketLook {
  size_t unread = 0;              // bytes arrived that no poller has read
  size_t replies_queued = 0;      // reply bytes the server has not written yet
  bool replies_in_socket = false;  // bytes written that its peer has not taken
};

// One connection's room state and every clock the rule judges it by, kept
// under its connection's lock and moved only by the events below, each
// reported at the time it happens. A closed connection ignores every event.
class RoomTrack {
 public:
  RoomState state() const { return state_; }
  size_t missing() const { return missing_; }

  // `bytes` were read at `now_ms`; its buffer now holds a request read whole
  // (`whole`: queued for a poller), or one lacking `missing` bytes (0: none
  // under way). A request begun by this read is paced from here. A
  // connection whose replies wait stays replying.
  void Received(uint64_t bytes, bool whole, size_t missing, int64_t now_ms) {
    if (Closed()) return;
    if (state_ == RoomState::kReplying) return;
    To(RoomState::kReceiving, now_ms);
    if (missing_ == 0) pace_.Restart(now_ms);
    pace_.Add(bytes, now_ms);
    Buffer(whole, missing, now_ms);
  }
  // Short of room at `now_ms` for a request lacking `need` bytes, `unread`
  // of which wait in its socket: it waits, reading nothing. A wait goes on
  // from its first moment until GotRoom.
  void Waits(size_t need, size_t unread, int64_t now_ms) {
    if (Closed()) return;
    if (state_ != RoomState::kWaitsForRoom) {
      waits_since_ms_ = now_ms;
      wait_unread_ = unread;
    }
    wait_need_ = need;
    To(RoomState::kWaitsForRoom, now_ms);
  }
  // A waiter has its room at `now_ms`: it receives from here on.
  void GotRoom(int64_t now_ms) {
    if (state_ == RoomState::kWaitsForRoom) To(RoomState::kReceiving, now_ms);
  }
  // A request of it is handed to its handler at `now_ms`.
  void HandlerBegins(int64_t now_ms) {
    if (Closed()) return;
    To(RoomState::kHandled, now_ms);
  }
  // Its turn's handlers are done at `now_ms`. `replies_queued`: replies wait
  // for its peer, and a poller may write them from now on. Otherwise its
  // buffer holds a request read whole (`whole`: queued for a poller), or one
  // lacking `missing` bytes, paced from now (0: none under way).
  void HandlersEnded(bool replies_queued, bool whole, size_t missing, int64_t now_ms) {
    if (Closed()) return;
    if (replies_queued) {
      Replying(now_ms);
      return;
    }
    const bool under_way = missing_ > 0;  // a request begun before: its pace goes on
    To(RoomState::kReceiving, now_ms);
    Buffer(whole, missing, now_ms);
    if (state_ == RoomState::kReceiving && missing_ > 0 && !under_way) pace_.Restart(now_ms);
  }
  // A reply was queued at `now_ms`. A receiving connection reads nothing
  // more until its replies drain, and a poller may write them at once: it is
  // replying from now. One queued while a request is queued or handled waits
  // for that turn to end (HandlersEnded).
  void RepliesQueued(int64_t now_ms) {
    if (state_ == RoomState::kReceiving) Replying(now_ms);
  }
  // Its peer took reply bytes at `now_ms`. `drained`: none is left, and it
  // goes on with its buffer (as HandlersEnded).
  void RepliesTaken(bool drained, bool whole, size_t missing, int64_t now_ms) {
    replies_from_ms_ = now_ms;
    if (drained && state_ == RoomState::kReplying) HandlersEnded(false, whole, missing, now_ms);
  }
  // Closed at `now_ms`: its room frees when its poller lets go.
  void Close(int64_t now_ms) { To(RoomState::kClosing, now_ms); }

  // A waiter looked at by the connection cap or the idle time-out, `unread`
  // bytes in its socket: whether it counts as idle, its bytes not ready and
  // none sent since its wait began. Bytes sent since are remembered, so the
  // idle time of a waiter that sends starts anew.
  bool IdleWaiter(size_t unread) {
    if (state_ != RoomState::kWaitsForRoom) return false;
    if (unread != wait_unread_) {
      wait_unread_ = unread;
      return false;
    }
    return !BytesReady(unread, wait_need_);
  }
  // The bytes its request lacks while it waits for room.
  size_t wait_need() const { return wait_need_; }

  // How the rule sees it at `now_ms`, holding `held` bytes of room, its
  // socket as `socket` shows. `closed`: it is closed already.
  RoomHolder View(int64_t now_ms, size_t held, const SocketLook& socket, bool closed) const;

 private:
  bool Closed() const { return state_ == RoomState::kClosing; }
  // The pace's clock runs only while it is receiving.
  void To(RoomState state, int64_t now_ms) {
    if (state == state_ || Closed()) return;
    if (state == RoomState::kReceiving) {
      pace_.Resume(now_ms);
    } else if (state_ == RoomState::kReceiving) {
      pace_.Pause(now_ms);
    }
    state_ = state;
  }
  void Buffer(bool whole, size_t missing, int64_t now_ms) {
    missing_ = whole ? 0 : missing;
    if (whole) To(RoomState::kQueued, now_ms);
  }
  // Replies wait for its peer, and a poller may write them from now: the
  // replies clock starts, unless it was replying already.
  void Replying(int64_t now_ms) {
    if (state_ == RoomState::kReplying) return;
    To(RoomState::kReplying, now_ms);
    replies_from_ms_ = now_ms;
  }

  RoomState state_ = RoomState::kReceiving;
  Pace pace_;
  size_t missing_ = 0;           // what the request it receives still lacks
  int64_t replies_from_ms_ = 0;  // its replies clock began (kReplying)
  int64_t waits_since_ms_ = 0;   // its wait for room began (kWaitsForRoom)
  size_t wait_need_ = 0;         // what its request lacked as it waited
  size_t wait_unread_ = 0;       // bytes in its socket when last looked at as a waiter
};

// Whether the peer of `h` leaves its replies untaken.
inline bool HeldByPeer(const RoomHolder& h) {
  return h.state == RoomState::kReplying && h.replies_in_socket && h.replies_still_ms >= kUnreadRepliesAgeMs;
}

// Whether `h` waits for room while holding room it got nothing from.
inline bool WaitedHolding(const RoomHolder& h) {
  return h.state == RoomState::kWaitsForRoom && h.held > 0 && h.waited_ms >= kSlowFinishMs;
}

// How long `h` would take to finish its request at its pace lately, in
// milliseconds; -1 for never (nothing lately, held by its peer, or waiting
// while holding).
inline double FinishMs(const RoomHolder& h) {
  if (HeldByPeer(h) || WaitedHolding(h)) return -1;
  if (h.missing == 0) return 0;
  if (h.lately.bytes == 0) return -1;
  return static_cast<double>(h.missing) * static_cast<double>(h.lately.span_ms) / static_cast<double>(h.lately.bytes);
}

// Whether `h` may be closed to make room.
inline bool SlowToFinish(const RoomHolder& h) {
  if (HeldByPeer(h) || WaitedHolding(h)) return true;
  if (h.state != RoomState::kReceiving || h.bytes_waiting) return false;
  if (h.lately.span_ms < kPaceWindowMs) return false;  // too early to tell
  const double ms = FinishMs(h);
  return ms < 0 || ms > static_cast<double>(kSlowFinishMs);
}

inline RoomHolder RoomTrack::View(int64_t now_ms, size_t held, const SocketLook& socket, bool closed) const {
  RoomHolder h;
  h.state = closed ? RoomState::kClosing : state_;
  h.held = held;
  h.missing = missing_;
  h.lately = pace_.At(now_ms);
  // Bytes of its request already in its socket wait for a poller.
  h.bytes_waiting = h.state == RoomState::kReceiving && BytesReady(socket.unread, missing_);
  if (h.state == RoomState::kReplying) {
    h.replies_still_ms = std::max<int64_t>(now_ms - replies_from_ms_, 0);
    h.replies_queued = socket.replies_queued;
    h.replies_in_socket = socket.replies_in_socket;
  }
  if (h.state == RoomState::kWaitsForRoom) h.waited_ms = std::max<int64_t>(now_ms - waits_since_ms_, 0);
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

// The connections waiting for room, in the order room goes to them (see
// Waiting at the top). `T` names a connection; each is in the line once.
template <typename T>
class WaitLine {
 public:
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool Contains(const T& who) const { return Find(who) != entries_.end(); }

  // `who` begins to wait behind every waiter; `ready`: its bytes are ready.
  // One in the line already keeps its place.
  void Join(const T& who, bool ready) {
    if (Contains(who)) return;
    entries_.push_back(Entry{who, ready, false});
    if (ready) ++ready_count_;
  }
  // `who` has its room, or is gone.
  void Leave(const T& who) {
    auto it = Find(who);
    if (it == entries_.end()) return;
    if (it->ready) --ready_count_;
    entries_.erase(it);
  }
  // Whether `who` is next: in the line, the first whose bytes are ready (or
  // the first of all when none's are); not in it, it would go before every
  // waiter (the line is empty, or its bytes are ready and none's are).
  bool IsNext(const T& who, bool ready) const {
    if (entries_.empty()) return true;
    auto it = Find(who);
    if (it == entries_.end()) return ready && ready_count_ == 0;
    return Next() == &*it;
  }
  // The waiter next in line, to be handed to a poller so it asks again;
  // null when none waits, or the next was handed over and has not asked
  // since (see Asked).
  const T* Wake() {
    Entry* e = const_cast<Entry*>(Next());
    if (e == nullptr || e->woken) return nullptr;
    e->woken = true;
    return &e->who;
  }
  // `who` asks for room (again): it may be handed over anew.
  void Asked(const T& who) {
    auto it = Find(who);
    if (it != entries_.end()) it->woken = false;
  }
  // Looks at every waiter again: `look(who)` says whether its bytes are
  // ready now (1) or not (0), or -1 when it is gone (it leaves the line).
  // Each may be handed over anew, so one handed over that never asked is
  // not lost.
  template <typename Look>
  void Refresh(Look look) {
    ready_count_ = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const int ready = look(it->who);
      if (ready < 0) {
        it = entries_.erase(it);
        continue;
      }
      it->ready = ready > 0;
      it->woken = false;
      if (it->ready) ++ready_count_;
      ++it;
    }
  }
  void Clear() {
    entries_.clear();
    ready_count_ = 0;
  }

 private:
  struct Entry {
    T who;
    bool ready;
    bool woken;  // handed over, not asked since
  };
  typename std::list<Entry>::const_iterator Find(const T& who) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.who == who; });
  }
  typename std::list<Entry>::iterator Find(const T& who) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.who == who; });
  }
  const Entry* Next() const {
    if (entries_.empty()) return nullptr;
    if (ready_count_ > 0) {
      for (const Entry& e : entries_) {
        if (e.ready) return &e;
      }
    }
    return &entries_.front();
  }

  std::list<Entry> entries_;  // in the order they began to wait
  size_t ready_count_ = 0;    // of them, those whose bytes are ready
};

}  // namespace sockline
