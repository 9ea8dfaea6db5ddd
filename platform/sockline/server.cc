// A poller set's events and wake-ups, its connection maps, Poller and Pollers.
//
// Also the core's set-up and a poll step's failure.
//
// Threads and locks: OnEvent and OnWake run on poller threads and hold no
// lock while they serve: OnWake takes mu to take a connection from `ready`;
// a stopping poller's OnEvent takes accept_mu to re-arm a listener, or a
// connection's mu_ to re-arm it. Find takes a shard's lock; Forget takes
// idle_mu, and ForgetLocked (idle_mu held) a shard's lock, then line_mu
// and small_mu. DropAllLocked runs with mu held and no poller running:
// small_mu, line_mu, then idle_mu, then a shard's lock or a connection's
// mu_. LogStepFailure takes
// none. Poller and Pollers run on their callers' threads: Start takes
// Poller::life_mu_, then mu; RequestStop takes mu; Poller::Run is a poller
// thread's loop and takes mu as it ends.

#include "platform/sockline/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/sockline/server_core.h"
#include "platform/sockline/wire.h"

namespace sockline {

// The helpers of server_core.h this file uses outside namespace internal.
using internal::kScratchBytes;

namespace {

// The default connection cap keeps this share of the soft descriptor limit
// for the rest of the process, at most kMostDescriptorReserve descriptors, on
// top of the half it leaves anyway.
constexpr rlim_t kDescriptorReserveDivisor = 4;
constexpr rlim_t kMostDescriptorReserve = 256;
// Descriptors one connection holds: its socket (the pidfd of its peer is
// taken only while PeerIdentity checks it).
constexpr rlim_t kDescriptorsPerConnection = 1;

void BlockAllSignals(sigset_t* old) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, old);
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
    if (RunTimers()) Accept(kWaitingNewcomer, poller.stop_, scratch);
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

void Core::DropAllLocked() {
  ready.clear();
  // The new connection waiting at the cap learns it was not served.
  const int waiter = waiting_fd.exchange(-1);
  if (waiter >= 0) close(waiter);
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
