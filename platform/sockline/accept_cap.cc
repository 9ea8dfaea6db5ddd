// The accept path and the connection cap, with its per-process accounting.
//
// Threads and locks: runs on poller threads (AddListener on its caller's
// thread, taking accept_mu); Accept for the new connection waiting at the
// cap on the poller that ran the timers. Accept takes accept_mu, then idle_mu, then a
// shard's lock or a connection's mu_ (never both), and serves the new
// connection once accept_mu is let go; the cap's search (MakeRoomLocked and
// what it calls) runs with accept_mu and idle_mu held, taking a connection's
// mu_ and, as it takes one out of the maps, a shard's lock, line_mu and
// small_mu;
// Shared::schedule_mu last of all, when a pause or a placing sets the timer.

#include "platform/sockline/server_core.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/sockline/peer_lines.h"
#include "platform/sockline/wire.h"

namespace sockline {

namespace {

// Whether the client of `fd` closed its end (one that only shut its
// sending side still waits for its reply).
bool HungUp(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The pid of the process that connected on `fd` (SO_PEERCRED); 0 when the
// kernel gave none.
pid_t PeerPidOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.pid <= 0) return 0;
  return cred.pid;
}

// The unread bytes at which the client of the socket `fd` is taken to be
// blocked by the kernel: three quarters of what this end may queue, the
// system's default send buffer, which a client that set none has too. The
// kernel counts a buffer's bookkeeping against it as well (about a sixth
// more than the bytes, for a large write), so a blocked writer leaves from
// about 0.85 to a little over 1 times the buffer in bytes; a client that
// widened its buffer leaves more.
size_t StuffedBytes(int fd) {
  int bytes = 0;
  socklen_t len = sizeof(bytes);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &len) != 0 || bytes <= 0) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(bytes) / 4 * 3;
}

}  // namespace

