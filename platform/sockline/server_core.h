// A poller set's private core, shared by the server's files; not for users.
//
// It holds the helpers more than one of the files needs, internal::Shared and
// internal::Core (server.h is the library's interface).
//
// Core is one struct; its member functions are defined across these files:
//   server.cc         set-up, events and wake-ups (OnEvent, OnWake,
//                     UpdateWakeLocked), the connection maps (Find, Forget,
//                     ForgetLocked, DropAllLocked) and a poll step's failure
//                     (LogStepFailure); also Poller and Pollers
//   accept_cap.cc     the accept path and the connection cap, with its
//                     accounting of connections per peer process
//   input_line.cc     input room: taking it before a read, judging who is
//                     closed when it is short, the line of large reads and
//                     the waiters
//   sweep_timers.cc   the timer pass (RunTimers), the sweep, the limits, and
//                     Shared's members (the timer and the idle orders)
//   connection_io.cc  a connection's turn on a poller (Serve to Release, the
//                     read, the dispatch, the flush, the drop), and
//                     Connection's members
#pragma once

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/log_limit.h"
#include "platform/sockline/room_lines.h"
#include "platform/sockline/server.h"

namespace sockline {
namespace internal {

using ConnectionPtr = std::shared_ptr<Connection>;

// epoll keys: the upper half is a tag or, for a connection, its generation
// (so an event left over from a closed connection never reaches a new one
// that got the same descriptor); the lower half is the descriptor.
inline constexpr uint32_t kWakeTag = 0;
inline constexpr uint32_t kListenerTag = 1;
inline constexpr uint32_t kTimerTag = 2;
inline constexpr uint32_t kFirstGeneration = 3;

inline uint64_t Key(uint32_t tag, int fd) { return (uint64_t{tag} << 32) | static_cast<uint32_t>(fd); }

inline constexpr size_t kScratchBytes = 64 * 1024;

// Out of descriptors: the listeners pause for a back-off that doubles from
// the first to the last value while the shortage lasts, and the warning is
// written at most once per kOverLimitWarningInterval.
inline constexpr int64_t kFirstBackOffMs = 10;
inline constexpr int64_t kLastBackOffMs = 1000;
inline constexpr std::chrono::seconds kOverLimitWarningInterval(10);
// The line about an accept that failed otherwise is written at most once per
// this.
inline constexpr std::chrono::seconds kAcceptFailureInterval(10);
// The listen descriptor Accept is given to take the waiting connection.
inline constexpr int kWaitingNewcomer = -1;
inline constexpr int64_t kNoTimer = std::numeric_limits<int64_t>::max();

// Connection deadlines are rounded up to the shortest time-out divided by
// this (kMinTimerStepMs at least).
inline constexpr int64_t kTimerStepDivisor = 8;

// The warning about the connection cap is written at most once per this.
inline constexpr std::chrono::seconds kCapWarningInterval(10);
// So is the line about a poll step that failed.
inline constexpr std::chrono::seconds kStepFailureInterval(10);

// A judgement of input room that found nothing to close is not made again
// for this long (a holder turns slow on a scale of pace windows).
inline constexpr int64_t kRejudgeMs = 250;

// The connections are spread over this many maps, each with its own lock, so
// the pollers of a set rarely meet on one.
inline constexpr size_t kShards = 16;

using IdleClock = std::chrono::steady_clock;

// Milliseconds of `t` on the clock the set's timer runs on: the steady
// clock, which is CLOCK_MONOTONIC (the timerfd's) on Linux.
inline int64_t MsOf(IdleClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline int64_t NowMs() { return MsOf(IdleClock::now()); }

// How many bytes have arrived on `fd` that no poller has read yet.
inline size_t UnreadBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// How many bytes written to `fd` wait in its socket for the peer to take
// them (unknown: as if one did).
inline size_t SocketReplies(int fd) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0) return 1;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether bytes written to `fd` wait in its socket for the peer to take
// them.
inline bool RepliesInSocket(int fd) { return SocketReplies(fd) > 0; }

// The length the header of the next frame on `fd` gives, from the bytes
// read so far (`in`) and, for the rest, a look at the head of its socket;
// false while the header has not come whole.
bool NextFrameLength(const ByteBuffer& in, int fd, uint32_t* length);

inline int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

inline size_t ResolveMaxConnections(size_t requested) { return requested > 0 ? requested : DefaultMaxConnections(); }

// The timer step for these time-outs (see kTimerStepDivisor).
inline int64_t TimerStepMs(int64_t idle_ms, int64_t stall_ms) {
  int64_t shortest = kNoTimer;
  if (idle_ms >= 0) shortest = std::min(shortest, idle_ms);
  if (stall_ms >= 0) shortest = std::min(shortest, stall_ms);
  if (shortest == kNoTimer) return kMinTimerStepMs;
  return std::max(kMinTimerStepMs, shortest / kTimerStepDivisor);
}

// What a poller set shares with its connections, which may outlive it (a
// handler may keep one): the bounds, the reply bytes queued, the timer and
// the idle orders.
//
// The timer is a timerfd in the set's epoll set, registered one-shot: when it
// fires, one poller runs the timers (Core::RunTimers). due_ms is the earliest
// time it was set for since that poller last looked at every deadline; the
// poller forgets it before it looks, and whoever brings a deadline closer
// later sets the timer for it, so no deadline is missed, however the look and
// the change meet.
//
// The idle orders hold the open connections that no poller serves and whose
// requests do not wait their turn: `quiet` those with nothing queued,
// `unread` those whose replies wait for the peer to take them. A connection
// is placed when a poller is done with it, and when a reply sent from
// another thread changed it, each time afresh: "idle since" is the end of
// its last activity. Turning busy takes it out lazily: whoever looks at an
// entry (the cap, the sweep) checks it under the connection's lock and puts
// it where it belongs. The connection cap closes the head, the sweep closes
// the entries whose time is up.
struct Shared {
  Shared();
  ~Shared();
  // Makes the timer fire at `due` (NowMs() milliseconds) unless it fires
  // earlier already. Any thread.
  void ScheduleAt(int64_t due);
  // The same for a connection's deadline, rounded up to the timer step, so
  // deadlines close together share one firing.
  void ScheduleDeadline(int64_t due) { ScheduleAt(RoundUp(due)); }
  // `due` rounded up to the timer step.
  int64_t RoundUp(int64_t due) const;
  // Called by the poller that runs the timers before it looks at them.
  void ForgetSchedule();
  // Takes new bounds and makes the timer fire at once, so every deadline is
  // looked at with them.
  void SetLimits(const Limits& limits);
  // Sets the timer for `due`. Caller holds schedule_mu.
  void ArmLocked(int64_t due);

