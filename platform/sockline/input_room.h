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
//   being handled, replies queued are not its peer's doing). A request
//   given room out of the line for what its client had sent has its first
//   window like any other, so a client a busy machine holds up for less
//   than a window just after that read is not judged by the pause; one
//   given all its room once its client went on sending has a window of its
//   own from then.
// - A request's time receiving starts with its pace (or afresh with room
//   for all of it out of the line) and runs only while its client is the
//   one waited on: while it is receiving, and not from a read that took all
//   it asked for until the server finds its socket drained (bytes waiting
//   for the next read are the server's doing).
// - The replies clock starts when a poller may write the replies queued
//   (the handlers of its turn are done, or the reply was queued outside a
//   turn) and again at each byte its peer takes: each write its socket
//   takes, and each look that finds its socket holding fewer reply bytes
//   than the write or look before (the kernel wakes a writer only once its
//   socket has drained to a quarter, so a peer that reads slowly but
//   steadily shows only there). A reply queued while a later request of
//   the connection is handled waits on the server, not on the peer.
//   Replies all written that its socket still holds keep it replying while
//   its peer takes them, until its peer has taken them or sends more.
// - A wait for room starts when the connection first finds no room for its
//   request, and lasts until it has it.
//
// The rule (ChooseRoom):
// - A connection receiving a request is judged by its pace: its time to
//   finish is the bytes its request still lacks over the pace lately. It is
//   slow when that time is over kSlowFinishMs (one that delivered nothing
//   lately is as slow as can be), or when the time it has been receiving
//   and that time together are over kMostReceivingMs. A pace watched for less than
//   one window is not judged yet. One whose socket holds bytes of its
//   request that no poller has read is not judged: it waits on the server.
// - One whose replies wait in its socket, untaken by its peer for
//   kUnreadRepliesAgeMs, is as slow as can be: it reads nothing until its
//   peer reads. One whose socket holds none of its replies is never so: its
//   peer has taken all it was given.
// - One waiting for room that holds room (part of its request read before
//   it had to wait) holds it for nothing once its socket has held nothing
//   of its request for kWaiterQuietMs (IdleWaiter): it is as slow as can
//   be. One whose socket holds bytes of it waits on the server and is not
//   slow; but when only such waiters hold the room the next in line needs
//   (none of them can go on), they give it up, the one that began to wait
//   last first (HoldsRoomBehind).
// - One with a request read whole (queued or being handled), one whose peer
//   takes its replies, and a waiter holding nothing are never closed.
// - When room is short, the slow ones are closed, slowest first (among
//   those as slow, the one quiet longest, then the larger holder), until
//   what they and the ones already being closed hold covers the shortfall.
//   When that is not enough the connection asking waits, reading nothing,
//   unless no other connection may free room: then it is closed instead.
//
// Waiting (WaitLine): processes take turns. Room freed goes to the process
// whose turn it is among those with a waiter whose bytes are ready (its
// socket holds kReadyBytes of its request, or all of it), to its waiter
// that began to wait first among those; when none's bytes are ready, to the
// first waiter of the process whose turn it is. A process whose waiter had
// its room goes behind every other process; one that begins to wait goes
// behind those waiting. Within a process, a newcomer goes behind its
// waiters, unless its bytes are ready and none of theirs are. So a
// connection that reconnects and asks again never overtakes one that
// waited, and one process's crowd, however it paces itself, delays another
// process's request by at most one of its requests a turn. A kept
// connection's next request asks in the line like any other while others
// wait or hold room for part of theirs: the room its last request held is
// given back first.
//
// What a waiter gets (LineGrant): room for all the bytes of its request that
// its socket holds, no more, so that a writer blocked by the kernel (woken
// only once its socket has drained to about a quarter of its send buffer)
// is woken and shows whether it goes on; room for all of its request only
// once it has had room out of the line before for this request and its
// bytes are ready again, so its client went on sending after its first
// bytes were read. A request keeps its place in the line until it is whole. So nothing a
// client sent once buys room it does not fill: a crowd that sends part of a
// request and stops holds what it sent, and a request sent in one go waits
// behind each of them for no more than the read of what it sent. Room is
// made (holders closed) only for a waiter whose bytes are ready; one whose
// are not takes only room that is free.
//
// A waiter counts as idle (IdleWaiter), for the connection cap and the idle
// time-out, only once its socket has held nothing of its request for
// kWaiterQuietMs of its wait. While its socket holds bytes the server has
// not read (a request that arrived whole, a writer blocked by the kernel),
// nothing more its client does can show: it waits on the server.
//
// Threads: none of its own; a RoomTrack is guarded by its connection's
// lock, a WaitLine by its owner's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sockline {