namespace internal {

// A process over its share at the cap holding at least this many
// connections is far over it: with none of them idle, its oldest connection
// no poller serves pays. Well above what one honest process holds (a
// keeper's heartbeat connection and a few requests at once), so a swarm of
// one-connection processes that drives every share down to one never makes
// such a process pay that way; and no margin over the share, so crowds of
// two processes splitting the cap between them (each a little under half
// as much again as its share beside an honest process) pay too.
constexpr size_t kFarOverShareFloor = 32;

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

void Core::Accept(int listen_fd, const std::atomic<bool>& stopping, char* scratch) {
  int fd = -1;  // accepted and owned here, until a Connection owns it
  ConnectionPtr c;
  {
    // One poller at a time: the spare descriptor, once given up, is not
    // taken by another poller's accept before it is taken back.
    std::lock_guard<std::mutex> guard(accept_mu);
    pid_t pid = 0;
    int64_t since = 0;  // when it began to wait for room
    try {
      if (listen_fd == kWaitingNewcomer) {
        fd = waiting_fd.exchange(-1);
        if (fd < 0) return;
        pid = waiting_pid;
        since = waiting_since_ms;
      } else if (waiting_fd.load() >= 0) {
        // Taken before the listeners paused for the one waiting: it comes
        // first, and the listeners are armed again once it is served.
        return;
      }
      if (spare_fd < 0) spare_fd = OpenSpare();
      for (; fd < 0;) {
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
      if (listen_fd != kWaitingNewcomer) {
        back_off_ms = 0;
        // The next peer may go to another poller while this one serves.
        RearmListenerLocked(listen_fd);
        pid = PeerPidOf(fd);
        since = NowMs();
      }
      // The slot is taken here, under accept_mu, so pollers accepting at once
      // never go past the cap together.
      const size_t cap = shared->max_connections.load(std::memory_order_relaxed);
      if (connection_count.load(std::memory_order_relaxed) >= cap) {
        if (HungUp(fd)) {
          // Its client gave up (waiting, or in the listen queue): it takes
          // no place.
          close(std::exchange(fd, -1));
          if (listen_fd == kWaitingNewcomer) {
            listeners_paused = false;
            SetListenersArmedLocked(true);
          }
          return;
        }
        if (!MakeRoomLocked(cap, pid)) {
          WaitAtCapLocked(std::exchange(fd, -1), pid, since, cap);
          return;
        }
      }
      cap_waits_closed = false;
      if (listen_fd == kWaitingNewcomer) {
        listeners_paused = false;
        SetListenersArmedLocked(true);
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
      if (listen_fd != kWaitingNewcomer) {
        RearmListenerLocked(listen_fd);
      } else if (waiting_fd.load() < 0) {
        listeners_paused = false;
        SetListenersArmedLocked(true);
      }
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

void Core::WaitAtCapLocked(int fd, pid_t pid, int64_t since, size_t cap) {
  const int64_t now = NowMs();
  if (cap_waits_closed || now - since >= kMostCapWaitMs) {
    room_lines.CapRefused(cap);  // before its client sees the end
    close(fd);
    cap_waits_closed = true;
    if (listeners_paused && resume_at_ms <= now) {
      listeners_paused = false;
      SetListenersArmedLocked(true);
    }
    return;
  }
  waiting_pid = pid;
  waiting_since_ms = since;
  waiting_fd.store(fd);
  if (!listeners_paused) SetListenersArmedLocked(false);
  listeners_paused = true;
  resume_at_ms = now + kCapRetryMs;
  shared->ScheduleAt(resume_at_ms);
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
  const size_t share = std::max(cap / processes, kLeastShare);
  std::vector<OverShare> over;
  for (const auto& entry : peers) {
    const size_t count = entry.second.by_accept.size();
    if (count <= share) continue;
    // "Far over": over its share with many connections.
    const bool far = count >= kFarOverShareFloor;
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
    } else if (entry.second->unread_place_.idle() && TookNothingLatelyLocked(*entry.second, now)) {
      // Over its share, a connection whose client leaves its replies
      // untaken counts at once, whether its requests keep a poller busy or
      // not; one whose client takes them ages like any other.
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

bool Core::TookNothingLatelyLocked(Connection& c, int64_t now) {
  std::lock_guard<std::mutex> lock(c.mu_);
  if (c.closed_) return true;  // it makes the room
  if (c.busy_ || c.room_.state() != RoomState::kReplying) return false;
  return !c.RepliesTakenLatelyLocked(now);
}

ConnectionPtr Core::CloseAtCapLocked(Connection& c, bool* was_open, CapCheck check) {
  {
    std::lock_guard<std::mutex> lock(c.mu_);
    *was_open = !c.closed_;
    if (c.busy_) {
      // Its poller drops a closed one when its turn ends; an open one is
      // left alone, its idle time kept.
      if (*was_open) return nullptr;
    } else if (*was_open && check == CapCheck::kIdle && !c.heard_ && NowMs() - c.accepted_ms_ < kFirstBytesGraceMs) {
      // Its client has sent nothing yet, just after its connect: it keeps
      // its place in the idle orders, and counts once the grace is over.
      return nullptr;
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

bool Core::WaitsOnServerLocked(Connection& c) {
  if (c.want_write_ || SocketReplies(c.fd_) > 0) return false;
  const size_t unread = UnreadBytes(c.fd_);
  if (unread == 0) return false;
  if (unread >= StuffedBytes(c.fd_)) return true;
  // Or all its request lacks past its buffer has come.
  uint32_t length = 0;
  return NextFrameLength(c.in_, c.fd_, &length) && c.in_.size() + unread >= kFrameHeaderBytes + size_t{length};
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
  // One whose replies have waited untaken for less than that is idle too,
  // only not yet closable: none idle less long than it is closed before it.
  IdleClock::time_point limit = began;
  for (;;) {
    Walk* oldest = nullptr;
    for (Walk& w : walks) {
      if (w.at != w.end && w.aged && now - MsOf(w.at->since) < kUnreadRepliesAgeMs) {
        limit = std::min(limit, w.at->since);
        w.at = w.end;
      }
      if (w.at != w.end && (oldest == nullptr || w.at->since < oldest->at->since)) oldest = &w;
    }
    if (oldest == nullptr || oldest->at->since >= limit) return nullptr;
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

}  // namespace internal

}  // namespace sockline
