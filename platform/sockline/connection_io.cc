// A connection's turn on a poller (Serve to Release), and Connection's Send.
//
// The turn reads, dispatches to the handler, flushes queued replies and drops
// a connection that ends; Connection's members keep its queue of replies.
//
// Threads and locks: Core's functions here run on the poller thread that
// holds the connection busy. They take the connection's mu_ on its own;
// Release takes mu (to queue the connection) or small_mu on its own (to
// place a small read waiting for room), then idle_mu, then its mu_ (and
// small_mu again, should the connection have closed meanwhile), and Drop
// takes idle_mu, then a shard's lock, then line_mu and small_mu, as it
// forgets it; schedule_mu last of all, when a placing sets the timer. Input room is
// taken as input_line.cc says, with no lock held, and the handler is called
// with none. Connection's members run on any thread: Send takes mu_ (and
// schedule_mu as it charges queued bytes), then, to settle a connection no
// poller serves, idle_mu, then mu_.

#include "platform/sockline/server_core.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "platform/sockline/peer_lines.h"
#include "platform/sockline/wire.h"

namespace sockline {

// The helpers of server_core.h this file uses outside namespace internal.
using internal::NowMs;
using internal::UnreadBytes;
using internal::SocketReplies;
using internal::RepliesInSocket;

namespace {

// Reads straight into a connection's buffer go at most this far per call, so
// a turn with one connection stays short.
constexpr size_t kMaxDirectRead = 1024 * 1024;
constexpr int kMaxReadRounds = 8;
// Requests of one connection a poller hands to the handler in a row before
// the connection goes behind the others that wait.
constexpr int kMaxRequestsPerTurn = 8;

// Whether the stream of `fd` has ended or failed with no byte left to read.
bool PeerGone(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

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

}  // namespace

namespace internal {

namespace {

// How a turn ends after Dispatch returned `d` (`*served`), or false when the
// connection reads on.
bool TurnEndedBy(Core::Dispatched d, Core::Served* served) {
  switch (d) {
    case Core::Dispatched::kDropped:
      *served = Core::Served::kDropped;
      return true;
    case Core::Dispatched::kClosing:
      *served = Core::Served::kRearm;
      return true;
    case Core::Dispatched::kStopping:
    case Core::Dispatched::kTurnOver:
      *served = Core::Served::kHandOff;
      return true;
    case Core::Dispatched::kDone:
      break;
  }
  return false;
}

}  // namespace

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
      // Its replies go out, then it closes.
      c->room_.HandlersEnded(true, false, 0, now, SocketReplies(c->fd_));
      return;
    case Dispatched::kDone:
      break;
  }
  // Replies queued hold its next request back until its peer takes them;
  // with none handled and none queued, the read's own report stands.
  if (c->room_.state() != RoomState::kHandled && !c->want_write_) return;
  const BufferShape shape = ShapeOf(c->in_.data(), c->in_.size());
  c->room_.HandlersEnded(c->want_write_, shape.whole, shape.missing, now, c->want_write_ ? SocketReplies(c->fd_) : 0);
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
    Served ended;
    if (TurnEndedBy(d, &ended)) return ended;
    std::lock_guard<std::mutex> lock(c->mu_);
    if (c->want_write_) return Served::kRearm;
  }

  // Of room given out of the line for part of a large request (the bytes
  // its client had sent), what is left to read.
  size_t granted = 0;
  for (int round = 0; round < kMaxReadRounds; ++round) {
    char* dst = scratch;
    bool header_unknown = false;
    const size_t large = LargeFrameAhead(c, &header_unknown);
    const bool direct = large > 0;
    // A large request under way or next: room for all of it (or, out of the
    // line, for what has come of it), then its rest is read straight into
    // the connection's buffer, and nothing after it. Otherwise room for
    // what the buffer may keep of a read into the scratch buffer, or, while
    // room is tight and the next header has not come whole, for the rest
    // of the header only: what follows it is read once its length is known.
    const size_t need = direct ? large - in.size() : header_unknown ? kFrameHeaderBytes - in.size() : kScratchBytes;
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
        c->heard_ = true;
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
    Served ended;
    if (TurnEndedBy(d, &ended)) return ended;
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
      c->room_.RepliesTaken(drained, shape.whole, shape.missing, NowMs(), SocketReplies(c->fd_));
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

}  // namespace internal

// ---------------------------------------------------------------- Connection

Connection::Connection(int fd, int epoll_fd, uint64_t key, std::shared_ptr<internal::Shared> shared)
    : fd_(fd),
      epoll_fd_(epoll_fd),
      key_(key),
      peer_(PeerIdentity::OfSocket(fd)),
      accepted_ms_(internal::NowMs()),
      shared_(std::move(shared)) {}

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
  // Room for part of a request ends with any change of its room: the
  // request is read (or given back), or it has room for all of it.
  ChargePartial(0);
  input_charged_.store(bytes, std::memory_order_relaxed);
  if (bytes > before) return total.fetch_add(bytes - before, std::memory_order_relaxed) + (bytes - before);
  return total.fetch_sub(before - bytes, std::memory_order_relaxed) - (before - bytes);
}

void Connection::ChargePartial(size_t bytes) {
  const size_t before = partial_charged_.exchange(bytes, std::memory_order_relaxed);
  if (bytes > before) {
    shared_->partial_total.fetch_add(bytes - before, std::memory_order_relaxed);
  } else if (before > bytes) {
    shared_->partial_total.fetch_sub(before - bytes, std::memory_order_relaxed);
  }
}

Connection::~Connection() {
  // Out of the set's maps means closed, and a closed connection is never
  // placed: no idle order keeps an entry of it (see quiet_place_).
  DCHECK(!quiet_place_.idle() && !unread_place_.idle() && !untaken_place_.idle());
  ChargeInput(0);
  close(fd_);
}

bool Connection::RepliesTakenLatelyLocked(int64_t now_ms) {
  room_.LookedAt(SocketReplies(fd_), now_ms);
  return room_.RepliesStillMs(now_ms) < kUnreadRepliesAgeMs;
}

RoomHolder Connection::RoomView(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  return RoomViewLocked(now_ms);
}

RoomHolder Connection::RoomViewLocked(int64_t now_ms) {
  // The socket is looked at only where the rule reads it.
  SocketLook look;
  const size_t held = input_charged_.load(std::memory_order_relaxed);
  if (!closed_ && room_.state() == RoomState::kReplying) room_.LookedAt(SocketReplies(fd_), now_ms);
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
  if (sent == total) return 0;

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
  room_.RepliesQueued(NowMs(), SocketReplies(fd_));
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
  ChargeLocked();
  return true;
}

}  // namespace sockline
