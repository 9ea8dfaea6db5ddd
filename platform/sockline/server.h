// Server side of sockline: poller threads serving framed requests on Unix
// stream sockets.
//
// A Pollers set owns n Poller threads that share one Handler and one epoll
// set: every free poller waits on the set directly and whichever one the
// kernel wakes takes the next ready listener or connection, so a handler that
// blocks holds up only its own connection. Every whole request read from a
// connection is handed to Handler::HandleRequest on the serving poller's
// thread; a connection is served by one poller at a time and its requests
// are handled in order. A poller hands at most 8 of one connection's
// requests to the handler in a row, then the connection waits behind the
// others, so a client that pipelines does not hold up the rest: a request
// waits behind at most one such turn of each other connection. The handler
// answers through Connection::Send. A connection may carry any number of
// requests one after another and is served until the peer closes it, stays
// idle past the idle time-out, leaves its replies unread past the output
// limits, or is the idle one closed to make room for a new connection at the
// connection cap (see Limits).
//
// Time-outs: the set keeps one timer in its epoll set, due when the next
// connection's time is up or paused listeners resume. Nothing else wakes an
// idle poller: whatever brings a deadline closer (a new connection, replies
// held back, new limits) moves the timer at once. Connection deadlines are
// rounded up to a step of an eighth of the shortest time-out (at least
// kMinTimerStepMs), so a time-out may fire up to that much late, and however
// many connections fall due, the timer fires (and looks at every connection)
// at most once per step.
//
// Input: the input buffers of a set's connections (requests partly
// received, and requests received that wait their turn) hold at most
// kMaxInputBytes together, whoever sends. Room is taken before a read: for
// a request of 64 KiB or more, room for all of it once its length is
// known; otherwise room for what a read of the scratch buffer may leave.
// While others wait for room or it is short, a large request takes its
// turn in the line of waiters (input_room.h) and gets room there for the
// bytes its client has sent (all its socket holds), then for all of it once
// its client goes on sending. Short of room, a small read takes room only
// for what its socket holds, and one that has sent nothing takes none and
// waits for its bytes, not for room (its end is seen at once). A connection closed in the middle of its turn, whatever it was
// doing, is dropped when its poller lets go, and leaves the line and the
// maps together; a closed connection is never armed again.
// Requests of 64 KiB or more take room only while kSmallReadRoomBytes stay
// free, so reads of smaller requests (heartbeats, version requests) never
// wait behind large ones. Each connection has one room state (input_room.h),
// written at each transition under its lock: receiving, waiting for room,
// a request read whole and queued, being handled, replies queued, closing.
// When the room is short, the rule of input_room.h decides on those states:
// connections slow to finish the request they are receiving (at their pace
// over the last two seconds it would take them over kSlowFinishMs, or over
// kMostReceivingMs with the time they have been receiving it) and those
// whose peers leave their replies untaken are closed, slowest first, each
// judged again under its lock as it is closed. A request read whole is never
// closed for room, and a connection that is not slow is never closed for
// room (but for waiters holding room behind the next in line, when only
// they hold what it needs): the one asking waits, reading nothing, until room frees (it is tried
// again whenever a connection's turn gives room back, and every
// kRoomRetryMs, when the next in line and a bounded number more are looked
// at), and stays a waiter until it has its room. So a request sent
// at once is never closed for one that trickles in. Only when no other
// connection can free room is the one asking closed instead. Each closing
// is logged at WARNING at most once every few seconds, with the count of
// those like it held back. A buffer holds memory only while it holds bytes:
// an emptied one is given back at the end of the connection's turn.
//
// Running out of descriptors: accepting is serialised across the pollers of
// a set, and one reserved descriptor is given up to accept and close at once
// the peer that cannot be served; the listeners then pause for a back-off
// that grows while the shortage lasts, and the warning about it is written at
// most once every few seconds.
//
// Failures: each poll step (serving one event of a connection, accepting one
// connection, a pass of the timer) is its own unit of failure. An exception
// in it (std::bad_alloc, say) closes that connection (for an accept, the new
// one; a failed timer pass runs again a timer step later), is logged at ERROR
// at most once every 10 s, and the pollers serve on.
//
// Stopping: Poller::Stop() returns once the poller's thread has ended. If the
// handler is inside a call at that moment, Stop waits for that call to return
// (the reply it sends is still written out as far as the socket takes it
// without blocking); no further call starts once a stop was requested. A
// handler that waits on something the stopping thread releases only after
// Stop returns would deadlock: call RequestStop() on every poller first
// (it returns at once), release the handlers, then Stop().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockline/byte_buffer.h"
#include "platform/sockline/idle_order.h"
#include "platform/sockline/input_room.h"
#include "platform/sockline/listener.h"
#include "platform/sockline/peer_identity.h"

