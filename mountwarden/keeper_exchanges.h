// Many one-shot exchanges with mount keepers, run together on the calling
// thread: non-blocking Unix sockets multiplexed with poll, no thread of
// their own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mirafs {
namespace mountwarden {

// An open descriptor, closed when its owner goes (so an exception thrown by
// a caller's callback leaves no connection or stop signal behind). Move-only.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};


// Bytes that many holders may hold at once, under a bound read anew at each
// Take (so a flag change counts from the next one). Threads: any.
class ByteBudget {
 public:
  explicit ByteBudget(std::function<size_t()> limit) : limit_(std::move(limit)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` when they fit in what is left; false (nothing taken) when
  // they do not.
  bool Take(size_t bytes);
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::function<size_t()> limit_;
  std::atomic<size_t> held_{0};
};

// What one holder took from a budget, all given back when it goes (or by
// GiveAll). Threads: one at a time.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget* budget) : budget_(budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { GiveAll(); }

  bool Take(size_t bytes) {
    if (!budget_->Take(bytes)) return false;
    taken_ += bytes;
    return true;
  }
  // Gives back `bytes` of what was taken (at most all of it).
  void Give(size_t bytes) {
    bytes = std::min(bytes, taken_);
    budget_->Give(bytes);
    taken_ -= bytes;
  }
  void GiveAll() { Give(taken_); }
  size_t taken() const { return taken_; }

 private:
  ByteBudget* const budget_;
  size_t taken_ = 0;
};

// One exchange to run: the keeper's socket and the request sent unchanged.
struct KeeperRequest {
  std::string path;
  std::string request;
};

struct KeeperExchangeLimits {
  using Clock = std::chrono::steady_clock;
  // Bounds the connect, then the sending; negative: none.
  int send_ms = -1;
  // Bounds the wait for the whole reply; negative: none.
  int recv_ms = -1;
  // No step of any exchange lasts past it, and no exchange starts once it
  // has passed.
  Clock::time_point deadline = Clock::time_point::max();
  // Exchanges under way at once (connections open); at least 1.
  size_t in_flight = 1;
  // A descriptor that turns readable to stop every exchange (-1: none).
  int wake_fd = -1;
  // Asked once for each reply as soon as its length is known, before any
  // room is made for it, with the request's index and the announced length:
  // false refuses the reply (its exchange ends with kResourceLimited). Empty:
  // every reply is taken.
  std::function<bool(size_t, size_t)> admit_reply;
};

// The outcome of one exchange: OK and the reply as received (its bytes
// unchecked); kConnectFailed (no listener, or the connect did not complete
// within the send bound); kUDSTimeout (the send or receive bound, or the
// deadline, ran out); kIOError (any other transfer failure, a reply
// announced over the 16 MiB frame limit, or the wake descriptor fired);
// kResourceLimited (`admit_reply` refused the reply). An exchange whose bound
// ran out while the calling thread was busy elsewhere gets one last
// non-blocking try before it counts as timed out. `asked` is false when the exchange never started: the deadline had passed
// (kUDSTimeout) or the wake descriptor had fired (kIOError).
struct KeeperReply {
  Error error;
  std::string reply;
  bool asked = false;
};

// Runs every exchange, at most `limits.in_flight` at a time, started in the
// order given, and hands each outcome to `done` (with the request's index)
// on the calling thread as soon as it is known, so the caller can read one
// reply while the other keepers are still answering. Every request gets
// exactly one call, unless `done` throws: the exception then ends the run,
// with every connection closed. Logs nothing.
void RunKeeperExchanges(const std::vector<KeeperRequest>& requests, const KeeperExchangeLimits& limits,
                        const std::function<void(size_t, KeeperReply)>& done);

}  // namespace mountwarden
}  // namespace mirafs