  // Puts `c` in the idle order its state calls for (or in none) and sets the
  // timer for when its time is up. `afresh`: it was active just now, so its
  // idle time starts anew. Caller holds idle_mu and c.mu_.
  void PlaceLocked(Connection& c, bool afresh);
  // The same, for a connection whose state changed outside a poller's turn.
  void Settle(Connection& c, bool afresh);
  // Takes `c` out of the idle orders (but `untaken`, which only the end of
  // its turns changes). Caller holds idle_mu.
  void UnplaceLocked(Connection& c);
  // Takes `c`, leaving the set, out of every order. Caller holds idle_mu.
  void ForgetPlacesLocked(Connection& c);
  // At the end of a turn of `c`, placed already: while its requests wait
  // their turn (`turns_wait`) and its socket holds replies its peer has not
  // taken (or replies are queued), it is in `untaken`, since its peer last
  // took reply bytes; otherwise out of it. Caller holds idle_mu and c.mu_.
  void TrackUntakenLocked(Connection& c, bool turns_wait);
  // Whether `c`, in `untaken`, still has replies its peer has not taken
  // since it was placed there, and no poller serves it. Caller holds
  // idle_mu and c.mu_.
  bool UntakenLocked(const Connection& c) const;
  // Whether `c` is in the order its state calls for. Caller holds idle_mu
  // and c.mu_.
  bool PlacedRightLocked(const Connection& c) const;
  // The one rule for closing a connection as idle, which the cap and the
  // sweep both follow: `c`, taken from an idle order, may be closed when it
  // is in the order its state calls for and no byte has arrived on it that
  // no poller has read yet (a request arrived is busy: the next free poller
  // reads it). Bytes waiting on a connection with replies queued do not
  // count: it reads nothing until they drain; but its socket must hold reply
  // bytes its peer has not taken (one whose peer took all it was given waits
  // on a poller), and none taken for kUnreadRepliesAgeMs since the last
  // write or look (one whose peer takes them is idle since then). A waiter for input room counts while its peer sends
  // too little since its wait began (RoomTrack::IdleWaiter). When it may
  // not, it is put where it belongs (out of the orders while a request waits
  // unread: the poller that reads it places it again; at the tail, idle
  // afresh, when it waits on the server). One a poller serves at the moment
  // is left where it is, its idle time kept: its turn places it when done.
  // Caller holds idle_mu and c.mu_.
  bool ClosableAsIdleLocked(Connection& c);
  // When `c` turned idle, as the connection cap counts it: placed with
  // nothing queued, or with replies its peer has left untaken for
  // kUnreadRepliesAgeMs at `now`. False when it does not count. Caller
  // holds idle_mu.
  bool IdleForCapLocked(const Connection& c, int64_t now, std::chrono::steady_clock::time_point* since) const;
  // When an idle connection's time is up (kNoTimer: never), `since` being
  // when it turned idle, under the time-outs `idle_ms` and `stall_ms` (the
  // set's own when not given). Caller holds c.mu_.
  int64_t DueLocked(const Connection& c, int64_t since) const;
  int64_t DueLocked(const Connection& c, int64_t since, int64_t idle_ms, int64_t stall_ms) const;
  // Whether the connection's next request waits for its replies to drain.
  // Caller holds c.mu_.
  bool HeldBackLocked(const Connection& c) const;

