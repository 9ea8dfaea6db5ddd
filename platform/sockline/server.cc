#include "platform/sockline/server.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/log_limit.h"
#include "platform/sockline/peer_lines.h"
#include "platform/sockline/room_lines.h"
#include "platform/sockline/wire.h"

namespace sockline {
namespace {

using ConnectionPtr = std::shared_ptr<Connection>;

// epoll keys: the upper half is a tag or, for a connection, its generation
// (so an event left over from a closed connection never reaches a new one
// that got the same descriptor); the lower half is the descriptor.
constexpr uint32_t kWakeTag = 0;
constexpr uint32_t kListenerTag = 1;
constexpr uint32_t kTimerTag = 2;
constexpr uint32_t kFirstGeneration = 3;

uint64_t Key(uint32_t tag, int fd) { return (uint64_t{tag} << 32) | static_cast<uint32_t>(fd); }

constexpr size_t kScratchBytes = 64 * 1024;
// Requests of at least this size are read straight into the connection's
// buffer, which takes room for all of the request at once.
constexpr size_t kDirectFrameBytes = kScratchBytes;
// Reads straight into a connection's buffer go at most this far per call, so
// a turn with one connection stays short.
constexpr size_t kMaxDirectRead = 1024 * 1024;
constexpr int kMaxReadRounds = 8;
// Requests of one connection a poller hands to the handler in a row before
// the connection goes behind the others that wait.
constexpr int kMaxRequestsPerTurn = 8;

// Out of descriptors: the listeners pause for a back-off that doubles from
// the first to the last value while the shortage lasts, and the warning is
// written at most once per kOverLimitWarningInterval.
constexpr int64_t kFirstBackOffMs = 10;
constexpr int64_t kLastBackOffMs = 1000;
constexpr std::chrono::seconds kOverLimitWarningInterval(10);
// The line about an accept that failed otherwise is written at most once per
// this.
constexpr std::chrono::seconds kAcceptFailureInterval(10);
constexpr int64_t kNoTimer = std::numeric_limits<int64_t>::max();

// Connection deadlines are rounded up to the shortest time-out divided by
// this (kMinTimerStepMs at least).
constexpr int64_t kTimerStepDivisor = 8;

// The default connection cap keeps this share of the soft descriptor limit
// for the rest of the process, at most kMostDescriptorReserve descriptors, on
// top of the half it leaves anyway.
constexpr rlim_t kDescriptorReserveDivisor = 4;
constexpr rlim_t kMostDescriptorReserve = 256;
// Descriptors one connection holds: its socket (the pidfd of its peer is
// taken only while PeerIdentity checks it).
constexpr rlim_t kDescriptorsPerConnection = 1;
// The warning about the connection cap is written at most once per this.
constexpr std::chrono::seconds kCapWarningInterval(10);
// So is the line about a poll step that failed.
constexpr std::chrono::seconds kStepFailureInterval(10);
// A sweep names at most this many of the connections it closes; the rest
// are counted with the line that names them (peer_lines.h).
constexpr size_t kMostClosingLinesPerSweep = 8;

// A judgement of input room that found nothing to close is not made again
// for this long (a holder turns slow on a scale of pace windows).
constexpr int64_t kRejudgeMs = 250;

// A look at the waiters for input room (their bytes ready, their client gone)
// takes the next in line and at most this many more each retry step, in
// turn, so a long line costs the same per step as a short one.
constexpr size_t kLineLooksPerStep = 64;

// The connections are spread over this many maps, each with its own lock, so
// the pollers of a set rarely meet on one.
constexpr size_t kShards = 16;

using IdleClock = std::chrono::steady_clock;

// Milliseconds of `t` on the clock the set's timer runs on: the steady
// clock, which is CLOCK_MONOTONIC (the timerfd's) on Linux.
int64_t MsOf(IdleClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMs() { return MsOf(IdleClock::now()); }

// Whether bytes have arrived on `fd` that no poller has read yet.
bool BytesWaiting(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// How many bytes have arrived on `fd` that no poller has read yet.
size_t UnreadBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether the stream of `fd` has ended or failed with no byte left to read.
bool PeerGone(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Whether the peer of `fd` has shut down its sending side (or closed).
bool PeerDoneSending(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// How many bytes written to `fd` wait in its socket for the peer to take
// them (unknown: as if one did).
size_t SocketReplies(int fd) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0) return 1;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether bytes written to `fd` wait in its socket for the peer to take
// them.
bool RepliesInSocket(int fd) { return SocketReplies(fd) > 0; }

// The bytes the first request in `data` (`size` bytes) still lacks (0: none
// under way, or it is whole).
size_t MissingOf(const char* data, size_t size) {
  if (size == 0) return 0;
  if (size < kFrameHeaderBytes) return kFrameHeaderBytes - size;
  const size_t whole = kFrameHeaderBytes + size_t{DecodeFrameHeader(data)};
  return whole > size ? whole - size : 0;
}
size_t MissingOf(ByteBuffer& in) { return MissingOf(in.data(), in.size()); }

// What a connection's buffer holds, as its room state reads it: a request
// read whole, or one lacking `missing` bytes (0: none under way).
struct BufferShape {
  bool whole;
  size_t missing;
};
BufferShape ShapeOf(const char* data, size_t size) {
  const size_t missing = MissingOf(data, size);
  return BufferShape{size >= kFrameHeaderBytes && missing == 0, missing};
}

// The pid of the process that connected on `fd` (SO_PEERCRED); 0 when the
// kernel gave none.
pid_t PeerPidOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.pid <= 0) return 0;
  return cred.pid;
}

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void BlockAllSignals(sigset_t* old) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, old);
}

size_t ResolveMaxConnections(size_t requested) { return requested > 0 ? requested : DefaultMaxConnections(); }

// The timer step for these time-outs (see kTimerStepDivisor).
int64_t TimerStepMs(int64_t idle_ms, int64_t stall_ms) {
  int64_t shortest = kNoTimer;
  if (idle_ms >= 0) shortest = std::min(shortest, idle_ms);
  if (stall_ms >= 0) shortest = std::min(shortest, stall_ms);
  if (shortest == kNoTimer) return kMinTimerStepMs;
  return std::max(kMinTimerStepMs, shortest / kTimerStepDivisor);
}

}  // namespace

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    limit.rlim_cur = rlim_t{1} << 20;  // the kernel's usual ceiling on descriptors
  }
  const rlim_t soft = limit.rlim_cur;
  const rlim_t reserve = std::min(soft / kDescriptorReserveDivisor, kMostDescriptorReserve);
  const rlim_t cap = soft / 2 > reserve ? std::max<rlim_t>(1, (soft / 2 - reserve) / kDescriptorsPerConnection) : 1;
  return static_cast<size_t>(std::min<rlim_t>(cap, std::numeric_limits<size_t>::max()));
}

namespace internal {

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
  // on a poller). A waiter for input room counts while its peer sends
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

Shared::Shared() {
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) {
    setup_error = errno;
    PLOG(ERROR) << "sockline: timerfd_create failed";
  }
}

Shared::~Shared() {
  if (timer_fd >= 0) close(timer_fd);
}

void Shared::ScheduleAt(int64_t due) {
  if (due >= due_ms.load(std::memory_order_seq_cst)) return;
  std::lock_guard<std::mutex> lock(schedule_mu);
  if (due < due_ms.load(std::memory_order_relaxed)) ArmLocked(due);
}

void Shared::SetLimits(const Limits& limits) {
  // Stored under the lock the timers' poller takes before it reads them.
  std::lock_guard<std::mutex> lock(schedule_mu);
  idle_timeout_ms.store(limits.idle_timeout_ms, std::memory_order_relaxed);
  stall_timeout_ms.store(limits.stall_timeout_ms, std::memory_order_relaxed);
  max_queued_per_connection.store(limits.max_queued_per_connection, std::memory_order_relaxed);
  max_queued_total.store(limits.max_queued_total, std::memory_order_relaxed);
  max_connections.store(ResolveMaxConnections(limits.max_connections), std::memory_order_relaxed);
  step_ms.store(TimerStepMs(limits.idle_timeout_ms, limits.stall_timeout_ms), std::memory_order_relaxed);
  ArmLocked(NowMs());
}

int64_t Shared::RoundUp(int64_t due) const {
  const int64_t step = step_ms.load(std::memory_order_relaxed);
  if (due <= 0 || due > kNoTimer - step) return due;
  return (due + step - 1) / step * step;
}

void Shared::ArmLocked(int64_t due) {
  if (timer_fd < 0) return;
  due_ms.store(due, std::memory_order_seq_cst);
  const int64_t at = std::max<int64_t>(due, 0);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at / 1000);
  spec.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
  if (at == 0) spec.it_value.tv_nsec = 1;  // all zero would disarm it
  if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    const int err = errno;
    LOG_LIMITED(ProcessPeerLines().timer_set_failed.Take()) << "sockline: timerfd_settime failed: " << ErrorText(err);
  }
}

void Shared::ForgetSchedule() {
  std::lock_guard<std::mutex> lock(schedule_mu);
  due_ms.store(kNoTimer, std::memory_order_seq_cst);
}

void Shared::PlaceLocked(Connection& c, bool afresh) {
  if (!c.IdleLocked()) {
    UnplaceLocked(c);
    return;
  }
  IdleOrder<Connection*>& order = c.want_write_ ? unread : quiet;
  IdleOrder<Connection*>::Place& place = c.want_write_ ? c.unread_place_ : c.quiet_place_;
  if (c.want_write_) {
    quiet.MarkBusy(c.quiet_place_);
  } else {
    unread.MarkBusy(c.unread_place_);
  }
  if (afresh) {
    order.MarkIdleAfresh(place, &c);
  } else {
    order.MarkIdle(place, &c);
  }
  const int64_t due = DueLocked(c, MsOf(place.since()));
  if (due != kNoTimer) ScheduleDeadline(due);
}

void Shared::Settle(Connection& c, bool afresh) {
  std::lock_guard<std::mutex> idle_lock(idle_mu);
  std::lock_guard<std::mutex> lock(c.mu_);
  PlaceLocked(c, afresh);
}

void Shared::UnplaceLocked(Connection& c) {
  quiet.MarkBusy(c.quiet_place_);
  unread.MarkBusy(c.unread_place_);
}

void Shared::ForgetPlacesLocked(Connection& c) {
  UnplaceLocked(c);
  untaken.MarkBusy(c.untaken_place_);
}

void Shared::TrackUntakenLocked(Connection& c, bool turns_wait) {
  if (!turns_wait) {
    untaken.MarkBusy(c.untaken_place_);
    return;
  }
  const size_t in_socket = SocketReplies(c.fd_);
  if (in_socket == 0 && !c.want_write_) {
    untaken.MarkBusy(c.untaken_place_);
    c.untaken_in_socket_ = 0;
    return;
  }
  // Fewer bytes in its socket than at the last look: its peer took some,
  // and its time starts anew.
  if (c.untaken_place_.idle() && in_socket < c.untaken_in_socket_) {
    untaken.MarkIdleAfresh(c.untaken_place_, &c);
  } else {
    untaken.MarkIdle(c.untaken_place_, &c);
  }
  c.untaken_in_socket_ = in_socket;
}

