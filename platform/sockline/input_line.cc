// Input room: taken before a read, judged when short, and the line of waiters.
//
// The rule that judges is input_room.h's; the line holds large reads.
//
// Threads and locks: runs on poller threads. HoldInput runs on the poller
// serving the connection and takes input_room_mu to judge (AskInLineLocked,
// JudgeRoomLocked), then idle_mu to close a holder (CloseForRoom), then a
// connection's mu_ or a shard's lock; line_mu on its own or after any of
// those. RefreshLine, WakeRoomWaiters and DropIdle are called with no lock
// held (at the end of a turn, in the timer pass): they take line_mu or a
// connection's mu_ on their own, or idle_mu, then a connection's mu_ or a
// shard's lock, then line_mu or small_mu; WakeRoomWaiters ends by taking
// mu, then small_mu, to hand the waiters to the pollers.

#include "platform/sockline/server_core.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform/sockline/wire.h"

namespace sockline {

// The helpers of server_core.h this file uses outside namespace internal.
using internal::kScratchBytes;

namespace {

// Requests of at least this size are read straight into the connection's
// buffer, which takes room for all of the request at once.
constexpr size_t kDirectFrameBytes = kScratchBytes;

// A look at the waiters for input room (their bytes ready, their client gone)
// takes the next in line and at most this many more each retry step, in
// turn, so a long line costs the same per step as a short one.
constexpr size_t kLineLooksPerStep = 64;

// Whether the peer of `fd` has shut down its sending side (or closed).
bool PeerDoneSending(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace

namespace internal {

// The room is taken before the buffer grows, and made before it is taken,
// so the set's input bytes never go past the bound, even for a moment.
Core::Room Core::HoldInput(const ConnectionPtr& c, bool large, size_t* want) {
  // A large read never overtakes one waiting in line, nor one given room
  // for part of its request (which left the line for its read and asks for
  // the rest in its old place).
  const size_t partial = shared->partial_total.load(std::memory_order_relaxed);
  const bool others_partial = partial > c->partial_charged_.load(std::memory_order_relaxed);
  const bool in_line = large && (line_waiting.load(std::memory_order_relaxed) > 0 || others_partial);
  // A large request of a kept connection begun while the line is in use:
  // the room its last request held (an emptied buffer is given back only
  // when the turn ends) is given back first, so it asks in the line like
  // any other and never overtakes one that waited.
  if (in_line && c->in_.empty() && c->input_charged_.load(std::memory_order_relaxed) > 0) {
    c->in_ = ByteBuffer();
    c->ChargeInput(0);
    WakeRoomWaiters();
  }
  const size_t before = c->input_charged_.load(std::memory_order_relaxed);
  size_t footprint = c->in_.CapacityFor(*want);
  if (footprint <= before) return Room::kHeld;
  const size_t bound = large ? kMaxInputBytes - kSmallReadRoomBytes : kMaxInputBytes;
  bool taken = !in_line && TakeInputRoom(footprint - before, bound);
  // Room taken directly is for all of a large request.
  if (taken && large) c->ChargePartial(0);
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
    if (footprint > before) HoldRoom(c, footprint);
    // The next in line may find room beside this one.
    if (large && line_waiting.load(std::memory_order_relaxed) > 0) WakeRoomWaiters();
    return Room::kHeld;
  }
  if (footprint > before) HoldRoom(c, footprint);
  return Room::kHeld;
}

void Core::HoldRoom(const ConnectionPtr& c, size_t footprint) {
  std::lock_guard<std::mutex> lock(c->mu_);
  // Receiving from now, before the room shows as its: a judgement never
  // sees it waiting while it holds the room it waited for.
  c->room_.GotRoom(NowMs());
  c->input_charged_.store(footprint, std::memory_order_relaxed);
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
    granted_before = c->room_.granted_ready();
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
  if (*want > 0 && *want < need) {
    // Room for part of it only while those holding such room leave enough
    // room beside them for requests read whole (kMostPartialRoomBytes).
    const size_t all = shared->partial_total.load(std::memory_order_relaxed);
    const size_t others = all - std::min(all, c->partial_charged_.load(std::memory_order_relaxed));
    if (others + *footprint > kMostPartialRoomBytes) {
      *want = need;
      *footprint = std::max(before, c->in_.CapacityFor(*want));
    }
  }
  Room room = Room::kHeld;
  if (*footprint > before) {
    if (WaiterReady(unread, need, granted_before)) {
      room = JudgeRoomLocked(c, *footprint - before, bound, true, need, closed);
    } else if (!TakeInputRoom(*footprint - before, bound)) {
      room = WaitForRoom(c, NowMs(), need);
    }
  }
  if (room == Room::kWait) return Room::kWaitLine;
  // Counted under the judging lock, so two grants never both take the last
  // of the room for parts.
  if (room == Room::kHeld && *want > 0) c->ChargePartial(*want < need ? *footprint : 0);
  LeaveLine(c, room == Room::kHeld && *want > 0);
  if (room == Room::kHeld && *want > 0) {
    std::lock_guard<std::mutex> lock(c->mu_);
    // All of it, its client having sent a socketful more since its first
    // bytes were read: its pace has a window of its own from here. One
    // given all of it for a few bytes more is judged from its first byte.
    // Only room for a socketful its client had sent (its bytes ready) shows
    // it waited on the server, so that bytes it sends after show it goes
    // on: room for fewer shows nothing, as what comes after may be more of
    // the same write.
    c->room_.GrantedInLine(*want >= need && BytesReady(unread, need), NowMs(), BytesReady(unread, need));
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
  if (!choice.wait && !moved_on && !RoomInFlux(c, held, views)) return Room::kDropped;
  if (choice.close.empty()) judged_wait = now;
  return WaitForRoom(c, now, need);
}

bool Core::RoomInFlux(const ConnectionPtr& c, size_t held, const std::vector<RoomHolder>& views) const {
  size_t seen = c->input_charged_.load(std::memory_order_relaxed);
  for (const RoomHolder& h : views) seen += h.held;
  return seen < held;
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

bool NextFrameLength(const ByteBuffer& in, int fd, uint32_t* length) {
  char head[kFrameHeaderBytes];
  const size_t have = std::min(in.size(), kFrameHeaderBytes);
  if (have > 0) std::memcpy(head, in.data(), have);
  if (have < kFrameHeaderBytes) {
    const ssize_t n = recv(fd, head + have, kFrameHeaderBytes - have, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 || have + static_cast<size_t>(n) < kFrameHeaderBytes) return false;
  }
  *length = DecodeFrameHeader(head);
  return true;
}

size_t Core::LargeFrameAhead(const ConnectionPtr& c, bool* unknown) {
  *unknown = false;
  // A look at its socket only while the room is tight.
  if (c->in_.size() < kFrameHeaderBytes && !RoomTight()) return 0;
  uint32_t length = 0;
  if (!NextFrameLength(c->in_, c->fd_, &length)) {
    *unknown = true;
    return 0;
  }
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
    found.push_back(WaiterReady(unread, need, w->room_.granted_ready()) ? 1 : 0);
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

}  // namespace internal

}  // namespace sockline