  int timer_fd = -1;
  int setup_error = 0;
  std::atomic<size_t> queued_total{0};
  std::atomic<size_t> input_total{0};  // what the connections' input buffers hold
  // Of that, what connections holding room for part of a large request hold
  // (Connection::ChargePartial): at most kMostPartialRoomBytes.
  std::atomic<size_t> partial_total{0};
  std::atomic<int64_t> idle_timeout_ms{Limits().idle_timeout_ms};
  std::atomic<int64_t> stall_timeout_ms{Limits().stall_timeout_ms};
  std::atomic<size_t> max_queued_per_connection{Limits().max_queued_per_connection};
  std::atomic<size_t> max_queued_total{Limits().max_queued_total};
  std::atomic<size_t> max_connections{ResolveMaxConnections(Limits().max_connections)};
  std::atomic<int64_t> step_ms{TimerStepMs(Limits().idle_timeout_ms, Limits().stall_timeout_ms)};
  std::atomic<uint64_t> timer_runs{0};

  std::mutex schedule_mu;  // taken last: serialises setting the timer
  std::atomic<int64_t> due_ms{kNoTimer};  // written under schedule_mu

  // Taken before a shard's lock and a connection's lock, after Core::mu.
  std::mutex idle_mu;
  IdleOrder<Connection*> quiet;   // guarded by idle_mu
  IdleOrder<Connection*> unread;  // guarded by idle_mu
  // Connections whose requests keep a poller busy while their peers leave
  // their replies untaken (TrackUntakenLocked): at the cap they count as
  // idle once their replies have waited kUnreadRepliesAgeMs, as those in
  // `unread` do. Guarded by idle_mu.
  IdleOrder<Connection*> untaken;
};

// The connections of one peer process, by accept order (oldest first).
struct PeerConnections {
  std::map<uint64_t, Connection*> by_accept;
};

// Why a connection was closed at the cap, for its line.
enum class CapRule { kIdleOfPeer, kOldestOfPeer, kIdleOfAll };

// What a poller set shares: the epoll set, the connections, the listeners,
// the timer and the wake-up descriptor.
//
// Every poller thread waits in epoll_wait on the one set for one event at a
// time. Connections and listeners are registered one-shot: an event goes to
// exactly one poller and the connection or listener waits for nothing else
// until that poller re-arms it. An event carries a connection's key, which is
// looked up in the connection maps, so a poller never touches a connection
// that another thread has dropped meanwhile.
//
// The wake-up descriptor is registered level-triggered and not one-shot:
// while it is readable, every poller that waits is woken in turn. It is
// readable exactly while a poller that must stop still waits (owed_wakes) or
// connections with requests read and not handled yet wait in `ready` (left
// by a stopping poller, or at the end of their turn); the poller that settles
// the last of these drains it.
struct Core {
  // How serving one event of a connection ended.
  // kWaitRoom: it waits for input room in `room_waiters`; kWaitLine: it
  // waits in `room_line`.
  enum class Served { kRearm, kDropped, kHandOff, kWaitRoom, kWaitLine };
  // What HoldInput did: the room is the connection's, it waits for room (a
  // small read among `room_waiters`, a large one in `room_line`), or it was
  // closed.
  enum class Room { kHeld, kWait, kWaitLine, kDropped };
  enum class Dispatched { kDone, kDropped, kClosing, kStopping, kTurnOver };
  // Whether the bytes Dispatch did not consume are kept for later.
  static bool KeepsRest(Dispatched d) {
    return d == Dispatched::kDone || d == Dispatched::kStopping || d == Dispatched::kTurnOver;
  }

