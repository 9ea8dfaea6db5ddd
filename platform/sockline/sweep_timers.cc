// The set's timer and idle orders, the timer pass, the sweep and the limits.
//
// The timer pass resumes paused listeners, sweeps idle and stalled
// connections and gives the waiters for input room another try.
//
// Threads and locks: Shared's members run on any thread (a reply sent from
// a handler's thread settles its connection): idle_mu, then a connection's
// mu_, then schedule_mu, which is taken last of all. RunTimers runs on the
// poller that took the timer's event: accept_mu on its own, then the sweep
// takes idle_mu, then each connection's mu_ (and, for one it takes out of
// the maps, a shard's lock, line_mu and small_mu once that connection's
// mu_ is let go); the retry of the waiters takes their locks as input_line.cc says.
// SetLimits runs on its caller's thread and takes schedule_mu.

#include "platform/sockline/server_core.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>

#include "platform/sockline/peer_lines.h"
#include "platform/sockline/wire.h"

namespace sockline {

namespace {

// A sweep names at most this many of the connections it closes; the rest
// are counted with the line that names them (peer_lines.h).
constexpr size_t kMostClosingLinesPerSweep = 8;

// Whether bytes have arrived on `fd` that no poller has read yet.
bool BytesWaiting(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

namespace internal {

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
  if (c.want_write_ && c.room_.state() == RoomState::kReplying) {
    // Its peer took some of its replies within the last second (since the
    // last write or look): it is idle only since then.
    if (c.RepliesTakenLatelyLocked(NowMs())) {
      PlaceLocked(c, true);
      return false;
    }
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

bool Core::RunTimers() {
  uint64_t expirations;
  // Clears the readiness; finds none when the timer was set anew meanwhile.
  ssize_t ignored = read(shared->timer_fd, &expirations, sizeof(expirations));
  (void)ignored;
  shared->ForgetSchedule();
  shared->timer_runs.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = NowMs();
  int64_t due = kNoTimer;
  bool waiter = false;
  try {
    {
      std::lock_guard<std::mutex> lock(accept_mu);
      if (listeners_paused && now >= resume_at_ms) {
        if (waiting_fd.load() >= 0) {
          // Accept looks for room for it, and arms the listeners or sets
          // the timer again.
          waiter = true;
        } else {
          listeners_paused = false;
          SetListenersArmedLocked(true);
        }
      }
      if (listeners_paused && !waiter) due = resume_at_ms;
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
  return waiter;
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

}  // namespace internal

}  // namespace sockline
