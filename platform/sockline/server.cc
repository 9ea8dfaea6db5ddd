#include "platform/sockline/server.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/sockline/wire.h"

namespace sockline {
namespace {

using ConnectionPtr = std::shared_ptr<Connection>;

// epoll keys: the upper half is a tag or, for a connection, its generation
// (so an event left over from a closed connection never reaches a new one
// that got the same descriptor); the lower half is the descriptor.
constexpr uint32_t kWakeTag = 0;
constexpr uint32_t kListenerTag = 1;
constexpr uint32_t kFirstGeneration = 2;

uint64_t Key(uint32_t tag, int fd) { return (uint64_t{tag} << 32) | static_cast<uint32_t>(fd); }

constexpr size_t kScratchBytes = 64 * 1024;
// Reads straight into a connection's buffer go at most this far per call, so
// a header announcing a large message does not reserve its size up front.
constexpr size_t kMaxDirectRead = 1024 * 1024;
constexpr int kMaxReadRounds = 8;

// Out of descriptors: the listeners pause for a back-off that doubles from
// the first to the last value while the shortage lasts, and the warning is
// written at most once per kOverLimitWarningMs.
constexpr int64_t kFirstBackOffMs = 10;
constexpr int64_t kLastBackOffMs = 1000;
constexpr int64_t kOverLimitWarningMs = 10000;
// The sweep for idle and stalled connections runs every quarter of the
// shortest time-out, within these bounds.
constexpr int64_t kMinSweepMs = 5;
constexpr int64_t kMaxSweepMs = 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void BlockAllSignals(sigset_t* old) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, old);
}

}  // namespace

namespace internal {

// What a poller set shares: the epoll set, the connections, the listeners
// and the turn-taking of its threads.
struct Core {
  // How serving one event of a connection ended.
  enum class Served { kRearm, kDropped, kHandOff };
  enum class Dispatched { kDone, kDropped, kClosing, kStopping };

  explicit Core(std::shared_ptr<Handler> h);
  ~Core();

  int AddListener(std::shared_ptr<UnixStreamListener> listener);
  // Accepts one connection and serves it at once: its first request usually
  // follows the connect immediately.
  void Accept(int listen_fd, const std::atomic<bool>& stopping, char* scratch);
  // Caller holds accept_mu.
  void AcceptOverLimitLocked(int listen_fd, int err);
  // Stops or restarts waiting on the listeners. Caller holds mu.
  void SetListenersArmedLocked(bool armed);

  // Milliseconds the leader may wait for events before a timer is due (-1:
  // none is). Caller holds mu.
  int NextTimeoutLocked(int64_t now);
  // Resumes paused listeners and sweeps connections when due. Caller holds mu.
  void RunTimersLocked(int64_t now);
  // Closes idle and stalled connections. Caller holds mu.
  void SweepLocked(int64_t now);
  // Whether the connection's next request waits for its replies to drain.
  bool HeldBack(const ConnectionPtr& c);
  void SetLimits(const Limits& limits);

  // Serves the connection on the calling poller thread: writes queued
  // replies, or reads and dispatches requests. `stopping` is the calling
  // poller's stop mark.
  void Serve(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch);
  Served ReadFrom(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch);
  Served FlushQueued(const ConnectionPtr& c);
  Dispatched Dispatch(const ConnectionPtr& c, char* data, size_t size, size_t* consumed,
                      const std::atomic<bool>& stopping);
  bool CallHandler(const ConnectionPtr& c, char* data, size_t length);
  // Leaves a connection whose read requests wait in its buffer to another
  // poller of the set.
  void HandOff(const ConnectionPtr& c);
  void Drop(const ConnectionPtr& c);
  void WakeLeaderLocked();
  // Closes every connection; `mu` held, no poller running.
  void DropAllLocked();

  const std::shared_ptr<Handler> handler;
  int epoll_fd = -1;
  int wake_fd = -1;
  int setup_error = 0;
  const std::shared_ptr<std::atomic<size_t>> queued_total = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<int64_t> idle_timeout_ms{Limits().idle_timeout_ms};
  std::atomic<int64_t> stall_timeout_ms{Limits().stall_timeout_ms};
  std::atomic<size_t> max_queued_per_connection{Limits().max_queued_per_connection};
  std::atomic<size_t> max_queued_total{Limits().max_queued_total};