  explicit Core(std::shared_ptr<Handler> h);
  ~Core();

  int AddListener(std::shared_ptr<UnixStreamListener> listener);
  // Serves one event taken from the epoll set on `poller`'s thread. Returns
  // false when the poller is to end (the event then goes back to the set).
  bool OnEvent(uint64_t key, Poller& poller, char* scratch);
  // The wake-up descriptor fired. Returns false when the poller is to end.
  bool OnWake(Poller& poller, char* scratch);
  // Makes the wake-up descriptor's readiness match what it stands for.
  // Caller holds mu.
  void UpdateWakeLocked();

  // Accepts one connection and serves it at once: its first request usually
  // follows the connect immediately. With kWaitingNewcomer for `listen_fd`,
  // takes the new connection waiting at the cap instead, when room is made.
  void Accept(int listen_fd, const std::atomic<bool>& stopping, char* scratch);
  // At the cap with none to close: `fd`, of the process `pid`, waits for
  // room (the listeners paused, the timer set) unless it waited
  // kMostCapWaitMs since `since`, or waiters were closed since room was
  // last made; then it is closed. Caller holds accept_mu.
  void WaitAtCapLocked(int fd, pid_t pid, int64_t since, size_t cap);
  // Caller holds accept_mu.
  void AcceptOverLimitLocked(int listen_fd, int err);
  // Logs a failed accept (other than for want of descriptors) at most once
  // per kAcceptFailureInterval. Caller holds accept_mu.
  void WarnAcceptFailedLocked(int err);
  // At the connection cap of `cap`, for a new connection of the process
  // `newcomer`: makes room (PeersToPayLocked, each in turn, then
  // CloseIdleLongestLocked), or finds it made by a connection dropped
  // meanwhile. False when there is none to close. Caller holds accept_mu.
  bool MakeRoomLocked(size_t cap, pid_t newcomer);
  // A process over its share at the cap.
  struct OverShare {
    pid_t pid;
    const PeerConnections* peer;
    size_t share;  // the cap over the number of processes
    bool far;      // far over it (kFarOverShareFloor)
    size_t peer_count;  // the connections it holds
  };
  // The processes that pay at the cap, the one holding the most first: each
  // holding more than its share of `cap` (the cap over the number of
  // processes, the newcomer's counted). None when none does: a process
  // alone at the cap holds its share. Caller holds idle_mu.
  std::vector<OverShare> PeersToPayLocked(size_t cap, pid_t newcomer) const;
  // Closes the connection of `peer` idle longest that the idle rule lets
  // close, or, when `far` and none is, its oldest connection that no poller
  // serves but one whose request waits on the server (WaitsOnServerLocked);
  // takes it out of the maps. Null
  // when there is none. `*rule`: which of the two chose it. Caller holds
  // idle_mu.
  ConnectionPtr CloseOfPeerLocked(const PeerConnections& peer, bool far, int64_t now, bool* was_open,
                                  CapRule* rule);
  // Closes the connection idle longest (Shared::IdleForCapLocked) that the
  // idle rule lets close, or one found closed already, and takes it out of
  // the maps; null when there is none. `*was_open`: it was open until now.
  // Caller holds the idle orders' lock.
  ConnectionPtr CloseIdleLongestLocked(int64_t now, bool* was_open);
  // Whether the peer of `c`, whose replies wait in its socket, has taken
  // none of them for kUnreadRepliesAgeMs, since the last write its socket
  // took or the last look that found it had taken some (a look at its
  // socket now included), or `c` is closed already. Over its share at the
  // cap such a connection counts as idle at once, however long ago it was
  // placed; one whose peer takes its replies, however slowly, ages like
  // any other. Caller holds idle_mu.
  bool TookNothingLatelyLocked(Connection& c, int64_t now);
  // How CloseAtCapLocked judges the connection found: by the idle rule, or
  // (far over its share) any that no poller serves but one waiting on the
  // server.
  enum class CapCheck { kIdle, kNotWaitingOnServer };
  // Whether `c` holds a request that waits on the server, its first one
  // included: none of its replies waits untaken, and bytes of it wait
  // unread in its socket that its client cannot add to, as they are all
  // the request lacks, or as its client is blocked by the kernel (its
  // socket holds about what a client with the system's default send buffer
  // may queue). A client that sent part of a request and stopped with room
  // left in its socket waits on itself. Caller holds c.mu_, and no poller
  // serves `c`.
  static bool WaitsOnServerLocked(Connection& c);
  // Closes `c` (an entry found at the cap; open or closed already) and takes
  // it out of the maps. Caller holds idle_mu and c->mu_ is not held.
  ConnectionPtr CloseAtCapLocked(Connection& c, bool* was_open, CapCheck check);
  // Takes room for a read of `*want` bytes into `c`'s input buffer (what
  // the buffer may grow to counts), before the read. `large`: the read is
  // of a request of kDirectFrameBytes or more lacking `*want` bytes, which
  // leaves kSmallReadRoomBytes free and takes its turn in `room_line`; room
  // out of the line may be for fewer bytes (`*want` is set to them; 0: none
  // of its bytes has come yet). Short of room, the input room rule
  // (input_room.h) decides who is closed, and whether `c` waits (it reads
  // nothing now) or is dropped (kDropped). Each closing is logged before its
  // peer sees the end. By the poller serving `c`.
  Room HoldInput(const ConnectionPtr& c, bool large, size_t* want);
  // A closing made for room: logged, then its stream ended.
  struct RoomClosing {
    ConnectionPtr c;
    RoomHolder seen;
    // Out of the maps: its stream is ended. Otherwise its poller holds it,
    // and it is only shut down, so that poller sees the end and drops it.
    bool taken;
  };
  // A large read's turn in `room_line`: `c`, holding `before` bytes of room
  // and lacking `*want` bytes of its request, asks for room under `bound`
  // only when it is next, for what LineGrant gives it (`*want` and
  // `*footprint` are set to that read and what its buffer holds after), and
  // waits in the line otherwise. Caller holds input_room_mu.
  Room AskInLineLocked(const ConnectionPtr& c, size_t before, size_t bound, size_t* want, size_t* footprint,
                       std::vector<RoomClosing>* closed);
  // HoldInput's judgement, `more` bytes short of room under `bound`.
  // Caller holds input_room_mu.
  Room JudgeRoomLocked(const ConnectionPtr& c, size_t more, size_t bound, bool large, size_t need,
                       std::vector<RoomClosing>* closed);
  // `c` holds room for a buffer of `footprint` bytes from now on (taken
  // already), and receives: one that waited for it waits no more. By the
  // poller serving `c`.
  void HoldRoom(const ConnectionPtr& c, size_t footprint);
  // Whether the set's input bytes (`held`, as the judgement of `c` read
  // them) hold room that neither `c` nor any holder seen (`views`) shows:
  // room taken by a read whose holder does not show it yet, which frees or
  // shows soon. The one asking then waits rather than being closed.
  bool RoomInFlux(const ConnectionPtr& c, size_t held, const std::vector<RoomHolder>& views) const;
  // `c` waits from `now` on for room for a request lacking `need` bytes.
  // Returns kWait.
  Room WaitForRoom(const ConnectionPtr& c, int64_t now, size_t need);
  // Writes the line of each closing, then ends its stream.
  void EndClosings(const std::vector<RoomClosing>& closed);
  // The whole size of the large request `c` is to read next (header
  // included; kDirectFrameBytes or more), or 0 when it reads a small one or
  // does not know yet. With fewer than a header's bytes in its buffer, the
  // header is peeked at in its socket while room is tight, so a large
  // request takes its room (or its place in line) before its first byte is
  // read, and a waiter holds nothing until it had room out of the line.
  // `*unknown`: room is tight and the header has not come whole, so the
  // next read takes no more than the rest of it (bytes that come between
  // the look and the read are never read as a small request's, outside
  // the line).
  size_t LargeFrameAhead(const ConnectionPtr& c, bool* unknown);
  // Whether a large request may find no room, or others wait for it.
  bool RoomTight() const;
  // Looks at the waiter next in `room_line` and kLineLooksPerStep others in
  // turn: whether its bytes are ready, whether it is gone; one closed, or
  // whose peer is done sending before its request is whole, is dropped.
  void RefreshLine();
  // Closes `c` (closed already or not), takes it out of the maps and ends
  // its stream; one a poller serves is only marked closed, and its poller
  // drops it when its turn ends.
  void DropIdle(const ConnectionPtr& c);
  // Connections waiting for input room, small reads and large.
  size_t RoomWaiters() const {
    return room_waiting.load(std::memory_order_relaxed) + line_waiting.load(std::memory_order_relaxed);
  }
  // Keeps line_waiting up to date. Caller holds line_mu.
  void CountLineLocked() { line_waiting.store(room_line.size(), std::memory_order_relaxed); }
  // Takes `c` out of `room_line` (`served`: it had its room there, and its
  // process goes behind the others).
  void LeaveLine(const ConnectionPtr& c, bool served = false);
  // `c` took room for `want` bytes of a large request directly (none
  // waited in line): when that is all its request lacks and it had room out
  // of the line before, it is a whole grant, judged as one made in the line.
  void GrantedDirectly(const ConnectionPtr& c, size_t want);
  // Adds `more` to the set's input bytes when that keeps them within
  // `bound`.
  bool TakeInputRoom(size_t more, size_t bound);
  // The connections other than `asking` whose input buffers hold room, and
  // how the rule sees each at `now`.
  void GatherRoomHolders(const Connection* asking, int64_t now, std::vector<ConnectionPtr>* holders,
                         std::vector<RoomHolder>* views);
  // Closes `h` to make input room if, judged again under its lock at `now`,
  // it is still slow to finish, or (`behind`) still holds room behind the
  // next in line (`*seen`: how it was seen): at once when no poller serves
  // it (out of the maps), otherwise its poller drops it once its stream
  // ends. Its stream is ended by the caller, after the line (EndClosings).
  // False when it was closed already or has moved on.
  bool CloseForRoom(const ConnectionPtr& h, int64_t now, bool behind, RoomHolder* seen, bool* taken);
  // Hands the small reads waiting for input room to the pollers again, and
  // the waiter next in `room_line`.
  void WakeRoomWaiters();
  // Sets `c`'s room state after Dispatch returned `d` and the bytes it
  // consumed left the buffer. By the poller serving `c`.
  void AfterDispatch(const ConnectionPtr& c, Dispatched d);
  // Waits on the listener again, unless accepting is paused. Caller holds
  // accept_mu.
  void RearmListenerLocked(int listen_fd);
  // Stops or restarts waiting on the listeners. Caller holds accept_mu.
  void SetListenersArmedLocked(bool armed);