// A connection's pace is counted in windows of this many milliseconds: the
// current one and the one before.
constexpr int64_t kPaceWindowMs = 1000;
// A connection that, at its pace lately, would need longer than this to
// finish the request it is sending is slow.
constexpr int64_t kSlowFinishMs = 10000;
// A request that, at its pace lately, would take longer than this in all
// (the time it has been receiving, on the clock that runs only while its
// client is waited on, and its time to finish) is slow: a pace that keeps
// "finishing soon" holds no room for ever. A request of the largest size
// sent by a local client takes a fraction of a second on an idle machine,
// and seconds on one busy many times over.
constexpr int64_t kMostReceivingMs = 12000;
// Replies left untaken this long: at the connection cap the connection
// counts as idle, and at the input bound as held by its peer. A peer that
// reads its replies as they come takes bytes far more often, so it is never
// closed for this.
constexpr int64_t kUnreadRepliesAgeMs = 1000;
// A waiter is judged by the progress its client makes once it has waited
// this long (see RoomTrack::IdleWaiter).
constexpr int64_t kWaiterQuietMs = 200;
// A request whose socket holds this many of its bytes (or all it lacks) is
// ready: its peer has sent what a socket holds, and waits on the server. A
// peer blocked in a write of a large request leaves about 200 KiB there.
constexpr size_t kReadyBytes = 128 * 1024;

// Whether a request lacking `need` bytes, `unread` of which wait in its
// socket, is ready to be read.
inline bool BytesReady(size_t unread, size_t need) { return need > 0 && unread >= std::min(need, kReadyBytes); }

// Whether a waiter's bytes are ready: BytesReady, or, once its request had
// room out of the line (`granted_before`: all its socket held was read),
// any byte in its socket: its client went on sending. A writer the kernel
// blocked with a default send buffer may leave less than kReadyBytes and
// is woken only once the server reads nearly all of it.
inline bool WaiterReady(size_t unread, size_t need, bool granted_before) {
  return BytesReady(unread, need) || (granted_before && need > 0 && unread > 0);
}

// Room out of the line for what a client had sent goes to at most this
// much of it: more than a writer blocked with the system's default send
// buffer leaves in its socket (about 220 KiB), so the kernel wakes it once
// they are read, and little enough that waiters holding it cannot hold the
// room between them while each waits for the rest.
constexpr size_t kMostFirstGrantBytes = 1024 * 1024;

// What waiters given room for part of their requests (LineGrant: for what
// their clients had sent) may hold together. The rest of the room of large
// requests (kMaxInputBytes less kSmallReadRoomBytes, 60 MiB) always holds
// room for two requests of the largest size beside it, so those waiters
// can never hold all of the room between them, each waiting for the rest
// of its own and none able to go on: room given for all of a request is
// read as its client sends, and so always frees or, its client stalling,
// is closed for the next in line. While they hold this much, a waiter next
// in line gets room for all of its request instead.
constexpr size_t kMostPartialRoomBytes = size_t{16} << 20;