bool Shared::UntakenLocked(const Connection& c) const {
  if (!c.untaken_place_.idle() || c.busy_) return false;
  const size_t in_socket = SocketReplies(c.fd_);
  return (in_socket > 0 || c.want_write_) && in_socket >= c.untaken_in_socket_;
}

bool Shared::PlacedRightLocked(const Connection& c) const {
  return c.IdleLocked() && (c.want_write_ ? c.unread_place_.idle() : c.quiet_place_.idle());
}

bool Shared::ClosableAsIdleLocked(Connection& c) {
  if (c.busy_) return false;
  if (!PlacedRightLocked(c)) {
    PlaceLocked(c, false);
    return false;
  }
  if (c.room_.state() == RoomState::kWaitsForRoom) {
    // A waiter is idle once its client has sent nothing since its wait
    // began, or too little to finish, ready or not; one that makes progress,
    // or began to wait just now, has its idle time start anew.
    if (c.room_.IdleWaiter(UnreadBytes(c.fd_), NowMs())) return true;
    PlaceLocked(c, true);
    return false;
  }
  if (c.want_write_ && !RepliesInSocket(c.fd_)) {
    // Its peer took all it was given: its replies wait on a poller, not on
    // it, and its idle time starts anew.
    PlaceLocked(c, true);
    return false;
  }
  if (!c.want_write_ && BytesWaiting(c.fd_)) {
    UnplaceLocked(c);
    return false;
  }
  return true;
}

bool Shared::IdleForCapLocked(const Connection& c, int64_t now, IdleClock::time_point* since) const {
  if (c.quiet_place_.idle()) {
    *since = c.quiet_place_.since();
    return true;
  }
  if (c.unread_place_.idle() && now - MsOf(c.unread_place_.since()) >= kUnreadRepliesAgeMs) {
    *since = c.unread_place_.since();
    return true;
  }
  if (c.untaken_place_.idle() && now - MsOf(c.untaken_place_.since()) >= kUnreadRepliesAgeMs) {
    *since = c.untaken_place_.since();
    return true;
  }
  return false;
}

int64_t Shared::DueLocked(const Connection& c, int64_t since) const {
  return DueLocked(c, since, idle_timeout_ms.load(std::memory_order_relaxed),
                   stall_timeout_ms.load(std::memory_order_relaxed));
}

int64_t Shared::DueLocked(const Connection& c, int64_t since, int64_t idle_ms, int64_t stall_ms) const {
  int64_t due = idle_ms >= 0 ? since + idle_ms : kNoTimer;
  if (stall_ms >= 0 && HeldBackLocked(c)) due = std::min(due, since + stall_ms);
  return due;
}

bool Shared::HeldBackLocked(const Connection& c) const {
  const size_t pending = c.PendingLocked();
  if (pending == 0) return false;
  return pending >= max_queued_per_connection.load(std::memory_order_relaxed) ||
         queued_total.load(std::memory_order_relaxed) > max_queued_total.load(std::memory_order_relaxed);
}

// The connections of one peer process, by accept order (oldest first).
struct PeerConnections {
  std::map<uint64_t, Connection*> by_accept;
};

// A process holding at least this many connections, and more than half as
// much again as its share at the cap, is far over its share: with none of
// them idle, its oldest connection no poller serves pays. Well above what
// one honest process holds (a keeper's heartbeat connection and a few
// requests at once), so a swarm of one-connection processes that drives
// every share down to one never makes such a process pay that way.
constexpr size_t kFarOverShareFloor = 32;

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
  // follows the connect immediately.
  void Accept(int listen_fd, const std::atomic<bool>& stopping, char* scratch);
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
  // serves (but a request whose bytes wait in its socket, its client taking
  // its replies: it waits on the server); takes it out of the maps. Null
  // when there is none. `*rule`: which of the two chose it. Caller holds
  // idle_mu.
  ConnectionPtr CloseOfPeerLocked(const PeerConnections& peer, bool far, int64_t now, bool* was_open,
                                  CapRule* rule);
  // Closes the connection idle longest (Shared::IdleForCapLocked) that the
  // idle rule lets close, or one found closed already, and takes it out of
  // the maps; null when there is none. `*was_open`: it was open until now.
  // Caller holds the idle orders' lock.
  ConnectionPtr CloseIdleLongestLocked(int64_t now, bool* was_open);
  // How CloseAtCapLocked judges the connection found: by the idle rule, or
  // (far over its share) any that no poller serves but one waiting on the
  // server.
  enum class CapCheck { kIdle, kNotWaitingOnServer };
  // Whether `c` holds a request whose bytes wait unread in its socket while
  // its client takes its replies (one was written whole before, and none
  // waits untaken): it waits on the server. Caller holds c.mu_.
  static bool WaitsOnServerLocked(const Connection& c) {
    return c.answered_ && !c.want_write_ && UnreadBytes(c.fd_) > 0 && SocketReplies(c.fd_) == 0;
  }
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
  size_t LargeFrameAhead(const ConnectionPtr& c);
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
  // stalled connections and sets the timer for what is due next.
  void RunTimers();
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

Core::Core(std::shared_ptr<Handler> h) : handler(std::move(h)) {
  // Out of descriptors, the lines of this set hold counts back: the thread
  // that writes them starts while there are some.
  mirafs::base::HeldBackFlusher::Get().Start();
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    setup_error = errno;
    PLOG(ERROR) << "sockline: epoll_create1 failed";
    return;
  }
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    setup_error = errno;
    PLOG(ERROR) << "sockline: eventfd failed";
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: wakes every waiting poller while readable
  ev.data.u64 = Key(kWakeTag, wake_fd);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    setup_error = errno;
    PLOG(ERROR) << "sockline: epoll_ctl(ADD) failed for the wake-up descriptor";
    return;
  }
  if (shared->setup_error != 0) {
    setup_error = shared->setup_error;
    return;
  }
  ev.events = EPOLLIN | EPOLLONESHOT;  // one poller runs the timers
  ev.data.u64 = Key(kTimerTag, shared->timer_fd);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, shared->timer_fd, &ev) != 0) {
    setup_error = errno;
    PLOG(ERROR) << "sockline: epoll_ctl(ADD) failed for the timer";
    return;
  }
  spare_fd = OpenSpare();
}

Core::~Core() {
  if (spare_fd >= 0) close(spare_fd);
  if (wake_fd >= 0) close(wake_fd);
  if (epoll_fd >= 0) close(epoll_fd);
}

int Core::AddListener(std::shared_ptr<UnixStreamListener> listener) {
  if (!listener) return EINVAL;
  if (setup_error != 0) return setup_error;
  if (int err = listener->Listen(); err != 0) return err;
  std::lock_guard<std::mutex> lock(accept_mu);
  const int fd = listener->fd();
  for (const auto& known : listeners) {
    if (known->fd() == fd) return 0;
  }
  epoll_event ev{};
  ev.events = listeners_paused ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLONESHOT);
  ev.data.u64 = Key(kListenerTag, fd);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    PLOG(ERROR) << "sockline: epoll_ctl(ADD) failed for listener \"" << listener->path() << "\"";
    return err;
  }
  listeners.push_back(std::move(listener));
  return 0;
}

bool Core::OnEvent(uint64_t key, Poller& poller, char* scratch) {
  const uint32_t tag = static_cast<uint32_t>(key >> 32);
  const int fd = static_cast<int>(static_cast<uint32_t>(key));
  const bool stopping = poller.stop_.load(std::memory_order_seq_cst);
  if (tag == kWakeTag) return OnWake(poller, scratch);
  if (tag == kTimerTag) {
    if (stopping) {
      RearmTimer();  // still readable: another poller takes it
      return false;
    }
    RunTimers();
    return true;
  }
  if (tag == kListenerTag) {
    if (!stopping) {
      Accept(fd, poller.stop_, scratch);
      return true;
    }
    std::lock_guard<std::mutex> lock(accept_mu);
    RearmListenerLocked(fd);  // the waiting peer goes to another poller
    return false;
  }
  ConnectionPtr c = Find(key);
  if (!c) return !stopping;  // dropped meanwhile
  if (!stopping) {
    Serve(c, poller.stop_, scratch);
    return true;
  }
  // The one-shot event is ours: give it back to the set for another poller.
  // A poller serving the connection meanwhile re-arms it when done; one
  // closed is dropped instead, as no event comes for it again.
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    if (!c->busy_) {
      drop = c->closed_;
      c->ArmLocked();
    }
  }
  if (drop) DropIdle(c);
  return false;
}

bool Core::OnWake(Poller& poller, char* scratch) {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (poller.stop_.load(std::memory_order_relaxed)) return false;
    if (!ready.empty()) {
      ConnectionPtr c = std::move(ready.front());
      ready.pop_front();
      UpdateWakeLocked();
      lock.unlock();
      Serve(c, poller.stop_, scratch, true);
      return true;
    }
    if (owed_wakes == 0) {
      UpdateWakeLocked();
      return true;
    }
    // Stopping pollers still have to see the wake-up: they were in
    // epoll_wait and see their stop mark right after it returns, so this is
    // short. Waiting here keeps this poller from taking the wake-up again.
    changed.wait(lock);
  }
}

void Core::UpdateWakeLocked() {
  const bool want = owed_wakes > 0 || !ready.empty();
  if (want == wake_readable) return;
  if (want) {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof(one));
    (void)ignored;  // a full counter is readable all the same
  } else {
    uint64_t count;
    while (read(wake_fd, &count, sizeof(count)) > 0) {
    }
  }
  wake_readable = want;
}