  std::mutex accept_mu;  // serialises accepting; taken before mu, never after it
  int spare_fd = -1;     // guarded by accept_mu: given up to accept-and-close when out of descriptors
  int64_t back_off_ms = 0;        // guarded by accept_mu: the current pause, 0 while accepts succeed
  int64_t last_warning_ms = 0;    // guarded by accept_mu
  size_t refused_unreported = 0;  // guarded by accept_mu

  std::mutex mu;  // guards what follows
  std::condition_variable followers;
  const Poller* leader = nullptr;  // the poller waiting in epoll_wait
  size_t running = 0;
  uint32_t next_generation = kFirstGeneration;
  std::unordered_map<uint64_t, ConnectionPtr> connections;
  std::deque<ConnectionPtr> ready;
  std::vector<std::shared_ptr<UnixStreamListener>> listeners;
  std::atomic<size_t> connection_count{0};
  bool listeners_paused = false;
  int64_t resume_at_ms = 0;
  int64_t next_sweep_ms = 0;
};

Core::Core(std::shared_ptr<Handler> h) : handler(std::move(h)) {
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
  ev.events = EPOLLIN;
  ev.data.u64 = Key(kWakeTag, wake_fd);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    setup_error = errno;
    PLOG(ERROR) << "sockline: epoll_ctl(ADD) failed for the wake-up descriptor";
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
  std::lock_guard<std::mutex> lock(mu);
  const int fd = listener->fd();
  for (const auto& known : listeners) {
    if (known->fd() == fd) return 0;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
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
  int fd;
  {
    // One poller at a time: the spare descriptor, once given up, is not
    // taken by another poller's accept before it is taken back.
    std::lock_guard<std::mutex> guard(accept_mu);
    if (spare_fd < 0) spare_fd = OpenSpare();
    for (;;) {
      fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) break;
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
          continue;
        case EAGAIN:  // another poller took it
          return;
        case EMFILE:
        case ENFILE:
          AcceptOverLimitLocked(listen_fd, errno);
          return;
        default:
          PLOG_EVERY_N(ERROR, 1000) << "sockline: accept failed";
          return;
      }
    }
    back_off_ms = 0;
  }
  ConnectionPtr c;
  {
    std::lock_guard<std::mutex> lock(mu);
    const uint32_t generation = next_generation++;
    if (next_generation < kFirstGeneration) next_generation = kFirstGeneration;
    c.reset(new Connection(fd, epoll_fd, Key(generation, fd), queued_total));
    connections.emplace(c->key_, c);
    connection_count.store(connections.size(), std::memory_order_relaxed);
  }
  // Registered disarmed: Serve() arms it when done.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = c->key_;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    PLOG(ERROR) << "sockline: epoll_ctl(ADD) failed for a new connection";
    std::lock_guard<std::mutex> lock(mu);
    connections.erase(c->key_);
    connection_count.store(connections.size(), std::memory_order_relaxed);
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
  if (spare_fd >= 0) {
    close(spare_fd);
    spare_fd = -1;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      ++refused_unreported;
    }
    spare_fd = OpenSpare();
  }
  back_off_ms = back_off_ms == 0 ? kFirstBackOffMs : std::min(back_off_ms * 2, kLastBackOffMs);
  const int64_t now = NowMs();
  if (last_warning_ms == 0 || now - last_warning_ms >= kOverLimitWarningMs) {
    LOG(WARNING) << "sockline: out of file descriptors (" << ErrorText(err) << "), refused " << refused_unreported
                 << " connection(s) since the last warning, pausing accepts for " << back_off_ms << " ms"
                 << (spare_fd < 0 ? ", no reserve descriptor left" : "");
    last_warning_ms = now;
    refused_unreported = 0;
  }
  std::lock_guard<std::mutex> lock(mu);
  SetListenersArmedLocked(false);
  listeners_paused = true;
  resume_at_ms = now + back_off_ms;
  WakeLeaderLocked();  // so the leader waits no longer than the pause
}