namespace sockline {

namespace internal {
struct Core;
struct Shared;
}  // namespace internal

// Bounds a poller set keeps on its connections. Time-outs are in
// milliseconds; a negative one is off.
//
// One rule decides whether a connection may be closed as idle, by the idle
// time-out and at the connection cap alike: no request of it is being
// handled or waits its turn, and no byte has arrived on it that no poller
// has read yet (a request that arrived while every poller was busy is
// served, not closed). Bytes of a request partly read do not count, nor do
// bytes sent while its replies are queued (it reads nothing until they
// drain). A waiter for input room counts only once its socket has held
// nothing of its request for kWaiterQuietMs: while bytes of it wait there,
// it waits on the server. It is idle since a poller was last done with it (a request handled,
// reply bytes taken by the peer, bytes of a request read at a pace that
// would finish it) or a reply sent from another thread last went out.
struct Limits {
  // A connection idle this long is closed.
  int64_t idle_timeout_ms = 60000;
  // A connection's replies not yet taken by its peer. Over
  // max_queued_per_connection, no further request of it is handled until
  // they drain; while the total of every connection is over
  // max_queued_total, the same holds for every connection with any reply
  // queued. A connection held back this way whose peer takes no byte for
  // stall_timeout_ms (counted like the idle time) is closed.
  size_t max_queued_per_connection = size_t{1} << 20;
  size_t max_queued_total = size_t{64} << 20;
  int64_t stall_timeout_ms = 10000;
  // Open connections the set keeps at most; 0 takes DefaultMaxConnections()
  // at the time the limits are set. At the cap, a new connection makes room
  // by closing an idle connection (one with nothing queued, or one whose
  // replies have waited untaken for kUnreadRepliesAgeMs or more, also
  // while its requests keep a poller busy; until then, none idle less
  // long than it is closed; a new connection whose client has sent nothing
  // counts once it has been open kFirstBytesGraceMs). Every peer process holding more than its
  // share (the cap over the number of processes, the newcomer's counted,
  // and never below kLeastShare) pays before any process within it, the one holding
  // the most first: its idle longest (one leaving its replies untaken
  // counting at once), or, when it holds kFarOverShareFloor connections or
  // more and none is idle, its oldest connection no poller serves, but a
  // request waiting on the server (its replies taken, and its socket
  // holding all the request lacks, or about what a client with the system's
  // default send buffer may queue); otherwise the connection idle longest
  // of all. A connection a poller serves at the moment keeps its place.
  // When none can be closed, the new connection waits for room, its
  // request unread, and those after it wait in the listen queue in the
  // order they came: room is looked for again every kCapRetryMs, and one
  // that waited kMostCapWaitMs is closed (as is every new one after it
  // until room is next made); one whose client hung up takes no place. Both
  // are logged at WARNING at most once every few seconds, the closing with
  // the rule that chose the connection and the process that paid.
  size_t max_connections = 0;
};

// Connection deadlines are rounded up to at least this many milliseconds.
constexpr int64_t kMinTimerStepMs = 10;
// At the connection cap (see Limits::max_connections): how often a new
// connection waiting for room looks for it again, and how long it waits at
// most; and the fewest connections a process's share is, so what one
// honest process holds at once (a keeper's heartbeat connection and a few
// requests) never counts as over it, however many processes beside it
// hold one connection each.
constexpr int64_t kCapRetryMs = 20;
constexpr int64_t kMostCapWaitMs = 10000;
constexpr size_t kLeastShare = 4;
// A new connection whose client has sent nothing yet counts as idle at the
// cap only once it has been open this long: a busy machine may hold a
// client up between its connect and its first write.
constexpr int64_t kFirstBytesGraceMs = 1000;

// (kUnreadRepliesAgeMs, the age at which replies left untaken count, is in
// input_room.h.)

// What the input buffers of a set's connections hold together at most (see
// Input above): room for three requests of the largest size (kMaxFrameBytes)
// at once, where a cap of thousands of connections each holding part of one
// would take a hundred times more.
constexpr size_t kMaxInputBytes = size_t{64} << 20;
// Of that, what requests of 64 KiB or more leave free: the room of reads of
// smaller requests alone. Three requests of the largest size still fit
// beside it.
constexpr size_t kSmallReadRoomBytes = size_t{4} << 20;
// A connection waiting for input room is tried again at least this often.
constexpr int64_t kRoomRetryMs = 50;

// The default connection cap: half the soft descriptor limit
// (RLIMIT_NOFILE), less a reserve (a quarter of that limit, but at most 256
// descriptors) for the rest of the process (files, child processes, outgoing sockets, other
// servers), one descriptor a connection (its socket: the peer's pidfd is
// taken only while it is checked); at least 1. With the soft limit at 20000
// it is 9744, at 1024 it is 256. Read anew at each call.
size_t DefaultMaxConnections();

// One accepted stream. The pollers that serve it and any handler that keeps
// the shared pointer share it; the descriptor is closed when the last owner
// lets go, and the stream is shut down when the pollers stop serving it.
class Connection {
 public:
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes `reply` as one whole message. What the socket does not take at once
  // is kept and written by the pollers as the peer reads; meanwhile no further
  // request is read from this connection. May be called from any thread.
  // Returns 0 when the whole message was written or queued; EPIPE when the
  // connection is no longer served; EMSGSIZE for a reply over kMaxFrameBytes
  // (logged at WARNING; the connection is closed so the peer does not wait);
  // ENOMEM when memory ran out on the way (the connection is closed);
  // otherwise the errno of the failed write (the connection is closed).
  [[nodiscard]] int Send(std::string reply);