  // The timer fired: resumes paused listeners when due, closes idle and
  // stalled connections and sets the timer for what is due next. True when
  // the new connection waiting at the cap is to look for room again
  // (Accept with kWaitingNewcomer).
  bool RunTimers();
  // Waits for the timer again (its one-shot event was taken).
  void RearmTimer();
  // Logs the exception being handled, which ended `step` (a poll step:
  // serving one event of a connection on `fd`, accepting one, the timers; fd
  // -1 for none) with `outcome`, at most once per kStepFailureInterval (the
  // others counted as base::LimitedLine does). Called from a catch block;
  // never throws.
  void LogStepFailure(const char* step, int fd, const char* outcome) noexcept;
  // Closes the idle connections whose time is up (Limits); returns when the
  // next one's is (kNoTimer: none).
  int64_t Sweep(int64_t now);
  void SetLimits(const Limits& limits);

  // The connection maps.
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, ConnectionPtr> map;
  };
  Shard& ShardOf(uint64_t key) { return shards[static_cast<uint32_t>(key) % kShards]; }
  ConnectionPtr Find(uint64_t key);
  // Takes the connection out of the idle orders and the maps; false when it
  // was not in the maps.
  bool Forget(Connection& c);
  // The same with the idle orders' lock held; returns the maps' reference
  // (null when it was not there).
  ConnectionPtr ForgetLocked(Connection& c);