void Core::SetListenersArmedLocked(bool armed) {
  for (const auto& listener : listeners) {
    epoll_event ev{};
    ev.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.u64 = Key(kListenerTag, listener->fd());
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listener->fd(), &ev) != 0) {
      PLOG(ERROR) << "sockline: epoll_ctl(MOD) failed for listener \"" << listener->path() << "\"";
    }
  }
}

int Core::NextTimeoutLocked(int64_t now) {
  int64_t due = -1;
  if (idle_timeout_ms.load(std::memory_order_relaxed) >= 0 || stall_timeout_ms.load(std::memory_order_relaxed) >= 0) {
    due = next_sweep_ms;
  }
  if (listeners_paused && (due < 0 || resume_at_ms < due)) due = resume_at_ms;
  if (due < 0) return -1;
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(due - now, kMaxSweepMs)));
}

void Core::RunTimersLocked(int64_t now) {
  if (listeners_paused && now >= resume_at_ms) {
    listeners_paused = false;
    SetListenersArmedLocked(true);
  }
  if (now < next_sweep_ms) return;
  const int64_t idle = idle_timeout_ms.load(std::memory_order_relaxed);
  const int64_t stall = stall_timeout_ms.load(std::memory_order_relaxed);
  int64_t shortest = kMaxSweepMs * 4;
  if (idle >= 0) shortest = std::min(shortest, idle);
  if (stall >= 0) shortest = std::min(shortest, stall);
  next_sweep_ms = now + std::clamp(shortest / 4, kMinSweepMs, kMaxSweepMs);
  if (idle >= 0 || stall >= 0) SweepLocked(now);
}

// A connection being served is left alone; one that is not is either armed
// in epoll or waiting in the ready queue, so shutting its stream down makes
// a poller serve it next, and drop it.
void Core::SweepLocked(int64_t now) {
  const int64_t idle = idle_timeout_ms.load(std::memory_order_relaxed);
  const int64_t stall = stall_timeout_ms.load(std::memory_order_relaxed);
  const size_t per_connection = max_queued_per_connection.load(std::memory_order_relaxed);
  const bool total_over =
      queued_total->load(std::memory_order_relaxed) > max_queued_total.load(std::memory_order_relaxed);
  for (const auto& entry : connections) {
    Connection& c = *entry.second;
    std::lock_guard<std::mutex> lock(c.mu_);
    if (c.busy_ || c.closed_) continue;
    const int64_t quiet = now - c.last_activity_ms_.load(std::memory_order_relaxed);
    const size_t pending = c.PendingLocked();
    const bool held_back = pending > 0 && (pending >= per_connection || total_over);
    const char* why = nullptr;
    if (held_back && stall >= 0 && quiet >= stall) {
      why = "left its replies unread";
    } else if (idle >= 0 && quiet >= idle) {
      why = "was idle";
    }
    if (why == nullptr) continue;
    LOG(WARNING) << "sockline: closing the connection on fd " << c.fd_ << ": it " << why << " for " << quiet
                 << " ms with " << pending << " reply bytes queued";
    c.DiscardLocked();
    shutdown(c.fd_, SHUT_RDWR);
  }
}

bool Core::HeldBack(const ConnectionPtr& c) {
  std::lock_guard<std::mutex> lock(c->mu_);
  const size_t pending = c->PendingLocked();
  if (pending == 0) return false;
  return pending >= max_queued_per_connection.load(std::memory_order_relaxed) ||
         queued_total->load(std::memory_order_relaxed) > max_queued_total.load(std::memory_order_relaxed);
}

void Core::SetLimits(const Limits& limits) {
  idle_timeout_ms.store(limits.idle_timeout_ms, std::memory_order_relaxed);
  stall_timeout_ms.store(limits.stall_timeout_ms, std::memory_order_relaxed);
  max_queued_per_connection.store(limits.max_queued_per_connection, std::memory_order_relaxed);
  max_queued_total.store(limits.max_queued_total, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu);
  next_sweep_ms = 0;
  WakeLeaderLocked();
}