// The room a waiter next in line is given, for a request lacking `need`
// bytes, `unread` of which wait in its socket: those bytes (at most
// kMostFirstGrantBytes of them), so that a writer the kernel blocked is
// woken (it is only once its socket drains to about a quarter of its send
// buffer) and shows whether it goes on sending; all it lacks once all of
// it has arrived, or once it had room out of the line before
// (`granted_before`) and its bytes are ready again. 0: nothing to read yet
// (it waits for bytes, not room). The server gives all it lacks instead of
// part when the waiters holding part of theirs hold kMostPartialRoomBytes.
inline size_t LineGrant(size_t need, size_t unread, bool granted_before) {
  if (unread >= need) return need;
  if (granted_before && WaiterReady(unread, need, granted_before)) return need;
  return std::min(unread, kMostFirstGrantBytes);
}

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

  // A window of its own from `now_ms` (a request given all its room, having
  // gone on sending after what it had sent was read): it is not judged for
  // a window of its clock from here. The bytes read before still count.
  void Regrace(int64_t now_ms) {
    if (first_ms_ < 0) return;
    first_ms_ = std::max(Own(now_ms), last_ms_);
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

// How long a request has been receiving with its client the one waited
// on: a clock that stands while it is told to (Stop until Go), started
// afresh by Start.
class WaitedOnClock {
 public:
  void Start(int64_t now_ms) {
    *this = WaitedOnClock();
    from_ms_ = now_ms;
  }
  void Stop(int64_t now_ms) {
    if (stopped_at_ < 0) stopped_at_ = now_ms;
  }
  void Go(int64_t now_ms) {
    if (stopped_at_ < 0) return;
    stood_ms_ += std::max<int64_t>(now_ms - stopped_at_, 0);
    stopped_at_ = -1;
  }
  // Its time at `now_ms` (0 before Start).
  int64_t Ms(int64_t now_ms) const {
    if (from_ms_ < 0) return 0;
    const int64_t t = stopped_at_ >= 0 ? std::min(now_ms, stopped_at_) : now_ms;
    return std::max<int64_t>(t - from_ms_ - stood_ms_, 0);
  }

 private:
  int64_t from_ms_ = -1;
  int64_t stood_ms_ = 0;     // it stood this long before
  int64_t stopped_at_ = -1;  // it stands since; -1 while it runs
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
  int64_t receiving_ms = 0;  // its request has been receiving this long, its client waited on (kReceiving)
  bool bytes_waiting = false;  // bytes of its request wait unread in its socket (kReceiving)
  int64_t replies_still_ms = 0;  // since a poller could write its replies, or its peer last took bytes (kReplying)
  size_t replies_queued = 0;     // reply bytes not yet written (kReplying)
  bool replies_in_socket = false;  // its socket holds reply bytes its peer has not taken (kReplying)
  int64_t waited_ms = 0;  // since its wait for room began (kWaitsForRoom)
  // Its socket has held nothing of its request for kWaiterQuietMs of its
  // wait (RoomTrack::IdleWaiter); bytes_waiting says whether its bytes are
  // ready (kWaitsForRoom).
  bool waiter_stalled = false;
  bool next_in_line = false;  // it was next in line when it last asked (kWaitsForRoom)
  uint64_t line_place = 0;  // its place in the line (0: none; kWaitsForRoom)
};

// What a connection's socket shows when the rule looks at it.
struct SocketLook {
  size_t unread = 0;              // bytes arrived that no poller has read (read for receivers and waiters)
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
    // Replies still queued: it reads nothing. Written, and still in its
    // socket: its peer went on to send, and is judged by that from now.
    if (state_ == RoomState::kReplying && !replies_in_socket_) return;
    To(RoomState::kReceiving, now_ms);
    if (missing_ == 0) Begin(now_ms);
    pace_.Add(bytes, now_ms);
    Buffer(whole, missing, now_ms);
  }
  // A read at `now_ms` took all it asked for: more of its request may wait
  // in its socket, and until the server finds it drained (SocketDrained)
  // its client is not the one waited on: its time receiving stands.
  void MoreMayWait(int64_t now_ms) {
    bytes_may_wait_ = true;
    Sync(now_ms);
  }
  // Its socket held no more of its request at `now_ms` (a read got less
  // than it asked for, or the server waits for its next bytes): its client
  // is waited on, and its time receiving runs while it receives.
  void SocketDrained(int64_t now_ms) {
    bytes_may_wait_ = false;
    Sync(now_ms);
  }
  // Short of room at `now_ms` for a request lacking `need` bytes: it waits,
  // reading nothing (what its socket holds is looked at when it is judged).
  // A wait goes on from its first moment until GotRoom.
  void Waits(size_t need, int64_t now_ms) {
    if (Closed()) return;
    if (state_ != RoomState::kWaitsForRoom) waits_since_ms_ = now_ms;
    wait_need_ = need;
    To(RoomState::kWaitsForRoom, now_ms);
  }
  // A waiter has its room at `now_ms`: it receives from here on.
  void GotRoom(int64_t now_ms) {
    if (state_ == RoomState::kWaitsForRoom) To(RoomState::kReceiving, now_ms);
    next_in_line_ = false;
  }
  // A request of it is handed to its handler at `now_ms`.
  void HandlerBegins(int64_t now_ms) {
    if (Closed()) return;
    To(RoomState::kHandled, now_ms);
  }
  // Its turn's handlers are done at `now_ms`. `replies_queued`: replies wait
  // for its peer, and a poller may write them from now on, its socket
  // holding `in_socket` reply bytes its peer has not taken (see Replying).
  // Otherwise its buffer holds a request read whole (`whole`: queued for a
  // poller), or one lacking `missing` bytes, paced from now (0: none under
  // way).
  void HandlersEnded(bool replies_queued, bool whole, size_t missing, int64_t now_ms, size_t in_socket = 0) {
    if (Closed()) return;
    if (replies_queued) {
      Replying(now_ms, in_socket);
      return;
    }
    const bool under_way = missing_ > 0;  // a request begun before: its pace goes on
    To(RoomState::kReceiving, now_ms);
    Buffer(whole, missing, now_ms);
    if (state_ == RoomState::kReceiving && missing_ > 0 && !under_way) Begin(now_ms);
  }
  // A reply was queued at `now_ms`. A receiving connection reads nothing
  // more until its replies drain, and a poller may write them at once: it is
  // replying from now, its socket holding `in_socket` reply bytes (see
  // Replying). One queued while a request is queued or handled waits for
  // that turn to end (HandlersEnded).
  void RepliesQueued(int64_t now_ms, size_t in_socket = 0) {
    if (state_ == RoomState::kReceiving) Replying(now_ms, in_socket);
    replies_in_socket_ = false;
  }
  // Its socket took reply bytes at `now_ms`, and holds `in_socket` reply
  // bytes its peer has not taken after the write. `drained`: none is left
  // queued, and it goes on with its buffer (as HandlersEnded), unless its
  // socket still holds reply bytes and its buffer no request read whole:
  // it stays replying while its peer takes them (see LookedAt), and its
  // request's pace waits meanwhile.
  void RepliesTaken(bool drained, bool whole, size_t missing, int64_t now_ms, size_t in_socket = 0) {
    replies_from_ms_ = now_ms;
    socket_replies_ = in_socket;
    if (!drained || state_ != RoomState::kReplying) return;
    if (in_socket > 0 && !whole) {
      replies_in_socket_ = true;
      return;
    }
    HandlersEnded(false, whole, missing, now_ms);
  }
  // Looked at `now_ms` while replying, its socket holding `in_socket` reply
  // bytes its peer has not taken: fewer than after the last write or look,
  // its peer took some, and its replies clock starts anew; none left once
  // its replies are all written, it receives from now (as HandlersEnded).
  void LookedAt(size_t in_socket, int64_t now_ms) {
    if (state_ != RoomState::kReplying) return;
    if (replies_in_socket_ && in_socket == 0) {
      HandlersEnded(false, false, missing_, now_ms);
      return;
    }
    if (in_socket < socket_replies_) replies_from_ms_ = now_ms;
    socket_replies_ = in_socket;
  }
  // Whether its replies are written and wait in its socket for its peer.
  bool replies_in_socket() const { return replies_in_socket_; }
  // While replying: how long at `now_ms` its peer has taken none of its
  // replies, since the last write its socket took or the last look that
  // found it had taken some (LookedAt). 0 otherwise.
  int64_t RepliesStillMs(int64_t now_ms) const {
    return state_ == RoomState::kReplying ? std::max<int64_t>(now_ms - replies_from_ms_, 0) : 0;
  }
  // Whether it was next in line when it last asked for room.
  void NextInLine(bool next) { next_in_line_ = next; }
  // Closed at `now_ms`: its room frees when its poller lets go.
  void Close(int64_t now_ms) {
    To(RoomState::kClosing, now_ms);
    ForgetLine();
  }

  // A waiter looked at by the connection cap or the idle time-out at
  // `now_ms`, `unread` bytes in its socket: whether it counts as idle. While
  // its socket holds bytes of its request that the server has not read, it
  // waits on the server, not on its client: whatever its client does next
  // cannot show until they are read, so it is not idle. Only one whose
  // socket holds nothing of it, for kWaiterQuietMs, is.
  bool IdleWaiter(size_t unread, int64_t now_ms) const {
    if (state_ != RoomState::kWaitsForRoom) return false;
    return unread == 0 && now_ms - waits_since_ms_ >= kWaiterQuietMs;
  }
  // The bytes its request lacks while it waits for room.
  size_t wait_need() const { return wait_need_; }

  // The place of the request it receives in the line of waiters (0: none
  // yet), kept until the request is whole.
  uint64_t line_place() const { return line_place_; }
  void InLine(uint64_t place) { line_place_ = place; }
  // Whether the request it receives had room out of the line before.
  bool granted_in_line() const { return granted_in_line_; }
  // Whether it had room out of the line for a socketful its client had
  // sent (bytes that were ready): its client waited on the server then, so
  // bytes it sends after show it goes on. Room for fewer bytes shows
  // nothing: its client may still have been writing them.
  bool granted_ready() const { return granted_ready_; }
  // It had room out of the line at `now_ms` (`ready`: for bytes that were
  // ready): for what its client had sent,
  // and then its pace goes on from its first byte; or (`whole`) for all of its
  // request, its client having sent the ready bytes more once its first
  // bytes were read, and then its pace has a window of its own from here,
  // as a new request's has, so a writer the kernel wakes only now is not
  // judged by the time its first bytes waited in its socket.
  void GrantedInLine(bool whole, int64_t now_ms, bool ready = true) {
    granted_in_line_ = true;
    granted_ready_ = granted_ready_ || ready;
    if (whole) {
      pace_.Regrace(now_ms);
      waited_on_.Start(now_ms);
      Sync(now_ms);
    }
  }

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
    if (state_ == RoomState::kReplying) replies_in_socket_ = false;
    state_ = state;
    Sync(now_ms);
  }
  // A request begins at `now_ms`: its pace and its time receiving.
  void Begin(int64_t now_ms) {
    pace_.Restart(now_ms);
    waited_on_.Start(now_ms);
    bytes_may_wait_ = false;
    Sync(now_ms);
  }
  // Its time receiving runs only while it receives and its socket was last
  // found drained.
  void Sync(int64_t now_ms) {
    if (state_ == RoomState::kReceiving && !bytes_may_wait_) {
      waited_on_.Go(now_ms);
    } else {
      waited_on_.Stop(now_ms);
    }
  }
  void Buffer(bool whole, size_t missing, int64_t now_ms) {
    missing_ = whole ? 0 : missing;
    if (whole) {
      To(RoomState::kQueued, now_ms);
      ForgetLine();
    }
  }
  // The request is whole, or the connection closed: its place goes.
  void ForgetLine() {
    line_place_ = 0;
    granted_in_line_ = false;
    granted_ready_ = false;
  }
  // Replies wait for its peer, and a poller may write them from now: the
  // replies clock starts, unless it was replying already. Its socket holds
  // `in_socket` reply bytes its peer has not taken (written before, as a
  // handler sent its reply): the first look finds whether its peer took
  // some since. With 0 the first look only finds what its socket holds.
  void Replying(int64_t now_ms, size_t in_socket) {
    if (state_ == RoomState::kReplying) return;
    To(RoomState::kReplying, now_ms);
    replies_from_ms_ = now_ms;
    socket_replies_ = in_socket;
  }

  RoomState state_ = RoomState::kReceiving;
  Pace pace_;
  WaitedOnClock waited_on_;       // the time its request has been receiving, its client waited on
  bool bytes_may_wait_ = false;   // since a read that took all it asked for, not found drained
  size_t missing_ = 0;           // what the request it receives still lacks
  int64_t replies_from_ms_ = 0;  // its replies clock began (kReplying)
  int64_t waits_since_ms_ = 0;   // its wait for room began (kWaitsForRoom)
  size_t wait_need_ = 0;         // what its request lacked as it waited
  uint64_t line_place_ = 0;      // its request's place in the line (0: none)
  bool granted_in_line_ = false;  // its request had room out of the line
  bool granted_ready_ = false;    // of them, room for bytes that were ready
  bool next_in_line_ = false;     // next in line when it last asked
  bool replies_in_socket_ = false;  // replying: all written, its socket holds them (kReplying)
  size_t socket_replies_ = 0;       // reply bytes in its socket after the last write or look (kReplying)
};

