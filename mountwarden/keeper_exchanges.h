// Many one-shot exchanges with mount keepers, run together on the calling
// thread: non-blocking Unix sockets multiplexed with poll, no thread of
// their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mirafs {
namespace mountwarden {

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
};

// The outcome of one exchange: OK and the reply as received (its bytes
// unchecked); kConnectFailed (no listener, or the connect did not complete
// within the send bound); kUDSTimeout (the send or receive bound, or the
// deadline, ran out); kIOError (any other transfer failure, a reply
// announced over the 16 MiB frame limit, or the wake descriptor fired).
// `asked` is false when the exchange never started: the deadline had passed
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
// exactly one call. Logs nothing.
void RunKeeperExchanges(const std::vector<KeeperRequest>& requests, const KeeperExchangeLimits& limits,
                        const std::function<void(size_t, KeeperReply)>& done);

}  // namespace mountwarden
}  // namespace mirafs