void Core::Serve(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch) {
  bool flush;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    // A second event can be under way only after a Send from another thread
    // re-armed the connection; the thread serving it re-arms when done.
    if (c->busy_) return;
    c->busy_ = true;
    flush = c->want_write_;
    closed = c->closed_;
  }
  if (closed) {  // closed by a sweep or a failed Send from another thread
    Drop(c);
    return;
  }
  Served served;
  if (!flush) {
    served = ReadFrom(c, stopping, scratch);
  } else {
    served = FlushQueued(c);
    bool flushed;
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      flushed = !c->want_write_;
    }
    // Requests read before the replies backed up may wait in the buffer,
    // where epoll does not see them.
    if (served == Served::kRearm && flushed && c->in_.size() >= kFrameHeaderBytes) {
      served = ReadFrom(c, stopping, scratch);
    }
  }
  if (served == Served::kDropped) return;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->busy_ = false;
    // A connection closed by a failed Send from another thread is shut down,
    // so waiting for input reports its end and the next event drops it.
    if (served == Served::kRearm) c->ArmLocked();
  }
  if (served == Served::kHandOff) HandOff(c);
}

Core::Served Core::ReadFrom(const ConnectionPtr& c, const std::atomic<bool>& stopping, char* scratch) {
  ByteBuffer& in = c->in_;
  // Requests read earlier by a poller that stopped before handling them.
  if (in.size() >= kFrameHeaderBytes) {
    size_t consumed = 0;
    switch (Dispatch(c, in.data(), in.size(), &consumed, stopping)) {
      case Dispatched::kDropped:
        return Served::kDropped;
      case Dispatched::kClosing:
        return Served::kRearm;
      case Dispatched::kStopping:
        in.Consume(consumed);
        return Served::kHandOff;
      case Dispatched::kDone:
        in.Consume(consumed);
        break;
    }
    std::lock_guard<std::mutex> lock(c->mu_);
    if (c->want_write_) return Served::kRearm;
  }

  for (int round = 0; round < kMaxReadRounds; ++round) {
    char* dst = scratch;
    size_t want = kScratchBytes;
    bool direct = false;
    if (in.size() >= kFrameHeaderBytes) {
      // A message is under way (Dispatch checked its length); read a big
      // remainder straight into the connection's buffer.
      const size_t need = kFrameHeaderBytes + DecodeFrameHeader(in.data()) - in.size();
      if (need >= kScratchBytes) {
        want = std::min(need, kMaxDirectRead);
        in.Reserve(want);
        dst = in.tail();
        direct = true;
      }
    }
    const ssize_t n = read(c->fd_, dst, want);
    if (n == 0) {
      // The peer is done sending. Replies still queued go out first: it may
      // have shut down only its sending side.
      std::lock_guard<std::mutex> lock(c->mu_);
      if (c->want_write_) {
        c->close_after_flush_ = true;
        return Served::kRearm;
      }
    }
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Served::kRearm;
      Drop(c);
      return Served::kDropped;
    }

    const size_t got = static_cast<size_t>(n);
    c->Touch();
    size_t consumed = 0;
    Dispatched d;
    if (direct) {
      in.Commit(got);
      d = Dispatch(c, in.data(), in.size(), &consumed, stopping);
      if (d == Dispatched::kDone || d == Dispatched::kStopping) in.Consume(consumed);
    } else if (in.empty()) {
      // The common case: whole requests straight from the scratch buffer.
      d = Dispatch(c, dst, got, &consumed, stopping);
      if (d == Dispatched::kDone || d == Dispatched::kStopping) in.Append(dst + consumed, got - consumed);
    } else {
      in.Append(dst, got);
      d = Dispatch(c, in.data(), in.size(), &consumed, stopping);
      if (d == Dispatched::kDone || d == Dispatched::kStopping) in.Consume(consumed);
    }
    switch (d) {
      case Dispatched::kDropped:
        return Served::kDropped;
      case Dispatched::kClosing:
        return Served::kRearm;
      case Dispatched::kStopping:
        return Served::kHandOff;
      case Dispatched::kDone:
        break;
    }
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      if (c->want_write_) return Served::kRearm;  // read on once the peer took the replies
    }
    if (got < want) return Served::kRearm;  // drained for now
  }
  return Served::kRearm;  // more may wait: re-arming reports it again
}