  int fd() const { return fd_; }
  // The pid of the process that connected, as the kernel recorded it when the
  // peer called connect (SO_PEERCRED, read once at accept; in this process's
  // pid namespace). 0 when the kernel gave none.
  pid_t peer_pid() const { return peer_.pid(); }
  // That process, and whether it still lives (PeerIdentity::Check asks the
  // kernel through this connection's socket; no descriptor is held for it).
  const PeerIdentity& peer() const { return peer_; }
  // True once the connection is no longer served.
  bool closed() const;

 private:
  friend struct internal::Core;
  friend struct internal::Shared;
  Connection(int fd, int epoll_fd, uint64_t key, std::shared_ptr<internal::Shared> shared);

  // Send's work, under mu_ (taken here): writes the reply, or queues what
  // the socket does not take.
  struct Outcome {
    bool outside_turn = false;  // no poller was serving the connection
    bool wrote = false;         // the socket took bytes of it
  };
  int WriteOrQueue(std::string reply, Outcome* outcome);

  // Writes queued bytes until done or the socket is full. Returns false on a
  // write failure. Caller holds mu_.
  bool FlushLocked();
  // Reply bytes queued and not yet written. Caller holds mu_.
  size_t PendingLocked() const { return want_write_ ? out_.size() - out_off_ : 0; }
  // Brings the set's total of queued bytes up to date, and the set's timer
  // when the connection is held back from now on. Caller holds mu_.
  void ChargeLocked();
  // Drops queued replies and marks the connection closed. Caller holds mu_.
  void DiscardLocked();
  // The same, and gives its input buffer back. Caller holds mu_ and may
  // touch the buffer: it serves the connection, or no poller does.
  void CloseLocked();
  // Sets what its input buffer adds to the set's input bytes to `bytes`;
  // returns the set's total after. Room it held for part of a large request
  // is no longer such room. By a thread that may touch the buffer.
  size_t ChargeInput(size_t bytes);
  // Sets what it adds to the set's room held for parts of large requests
  // (Shared::partial_total): `bytes`, all of its room, while it holds room
  // for part of its request only; 0 otherwise. By a thread that may touch
  // the buffer.
  void ChargePartial(size_t bytes);
  // How the input room rule sees it at `now_ms` (NowMs), its room state
  // brought up to date with what its socket shows. Takes mu_, or caller
  // holds mu_.
  RoomHolder RoomView(int64_t now_ms);
  RoomHolder RoomViewLocked(int64_t now_ms);
  // While replying: whether its peer took some of its replies within
  // kUnreadRepliesAgeMs of `now_ms` (NowMs), since the last write its
  // socket took or the last look that found it had taken some, this look
  // at its socket included. Caller holds mu_.
  bool RepliesTakenLatelyLocked(int64_t now_ms);
  // Marks the connection closed and shuts its stream down, so the pollers
  // see its end and drop it. Caller holds mu_.
  void ShutDownLocked();
  // Points epoll at what the connection waits for next. Caller holds mu_.
  void ArmLocked();
  // No poller serves it, no request of it waits its turn, and it is open:
  // it belongs in one of the set's idle orders. Caller holds mu_.
  bool IdleLocked() const { return !busy_ && !waiting_turn_ && !closed_; }