  // Serves the connection on the calling poller thread: writes queued
  // replies, or reads and dispatches requests. `stopping` is the calling
  // poller's stop mark; `resumed`: the connection comes from `ready`, so the
  // requests it has read go on unless its replies are over the limits.
  // Each call is its own unit of failure: an exception drops the connection,
  // and the poller serves on.
  void Serve(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch, bool resumed = false);
  // Serve's work on a connection this thread holds busy.
  Served ServeBusy(const ConnectionPtr& c, bool flush, const std::atomic<bool>& stopping, char* scratch,
                   bool resumed);
  // ServeBusy's work before the input buffer is settled.
  Served ServeTurn(const ConnectionPtr& c, bool flush, const std::atomic<bool>& stopping, char* scratch,
                   bool resumed);
  // Ends this thread's turn with the connection: re-arms it or queues it in
  // `ready`, and places it in the idle orders. What may throw comes before
  // it stops being busy, so a failure leaves it this thread's to drop.
  void Release(const ConnectionPtr& c, Served served);
  Served ReadFrom(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch);
  Served FlushQueued(const ConnectionPtr& c);
  // Hands the whole requests in `data` to the handler, at most `*turn_left`
  // of them (counted down).
  Dispatched Dispatch(const ConnectionPtr& c, char* data, size_t size, size_t* consumed,
                      const std::atomic<bool>& stopping, int* turn_left);
  bool CallHandler(const ConnectionPtr& c, char* data, size_t length);
  void Drop(const ConnectionPtr& c);
  // Ends the stream of a connection taken out of the maps while a poller
  // may still hold it: out of the epoll set, shut down, so its peer is not
  // left waiting and an event under way finds it closed or gone.
  void EndStream(const Connection& c);
  // Closes every connection; `mu` held, no poller running.
  void DropAllLocked();