void Core::Accept(int listen_fd, const std::atomic<bool>& stopping, char* scratch) {
  int fd = -1;  // accepted and owned here, until a Connection owns it
  ConnectionPtr c;
  {
    // One poller at a time: the spare descriptor, once given up, is not
    // taken by another poller's accept before it is taken back.
    std::lock_guard<std::mutex> guard(accept_mu);
    try {
      if (spare_fd < 0) spare_fd = OpenSpare();
      for (;;) {
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) break;
        switch (errno) {
          case EINTR:
          case ECONNABORTED:
            continue;
          case EAGAIN:  // taken by a peer that gave up meanwhile
            RearmListenerLocked(listen_fd);
            return;
          case EMFILE:
          case ENFILE:
            AcceptOverLimitLocked(listen_fd, errno);
            return;
          default:
            WarnAcceptFailedLocked(errno);
            RearmListenerLocked(listen_fd);
            return;
        }
      }
      back_off_ms = 0;
      // The next peer may go to another poller while this one serves.
      RearmListenerLocked(listen_fd);
      // The slot is taken here, under accept_mu, so pollers accepting at once
      // never go past the cap together.
      const size_t cap = shared->max_connections.load(std::memory_order_relaxed);
      if (connection_count.load(std::memory_order_relaxed) >= cap && !MakeRoomLocked(cap, PeerPidOf(fd))) {
        close(std::exchange(fd, -1));
        room_lines.CapRefused(cap);
        return;
      }
      uint32_t generation;
      do {
        generation = next_generation.fetch_add(1, std::memory_order_relaxed);
      } while (generation < kFirstGeneration);  // wrapped into the tags
      std::unique_ptr<Connection> made(new Connection(fd, epoll_fd, Key(generation, fd), shared));
      fd = -1;
      c = std::move(made);
      Shard& shard = ShardOf(c->key_);
      {
        // In its peer's connections exactly while in the maps.
        std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
        AddPeerLocked(c);
        try {
          std::lock_guard<std::mutex> lock(shard.mu);
          shard.map.emplace(c->key_, c);
        } catch (...) {
          RemovePeerLocked(*c);
          throw;
        }
      }
      connection_count.fetch_add(1, std::memory_order_relaxed);
      // Idle from its accept, in the order of accepts: one whose first turn
      // comes late is still idle longer than any accepted after it. Without
      // the memory for it, its first turn places it instead.
      try {
        std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
        std::lock_guard<std::mutex> lock(c->mu_);
        shared->PlaceLocked(*c, false);
      } catch (const std::bad_alloc&) {
        LogStepFailure("placing a new connection in the idle order", c->fd_, "its first turn places it");
      }
    } catch (...) {
      // Accepting is one unit of failure: the new connection is closed, the
      // listener stays armed.
      LogStepFailure("accepting a connection", -1, "the new connection is closed");
      if (fd >= 0) close(fd);
      c.reset();
      RearmListenerLocked(listen_fd);
      return;
    }
  }
  // Registered disarmed: Serve() arms it when done, and places it in the
  // idle orders.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = c->key_;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd_, &ev) != 0) {
    const int err = errno;
    LOG_LIMITED(ProcessPeerLines().connection_add_failed.Take())
        << "sockline: epoll_ctl(ADD) failed for a new connection: " << ErrorText(err);
    Drop(c);
    return;
  }
  Serve(c, stopping, scratch);
}

// Out of descriptors: accept the waiting peer on the spare descriptor and
// close it at once, so the peer learns of the failure, then take the spare
// back (should another part of the process have taken the slot meanwhile,
// the next accept tries again). The listeners pause for a back-off that grows
// while the shortage lasts, so the pollers never spin on it.
void Core::AcceptOverLimitLocked(int listen_fd, int err) {
  bool refused = false;
  if (spare_fd >= 0) {
    close(spare_fd);
    spare_fd = -1;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      refused = true;
    }
    spare_fd = OpenSpare();
  }
  back_off_ms = back_off_ms == 0 ? kFirstBackOffMs : std::min(back_off_ms * 2, kLastBackOffMs);
  const int64_t now = NowMs();
  // One line an event; those held back are counted by the line alone.
  LOG_LIMITED(over_limit_warning.Take()) << "sockline: out of file descriptors (" << ErrorText(err) << "), "
                                         << (refused ? "refused the connection waiting, " : "")
                                         << "pausing accepts for " << back_off_ms << " ms"
                                         << (spare_fd < 0 ? ", no reserve descriptor left" : "");
  SetListenersArmedLocked(false);
  listeners_paused = true;
  resume_at_ms = now + back_off_ms;
  shared->ScheduleAt(resume_at_ms);
}

// A connection the idle rule does not let close (Shared::ClosableAsIdleLocked)
// is put where it belongs, and the search goes on; one closed meanwhile (by a
// failed send) makes the room.
bool Core::MakeRoomLocked(size_t cap, pid_t newcomer) {
  ConnectionPtr taken;
  bool was_open = false;
  CapRule rule = CapRule::kIdleOfAll;
  OverShare paid{};
  {
    std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
    // A connection dropped since the caller looked made the room. Dropping
    // takes idle_mu, so none is dropped while this one searches.
    if (connection_count.load(std::memory_order_relaxed) < cap) return true;
    const int64_t now = NowMs();
    // Every process over its share pays before any connection of a process
    // within it, whenever it holds one the rules let close.
    for (const OverShare& over : PeersToPayLocked(cap, newcomer)) {
      taken = CloseOfPeerLocked(*over.peer, over.far, now, &was_open, &rule);
      if (taken) {
        paid = over;
        break;
      }
    }
    if (!taken) {
      rule = CapRule::kIdleOfAll;
      taken = CloseIdleLongestLocked(now, &was_open);
    }
    if (!taken) return false;
    if (rule == CapRule::kIdleOfAll) paid.pid = taken->peer_pid();
  }
  // Written with the idle orders let go: every poller takes them at the end
  // of each turn.
  if (was_open) {
    switch (rule) {
      case CapRule::kIdleOfPeer:
        room_lines.CapClosedOverShare(cap, taken->fd_, paid.pid, paid.peer_count, paid.share, false);
        break;
      case CapRule::kOldestOfPeer:
        room_lines.CapClosedOverShare(cap, taken->fd_, paid.pid, paid.peer_count, paid.share, true);
        break;
      case CapRule::kIdleOfAll:
        room_lines.CapClosed(cap, taken->fd_, paid.pid);
        break;
    }
  }
  EndStream(*taken);
  return true;
}

std::vector<Core::OverShare> Core::PeersToPayLocked(size_t cap, pid_t newcomer) const {
  const size_t processes = peers.size() + (peers.count(newcomer) > 0 ? 0 : 1);
  const size_t share = std::max<size_t>(cap / processes, 1);
  std::vector<OverShare> over;
  for (const auto& entry : peers) {
    const size_t count = entry.second.by_accept.size();
    if (count <= share) continue;
    // "Far over": half as much again as its share, and many connections.
    const bool far = count >= kFarOverShareFloor && count * 2 > share * 3;
    over.push_back(OverShare{entry.first, &entry.second, share, far, count});
  }
  std::sort(over.begin(), over.end(),
            [](const OverShare& a, const OverShare& b) { return a.peer_count > b.peer_count; });
  return over;
}

ConnectionPtr Core::CloseOfPeerLocked(const PeerConnections& peer, bool far, int64_t now, bool* was_open,
                                      CapRule* rule) {
  // Its connections idle for the cap, the one idle longest first.
  std::vector<std::pair<IdleClock::time_point, Connection*>> idle;
  idle.reserve(peer.by_accept.size());
  for (const auto& entry : peer.by_accept) {
    IdleClock::time_point since;
    if (shared->IdleForCapLocked(*entry.second, now, &since)) {
      idle.emplace_back(since, entry.second);
    } else if (entry.second->unread_place_.idle()) {
      // Over its share, a connection whose client leaves its replies
      // untaken counts at once, whether its requests keep a poller busy or
      // not.
      idle.emplace_back(entry.second->unread_place_.since(), entry.second);
    } else if (entry.second->untaken_place_.idle()) {
      idle.emplace_back(entry.second->untaken_place_.since(), entry.second);
    }
  }
  std::sort(idle.begin(), idle.end());
  *rule = CapRule::kIdleOfPeer;
  for (const auto& entry : idle) {
    if (ConnectionPtr taken = CloseAtCapLocked(*entry.second, was_open, CapCheck::kIdle)) return taken;
  }
  if (!far) return nullptr;
  // None idle, and it holds far more than its share: its oldest connection
  // that no poller serves (its requests may wait their turn) pays.
  *rule = CapRule::kOldestOfPeer;
  for (const auto& entry : peer.by_accept) {
    if (ConnectionPtr taken = CloseAtCapLocked(*entry.second, was_open, CapCheck::kNotWaitingOnServer)) {
      return taken;
    }
  }
  return nullptr;
}

ConnectionPtr Core::CloseAtCapLocked(Connection& c, bool* was_open, CapCheck check) {
  {
    std::lock_guard<std::mutex> lock(c.mu_);
    *was_open = !c.closed_;
    if (c.busy_) {
      // Its poller drops a closed one when its turn ends; an open one is
      // left alone, its idle time kept.
      if (*was_open) return nullptr;
    } else if (*was_open && check == CapCheck::kIdle && !shared->UntakenLocked(c) &&
               !shared->ClosableAsIdleLocked(c)) {
      return nullptr;
    } else if (*was_open && check == CapCheck::kNotWaitingOnServer && WaitsOnServerLocked(c)) {
      return nullptr;
    } else {
      c.CloseLocked();  // its input goes too
    }
  }
  return ForgetLocked(c);
}

ConnectionPtr Core::CloseIdleLongestLocked(int64_t now, bool* was_open) {
  Shared& set = *shared;
  // The orders merged, oldest first: `quiet`, and `unread` and `untaken`,
  // whose replies untaken count only once they have waited
  // kUnreadRepliesAgeMs (each order is by age, so none after a younger one
  // does). One found not closable turns idle afresh at the tail (or
  // leaves): the search ends when it comes round to those. One a poller
  // serves keeps its place and is passed over. Each entry is stepped past
  // before it is looked at, as the look may move it.
  const IdleClock::time_point began = IdleClock::now();
  using Iter = IdleOrder<Connection*>::const_iterator;
  struct Walk {
    Iter at;
    Iter end;
    bool aged;  // counts only once kUnreadRepliesAgeMs old
  };
  Walk walks[] = {{set.quiet.begin(), set.quiet.end(), false},
                  {set.unread.begin(), set.unread.end(), true},
                  {set.untaken.begin(), set.untaken.end(), true}};
  for (;;) {
    Walk* oldest = nullptr;
    for (Walk& w : walks) {
      if (w.at != w.end && w.aged && now - MsOf(w.at->since) < kUnreadRepliesAgeMs) w.at = w.end;
      if (w.at != w.end && (oldest == nullptr || w.at->since < oldest->at->since)) oldest = &w;
    }
    if (oldest == nullptr || oldest->at->since >= began) return nullptr;
    Connection& c = *oldest->at->item;
    ++oldest->at;
    if (ConnectionPtr taken = CloseAtCapLocked(c, was_open, CapCheck::kIdle)) return taken;
  }
}

void Core::AddPeerLocked(const ConnectionPtr& c) {
  PeerConnections& peer = peers[c->peer_pid()];
  try {
    peer.by_accept.emplace(++accepted, c.get());
  } catch (...) {
    if (peer.by_accept.empty()) peers.erase(c->peer_pid());
    throw;
  }
  c->accepted_ = accepted;
}

void Core::RemovePeerLocked(const Connection& c) {
  auto it = peers.find(c.peer_pid());
  if (it == peers.end()) return;
  it->second.by_accept.erase(c.accepted_);
  if (it->second.by_accept.empty()) peers.erase(it);
}