  const int fd_;
  const int epoll_fd_;
  const uint64_t key_;  // epoll key: generation and descriptor
  const PeerIdentity peer_;

  mutable std::mutex mu_;
  bool closed_ = false;      // guarded by mu_
  bool busy_ = false;        // guarded by mu_: a poller thread is serving an event
  bool want_write_ = false;  // guarded by mu_: queued bytes wait for writability
  std::string out_;          // guarded by mu_: bytes not yet written
  size_t out_off_ = 0;       // guarded by mu_
  size_t charged_ = 0;       // guarded by mu_: what this connection adds to the set's queued bytes
  bool waiting_turn_ = false;  // guarded by mu_: requests read wait in the set's ready queue
  bool heard_ = false;         // guarded by mu_: a byte of it was read
  const int64_t accepted_ms_;  // when it was accepted (the set's clock)
  // Guarded by mu_: where it stands as far as input room goes, changed at
  // each transition by whoever makes it (the poller serving it, a Send, a
  // close): see RoomTrack.
  RoomTrack room_;
  const std::shared_ptr<internal::Shared> shared_;  // the set's bounds, queued bytes, timer and idle orders
  // Its places in the set's idle orders (see internal::Shared): in `quiet`
  // while idle with nothing queued, in `unread` while idle with replies
  // queued. Guarded by the set's idle_mu. A connection leaves the orders
  // under that lock when it leaves the set's maps, closed, and a closed one
  // is never placed again; so the last owner destroys places that are out
  // of every order.
  IdleOrder<Connection*>::Place quiet_place_;
  IdleOrder<Connection*>::Place unread_place_;
  // Its place in the set's `untaken` order, while its requests wait their
  // turn and its peer leaves its replies untaken, and the reply bytes its
  // socket held at the last look. Guarded by the set's idle_mu.
  IdleOrder<Connection*>::Place untaken_place_;
  size_t untaken_in_socket_ = 0;
  // Its place among its peer's connections (the order they were accepted
  // in). Guarded by the set's idle_mu.
  uint64_t accepted_ = 0;
  // Its place among the small reads waiting for input room (0: none), kept
  // until a read has its room. Written under the set's small_mu; read
  // without it only to see whether it is 0.
  std::atomic<uint64_t> small_wait_place_{0};

  // Used only by the poller thread serving an event of this connection, or
  // under mu_ while no poller serves it.
  ByteBuffer in_;
  // What in_ adds to the set's input bytes (its capacity). Written where
  // in_ may be touched; read by anyone looking for room.
  std::atomic<size_t> input_charged_{0};
  // Of that, what counts in the set's room held for parts of large
  // requests: all of it while it holds room for part of its request only.
  // Written where in_ may be touched.
  std::atomic<size_t> partial_charged_{0};
  bool close_after_flush_ = false;
  // The turn read or handled a request, or wrote reply bytes: its idle time
  // starts anew when the turn ends. A turn that did nothing (a connection
  // served for the first time before its request arrived) keeps the time
  // it turned idle, accept included.
  bool active_in_turn_ = false;
  // The turn handled a request or wrote reply bytes; a turn that only read
  // part of a request starts the idle time anew only at a pace that would
  // finish it (see Core::Release).
  bool served_in_turn_ = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on a poller thread with one whole request of `length` bytes (not
  // NUL-terminated; `data` is valid during the call only). Returning false
  // closes the connection once the replies already sent are written; true
  // keeps serving it. An exception thrown here is logged at ERROR and closes
  // the connection.
  virtual bool HandleRequest(std::shared_ptr<Connection> connection, char* data, size_t length) = 0;
};

// One thread of a poller set. All free pollers of a set wait on its one
// epoll set at once; the connections and listeners are registered one-shot,
// so each readiness goes to exactly one poller, which re-arms it when done: a
// connection is served by one poller at a time, its requests in order. A
// Poller built on its own forms a set of one.
class Poller {
 public:
  explicit Poller(std::shared_ptr<Handler> handler);
  // Stops the poller (see Stop). Must not run on the poller's own thread.
  ~Poller();

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Serves connections of `listener` (on every poller of the set), calling
  // its Listen() first when it is not listening yet. Allowed before and after
  // Start(). Returns 0 or an error number (the listener's, or epoll's).
  [[nodiscard]] int AddListener(std::shared_ptr<UnixStreamListener> listener);