  const std::shared_ptr<Handler> handler;
  const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  int epoll_fd = -1;
  int wake_fd = -1;
  int setup_error = 0;

  // Lock order: accept_mu, then input_room_mu, then mu, then the idle orders' lock
  // (Shared::idle_mu); a shard's lock or a connection's lock after them
  // (never both); the line's (line_mu) and the small reads' (small_mu)
  // after any of them, never together; the timer's (Shared::schedule_mu)
  // last of all.
  std::mutex accept_mu;  // serialises accepting
  std::vector<std::shared_ptr<UnixStreamListener>> listeners;  // guarded by accept_mu
  int spare_fd = -1;     // guarded by accept_mu: given up to accept-and-close when out of descriptors
  int64_t back_off_ms = 0;        // guarded by accept_mu: the current pause, 0 while accepts succeed
  mirafs::base::LimitedLine over_limit_warning{google::GLOG_WARNING, "sockline: out of file descriptors ",
                                               kOverLimitWarningInterval};
  mirafs::base::LimitedLine accept_failure_log{google::GLOG_ERROR, "sockline: accept failed ", kAcceptFailureInterval};
  bool listeners_paused = false;  // guarded by accept_mu
  int64_t resume_at_ms = 0;       // guarded by accept_mu
  // The new connection waiting at the cap (-1: none), its process and since
  // when it waits. Guarded by accept_mu.
  // Atomic so that the last poller to stop can take it without accept_mu.
  std::atomic<int> waiting_fd{-1};
  pid_t waiting_pid = 0;
  int64_t waiting_since_ms = 0;
  // A waiter was closed at kMostCapWaitMs and no room has been made since:
  // new connections at the cap are closed at once meanwhile. Guarded by
  // accept_mu.
  bool cap_waits_closed = false;
  RoomLines room_lines{kCapWarningInterval};  // at the cap and at the input bound

