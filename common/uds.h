// Where the product's Unix sockets live, and the one-shot client that sends
// one control message and reads one reply.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "proto/base.h"

namespace sockline {
class BlockingClient;
}  // namespace sockline

namespace mirafs {
namespace common {

// <common_work_dir>/socket (the flag is read at each call).
std::filesystem::path GetSocketDir();

// The path of socket `name`: common_mountwarden_uds_path for exactly
// "mountwarden.socket" when that flag is set; otherwise GetSocketDir() / name,
// with "<uuid>_" put before the name when `unique`. An absolute name stands for
// itself. The 108-byte limit is checked by whoever binds or connects.
std::filesystem::path GetSocketPath(std::string_view name, bool unique);

// Calls around one raw exchange, on the calling thread, for a caller that
// must reach the client while it waits (to interrupt it): `connected` once
// the connection is up (false: the exchange is given up with kIOError), and,
// when it returned true, `done` after the exchange. Either may be empty.
struct ExchangeHooks {
  std::function<bool(sockline::BlockingClient*)> connected;
  std::function<void(sockline::BlockingClient*)> done;
};

// One exchange over a new connection, like SendOneMessageToUDS, with the
// reply left as received (its bytes unchecked), and `hooks` called around it.
std::pair<Error, std::string> SendOneRawMessageToUDS(const std::string& path, const std::string& request,
                                                     int send_timeout_ms, int recv_timeout_ms,
                                                     const ExchangeHooks& hooks = {});

// One exchange over a new connection: sends `request` unchanged, reads one
// reply as a UDSMessage. Results: OK and the reply; kConnectFailed (no
// listener); kUDSTimeout (a time-out, in milliseconds, -1 for none, expired);
// kIOError (any other transfer failure); kInvalidArgument (the reply is not a
// UDSMessage). On failure the message is a fresh empty one. Logs nothing of
// its own.
std::pair<Error, mirafs::proto::UDSMessage> SendOneMessageToUDS(const std::string& path,
                                                                const std::string& request,
                                                                int send_timeout_ms,
                                                                int recv_timeout_ms);

}  // namespace common
}  // namespace mirafs