// The room is taken before the buffer grows, and made before it is taken,
// so the set's input bytes never go past the bound, even for a moment.
Core::Room Core::HoldInput(const ConnectionPtr& c, bool large, size_t* want) {
  // A large request of a kept connection begun while others wait in line:
  // the room its last request held (an emptied buffer is given back only
  // when the turn ends) is given back first, so it asks in the line like
  // any other and never overtakes one that waited.
  if (large && c->in_.empty() && line_waiting.load(std::memory_order_relaxed) > 0 &&
      c->input_charged_.load(std::memory_order_relaxed) > 0) {
    c->in_ = ByteBuffer();
    c->ChargeInput(0);
    WakeRoomWaiters();
  }
  const size_t before = c->input_charged_.load(std::memory_order_relaxed);
  size_t footprint = c->in_.CapacityFor(*want);
  if (footprint <= before) return Room::kHeld;
  const size_t bound = large ? kMaxInputBytes - kSmallReadRoomBytes : kMaxInputBytes;
  // A large read never overtakes one waiting in line.
  const bool in_line = large && line_waiting.load(std::memory_order_relaxed) > 0;
  bool taken = !in_line && TakeInputRoom(footprint - before, bound);
  // Room for the rest of a request taken directly once its client went on
  // sending: a whole grant, as in the line.
  if (taken && large) GrantedDirectly(c, *want);
  if (!taken && !large) {
    // Short of room for a small read: room only for what its socket holds.
    // A connection whose client has sent nothing takes none (*want 0): it
    // waits for its bytes, or its end, not for room.
    const size_t unread = UnreadBytes(c->fd_);
    if (unread == 0) {
      *want = 0;
      return Room::kHeld;
    }
    if (unread < *want) {
      *want = unread;
      footprint = c->in_.CapacityFor(unread);
      if (footprint <= before) return Room::kHeld;
      taken = TakeInputRoom(footprint - before, bound);
    }
  }
  if (!taken) {
    std::vector<RoomClosing> closed;
    Room room;
    {
      // Short of room: one judgement at a time, so two pollers do not close
      // for the same shortfall.
      std::lock_guard<std::mutex> judging(input_room_mu);
      room = large ? AskInLineLocked(c, before, bound, want, &footprint, &closed)
                   : JudgeRoomLocked(c, footprint - before, bound, false, *want, &closed);
    }
    EndClosings(closed);
    if (room == Room::kDropped) {
      room_lines.InputRefused(kMaxInputBytes, c->fd_);
      Drop(c);  // its buffer is given back
    }
    if (room != Room::kHeld) return room;
    // The next in line may find room beside this one.
    if (large && line_waiting.load(std::memory_order_relaxed) > 0) WakeRoomWaiters();
  }
  c->input_charged_.store(footprint, std::memory_order_relaxed);
  return Room::kHeld;
}

Core::Room Core::AskInLineLocked(const ConnectionPtr& c, size_t before, size_t bound, size_t* want,
                                 size_t* footprint, std::vector<RoomClosing>* closed) {
  const size_t need = *want;
  const size_t unread = UnreadBytes(c->fd_);
  if (unread == 0) {
    // None of its bytes has come (its client may still be taking its
    // replies): it waits for them, not for room, and asks again in its
    // place once they come.
    LeaveLine(c);
    *want = 0;
    *footprint = before;
    return Room::kHeld;
  }
  uint64_t place;
  bool granted_before;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    // Closed during this turn: its poller drops it when the turn ends.
    if (c->closed_) return Room::kWait;
    place = c->room_.line_place();
    granted_before = c->room_.granted_in_line();
  }
  bool next;
  {
    std::lock_guard<std::mutex> line(line_mu);
    place = room_line.Join(c, WaiterReady(unread, need, granted_before), place,
                           static_cast<uint64_t>(static_cast<uint32_t>(c->peer_pid())));
    next = room_line.IsNext(c);
    CountLineLocked();
  }
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->room_.InLine(place);
    c->room_.NextInLine(next);
  }
  if (!next) {
    WaitForRoom(c, NowMs(), need);
    return Room::kWaitLine;
  }
  // Room for the bytes its client has sent, or for all of its request once
  // it went on sending after room out of the line. Room is made (holders
  // closed) only for one whose bytes are ready: one whose client sent a
  // little and stopped, or trickles, takes only room that is free.
  *want = LineGrant(need, unread, granted_before);
  *footprint = std::max(before, c->in_.CapacityFor(*want));
  Room room = Room::kHeld;
  if (*footprint > before) {
    if (WaiterReady(unread, need, granted_before)) {
      room = JudgeRoomLocked(c, *footprint - before, bound, true, need, closed);
    } else if (!TakeInputRoom(*footprint - before, bound)) {
      room = WaitForRoom(c, NowMs(), need);
    }
  }
  if (room == Room::kWait) return Room::kWaitLine;
  LeaveLine(c, room == Room::kHeld && *want > 0);
  if (room == Room::kHeld && *want > 0) {
    std::lock_guard<std::mutex> lock(c->mu_);
    // All of it, its client having sent a socketful more since its first
    // bytes were read: its pace has a window of its own from here. One
    // given all of it for a few bytes more is judged from its first byte.
    c->room_.GrantedInLine(*want >= need && BytesReady(unread, need), NowMs());
  }
  return room;
}

void Core::GrantedDirectly(const ConnectionPtr& c, size_t want) {
  std::lock_guard<std::mutex> lock(c->mu_);
  if (!c->room_.granted_in_line() || want < c->room_.missing()) return;
  const size_t need = c->room_.missing();
  // All of it, its client having sent a socketful more since its first
  // bytes were read: its pace has a window of its own from here. One given
  // all of it for a few bytes more is judged from its first byte.
  if (BytesReady(UnreadBytes(c->fd_), need)) c->room_.GrantedInLine(true, NowMs());
}

void Core::JoinSmallLocked(const ConnectionPtr& c) {
  uint64_t place = c->small_wait_place_.load(std::memory_order_relaxed);
  if (place == 0) {
    place = ++last_small_wait_place;
    c->small_wait_place_.store(place, std::memory_order_relaxed);
  }
  room_waiters.emplace(place, c);
  room_waiting.store(room_waiters.size(), std::memory_order_relaxed);
}

void Core::LeaveSmallLocked(Connection& c, bool forget) {
  const uint64_t place = c.small_wait_place_.load(std::memory_order_relaxed);
  if (place == 0) return;
  auto it = room_waiters.find(place);
  if (it != room_waiters.end() && it->second.get() == &c) room_waiters.erase(it);
  room_waiting.store(room_waiters.size(), std::memory_order_relaxed);
  if (forget) c.small_wait_place_.store(0, std::memory_order_relaxed);
}

void Core::LeaveLine(const ConnectionPtr& c, bool served) {
  std::lock_guard<std::mutex> line(line_mu);
  room_line.Leave(c, served);
  CountLineLocked();
}

Core::Room Core::JudgeRoomLocked(const ConnectionPtr& c, size_t more, size_t bound, bool large, size_t need,
                                 std::vector<RoomClosing>* closed) {
  if (TakeInputRoom(more, bound)) return Room::kHeld;
  const int64_t now = NowMs();
  int64_t& judged_wait = judged_wait_ms[large ? 1 : 0];
  if (now - judged_wait < kRejudgeMs) return WaitForRoom(c, now, need);
  const size_t held = shared->input_total.load(std::memory_order_relaxed);
  const size_t short_by = held + more > bound ? held + more - bound : 1;
  std::vector<ConnectionPtr> holders;
  std::vector<RoomHolder> views;
  GatherRoomHolders(c.get(), now, &holders, &views);
  const RoomChoice choice = ChooseRoom(views, short_by);
  bool moved_on = false;  // one chosen had moved on: its room frees too
  for (size_t k = 0; k < choice.close.size(); ++k) {
    const size_t i = choice.close[k];
    RoomHolder seen;
    bool taken = false;
    if (CloseForRoom(holders[i], now, k >= choice.slow, &seen, &taken)) {
      closed->push_back(RoomClosing{holders[i], seen, taken});
    } else {
      moved_on = true;
    }
  }
  if (TakeInputRoom(more, bound)) return Room::kHeld;
  if (!choice.wait && !moved_on) return Room::kDropped;
  if (choice.close.empty()) judged_wait = now;
  return WaitForRoom(c, now, need);
}

Core::Room Core::WaitForRoom(const ConnectionPtr& c, int64_t now, size_t need) {
  std::lock_guard<std::mutex> lock(c->mu_);
  c->room_.Waits(need, now);
  return Room::kWait;
}

void Core::EndClosings(const std::vector<RoomClosing>& closed) {
  for (const RoomClosing& line : closed) room_lines.InputClosed(kMaxInputBytes, line.c->fd_, line.seen);
  for (const RoomClosing& line : closed) {
    if (line.taken) {
      EndStream(*line.c);
    } else {
      shutdown(line.c->fd_, SHUT_RDWR);
    }
  }
}

size_t Core::LargeFrameAhead(const ConnectionPtr& c) {
  ByteBuffer& in = c->in_;
  char head[kFrameHeaderBytes];
  const size_t have = std::min(in.size(), kFrameHeaderBytes);
  if (have > 0) std::memcpy(head, in.data(), have);
  if (have < kFrameHeaderBytes) {
    if (!RoomTight()) return 0;
    const ssize_t n = recv(c->fd_, head + have, kFrameHeaderBytes - have, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 || have + static_cast<size_t>(n) < kFrameHeaderBytes) return 0;
  }
  const uint32_t length = DecodeFrameHeader(head);
  // One over the limit is read as a small one, which finds it so.
  if (length > kMaxFrameBytes) return 0;
  const size_t whole = kFrameHeaderBytes + size_t{length};
  return whole >= kDirectFrameBytes ? whole : 0;
}

bool Core::RoomTight() const {
  if (line_waiting.load(std::memory_order_relaxed) > 0) return true;
  const size_t largest = kFrameHeaderBytes + kMaxFrameBytes + kScratchBytes;
  return shared->input_total.load(std::memory_order_relaxed) + largest > kMaxInputBytes - kSmallReadRoomBytes;
}

