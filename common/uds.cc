/*
 * Resolves where the product's Unix sockets live, from flags read at each call, and runs one
 * request-reply exchange over a new blocking client. SendOneRawMessageToUDS connects, lets the
 * optional hooks reach the client, sends, and maps the client's return code to an Error.
 * SendOneMessageToUDS wraps it without hooks and parses the reply text into a UDSMessage.
 */
#include "common/uds.h"

#include <utility>

#include "common/common_flags.h"
#include "common/flag_util.h"
#include "common/json.h"
#include "common/string_util.h"
#include "platform/sockline/client.h"

namespace mirafs {
namespace common {

namespace {
constexpr const char* kSocketFolder = "socket";
constexpr std::string_view kMountWardenSocket = "mountwarden.socket";
}  // namespace

std::filesystem::path GetSocketDir() {
  // A set-flag request may change the flag on another thread meanwhile.
  return std::filesystem::path(GetStringFlag("common_work_dir")) / kSocketFolder;
}

std::filesystem::path GetSocketPath(std::string_view name, bool unique) {
  // Only this exact name can be redirected by the flag; an empty flag falls back to the socket
  // directory.
  if (name == kMountWardenSocket) {
    std::string uds_path = GetStringFlag("common_mountwarden_uds_path");
    if (!uds_path.empty()) return std::filesystem::path(uds_path);
  }
  if (!unique) return GetSocketDir() / name;
  // A new uuid is generated at each call, so two unique paths for the same name differ.
  return GetSocketDir() / (GenerateRandomUuid() + "_" + std::string(name));
}

std::pair<Error, std::string> SendOneRawMessageToUDS(const std::string& path, const std::string& request,
                                                     int send_timeout_ms, int recv_timeout_ms,
                                                     const ExchangeHooks& hooks) {
  sockline::BlockingClient::Options options{true, send_timeout_ms, recv_timeout_ms};
  sockline::BlockingClient client;
  if (!client.Start(path, options)) return {Error::kConnectFailed, std::string()};
  // When `connected` refuses, nothing is sent and `done` is not called.
  if (hooks.connected && !hooks.connected(&client)) return {Error::kIOError, std::string()};
  std::string reply;
  int rc = client.SendAndReceive(request, &reply);
  // `done` runs whatever the exchange returned, before the code is mapped to an Error.
  if (hooks.done) hooks.done(&client);
  // Only these two codes count as a time-out; any other non-zero code is kIOError.
  if (rc == 110 || rc == 11) return {Error::kUDSTimeout, std::string()};
  if (rc != 0) return {Error::kIOError, std::string()};
  return {Error(), std::move(reply)};
}

std::pair<Error, mirafs::proto::UDSMessage> SendOneMessageToUDS(const std::string& path,
                                                                const std::string& request,
                                                                int send_timeout_ms,
                                                                int recv_timeout_ms) {
  auto raw = SendOneRawMessageToUDS(path, request, send_timeout_ms, recv_timeout_ms);
  if (!raw.first.IsOk()) return {raw.first, mirafs::proto::UDSMessage()};
  mirafs::proto::UDSMessage message;
  Error error = JsonStringToMessage(raw.second, &message, JsonSource::kReply);
  if (!error.IsOk()) return {error, mirafs::proto::UDSMessage()};
  return {Error(), std::move(message)};
}

}  // namespace common
}  // namespace mirafs