Core::Dispatched Core::Dispatch(const ConnectionPtr& c, char* data, size_t size, size_t* consumed,
                                const std::atomic<bool>& stopping) {
  size_t off = 0;
  while (size - off >= kFrameHeaderBytes) {
    const uint32_t length = DecodeFrameHeader(data + off);
    if (length > kMaxFrameBytes) {
      LOG(WARNING) << "sockline: message of " << length << " bytes on fd " << c->fd_
                   << " is over the limit of " << kMaxFrameBytes << " bytes, closing the connection";
      Drop(c);
      return Dispatched::kDropped;
    }
    if (size - off - kFrameHeaderBytes < length) break;
    // Unread replies over the limits: the rest waits in the buffer until
    // the peer takes them.
    if (HeldBack(c)) break;
    if (stopping.load(std::memory_order_acquire)) {
      *consumed = off;
      return Dispatched::kStopping;
    }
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
    LOG(ERROR) << "sockline: request handler threw on fd " << c->fd_ << ": " << e.what()
               << ", closing the connection";
  } catch (...) {
    LOG(ERROR) << "sockline: request handler threw on fd " << c->fd_ << ", closing the connection";
  }
  return false;
}

Core::Served Core::FlushQueued(const ConnectionPtr& c) {
  bool ok;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    ok = c->FlushLocked();
    finished = !c->want_write_ && c->close_after_flush_;
  }
  if (!ok || finished) {
    Drop(c);
    return Served::kDropped;
  }
  return Served::kRearm;
}

void Core::HandOff(const ConnectionPtr& c) {
  std::lock_guard<std::mutex> lock(mu);
  if (connections.count(c->key_) == 0) return;
  ready.push_back(c);
  followers.notify_one();
  WakeLeaderLocked();
}

void Core::WakeLeaderLocked() {
  if (leader == nullptr) return;
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd, &one, sizeof(one));
  (void)ignored;  // a full counter wakes the leader all the same
}

void Core::Drop(const ConnectionPtr& c) {
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->DiscardLocked();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    connections.erase(c->key_);
    connection_count.store(connections.size(), std::memory_order_relaxed);
  }
  // `c` is the serving thread's own copy. When it is the last, closing the
  // descriptor (right after) also takes it out of the epoll set. Should a
  // forked child briefly hold a copy, the entry stays disarmed (the event
  // being served was one-shot), and its key matches no connection anyway.
  if (c.use_count() == 1) return;
  // Someone else keeps the connection and so the descriptor: leave the set,
  // and end the stream now so the peer is not left waiting.
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd_, nullptr);
  shutdown(c->fd_, SHUT_RDWR);
}

void Core::DropAllLocked() {
  ready.clear();
  std::unordered_map<uint64_t, ConnectionPtr> all;
  all.swap(connections);
  connection_count.store(0, std::memory_order_relaxed);
  for (auto& entry : all) {
    const ConnectionPtr& c = entry.second;
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      if (c->want_write_) c->FlushLocked();  // a last chance, without blocking
      c->DiscardLocked();
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd_, nullptr);
    if (c.use_count() > 1) shutdown(c->fd_, SHUT_RDWR);
  }
}

}  // namespace internal

// ---------------------------------------------------------------- Connection

Connection::Connection(int fd, int epoll_fd, uint64_t key, std::shared_ptr<std::atomic<size_t>> queued_total)
    : fd_(fd), epoll_fd_(epoll_fd), key_(key), queued_total_(std::move(queued_total)) {
  Touch();
}

void Connection::Touch() { last_activity_ms_.store(NowMs(), std::memory_order_relaxed); }

void Connection::ChargeLocked() {
  const size_t pending = PendingLocked();
  if (pending >= charged_) {
    queued_total_->fetch_add(pending - charged_, std::memory_order_relaxed);
  } else {
    queued_total_->fetch_sub(charged_ - pending, std::memory_order_relaxed);
  }
  charged_ = pending;
}

void Connection::DiscardLocked() {
  closed_ = true;
  want_write_ = false;
  std::string().swap(out_);
  out_off_ = 0;
  ChargeLocked();
}

Connection::~Connection() { close(fd_); }

bool Connection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void Connection::ArmLocked() {
  epoll_event ev{};
  ev.events = (want_write_ ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = key_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &ev) != 0) {
    PLOG(ERROR) << "sockline: epoll_ctl(MOD) failed for fd " << fd_;
  }
}