void Core::RefreshLine() {
  std::vector<ConnectionPtr> look;
  {
    std::lock_guard<std::mutex> line(line_mu);
    look = room_line.ToLook(kLineLooksPerStep + 1);
  }
  // Each is judged under its lock, and only while it still waits: one given
  // room meanwhile (a poller serves it, or it receives) is left alone, so a
  // request read whole since, and its reply, are never lost to a look that
  // began before.
  constexpr int kLeftAlone = 2;
  std::vector<int> found;
  found.reserve(look.size());
  for (const ConnectionPtr& w : look) {
    std::lock_guard<std::mutex> lock(w->mu_);
    if (w->closed_) {
      found.push_back(-1);
      continue;
    }
    if (w->busy_ || w->room_.state() != RoomState::kWaitsForRoom) {
      found.push_back(kLeftAlone);
      continue;
    }
    const size_t unread = UnreadBytes(w->fd_);
    const size_t need = w->room_.wait_need();
    // Its peer sent all it ever will and not all of its request: it can
    // never be whole. Marked closed here, while it still waits.
    if (unread < need && PeerDoneSending(w->fd_)) {
      w->DiscardLocked();
      found.push_back(-1);
      continue;
    }
    found.push_back(WaiterReady(unread, need, w->room_.granted_in_line()) ? 1 : 0);
  }
  {
    std::lock_guard<std::mutex> line(line_mu);
    for (size_t i = 0; i < look.size(); ++i) {
      if (found[i] != kLeftAlone) room_line.Looked(look[i], found[i]);
    }
    CountLineLocked();
  }
  for (size_t i = 0; i < look.size(); ++i) {
    if (found[i] < 0) DropIdle(look[i]);
  }
}

void Core::DropIdle(const ConnectionPtr& c) {
  ConnectionPtr taken;
  {
    std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      if (c->busy_) {
        // Marked closed, the poller serving it drops it when its turn ends,
        // whatever the turn was about to do (see Release).
        c->DiscardLocked();
        return;
      }
      c->CloseLocked();
    }
    taken = ForgetLocked(*c);
  }
  if (taken) EndStream(*taken);
}

bool Core::TakeInputRoom(size_t more, size_t bound) {
  std::atomic<size_t>& total = shared->input_total;
  for (size_t held = total.load(std::memory_order_relaxed);;) {
    if (held + more > bound) return false;
    if (total.compare_exchange_weak(held, held + more, std::memory_order_relaxed)) return true;
  }
}

void Core::GatherRoomHolders(const Connection* asking, int64_t now, std::vector<ConnectionPtr>* holders,
                             std::vector<RoomHolder>* views) {
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (const auto& entry : shard.map) {
      const ConnectionPtr& h = entry.second;
      if (h.get() != asking && h->input_charged_.load(std::memory_order_relaxed) > 0) holders->push_back(h);
    }
  }
  views->reserve(holders->size());
  for (const ConnectionPtr& h : *holders) views->push_back(h->RoomView(now));
}

bool Core::CloseForRoom(const ConnectionPtr& h, int64_t now, bool behind, RoomHolder* seen, bool* taken) {
  std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
  {
    std::lock_guard<std::mutex> lock(h->mu_);
    if (h->closed_) return false;
    // Judged and closed in one step: one that has read its request whole
    // since, or turned to waiting on the server, stays.
    *seen = h->RoomViewLocked(now);
    if (!(behind ? HoldsRoomBehind(*seen) : SlowToFinish(*seen))) return false;
    if (h->busy_) {
      h->DiscardLocked();  // its poller drops it once its stream ends, and gives its room back
      return true;
    }
    h->CloseLocked();
  }
  *taken = ForgetLocked(*h) != nullptr;
  return true;
}

// Without the memory to move one, the rest wait for the timer's next try.
void Core::WakeRoomWaiters() {
  ConnectionPtr next;
  for (;;) {
    ConnectionPtr woken;
    {
      std::lock_guard<std::mutex> line(line_mu);
      const ConnectionPtr* n = room_line.Wake();
      if (n == nullptr) break;
      woken = *n;
    }
    if (!woken->closed()) {
      next = std::move(woken);
      break;
    }
    // Closed while it waited (by a failed send, say): dropped, so it leaves.
    LeaveLine(woken);
    DropIdle(woken);
  }
  // As many small reads as the free room serves, the first at least (it
  // judges whether a holder is to make room); the rest keep their places.
  const size_t held = shared->input_total.load(std::memory_order_relaxed);
  const size_t free_room = held < kMaxInputBytes ? kMaxInputBytes - held : 0;
  const size_t most = std::max<size_t>(free_room / kScratchBytes, 1);
  std::lock_guard<std::mutex> lock(mu);
  if (room_waiting.load(std::memory_order_relaxed) == 0 && !next) return;
  try {
    if (next) ready.push_back(std::move(next));
    std::lock_guard<std::mutex> small_lock(small_mu);
    for (size_t n = 0; n < most && !room_waiters.empty(); ++n) {
      ready.push_back(room_waiters.begin()->second);
      room_waiters.erase(room_waiters.begin());
      room_waiting.store(room_waiters.size(), std::memory_order_relaxed);
    }
  } catch (const std::bad_alloc&) {
  }
  UpdateWakeLocked();
  changed.notify_all();
}

void Core::AfterDispatch(const ConnectionPtr& c, Dispatched d) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(c->mu_);
  if (c->closed_) return;
  switch (d) {
    case Dispatched::kDropped:
      return;
    case Dispatched::kStopping:
    case Dispatched::kTurnOver:
      c->room_.HandlersEnded(false, true, 0, now);  // a request read whole waits for a poller
      return;
    case Dispatched::kClosing:
      c->room_.HandlersEnded(true, false, 0, now);  // its replies go out, then it closes
      return;
    case Dispatched::kDone:
      break;
  }
  // Replies queued hold its next request back until its peer takes them;
  // with none handled and none queued, the read's own report stands.
  if (c->room_.state() != RoomState::kHandled && !c->want_write_) return;
  const BufferShape shape = ShapeOf(c->in_.data(), c->in_.size());
  c->room_.HandlersEnded(c->want_write_, shape.whole, shape.missing, now);
}

void Core::WarnAcceptFailedLocked(int err) {
  LOG_LIMITED(accept_failure_log.Take()) << "sockline: accept failed: " << ErrorText(err);
}

void Core::RearmListenerLocked(int listen_fd) {
  if (listeners_paused) return;  // the timers re-arm every listener
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = Key(kListenerTag, listen_fd);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev) != 0) {
    const int err = errno;
    LOG_LIMITED(ProcessPeerLines().listener_rearm_failed.Take())
        << "sockline: epoll_ctl(MOD) failed for a listener on fd " << listen_fd << ": " << ErrorText(err);
  }
}

void Core::SetListenersArmedLocked(bool armed) {
  for (const auto& listener : listeners) {
    epoll_event ev{};
    ev.events = armed ? static_cast<uint32_t>(EPOLLIN | EPOLLONESHOT) : 0u;
    ev.data.u64 = Key(kListenerTag, listener->fd());
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listener->fd(), &ev) != 0) {
      const int err = errno;
      LOG_LIMITED(ProcessPeerLines().listeners_arm_failed.Take())
          << "sockline: epoll_ctl(MOD) failed for listener \"" << listener->path() << "\": " << ErrorText(err);
    }
  }
}

void Core::RunTimers() {
  uint64_t expirations;
  // Clears the readiness; finds none when the timer was set anew meanwhile.
  ssize_t ignored = read(shared->timer_fd, &expirations, sizeof(expirations));
  (void)ignored;
  shared->ForgetSchedule();
  shared->timer_runs.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = NowMs();
  int64_t due = kNoTimer;
  try {
    {
      std::lock_guard<std::mutex> lock(accept_mu);
      if (listeners_paused && now >= resume_at_ms) {
        listeners_paused = false;
        SetListenersArmedLocked(true);
      }
      if (listeners_paused) due = resume_at_ms;
    }
    const int64_t next = Sweep(now);
    if (next != kNoTimer) due = std::min(due, shared->RoundUp(next));
    // Connections waiting for input room try again: a holder may have
    // turned slow meanwhile, a waiter's bytes turned ready.
    if (line_waiting.load(std::memory_order_relaxed) > 0) RefreshLine();
    if (RoomWaiters() > 0) WakeRoomWaiters();
    if (RoomWaiters() > 0) due = std::min(due, now + kRoomRetryMs);
  } catch (...) {
    // The pass is one unit of failure: it runs again a step later.
    LogStepFailure("the timer pass", -1, "it runs again a step later");
    due = now + shared->step_ms.load(std::memory_order_relaxed);
  }
  if (due != kNoTimer) shared->ScheduleAt(due);
  RearmTimer();
}

void Core::LogStepFailure(const char* step, int fd, const char* outcome) noexcept {
  mirafs::base::LineTicket ticket;
  try {
    ticket = failure_log.Take();
  } catch (...) {  // the count itself failed
    return;
  }
  if (!ticket.write) return;
  const char* what = "an unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();  // lives while the caller handles it
  } catch (...) {
  }
  try {
    LOG_LIMITED(ticket) << "sockline: " << step << (fd >= 0 ? " on fd " : "")
                        << (fd >= 0 ? std::to_string(fd) : "") << " failed: " << what << "; " << outcome;
  } catch (...) {  // the line itself failed
  }
}

void Core::RearmTimer() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = Key(kTimerTag, shared->timer_fd);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, shared->timer_fd, &ev) != 0) {
    const int err = errno;
    LOG_LIMITED(ProcessPeerLines().timer_arm_failed.Take())
        << "sockline: epoll_ctl(MOD) failed for the timer: " << ErrorText(err);
  }
}

