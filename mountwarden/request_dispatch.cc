// The control-socket request path: parse, early version answer, ready gate,
// dispatch on the message type. Exactly one reply per request.

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/flag_request.h"
#include "common/json.h"
#include "common/log_mask.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/pool_reply_json.h"

namespace mirafs {
namespace mountwarden {

namespace {

const char kUnparsable[] = "The transmitted message could not be parsed";

// Replies whose text never changes, built once.
const std::string& UnparsableReply() {
  // The string is allocated once and never deleted, so the returned reference stays valid even
  // while static objects are torn down; each caller that returns it by value gets its own copy.
  static const std::string* reply = new std::string(common::GetRespMessage(proto::INVALIDARGUMENT, kUnparsable));
  return *reply;
}

const std::string& NotReadyReply() {
  static const std::string* reply =
      new std::string(common::GetRespMessage(proto::EBADSYSTEM, "mountwarden is not ready"));
  return *reply;
}

const std::string& PoolDisabledReply() {
  static const std::string* reply =
      new std::string(common::GetRespMessage(proto::ENOTSUPPORTED, "pool mode is disabled"));
  return *reply;
}

// gflags returns an empty string when the flag is unknown or the value is refused, and otherwise a
// text describing the new value.
std::string SetFlag(const char* name, const char* value) { return gflags::SetCommandLineOption(name, value); }

}  // namespace

// Returns true whatever becomes of the reply.
bool MountWarden::UDSHandler::HandleRequest(std::shared_ptr<sockline::Connection> connection, char* data,
                                            size_t length) {
  // Read where it stands: a request may be megabytes long.
  const std::string_view request(data, length);
  // A reply that cannot go out closes the connection (one over the size
  // limit is logged there): nothing is left to do with the outcome.
  static_cast<void>(connection->Send(monitor_->ProcessSocketRequest(request, connection->peer())));
  return true;
}

// The lock-free acquire load is the fast path once ready; otherwise the caller blocks until ready
// or abandoned, and false comes back only when abandoned while still not ready (ready wins if both
// are set).
bool MountWarden::WaitForReady(std::string_view request) {
  if (uds_ready_.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(uds_ready_mutex_);
  // Logged before blocking, and rate-limited, since every request arriving before readiness
  // reaches this line.
  LOG_LIMITED(request_lines_.held_at_gate.Take())
      << "Wait for mountwarden uds ready, req_msg: " << common::BoundedForLog(request);
  uds_ready_cv_.wait(lock, [this] {
    return uds_ready_.load(std::memory_order_acquire) || uds_abandoned_.load(std::memory_order_acquire);
  });
  return uds_ready_.load(std::memory_order_acquire);
}

// Every path returns exactly one reply string; version requests are answered before the ready
// gate, so they get an answer during start-up, while every other known type waits.
std::string MountWarden::ProcessSocketRequest(std::string_view request, const sockline::PeerIdentity& sender) {
  proto::UDSMessage message;
  // A body that is not valid JSON for the message type never reaches the gate and gets the fixed
  // INVALIDARGUMENT reply.
  if (!common::JsonStringToMessage(request, &message, common::JsonSource::kRequest).IsOk()) {
    return UnparsableReply();
  }
  if (message.message_type() == proto::GETVERSIONREQ) {
    return common::ProcessGetVersionRequest(message);
  }
  if (!WaitForReady(request)) {
    return NotReadyReply();
  }
  switch (message.message_type()) {
    case proto::MOUNTKEEPERHEARTBEATREQ:
      return ProcessMountKeeperHeartbeat(message, sender);
    case proto::STARTMOUNTKEEPERREQ:
      return ProcessStartMountKeeperRequest(message);
    case proto::GETFLAGREQ:
      // The two lambdas let the shared handler look up one flag or list all flags through gflags.
      return common::ProcessGetFlagRequest(
          message, [](const char* name, gflags::CommandLineFlagInfo* info) {
            return gflags::GetCommandLineFlagInfo(name, info);
          },
          [](std::vector<gflags::CommandLineFlagInfo>* flags) { gflags::GetAllFlags(flags); });
    case proto::SETFLAGREQ:
      // Uses the same lookup as a get, with SetFlag as the setter, so the result of a set comes
      // from gflags.
      return common::ProcessSetFlagRequest(
          message, [](const char* name, gflags::CommandLineFlagInfo* info) {
            return gflags::GetCommandLineFlagInfo(name, info);
          },
          SetFlag);
    case proto::CHECKMOUNTREQ:
      return ProcessCheckMountRequest(message);
    case proto::REPORTMOUNTKEEPEREVENTREQ:
      return ProcessReportMountKeeperEventRequest(message);
    case proto::REPORTQUARNUTILEXECMSG:
      return ProcessReportUtilExecMsg(message);
    case proto::REPORTSTOPKMODTRACER:
      return ProcessStopKmodTracer(message);
    case proto::REPORTMOUNTTRACEREQ:
      return ProcessReportMountTraceRequest(message);
    // The four pool types share one handler, which answers all of them with the disabled reply
    // when no pool exists.
    case proto::ACQUIREDAEMONREQ:
    case proto::GETDAEMONFROMMPREQ:
    case proto::RELEASEDAEMONREQ:
    case proto::GETPOOLSTATEREQ:
      return ProcessPoolRequest(message);
    // An unknown type is logged with its numeric value and answered as if the message could not be
    // parsed.
    default:
      LOG_LIMITED(request_lines_.unknown_type.Take())
          << "Failed to process socket request, error: unkown message type: "
          << static_cast<int>(message.message_type());
      return UnparsableReply();
  }
}

std::string MountWarden::ProcessPoolRequest(const proto::UDSMessage& request) {
  if (!daemon_pool_) return PoolDisabledReply();
  // The pool is given the current steady-clock time with each request, and its result is turned
  // into the JSON reply.
  return PoolReplyJson(daemon_pool_->Handle(request, std::chrono::steady_clock::now()));
}

}  // namespace mountwarden
}  // namespace mirafs