// Whether the peer of `h` leaves its replies untaken.
inline bool HeldByPeer(const RoomHolder& h) {
  return h.state == RoomState::kReplying && h.replies_in_socket && h.replies_still_ms >= kUnreadRepliesAgeMs;
}

// Whether `h` waits for room while holding room it gets nothing from: its
// socket holds nothing of its request (IdleWaiter).
inline bool WaitedHolding(const RoomHolder& h) {
  return h.state == RoomState::kWaitsForRoom && h.held > 0 && h.waiter_stalled;
}

// Whether `h` waits for room behind the next in line, holding room for
// part of its request, with bytes of it in its socket: it waits on the
// server, so it is not slow, but the room it holds is closed for the next
// in line when nothing else can free it.
inline bool HoldsRoomBehind(const RoomHolder& h) {
  return h.state == RoomState::kWaitsForRoom && h.held > 0 && !h.waiter_stalled && !h.next_in_line;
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
  if (h.missing > 0 && h.receiving_ms > kMostReceivingMs) return true;
  // Too early to tell: a client held up for less than a window is not
  // judged by the pause.
  if (h.lately.span_ms < kPaceWindowMs) return false;
  const double ms = FinishMs(h);
  return ms < 0 || ms > static_cast<double>(kSlowFinishMs) ||
         static_cast<double>(h.receiving_ms) + ms > static_cast<double>(kMostReceivingMs);
}