// The sweep closes connections from the idle orders only, by the rule the
// cap keeps too (Shared::ClosableAsIdleLocked). Their streams are ended
// once the idle orders' lock is let go, so many falling due at once do not
// hold up the pollers; the place to keep each is taken before it is
// closed, and a sweep that fails part-way ends the streams of those it
// closed, so it leaves none half-closed.
int64_t Core::Sweep(int64_t now) {
  Shared& set = *shared;
  const int64_t idle = set.idle_timeout_ms.load(std::memory_order_relaxed);
  const int64_t stall = set.stall_timeout_ms.load(std::memory_order_relaxed);
  if (idle < 0 && stall < 0) return kNoTimer;
  int64_t next = kNoTimer;
  size_t closed = 0;
  std::vector<ConnectionPtr> ended;
  // The lines about the first closings, written once the idle orders are
  // let go.
  struct Closing {
    int fd;
    bool stalled;
    int64_t for_ms;
    size_t pending;
  };
  std::vector<Closing> lines;
  lines.reserve(kMostClosingLinesPerSweep);
  // Each line is written before its peer sees the end.
  const auto end_streams = [&] {
    for (const Closing& l : lines) {
      LOG_LIMITED(ProcessPeerLines().closing.Take())
          << "sockline: closing the connection on fd " << l.fd << ": it "
          << (l.stalled ? "left its replies unread" : "was idle") << " for " << l.for_ms << " ms with " << l.pending
          << " reply bytes queued";
    }
    for (const ConnectionPtr& c : ended) {
      if (c) EndStream(*c);
    }
  };
  try {
    std::lock_guard<std::mutex> idle_lock(set.idle_mu);
    // Closes `c` if its time is up, else keeps in `next` when it will be.
    const auto sweep = [&](Connection& c, int64_t since) {
      std::unique_lock<std::mutex> lock(c.mu_);
      if (!set.ClosableAsIdleLocked(c)) return;
      // The time-outs as the pass began: new limits set meanwhile fire the
      // timer again, and the next pass takes them.
      const int64_t due = set.DueLocked(c, since, idle, stall);
      if (due > now) {
        next = std::min(next, due);
        return;
      }
      ended.emplace_back();  // may throw: nothing is closed yet
      if (lines.size() < kMostClosingLinesPerSweep) {
        const bool stalled = stall >= 0 && since + stall <= now && set.HeldBackLocked(c);
        lines.push_back(Closing{c.fd_, stalled, now - since, c.PendingLocked()});
      }
      c.CloseLocked();
      lock.unlock();
      ended.back() = ForgetLocked(c);
      if (ended.back()) ++closed;
    };
    // Nothing queued: only the idle time-out, so the oldest fall due first.
    // A waiter found waiting on the server turns idle afresh at the tail,
    // where the pass ends; one a poller serves keeps its place and is
    // passed over. Each entry is stepped past before it is looked at, as
    // the look may move it.
    const IdleClock::time_point began = IdleClock::now();
    for (auto it = set.quiet.begin(); idle >= 0 && it != set.quiet.end() && it->since < began;) {
      const int64_t since = MsOf(it->since);
      if (since + idle > now) {
        next = std::min(next, since + idle);
        break;
      }
      Connection& c = *it->item;
      ++it;
      sweep(c, since);
    }
    // Replies queued: one held back falls due at the stall time-out, which
    // may come before the idle time-out of an entry ahead of it.
    const int64_t soonest = std::min(idle >= 0 ? idle : kNoTimer, stall >= 0 ? stall : kNoTimer);
    for (auto it = set.unread.begin(); it != set.unread.end() && it->since < began;) {
      Connection& c = *it->item;
      const int64_t since = MsOf(it->since);
      ++it;  // `c` may leave the order
      if (since + soonest > now && since + soonest >= next) break;  // nor any after it
      sweep(c, since);
    }
  } catch (...) {
    end_streams();
    throw;
  }
  end_streams();
  // The closings not named are counted with the line's.
  if (closed > lines.size()) ProcessPeerLines().closing.Count(closed - lines.size());
  return next;
}

void Core::SetLimits(const Limits& limits) { shared->SetLimits(limits); }

ConnectionPtr Core::Find(uint64_t key) {
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(key);
  return it == shard.map.end() ? nullptr : it->second;
}

bool Core::Forget(Connection& c) {
  std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
  return ForgetLocked(c) != nullptr;
}

ConnectionPtr Core::ForgetLocked(Connection& c) {
  shared->ForgetPlacesLocked(c);
  ConnectionPtr taken;
  {
    Shard& shard = ShardOf(c.key_);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.map.find(c.key_);
    if (it == shard.map.end()) return nullptr;
    taken = std::move(it->second);
    shard.map.erase(it);
  }
  connection_count.fetch_sub(1, std::memory_order_relaxed);
  RemovePeerLocked(c);
  // Only its own poller puts it in the line, in a turn that came before.
  if (line_waiting.load(std::memory_order_relaxed) > 0) LeaveLine(taken);
  if (room_waiting.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> small_lock(small_mu);
    LeaveSmallLocked(*taken, true);
  }
  return taken;
}

void Core::Serve(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch, bool resumed) {
  bool flush;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    // A second event can be under way only after a Send from another thread
    // re-armed the connection; the thread serving it re-arms when done.
    if (c->busy_) return;
    c->busy_ = true;
    c->waiting_turn_ = false;
    flush = c->want_write_;
    closed = c->closed_;
  }
  if (closed) {  // closed by a sweep or a failed Send from another thread
    Drop(c);
    return;
  }
  // While busy, the connection waits for no event and no other poller serves
  // it: one that fails here (for want of memory, say) is this thread's to
  // drop.
  const size_t held_before = c->input_charged_.load(std::memory_order_relaxed);
  try {
    const Served served = ServeBusy(c, flush, stopping, scratch, resumed);
    if (served != Served::kDropped) Release(c, served);
  } catch (...) {
    LogStepFailure("serving the connection", c->fd_, "it is closed");
    Drop(c);
  }
  // Room given back (a request finished, or the connection dropped): those
  // waiting for it try again.
  if (RoomWaiters() > 0 && c->input_charged_.load(std::memory_order_relaxed) < held_before) {
    WakeRoomWaiters();
  }
}

Core::Served Core::ServeBusy(const ConnectionPtr& c, bool flush, const std::atomic<bool>& stopping, char* scratch,
                             bool resumed) {
  const Served served = ServeTurn(c, flush, stopping, scratch, resumed);
  if (served != Served::kDropped) {
    // The turn is over: an emptied buffer is given back, and what it holds
    // now is what counts.
    if (c->in_.empty()) c->in_ = ByteBuffer();
    c->ChargeInput(c->in_.capacity());
  }
  return served;
}

Core::Served Core::ServeTurn(const ConnectionPtr& c, bool flush, const std::atomic<bool>& stopping, char* scratch,
                             bool resumed) {
  if (!flush) return ReadFrom(c, stopping, scratch);
  Served served = FlushQueued(c);
  bool flushed;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    flushed = !c->want_write_;
  }
  // Requests read earlier wait in the buffer, where epoll does not see
  // them: those held back by unread replies go on once the replies are all
  // out, those of a connection whose turn ended go on now unless held back.
  if (served == Served::kRearm && (flushed || resumed) && c->in_.size() >= kFrameHeaderBytes) {
    served = ReadFrom(c, stopping, scratch);
  }
  return served;
}

void Core::Release(const ConnectionPtr& c, Served served) {
  const bool hand_off = served == Served::kHandOff;
  const bool wait_room = served == Served::kWaitRoom;
  const bool wait_line = served == Served::kWaitLine;
  // Its read requests wait in its buffer for the next free poller of the
  // set, or its bytes wait in its socket for input room. One waiting for
  // room is idle meanwhile: it is handed to a poller when its turn comes,
  // and the cap and the idle time-out may close it (see
  // Shared::ClosableAsIdleLocked). One closed during the turn (for room, by
  // a failed Send from another thread) or taken out of the maps is dropped
  // here, whatever it was doing: nothing else would.
  if (c->closed() || !Find(c->key_)) {
    Drop(c);
    return;
  }
  bool closed_meanwhile = false;
  {
    std::unique_lock<std::mutex> ready_lock(mu, std::defer_lock);
    // Where it waits, and how it leaves again should the rest fail.
    const auto dequeue = [&] {
      if (hand_off) {
        ready.pop_back();
        return;
      }
      std::lock_guard<std::mutex> small_lock(small_mu);
      LeaveSmallLocked(*c, false);
    };
    if (hand_off) {
      ready_lock.lock();
      ready.push_back(c);  // taken from it once ready_lock is let go
    } else if (wait_room || c->small_wait_place_.load(std::memory_order_relaxed) != 0) {
      // A small read waits at its place, or one that had its room gives
      // its place up.
      std::lock_guard<std::mutex> small_lock(small_mu);
      if (wait_room) {
        JoinSmallLocked(c);
      } else {
        c->small_wait_place_.store(0, std::memory_order_relaxed);
      }
    }
    // In one step with turning idle, so no look at the idle orders finds it
    // idle since before it was served.
    std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
    std::lock_guard<std::mutex> lock(c->mu_);
    if (c->closed_) {
      // Closed since the look above: it stays this thread's, to drop.
      closed_meanwhile = true;
      if (hand_off || wait_room) dequeue();
    } else {
      c->busy_ = false;
      // A waiter for room is not waiting its turn: it may be idle.
      c->waiting_turn_ = hand_off;
      bool afresh = std::exchange(c->active_in_turn_, false);
      // A turn that only read part of a request starts its idle time anew
      // only while its client sends at a pace that would finish it: a byte
      // now and then keeps nothing.
      if (!std::exchange(c->served_in_turn_, false) && afresh && c->room_.state() == RoomState::kReceiving &&
          c->room_.missing() > 0) {
        afresh = !SlowToFinish(c->RoomViewLocked(NowMs()));
      }
      try {
        shared->PlaceLocked(*c, afresh);
        shared->TrackUntakenLocked(*c, hand_off);
      } catch (...) {
        // Dropped by the caller: not left waiting in a queue.
        c->busy_ = true;
        if (hand_off || wait_room) dequeue();
        throw;
      }
      // Tried again at the latest a step of the retry later.
      if (wait_room || wait_line) shared->ScheduleAt(NowMs() + kRoomRetryMs);
      if (served == Served::kRearm) {
        // It waits for its client's next bytes from here.
        c->room_.SocketDrained(NowMs());
        c->ArmLocked();
      }
      if (hand_off) {
        UpdateWakeLocked();
        changed.notify_all();
      }
    }
  }
  if (closed_meanwhile) Drop(c);
}