int Connection::Send(std::string reply) {
  if (reply.size() > kMaxFrameBytes) {
    LOG(WARNING) << "sockline: reply of " << reply.size() << " bytes on fd " << fd_
                 << " is over the message limit of " << kMaxFrameBytes
                 << " bytes, closing the connection";
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      shutdown(fd_, SHUT_RDWR);  // the pollers see the end and drop it
    }
    return EMSGSIZE;
  }
  char head[kFrameHeaderBytes];
  EncodeFrameHeader(static_cast<uint32_t>(reply.size()), head);

  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return EPIPE;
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
    closed_ = true;
    shutdown(fd_, SHUT_RDWR);
    return err;
  }
  if (sent > 0) Touch();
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
      Touch();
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
  stop_.store(true, std::memory_order_release);
  if (core.leader == this) core.WakeLeaderLocked();
  core.followers.notify_all();
}

void Poller::Stop() {
  RequestStop();
  if (loop_id_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> life(life_mu_);
  if (thread_.joinable()) thread_.join();
}

// The pollers of a set take turns: one (the leader) waits in epoll_wait for
// one event; on getting it, it hands the lead to a waiting poller and serves
// the event itself. Connections are registered one-shot, so an event goes to
// exactly one poller and the connection waits for nothing else until the
// serving poller re-arms it.
void Poller::Run() {
  loop_id_.store(std::this_thread::get_id(), std::memory_order_release);
  BlockAllSignals(nullptr);
  pthread_setname_np(pthread_self(), "sockline-poll");
  std::unique_ptr<char[]> scratch(new char[kScratchBytes]);
  internal::Core& core = *core_;

  std::unique_lock<std::mutex> lock(core.mu);
  for (;;) {
    core.followers.wait(lock, [&] {
      return stop_.load(std::memory_order_relaxed) || !core.ready.empty() || core.leader == nullptr;
    });
    if (stop_.load(std::memory_order_relaxed)) break;
    if (!core.ready.empty()) {
      ConnectionPtr c = std::move(core.ready.front());
      core.ready.pop_front();
      lock.unlock();
      core.Serve(c, stop_, scratch.get());
      c.reset();
      lock.lock();
      continue;
    }

    core.leader = this;
    const int timeout = core.NextTimeoutLocked(NowMs());
    lock.unlock();
    epoll_event ev{};
    const int n = epoll_wait(core.epoll_fd, &ev, 1, timeout);
    const int err = errno;
    lock.lock();
    core.leader = nullptr;
    core.followers.notify_one();
    core.RunTimersLocked(NowMs());
    if (n < 0) {
      if (err == EINTR) continue;
      LOG(ERROR) << "sockline: epoll_wait failed, poller ends: " << ErrorText(err);
      break;
    }
    if (n == 0) continue;

    const uint64_t key = ev.data.u64;
    const uint32_t tag = static_cast<uint32_t>(key >> 32);
    const int fd = static_cast<int>(static_cast<uint32_t>(key));
    if (tag == kWakeTag) {
      uint64_t count;
      while (read(core.wake_fd, &count, sizeof(count)) > 0) {
      }
      continue;
    }
    if (tag == kListenerTag) {
      if (stop_.load(std::memory_order_relaxed)) break;  // still pending for the others
      lock.unlock();
      core.Accept(fd, stop_, scratch.get());
      lock.lock();
      continue;
    }
    auto it = core.connections.find(key);
    if (it == core.connections.end()) continue;  // closed meanwhile
    ConnectionPtr c = it->second;
    if (stop_.load(std::memory_order_relaxed)) {
      // The one-shot event is ours: leave the connection to the others.
      core.ready.push_back(std::move(c));
      core.followers.notify_one();
      break;
    }
    lock.unlock();
    core.Serve(c, stop_, scratch.get());
    c.reset();
    lock.lock();
  }

  --core.running;
  if (core.running == 0) core.DropAllLocked();
  core.followers.notify_all();  // a wake-up meant for a new leader may have come here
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

size_t Pollers::queued_bytes() const { return core_->queued_total->load(std::memory_order_relaxed); }

void Pollers::SetLimits(const Limits& limits) { core_->SetLimits(limits); }

}  // namespace sockline