  // Starts the poller's thread (every signal blocked in it). Returns 0,
  // EALREADY when the thread exists (stop it first), EINVAL without a
  // handler, or the error number of a failed set-up.
  [[nodiscard]] int Start();

  // Asks the thread to end and returns at once: the thread starts no handler
  // call after this. Stop() completes the stop.
  void RequestStop();

  // Idempotent. Requests the stop, waits for a handler call in progress on
  // this thread to return and joins the thread. Connections stay with the
  // other pollers of the set; when the last running poller of the set stops,
  // every connection is closed (after a last non-blocking attempt to write
  // queued replies). Listeners stay registered, so Start() may run again.
  // Called on the poller's own thread (from a handler) it only requests the
  // stop.
  void Stop();

  bool running() const { return running_.load(std::memory_order_acquire); }
  // Connections the poller's set currently serves.
  size_t connection_count() const;
  // Sets the bounds of the poller's set; allowed at any time.
  void SetLimits(const Limits& limits);

 private:
  friend class Pollers;
  friend struct internal::Core;
  struct InSet {};
  Poller(InSet, std::shared_ptr<internal::Core> core);

  void Run();

  const std::shared_ptr<internal::Core> core_;
  std::mutex life_mu_;  // serialises Start/Stop
  std::thread thread_;
  std::atomic<bool> stop_{false};  // written under the core's mutex
  // True while the thread is (about to be) blocked in epoll_wait; a stop
  // request then wakes the set (see Core::owed_wakes).
  std::atomic<bool> in_wait_{false};
  bool wake_owed_ = false;  // guarded by the core's mutex: counted in Core::owed_wakes
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> loop_id_{};
};

class Pollers {
 public:
  // `count` pollers sharing `handler`. A count of 0 gives one poller and a
  // count above kMaxPollers gives kMaxPollers (logged at WARNING).
  Pollers(size_t count, std::shared_ptr<Handler> handler);
  // Stops every poller, then destroys them.
  ~Pollers();

  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  static constexpr size_t kMaxPollers = 1024;

  // Serves `listener` on the set. `index` is -1 (every poller) or the index
  // of a poller; as the pollers of a set share their work, every poller
  // serves the listener either way. Calls the listener's Listen() when it is
  // not listening. Returns 0, EINVAL for a null listener or an index out of
  // range, or the listener's or epoll's error number.
  [[nodiscard]] int AddListener(std::shared_ptr<UnixStreamListener> listener, int index);

  // Starts every poller; returns 0 or the first error number met.
  [[nodiscard]] int Start();
  // Requests a stop of every poller (returns at once).
  void RequestStop();
  // Requests a stop of every poller, then waits for each (see Poller::Stop).
  void Stop();

  size_t size() const { return pollers_.size(); }
  Poller* at(size_t i) const { return pollers_.at(i).get(); }
  const std::vector<std::unique_ptr<Poller>>& pollers() const { return pollers_; }
  size_t connection_count() const;
  // Reply bytes queued across the set's connections.
  size_t queued_bytes() const;
  // Bytes the input buffers of the set's connections hold (at most
  // kMaxInputBytes).
  size_t input_bytes() const;
  // Connections waiting for input room now (see Input above).
  size_t input_waiting() const;
  // The connection cap in force (Limits::max_connections resolved).
  size_t max_connections() const;
  // Times the set's timer has fired so far; each firing looks at every
  // connection.
  uint64_t timer_runs() const;
  // Sets the bounds of the set; allowed at any time.
  void SetLimits(const Limits& limits);

 private:
  std::shared_ptr<internal::Core> core_;
  std::vector<std::unique_ptr<Poller>> pollers_;
};

}  // namespace sockline