inline RoomHolder RoomTrack::View(int64_t now_ms, size_t held, const SocketLook& socket, bool closed) const {
  RoomHolder h;
  h.state = closed ? RoomState::kClosing : state_;
  h.held = held;
  h.missing = missing_;
  h.lately = pace_.At(now_ms);
  h.receiving_ms = waited_on_.Ms(now_ms);
  // Bytes of its request already in its socket wait for a poller: its
  // pace is the server's doing.
  h.bytes_waiting = h.state == RoomState::kReceiving && missing_ > 0 && socket.unread > 0;
  if (h.state == RoomState::kReplying) {
    h.replies_still_ms = std::max<int64_t>(now_ms - replies_from_ms_, 0);
    h.replies_queued = socket.replies_queued;
    h.replies_in_socket = socket.replies_in_socket;
  }
  if (h.state == RoomState::kWaitsForRoom) {
    h.waited_ms = std::max<int64_t>(now_ms - waits_since_ms_, 0);
    h.waiter_stalled = IdleWaiter(socket.unread, now_ms);
    h.bytes_waiting = BytesReady(socket.unread, wait_need_);
    h.next_in_line = next_in_line_;
    h.line_place = line_place_;
  }
  return h;
}

struct RoomChoice {
  std::vector<size_t> close;  // indices of the holders to close, slowest first
  // How many of `close` are slow; the rest hold room behind the next in
  // line (HoldsRoomBehind).
  size_t slow = 0;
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
  std::vector<size_t> behind;  // waiters holding room behind the next in line
  size_t freeing = 0;  // held by those being closed already
  bool may_free = false;
  for (size_t i = 0; i < others.size(); ++i) {
    const RoomHolder& h = others[i];
    if (h.state == RoomState::kClosing) freeing += h.held;
    if (SlowToFinish(h)) {
      slow.push_back(i);
    } else if (HoldsRoomBehind(h)) {
      behind.push_back(i);
    } else if (h.state != RoomState::kWaitsForRoom) {
      // Finishes, or is being closed, or is slow in time: its room frees.
      may_free = true;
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
  choice.slow = choice.close.size();
  if (freeing < short_by && !may_free) {
    // Only waiters hold the room the next in line needs: none of them can
    // go on until one gives it up. The one that began to wait last goes
    // first (one not in the line at all before any), so a request never
    // pays for those that came after it.
    const auto later = [&](size_t a, size_t b) {
      const uint64_t pa = others[a].line_place == 0 ? UINT64_MAX : others[a].line_place;
      const uint64_t pb = others[b].line_place == 0 ? UINT64_MAX : others[b].line_place;
      return pa > pb;
    };
    std::sort(behind.begin(), behind.end(), later);
    for (size_t i : behind) {
      if (freeing >= short_by) break;
      choice.close.push_back(i);
      freeing += others[i].held;
    }
  }
  choice.wait = freeing >= short_by || may_free;
  return choice;
}

// The connections waiting for room, in the order room goes to them (see
// Waiting at the top). `T` names a connection; each is in the line once.
// Every operation costs the log of the line's length at most, and a look at
// the waiters (ToLook) a bounded number of them, so a long line costs no
// more per waiter than an idle connection does.
//
// Waiters are served by group (the process that connected) in turn: the
// groups stand in a rotation, each at the place it took when its first
// waiter joined or when one of its waiters last had its room (Leave with
// `served`): then it goes behind every other group. The next in line is the
// first waiter whose bytes are ready of the first group in the rotation
// that has one, or, when none's are, the first waiter of the first group.
// Within a group the order is the one they began to wait in, so within a
// process nothing changes, and one process's crowd, however large, has at
// most one of its waiters served before another process's waiter each turn.
template <typename T, typename Hash = std::hash<T>>
class WaitLine {
 public:
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool Contains(const T& who) const { return index_.count(who) > 0; }

  // `who` of `group` asks for room, its bytes `ready` or not: it waits at
  // `place` (a place it was given before for the same request), or behind
  // every waiter of its group when `place` is 0 or taken. One in the line
  // keeps its place. It may be handed over anew (see Wake). Returns its
  // place.
  uint64_t Join(const T& who, bool ready, uint64_t place = 0, uint64_t group = 0) {
    auto known = index_.find(who);
    if (known == index_.end()) {
      if (place == 0 || place > last_place_ || entries_.count(place) > 0) place = ++last_place_;
      entries_.emplace(place, Entry{who, false, false, group});
      try {
        index_.emplace(who, place);
        Group& g = groups_[group];
        if (g.places.empty()) {
          g.turn = ++last_turn_;
          rotation_.emplace(g.turn, group);
        }
        g.places.insert(place);
      } catch (...) {
        Remove(who, place, false);
        throw;
      }
    } else {
      place = known->second;
    }
    Entry& e = entries_.at(place);
    e.woken = false;
    SetReady(place, &e, ready);
    return place;
  }
  // `who` is gone, or (`served`) has its room: then its group goes behind
  // every other group in the rotation.
  void Leave(const T& who, bool served = false) {
    auto known = index_.find(who);
    if (known == index_.end()) return;
    Remove(who, known->second, served);
  }
  // Whether `who` is in the line and next (see above).
  bool IsNext(const T& who) const {
    auto known = index_.find(who);
    return known != index_.end() && NextPlace() == known->second;
  }
  // The waiter next in line, to be handed to a poller so it asks again;
  // null when none waits, or the next was handed over and has not asked
  // since (see Join).
  const T* Wake() {
    if (entries_.empty()) return nullptr;
    Entry& e = entries_.at(NextPlace());
    if (e.woken) return nullptr;
    e.woken = true;
    return &e.who;
  }
  // At most `most` waiters to look at now: the next first (it may be handed
  // over anew, so one handed over that never asked is not lost), then the
  // others in turn from where the last look ended.
  std::vector<T> ToLook(size_t most) {
    std::vector<T> look;
    if (entries_.empty() || most == 0) return look;
    const uint64_t next = NextPlace();
    Entry& head = entries_.at(next);
    head.woken = false;
    look.push_back(head.who);
    auto it = entries_.upper_bound(cursor_);
    for (size_t seen = 0; look.size() < most && seen < entries_.size(); ++seen, ++it) {
      if (it == entries_.end()) it = entries_.begin();
      cursor_ = it->first;
      if (it->first != next) look.push_back(it->second.who);
    }
    return look;
  }
  // What a look at `who` found: its bytes ready (1) or not (0), or it is
  // gone (-1: it leaves the line).
  void Looked(const T& who, int ready) {
    if (ready < 0) {
      Leave(who);
      return;
    }
    auto known = index_.find(who);
    if (known == index_.end()) return;
    SetReady(known->second, &entries_.at(known->second), ready > 0);
  }
  void Clear() {
    entries_.clear();
    index_.clear();
    groups_.clear();
    rotation_.clear();
    ready_rotation_.clear();
  }

 private:
  struct Entry {
    T who;
    bool ready;
    bool woken;  // handed over, not asked since
    uint64_t group;
  };
  struct Group {
    std::set<uint64_t> places;  // its waiters, in the order they began to wait
    std::set<uint64_t> ready;   // of them, those whose bytes are ready
    uint64_t turn = 0;          // its place in the rotation
  };
  using Turn = std::pair<uint64_t, uint64_t>;  // a group's turn, and the group

  uint64_t NextPlace() const {
    if (!ready_rotation_.empty()) return *groups_.at(ready_rotation_.begin()->second).ready.begin();
    return *groups_.at(rotation_.begin()->second).places.begin();
  }
  void SetReady(uint64_t place, Entry* e, bool ready) {
    e->ready = ready;
    Group& g = groups_.at(e->group);
    if (ready) {
      g.ready.insert(place);
      ready_rotation_.emplace(g.turn, e->group);
    } else {
      g.ready.erase(place);
      if (g.ready.empty()) ready_rotation_.erase(Turn(g.turn, e->group));
    }
  }
  // `who` may be the entry's own: the index goes first.
  void Remove(const T& who, uint64_t place, bool served) {
    index_.erase(who);
    auto entry = entries_.find(place);
    if (entry != entries_.end()) {
      const uint64_t group = entry->second.group;
      auto known = groups_.find(group);
      if (known != groups_.end()) {
        Group& g = known->second;
        g.places.erase(place);
        g.ready.erase(place);
        rotation_.erase(Turn(g.turn, group));
        ready_rotation_.erase(Turn(g.turn, group));
        if (g.places.empty()) {
          groups_.erase(known);
        } else {
          // Served: behind every other group; otherwise where it stood.
          if (served) g.turn = ++last_turn_;
          rotation_.emplace(g.turn, group);
          if (!g.ready.empty()) ready_rotation_.emplace(g.turn, group);
        }
      }
      entries_.erase(entry);
    }
  }

  std::map<uint64_t, Entry> entries_;  // by place: the order they began to wait
  std::unordered_map<T, uint64_t, Hash> index_;  // each waiter's place
  std::unordered_map<uint64_t, Group> groups_;   // the groups with waiters in the line
  std::set<Turn> rotation_;        // every group with waiters, by turn
  std::set<Turn> ready_rotation_;  // the groups with a waiter whose bytes are ready, by turn
  uint64_t last_place_ = 0;  // the place given last
  uint64_t last_turn_ = 0;   // the turn given last
  uint64_t cursor_ = 0;      // where the last look ended
};

}  // namespace sockline