  // Serialises the judging of input room; taken before mu.
  std::mutex input_room_mu;
  // Guards room_line; nothing else is taken while it is held. A connection
  // leaves the line when it leaves the maps.
  std::mutex line_mu;
  // Large reads waiting for room, in the order room goes to them. A waiter
  // in it holds no turn of a poller: it is idle in the set's idle orders,
  // and the one next is handed to the pollers when room frees and every
  // kRoomRetryMs.
  WaitLine<ConnectionPtr> room_line;
  std::atomic<size_t> line_waiting{0};  // room_line.size(), read without line_mu
  // When a judgement last found nothing to close and told its connection to
  // wait, for small reads and for large ones (guarded by input_room_mu):
  // within kRejudgeMs of it, a connection short of room for a read of the
  // same kind waits without a judgement of its own (room freed meanwhile is
  // still taken at once), so many waiting, or one waiting long, cost one
  // look at every connection per kRejudgeMs, not one each retry.
  int64_t judged_wait_ms[2] = {-kRejudgeMs, -kRejudgeMs};

  mirafs::base::LimitedLine failure_log{google::GLOG_ERROR, "sockline: a poll step failed ", kStepFailureInterval};

  std::mutex mu;  // guards what follows
  std::condition_variable changed;  // owed_wakes, ready or a stop mark changed
  size_t running = 0;
  size_t owed_wakes = 0;  // stopping pollers still waiting in epoll_wait
  bool wake_readable = false;  // what was last made of wake_fd
  std::deque<ConnectionPtr> ready;
  // Guards room_waiters, last_small_wait_place and each connection's
  // small_wait_place_; nothing else is taken while it is held. A
  // connection leaves room_waiters when it leaves the maps.
  std::mutex small_mu;
  // Small reads waiting for input room, in the order they began to wait
  // (Connection::small_wait_place_): handed to the pollers as many at a
  // time as the free room serves, the first at least, so many waiting cost
  // no more than one while the room is held.
  std::map<uint64_t, ConnectionPtr> room_waiters;
  uint64_t last_small_wait_place = 0;
  std::atomic<size_t> room_waiting{0};  // room_waiters.size(), read without small_mu
  // `c` waits for room for a small read, at the place it had or behind
  // every small read waiting. Caller holds small_mu.
  void JoinSmallLocked(const ConnectionPtr& c);
  // `c` no longer waits there (`forget`: nor keeps its place). Caller
  // holds small_mu.
  void LeaveSmallLocked(Connection& c, bool forget);

  std::atomic<uint32_t> next_generation{kFirstGeneration};

  std::array<Shard, kShards> shards;
  std::atomic<size_t> connection_count{0};

  // The connections of each peer process (by pid; 0 for the peers the
  // kernel named none), in the order they were accepted: who pays at the
  // cap. Guarded by the idle orders' lock (Shared::idle_mu); a connection
  // is here exactly while it is in the maps.
  std::unordered_map<pid_t, PeerConnections> peers;
  uint64_t accepted = 0;  // guarded by Shared::idle_mu: connections accepted so far
  // Adds `c` to its peer's connections. Caller holds idle_mu.
  void AddPeerLocked(const ConnectionPtr& c);
  // Takes `c` out of its peer's connections. Caller holds idle_mu.
  void RemovePeerLocked(const Connection& c);
};

}  // namespace internal
}  // namespace sockline