Core::Served Core::ReadFrom(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch) {
  ByteBuffer& in = c->in_;
  int turn_left = kMaxRequestsPerTurn;
  // Requests read earlier: by a poller that stopped before handling them,
  // before the replies backed up, or before the connection's last turn ended.
  if (in.size() >= kFrameHeaderBytes && MissingOf(in) == 0) {
    size_t consumed = 0;
    c->active_in_turn_ = true;
    const Dispatched d = Dispatch(c, in.data(), in.size(), &consumed, stopping, &turn_left);
    if (KeepsRest(d)) in.Consume(consumed);
    AfterDispatch(c, d);
    switch (d) {
      case Dispatched::kDropped:
        return Served::kDropped;
      case Dispatched::kClosing:
        return Served::kRearm;
      case Dispatched::kStopping:
      case Dispatched::kTurnOver:
        return Served::kHandOff;
      case Dispatched::kDone:
        break;
    }
    std::lock_guard<std::mutex> lock(c->mu_);
    if (c->want_write_) return Served::kRearm;
  }

  // Of room given out of the line for part of a large request (the bytes
  // its client had sent), what is left to read.
  size_t granted = 0;
  for (int round = 0; round < kMaxReadRounds; ++round) {
    char* dst = scratch;
    const size_t large = LargeFrameAhead(c);
    const bool direct = large > 0;
    // A large request under way or next: room for all of it (or, out of the
    // line, for what has come of it), then its rest is read straight into
    // the connection's buffer, and nothing after it. Otherwise room for
    // what the buffer may keep of a read into the scratch buffer.
    const size_t need = direct ? large - in.size() : kScratchBytes;
    // None of a large request's next bytes has come (the end of the stream,
    // or an event another read took): no room is taken for it.
    if (direct && UnreadBytes(c->fd_) == 0) {
      if (!PeerGone(c->fd_)) return Served::kRearm;
      Drop(c);
      return Served::kDropped;
    }
    size_t grant = granted > 0 ? std::min(need, granted) : need;
    switch (HoldInput(c, direct, &grant)) {
      case Room::kHeld:
        break;
      case Room::kWait:
        return Served::kWaitRoom;
      case Room::kWaitLine:
        return Served::kWaitLine;
      case Room::kDropped:
        return Served::kDropped;
    }
    size_t want = kScratchBytes;
    if (!direct) {
      // Nothing of its next request has come (room is short, so it took
      // none): it waits for its bytes, unless its client is gone.
      if (grant == 0) {
        if (!PeerGone(c->fd_)) return Served::kRearm;
        Drop(c);
        return Served::kDropped;
      }
      want = grant;
    } else {
      // None of its bytes yet: it keeps its place and asks again once they
      // come, unless its client is gone (its request can never be whole).
      if (grant == 0) {
        if (!PeerGone(c->fd_)) return Served::kRearm;
        Drop(c);
        return Served::kDropped;
      }
      granted = grant < need ? grant : 0;
      in.Reserve(grant);
      dst = in.tail();
      want = std::min(grant, kMaxDirectRead);
    }
    ssize_t n;
    int err = 0;
    char* data = dst;  // the requests read, from the first
    size_t size = 0;
    bool from_scratch = false;  // the common case: whole requests straight from the scratch buffer
    {
      // The read and what it makes of the connection's room state are one
      // step: a judgement of input room sees the request before the read,
      // or the request with the read's bytes counted.
      std::lock_guard<std::mutex> lock(c->mu_);
      const int64_t now = NowMs();
      c->room_.GotRoom(now);  // a waiter has its room now
      n = read(c->fd_, dst, want);
      err = errno;
      if (n == 0 && c->want_write_) {
        // The peer is done sending. Replies still queued go out first: it
        // may have shut down only its sending side.
        c->close_after_flush_ = true;
        return Served::kRearm;
      }
      if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        if (direct) {
          in.Commit(got);
        } else if (!in.empty()) {
          in.Append(dst, got);
        }
        from_scratch = !direct && in.empty();
        if (from_scratch) {
          size = got;
        } else {
          data = in.data();
          size = in.size();
        }
        // A reply queued from another thread meanwhile keeps it replying; a
        // connection closed meanwhile stays closing.
        const BufferShape shape = ShapeOf(data, size);
        c->room_.Received(got, shape.whole, shape.missing, now);
        if (got == want) {
          c->room_.MoreMayWait(now);
        } else {
          c->room_.SocketDrained(now);
        }
      }
    }
    if (n <= 0) {
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Served::kRearm;
      Drop(c);
      return Served::kDropped;
    }

    const size_t got = static_cast<size_t>(n);
    granted -= std::min(granted, got);
    c->active_in_turn_ = true;
    size_t consumed = 0;
    // Whatever the buffer keeps fits the room taken above.
    const Dispatched d = Dispatch(c, data, size, &consumed, stopping, &turn_left);
    if (KeepsRest(d)) {
      if (from_scratch) {
        if (consumed < got) in.Append(dst + consumed, got - consumed);
      } else {
        in.Consume(consumed);
      }
    }
    AfterDispatch(c, d);
    switch (d) {
      case Dispatched::kDropped:
        return Served::kDropped;
      case Dispatched::kClosing:
        return Served::kRearm;
      case Dispatched::kStopping:
      case Dispatched::kTurnOver:
        return Served::kHandOff;
      case Dispatched::kDone:
        break;
    }
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      if (c->want_write_) return Served::kRearm;  // read on once the peer took the replies
    }
    if (got < want) return Served::kRearm;  // drained for now
    // What its client had sent is read: the rest when it sends more.
    if (direct && grant < need && granted == 0) return Served::kRearm;
  }
  return Served::kRearm;  // more may wait: re-arming reports it again
}

Core::Dispatched Core::Dispatch(const ConnectionPtr& c, char* data, size_t size, size_t* consumed,
                                const std::atomic<bool>& stopping, int* turn_left) {
  size_t off = 0;
  while (size - off >= kFrameHeaderBytes) {
    const uint32_t length = DecodeFrameHeader(data + off);
    if (length > kMaxFrameBytes) {
      LOG_LIMITED(ProcessPeerLines().frame_over_limit.Take())
          << "sockline: message of " << length << " bytes on fd " << c->fd_ << " is over the limit of "
          << kMaxFrameBytes << " bytes, closing the connection";
      Drop(c);
      return Dispatched::kDropped;
    }
    if (size - off - kFrameHeaderBytes < length) break;
    bool held_back;
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      held_back = shared->HeldBackLocked(*c);
      if (!held_back && *turn_left > 0 && !stopping.load(std::memory_order_acquire)) {
        c->room_.HandlerBegins(NowMs());
      }
    }
    // Unread replies over the limits: the rest waits in the buffer until
    // the peer takes them.
    if (held_back) break;
    if (stopping.load(std::memory_order_acquire)) {
      *consumed = off;
      return Dispatched::kStopping;
    }
    if (*turn_left == 0) {
      *consumed = off;
      return Dispatched::kTurnOver;
    }
    --*turn_left;
    c->served_in_turn_ = true;
    const bool keep = CallHandler(c, data + off + kFrameHeaderBytes, length);
    off += kFrameHeaderBytes + length;
    bool closed;
    bool queued;
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      closed = c->closed_;
      queued = c->want_write_;
      if (!closed && !keep && queued) c->close_after_flush_ = true;
    }
    if (closed || (!keep && !queued)) {
      Drop(c);
      return Dispatched::kDropped;
    }
    if (!keep) return Dispatched::kClosing;  // the queued replies go out, then it closes
  }
  *consumed = off;
  return Dispatched::kDone;
}

bool Core::CallHandler(const ConnectionPtr& c, char* data, size_t length) {
  try {
    return handler->HandleRequest(c, data, length);
  } catch (const std::exception& e) {
    LOG_LIMITED(ProcessPeerLines().handler_threw.Take())
        << "sockline: request handler threw on fd " << c->fd_ << ": " << e.what() << ", closing the connection";
  } catch (...) {
    LOG_LIMITED(ProcessPeerLines().handler_threw.Take())
        << "sockline: request handler threw on fd " << c->fd_ << ", closing the connection";
  }
  return false;
}

Core::Served Core::FlushQueued(const ConnectionPtr& c) {
  bool ok;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    const size_t pending = c->PendingLocked();
    ok = c->FlushLocked();
    finished = !c->want_write_ && c->close_after_flush_;
    if (ok && c->PendingLocked() != pending) {
      c->active_in_turn_ = true;
      c->served_in_turn_ = true;
      // Taken by its socket; all of them: it goes on with its buffer once
      // its peer has taken them from there too.
      const BufferShape shape = ShapeOf(c->in_.data(), c->in_.size());
      const bool drained = !c->want_write_;
      c->room_.RepliesTaken(drained, shape.whole, shape.missing, NowMs(), drained && RepliesInSocket(c->fd_));
    }
  }
  if (!ok || finished) {
    Drop(c);
    return Served::kDropped;
  }
  return Served::kRearm;
}

void Core::Drop(const ConnectionPtr& c) {
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->CloseLocked();
  }
  Forget(*c);
  // `c` is the serving thread's own copy. When it is the last, closing the
  // descriptor (right after) also takes it out of the epoll set. Should a
  // forked child briefly hold a copy, the entry stays disarmed (the event
  // being served was one-shot), and its key matches no connection anyway.
  if (c.use_count() == 1) return;
  // Someone else keeps the connection and so the descriptor.
  EndStream(*c);
}

void Core::EndStream(const Connection& c) {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd_, nullptr);
  shutdown(c.fd_, SHUT_RDWR);
}

void Core::DropAllLocked() {
  ready.clear();
  {
    std::lock_guard<std::mutex> small_lock(small_mu);
    room_waiters.clear();
    room_waiting.store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> line(line_mu);
    room_line.Clear();
    CountLineLocked();
  }
  // Held throughout, so a reply sent from another thread meanwhile does not
  // place a connection that is out of the maps already.
  std::lock_guard<std::mutex> idle_lock(shared->idle_mu);
  peers.clear();
  for (Shard& shard : shards) {
    std::unordered_map<uint64_t, ConnectionPtr> all;
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      all.swap(shard.map);
    }
    connection_count.fetch_sub(all.size(), std::memory_order_relaxed);
    for (auto& entry : all) {
      const ConnectionPtr& c = entry.second;
      {
        std::lock_guard<std::mutex> lock(c->mu_);
        if (c->want_write_) c->FlushLocked();  // a last chance, without blocking
        c->CloseLocked();
      }
      shared->ForgetPlacesLocked(*c);
      epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd_, nullptr);
      if (c.use_count() > 1) shutdown(c->fd_, SHUT_RDWR);
    }
  }
}

}  // namespace internal

// ---------------------------------------------------------------- Connection

Connection::Connection(int fd, int epoll_fd, uint64_t key, std::shared_ptr<internal::Shared> shared)
    : fd_(fd), epoll_fd_(epoll_fd), key_(key), peer_(PeerIdentity::OfSocket(fd)), shared_(std::move(shared)) {}

// A connection held back from now on sets the timer for its stall time-out
// when it is placed in the idle orders.
void Connection::ChargeLocked() {
  internal::Shared& set = *shared_;
  const size_t pending = PendingLocked();
  const size_t before = std::exchange(charged_, pending);
  if (pending <= before) {
    set.queued_total.fetch_sub(before - pending, std::memory_order_relaxed);
    return;
  }
  const size_t total_before = set.queued_total.fetch_add(pending - before, std::memory_order_relaxed);
  const size_t total_limit = set.max_queued_total.load(std::memory_order_relaxed);
  // Over the total, every idle connection with replies queued is held back
  // from now on: the timer looks at their stall time-outs.
  if (set.stall_timeout_ms.load(std::memory_order_relaxed) >= 0 && total_before <= total_limit &&
      total_before + (pending - before) > total_limit) {
    set.ScheduleDeadline(NowMs());
  }
}

void Connection::DiscardLocked() {
  closed_ = true;
  room_.Close(NowMs());
  want_write_ = false;
  std::string().swap(out_);
  out_off_ = 0;
  ChargeLocked();
}

void Connection::CloseLocked() {
  DiscardLocked();
  in_ = ByteBuffer();
  ChargeInput(0);
}

size_t Connection::ChargeInput(size_t bytes) {
  std::atomic<size_t>& total = shared_->input_total;
  const size_t before = input_charged_.load(std::memory_order_relaxed);
  if (bytes == before) return total.load(std::memory_order_relaxed);
  input_charged_.store(bytes, std::memory_order_relaxed);
  if (bytes > before) return total.fetch_add(bytes - before, std::memory_order_relaxed) + (bytes - before);
  return total.fetch_sub(before - bytes, std::memory_order_relaxed) - (before - bytes);
}

