#include "mountwarden/keeper_exchanges.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/sockline/wire.h"

namespace mirafs {
namespace mountwarden {
namespace {

using Clock = KeeperExchangeLimits::Clock;

// A keeper whose listen queue is full is asked again this often while its
// connect bound lasts (a Unix socket gives no readiness for that).
constexpr auto kConnectRetry = std::chrono::milliseconds(2);
// The first read of a reply: small replies come whole, header included.
constexpr size_t kFirstReadBytes = 64 * 1024;

enum class Step { kConnect, kSend, kReceive };

// One exchange under way.
struct Active {
  size_t index = 0;
  Descriptor fd;
  Step step = Step::kConnect;
  Clock::time_point step_end;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  char head[sockline::kFrameHeaderBytes] = {};
  size_t done = 0;  // bytes sent (header included), or bytes of the header received
  size_t got = 0;   // bytes of the reply body received
};

// The end of a step that starts now and may last `ms` (negative: no bound of
// its own), never past the deadline.
Clock::time_point StepEnd(Clock::time_point now, int ms, Clock::time_point deadline) {
  if (ms < 0 || deadline - now <= std::chrono::milliseconds(ms)) return deadline;
  return now + std::chrono::milliseconds(ms);
}

// Milliseconds poll may wait to reach `until` (rounded up so a wake-up is
// never early), -1 for no bound.
int PollWait(Clock::time_point now, Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
  return static_cast<int>(std::min<int64_t>(INT_MAX, (us + 999) / 1000));
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

class Exchanges {
 public:
  Exchanges(const std::vector<KeeperRequest>& requests, const KeeperExchangeLimits& limits,
            const std::function<void(size_t, KeeperReply)>& done)
      : requests_(requests), limits_(limits), done_(done), scratch_(kFirstReadBytes) {}
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  void Run() {
    while (next_ < requests_.size() || !active_.empty()) {
      StartMore();
      if (active_.empty()) continue;
      Wait();
    }
  }

 private:
  enum class Progress { kPending, kFinished };

  void Finish(size_t index, Error error, std::string reply, bool asked) {
    done_(index, KeeperReply{std::move(error), std::move(reply), asked});
  }

  // Ends an exchange under way (closing its connection) with `error`.
  void Fail(Active& a, const Error& error) {
    a.fd.Close();
    std::string().swap(reply_[a.index]);
    Finish(a.index, error, std::string(), true);
  }

  void StartMore() {
    const size_t in_flight = std::max<size_t>(1, limits_.in_flight);
    while (next_ < requests_.size() && active_.size() < in_flight) {
      const Clock::time_point now = Clock::now();
      if (woken_ || now >= limits_.deadline) {
        // Not asked at all: the stop came, or there is no time left.
        const Error& why = woken_ ? Error::kIOError : Error::kUDSTimeout;
        for (; next_ < requests_.size(); ++next_) Finish(next_, why, std::string(), false);
        return;
      }
      const size_t index = next_++;
      Active a;
      a.index = index;
      a.step = Step::kConnect;
      a.step_end = StepEnd(now, limits_.send_ms, limits_.deadline);
      if (sockline::MakeUnixAddress(requests_[index].path, &a.addr, &a.addr_len) != 0) {
        Finish(index, Error::kConnectFailed, std::string(), true);
        continue;
      }
      a.fd = Descriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (a.fd.get() < 0) {
        Finish(index, Error::kConnectFailed, std::string(), true);
        continue;
      }
      if (Advance(a) == Progress::kPending) active_.push_back(std::move(a));
    }
  }

  // One poll over the exchanges under way, then every one moved on as far
  // as it can go without waiting.
  void Wait() {
    Clock::time_point now = Clock::now();
    Clock::time_point until = Clock::time_point::max();
    fds_.clear();
    for (const Active& a : active_) {
      pollfd p{a.fd.get(), 0, 0};
      if (a.step == Step::kConnect) {
        p.fd = -1;  // retried on a timer
        until = std::min(until, std::min(a.step_end, now + kConnectRetry));
      } else {
        p.events = a.step == Step::kSend ? POLLOUT : POLLIN;
        until = std::min(until, a.step_end);
      }
      fds_.push_back(p);
    }
    if (limits_.wake_fd >= 0) fds_.push_back(pollfd{limits_.wake_fd, POLLIN, 0});
    const int ready = poll(fds_.data(), fds_.size(), PollWait(now, until));
    if (ready < 0 && errno != EINTR) {
      for (Active& a : active_) Fail(a, Error::kIOError);
      active_.clear();
      return;
    }
    if (limits_.wake_fd >= 0 && fds_.back().revents != 0) {
      woken_ = true;
      for (Active& a : active_) Fail(a, Error::kIOError);
      active_.clear();
      return;
    }
    now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < active_.size(); ++i) {
      Active& a = active_[i];
      const bool due = a.step == Step::kConnect || fds_[i].revents != 0;
      if (due && Advance(a) == Progress::kFinished) continue;
      if (Clock::now() >= a.step_end) {
        // Its time may have run out while other replies were being read and
        // handed on: what already waits in its socket still counts.
        if (!due && Advance(a) == Progress::kFinished) continue;
        Fail(a, a.step == Step::kConnect ? Error::kConnectFailed : Error::kUDSTimeout);
        continue;
      }
      if (kept != i) active_[kept] = std::move(a);
      ++kept;
    }
    active_.resize(kept);
  }

  // Moves one exchange on until it would block, fails, or is done.
  Progress Advance(Active& a) {
    if (a.step == Step::kConnect) {
      int err = 0;
      while (connect(a.fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.addr_len) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (WouldBlock(err)) return Progress::kPending;  // the listen queue is full
      if (err != 0) {
        Fail(a, Error::kConnectFailed);
        return Progress::kFinished;
      }
      const std::string& request = requests_[a.index].request;
      if (request.size() > sockline::kMaxFrameBytes) {
        Fail(a, Error::kIOError);
        return Progress::kFinished;
      }
      sockline::EncodeFrameHeader(static_cast<uint32_t>(request.size()), a.head);
      a.step = Step::kSend;
      a.step_end = StepEnd(Clock::now(), limits_.send_ms, limits_.deadline);
      a.done = 0;
    }
    if (a.step == Step::kSend) {
      const std::string& request = requests_[a.index].request;
      const size_t total = sockline::kFrameHeaderBytes + request.size();
      while (a.done < total) {
        const ssize_t n = sockline::SendFramePart(a.fd.get(), a.head, request, a.done);
        if (n >= 0) {
          a.done += static_cast<size_t>(n);
          continue;
        }
        if (WouldBlock(errno)) return Progress::kPending;
        Fail(a, Error::kIOError);
        return Progress::kFinished;
      }
      a.step = Step::kReceive;
      a.step_end = StepEnd(Clock::now(), limits_.recv_ms, limits_.deadline);
      a.done = 0;
      a.got = 0;
      // The keeper has only just been asked: its reply is left for the
      // next poll rather than looked for at once, which would find nothing.
      return Progress::kPending;
    }
    return Receive(a);
  }

  Progress Receive(Active& a) {
    std::string& reply = reply_[a.index];
    for (;;) {
      const bool in_head = a.done < sockline::kFrameHeaderBytes;
      if (!in_head && a.got == reply.size()) break;
      char* dst = in_head ? scratch_.data() : &reply[a.got];
      const size_t room = in_head ? scratch_.size() : reply.size() - a.got;
      const ssize_t n = recv(a.fd.get(), dst, room, 0);
      if (n == 0) {  // the keeper closed before the whole reply
        Fail(a, Error::kIOError);
        return Progress::kFinished;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) return Progress::kPending;
        Fail(a, Error::kIOError);
        return Progress::kFinished;
      }
      if (in_head) {
        const Error refused = TakeHead(a, static_cast<size_t>(n));
        if (!refused.IsOk()) {
          Fail(a, refused);
          return Progress::kFinished;
        }
      }
      if (!in_head) a.got += static_cast<size_t>(n);
    }
    a.fd.Close();
    Finish(a.index, Error(), std::move(reply), true);
    return Progress::kFinished;
  }

  // Takes `n` bytes read into the scratch buffer while the header was not
  // yet whole: the rest of the header, then the start of the body (bytes past
  // the announced length are dropped). kIOError for a frame over the limit,
  // kResourceLimited for a reply that admit_reply refused.
  Error TakeHead(Active& a, size_t n) {
    const size_t need = sockline::kFrameHeaderBytes - a.done;
    const size_t take = std::min(need, n);
    std::memcpy(a.head + a.done, scratch_.data(), take);
    a.done += take;
    if (a.done < sockline::kFrameHeaderBytes) return Error();
    const uint32_t length = sockline::DecodeFrameHeader(a.head);
    if (length > sockline::kMaxFrameBytes) return Error::kIOError;
    if (limits_.admit_reply && !limits_.admit_reply(a.index, length)) return Error::kResourceLimited;
    std::string& reply = reply_[a.index];
    reply.resize(length);
    a.got = std::min<size_t>(n - take, length);
    std::memcpy(&reply[0], scratch_.data() + take, a.got);
    return Error();
  }

  const std::vector<KeeperRequest>& requests_;
  const KeeperExchangeLimits& limits_;
  const std::function<void(size_t, KeeperReply)>& done_;
  std::vector<char> scratch_;
  std::vector<Active> active_;  // owns their connections
  std::vector<pollfd> fds_;
  // Replies being received, by request index; moved out when whole.
  std::vector<std::string> reply_ = std::vector<std::string>(requests_.size());
  size_t next_ = 0;
  bool woken_ = false;
};

}  // namespace

bool ByteBudget::Take(size_t bytes) {
  const size_t limit = limit_();
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || held > limit - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void RunKeeperExchanges(const std::vector<KeeperRequest>& requests, const KeeperExchangeLimits& limits,
                        const std::function<void(size_t, KeeperReply)>& done) {
  Exchanges(requests, limits, done).Run();
}

}  // namespace mountwarden
}  // namespace mirafs