Connection::~Connection() {
  // Out of the set's maps means closed, and a closed connection is never
  // placed: no idle order keeps an entry of it (see quiet_place_).
  DCHECK(!quiet_place_.idle() && !unread_place_.idle() && !untaken_place_.idle());
  ChargeInput(0);
  close(fd_);
}

RoomHolder Connection::RoomView(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  return RoomViewLocked(now_ms);
}

RoomHolder Connection::RoomViewLocked(int64_t now_ms) {
  // The socket is looked at only where the rule reads it.
  SocketLook look;
  const size_t held = input_charged_.load(std::memory_order_relaxed);
  if (!closed_ && room_.replies_in_socket()) room_.LookedAt(SocketReplies(fd_), now_ms);
  const RoomState state = room_.state();
  if ((state == RoomState::kReceiving && room_.missing() > 0) || (state == RoomState::kWaitsForRoom && held > 0)) {
    look.unread = UnreadBytes(fd_);
  }
  if (state == RoomState::kReplying && !closed_) {
    look.replies_queued = PendingLocked();
    look.replies_in_socket = RepliesInSocket(fd_);
  }
  return room_.View(now_ms, held, look, closed_);
}

bool Connection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void Connection::ArmLocked() {
  // A closed connection is out of the epoll set, or about to be: whoever
  // closed it drops it.
  if (closed_) return;
  epoll_event ev{};
  ev.events = (want_write_ ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = key_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &ev) != 0) {
    const int err = errno;
    LOG_LIMITED(ProcessPeerLines().connection_arm_failed.Take())
        << "sockline: epoll_ctl(MOD) failed for fd " << fd_ << ": " << ErrorText(err);
  }
}

int Connection::Send(std::string reply) {
  try {
    if (reply.size() > kMaxFrameBytes) {
      LOG_LIMITED(ProcessPeerLines().reply_over_limit.Take())
          << "sockline: reply of " << reply.size() << " bytes on fd " << fd_ << " is over the message limit of "
          << kMaxFrameBytes << " bytes, closing the connection";
      std::lock_guard<std::mutex> lock(mu_);
      ShutDownLocked();
      return EMSGSIZE;
    }
    Outcome outcome;
    const int result = WriteOrQueue(std::move(reply), &outcome);
    // No poller serves the connection, so none places it again when done.
    if (outcome.outside_turn) shared_->Settle(*this, outcome.wrote);
    return result;
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(mu_);
    ShutDownLocked();
    return ENOMEM;
  }
}

void Connection::ShutDownLocked() {
  if (closed_) return;
  // Its queued replies will never go out: their bytes leave the set's total
  // now, whoever drops the connection later.
  DiscardLocked();
  shutdown(fd_, SHUT_RDWR);  // the pollers see the end and drop it
}

int Connection::WriteOrQueue(std::string reply, Outcome* outcome) {
  char head[kFrameHeaderBytes];
  EncodeFrameHeader(static_cast<uint32_t>(reply.size()), head);

  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return EPIPE;
  outcome->outside_turn = !busy_;
  if (want_write_) {  // earlier replies still queued: keep the order
    out_.append(head, sizeof(head));
    out_.append(reply);
    ChargeLocked();
    return 0;
  }

  const size_t total = sizeof(head) + reply.size();
  size_t sent = 0;
  while (sent < total) {
    const ssize_t n = SendFramePart(fd_, head, reply, sent);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    const int err = errno;
    ShutDownLocked();
    return err;
  }
  outcome->wrote = sent > 0;
  if (sent == total) {
    answered_ = true;
    return 0;
  }

  // The socket is full: keep the rest for the pollers to write.
  if (sent < sizeof(head)) {
    out_.assign(head + sent, sizeof(head) - sent);
    out_.append(reply);
  } else if (sent == sizeof(head)) {
    out_ = std::move(reply);
  } else {
    out_.assign(reply, sent - sizeof(head), std::string::npos);
  }
  out_off_ = 0;
  want_write_ = true;
  // Its requests wait for its peer to take the replies; a request being
  // handled or read whole stays so until its poller is done with it.
  room_.RepliesQueued(NowMs());
  ChargeLocked();
  // A poller serving this connection re-arms it when done; otherwise it waits
  // for input and must now wait for writability instead.
  if (!busy_) ArmLocked();
  return 0;
}

bool Connection::FlushLocked() {
  while (out_off_ < out_.size()) {
    const ssize_t n = send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (n >= 0) {
      out_off_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
    ChargeLocked();
    return full;
  }
  std::string().swap(out_);
  out_off_ = 0;
  want_write_ = false;
  answered_ = true;
  ChargeLocked();
  return true;
}

// -------------------------------------------------------------------- Poller

Poller::Poller(std::shared_ptr<Handler> handler)
    : core_(std::make_shared<internal::Core>(std::move(handler))) {}

Poller::Poller(InSet, std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}

Poller::~Poller() {
  Stop();
  // Stop() cannot wait for the thread it runs on.
  LOG_IF(FATAL, thread_.joinable()) << "sockline: a poller was destroyed by its own thread";
}

int Poller::AddListener(std::shared_ptr<UnixStreamListener> listener) {
  return core_->AddListener(std::move(listener));
}

size_t Poller::connection_count() const { return core_->connection_count.load(std::memory_order_relaxed); }

void Poller::SetLimits(const Limits& limits) { core_->SetLimits(limits); }

int Poller::Start() {
  std::lock_guard<std::mutex> life(life_mu_);
  internal::Core& core = *core_;
  if (core.setup_error != 0) return core.setup_error;
  if (!core.handler) {
    LOG(ERROR) << "sockline: poller started without a handler";
    return EINVAL;
  }
  if (thread_.joinable()) return EALREADY;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    stop_.store(false, std::memory_order_release);
    ++core.running;
  }
  running_.store(true, std::memory_order_release);

  // The thread is born with every signal blocked, so no signal meant for the
  // process is ever delivered on it.
  sigset_t old;
  BlockAllSignals(&old);
  int err = 0;
  try {
    thread_ = std::thread(&Poller::Run, this);
  } catch (const std::system_error& e) {
    err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    LOG(ERROR) << "sockline: cannot start a poller thread: " << e.what();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    std::lock_guard<std::mutex> lock(core.mu);
    --core.running;
    running_.store(false, std::memory_order_release);
  }
  return err;
}


void Poller::RequestStop() {
  internal::Core& core = *core_;
  std::lock_guard<std::mutex> lock(core.mu);
  stop_.store(true, std::memory_order_seq_cst);
  // The thread sees its stop mark before it next waits, unless it waits
  // already (or is about to): then the set's wake-up descriptor stays
  // readable until it has left.
  if (in_wait_.load(std::memory_order_seq_cst) && !wake_owed_) {
    wake_owed_ = true;
    ++core.owed_wakes;
    core.UpdateWakeLocked();
  }
  core.changed.notify_all();
}

void Poller::Stop() {
  RequestStop();
  if (loop_id_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> life(life_mu_);
  if (thread_.joinable()) thread_.join();
}

// Every poller of a set waits in epoll_wait on the set for one event and
// serves it (see internal::Core). A stop request and this loop meet like
// this: the loop marks itself waiting, then reads its stop mark; RequestStop
// sets the stop mark, then reads the waiting mark. So either the loop sees
// the stop before it waits, or RequestStop sees it waiting and makes the
// wake-up descriptor readable, and the loop sees the stop when epoll_wait
// returns.
void Poller::Run() {
  loop_id_.store(std::this_thread::get_id(), std::memory_order_release);
  BlockAllSignals(nullptr);
  pthread_setname_np(pthread_self(), "sockline-poll");
  std::unique_ptr<char[]> scratch(new char[kScratchBytes]);
  internal::Core& core = *core_;

  for (;;) {
    in_wait_.store(true, std::memory_order_seq_cst);
    if (stop_.load(std::memory_order_seq_cst)) break;
    // No time-out: the timer is an event like any other.
    epoll_event ev{};
    const int n = epoll_wait(core.epoll_fd, &ev, 1, -1);
    const int err = errno;
    in_wait_.store(false, std::memory_order_seq_cst);
    if (n < 0) {
      if (err == EINTR) continue;
      LOG(ERROR) << "sockline: epoll_wait failed, poller ends: " << ErrorText(err);
      break;
    }
    if (n == 0) continue;
    if (!core.OnEvent(ev.data.u64, *this, scratch.get())) break;
  }
  in_wait_.store(false, std::memory_order_seq_cst);

  std::unique_lock<std::mutex> lock(core.mu);
  if (wake_owed_) {
    wake_owed_ = false;
    --core.owed_wakes;
  }
  --core.running;
  if (core.running == 0) core.DropAllLocked();
  core.UpdateWakeLocked();
  core.changed.notify_all();
  lock.unlock();
  loop_id_.store(std::thread::id(), std::memory_order_release);
  running_.store(false, std::memory_order_release);
}

// ------------------------------------------------------------------- Pollers

Pollers::Pollers(size_t count, std::shared_ptr<Handler> handler)
    : core_(std::make_shared<internal::Core>(std::move(handler))) {
  size_t n = count;
  if (n == 0 || n > kMaxPollers) {
    n = n == 0 ? 1 : kMaxPollers;
    LOG(WARNING) << "sockline: poller count " << count << " is out of range, using " << n;
  }
  pollers_.reserve(n);
  for (size_t i = 0; i < n; ++i) pollers_.push_back(std::unique_ptr<Poller>(new Poller(Poller::InSet{}, core_)));
}

Pollers::~Pollers() { Stop(); }

int Pollers::AddListener(std::shared_ptr<UnixStreamListener> listener, int index) {
  if (!listener) return EINVAL;
  if (index < -1 || (index >= 0 && static_cast<size_t>(index) >= pollers_.size())) return EINVAL;
  return core_->AddListener(std::move(listener));
}

int Pollers::Start() {
  int first = 0;
  for (auto& poller : pollers_) {
    const int err = poller->Start();
    if (err != 0 && first == 0) first = err;
  }
  return first;
}

void Pollers::RequestStop() {
  for (auto& poller : pollers_) poller->RequestStop();
}

void Pollers::Stop() {
  RequestStop();
  for (auto& poller : pollers_) poller->Stop();
}

size_t Pollers::connection_count() const { return core_->connection_count.load(std::memory_order_relaxed); }

size_t Pollers::queued_bytes() const { return core_->shared->queued_total.load(std::memory_order_relaxed); }

size_t Pollers::input_bytes() const { return core_->shared->input_total.load(std::memory_order_relaxed); }

size_t Pollers::input_waiting() const { return core_->RoomWaiters(); }

size_t Pollers::max_connections() const { return core_->shared->max_connections.load(std::memory_order_relaxed); }

uint64_t Pollers::timer_runs() const { return core_->shared->timer_runs.load(std::memory_order_relaxed); }

void Pollers::SetLimits(const Limits& limits) { core_->SetLimits(limits); }

}  // namespace sockline
