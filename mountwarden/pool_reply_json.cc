/*
 * Writes the JSON of pool replies by appending text directly, with a fallback. PoolReplyJson
 * writes the messageType, then AppendBody writes the single body object for the five reply types
 * it knows, using AppendStatus and AppendString for the nested members. An unknown type, or a
 * string holding a character outside IsPlain, makes it drop the partly built text and return
 * common::MessageToJsonString's text instead. PoolHeartbeatReply keeps the three common heartbeat
 * replies in function-local statics.
 */
#include "mountwarden/pool_reply_json.h"

#include "common/json.h"

namespace mirafs {
namespace mountwarden {

namespace {

// Characters written as they are by the general conversion; a quote is
// written with a backslash before it.
bool IsPlain(char c) {
  // Anything else, such as a backslash, a control character or a byte above 127, sends the whole
  // reply to the fallback.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
         c == '-' || c == '.' || c == ':' || c == ',' || c == '{' || c == '}' || c == ' ' || c == '"';
}

// Appends ,"key":"value"; false when the value needs the general conversion.
bool AppendString(std::string* out, const char* key, const std::string& value) {
  out->append(",\"").append(key).append("\":\"");
  for (char c : value) {
    if (!IsPlain(c)) return false;
    // A quote gets a backslash, so a"b is written as a\"b.
    if (c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
  return true;
}

bool AppendStatus(std::string* out, const proto::Status& status) {
  out->append("\"status\":{\"code\":\"").append(proto::StatusCode_Name(status.code())).append("\"");
  // Written only when set, so a set but empty message still appears as "message":"".
  if (status.has_message() && !AppendString(out, "message", status.message())) return false;
  out->push_back('}');
  return true;
}

bool AppendBody(std::string* out, const proto::UDSMessage& reply) {
  switch (reply.message_type()) {
    case proto::ACQUIREDAEMONRSP: {
      const auto& rsp = reply.acquire_daemon_rsp();
      out->append("\"acquireDaemonRsp\":{");
      if (!AppendStatus(out, rsp.status())) return false;
      if (rsp.has_pid()) out->append(",\"pid\":").append(std::to_string(rsp.pid()));
      if (rsp.has_uds_path() && !AppendString(out, "udsPath", rsp.uds_path())) return false;
      break;
    }
    case proto::GETDAEMONFROMMPRSP: {
      const auto& rsp = reply.get_daemon_from_mp_rsp();
      out->append("\"getDaemonFromMpRsp\":{");
      if (!AppendStatus(out, rsp.status())) return false;
      if (rsp.has_uds_path() && !AppendString(out, "udsPath", rsp.uds_path())) return false;
      break;
    }
    case proto::RELEASEDAEMONRSP:
      out->append("\"releaseDaemonRsp\":{");
      if (!AppendStatus(out, reply.release_daemon_rsp().status())) return false;
      break;
    case proto::GETPOOLSTATERSP: {
      const auto& rsp = reply.pool_state_rsp();
      out->append("\"poolStateRsp\":{");
      if (!AppendStatus(out, rsp.status())) return false;
      // ready and allHealthy are written even when false, unlike the optional strings.
      out->append(",\"ready\":").append(rsp.ready() ? "true" : "false");
      out->append(",\"allHealthy\":").append(rsp.all_healthy() ? "true" : "false");
      if (rsp.has_instance_state_json() && !AppendString(out, "instanceStateJson", rsp.instance_state_json())) {
        return false;
      }
      break;
    }
    case proto::UDSRESP:
      out->append("\"resp\":{");
      if (!AppendStatus(out, reply.resp().status())) return false;
      break;
    default:
      // Any other message type goes to the general conversion.
      return false;
  }
  // Closes the body object opened in its case; PoolReplyJson closes the outer object.
  out->push_back('}');
  return true;
}

}  // namespace

std::string PoolReplyJson(const proto::UDSMessage& reply) {
  // Example: a release reply with code OK and no message gives
  // {"messageType":"RELEASEDAEMONRSP","releaseDaemonRsp":{"status":{"code":"OK"}}}.
  std::string out = "{\"messageType\":\"" + proto::UDSMessageType_Name(reply.message_type()) + "\",";
  if (AppendBody(&out, reply)) {
    out.push_back('}');
    return out;
  }
  // Reached for anything the direct path refused; only the text part of the returned pair is used.
  return common::MessageToJsonString(reply).second;
}

std::string PoolHeartbeatReply(proto::StatusCode code) {
  // Built once, on the first call, even when first calls run at the same time.
  static const std::string ok = common::GetRespMessage(proto::OK, "OK");
  static const std::string fenced = common::GetRespMessage(proto::EFENCED, "EFENCED");
  static const std::string invalid = common::GetRespMessage(proto::INVALIDARGUMENT, "INVALIDARGUMENT");
  switch (code) {
    case proto::OK: return ok;
    case proto::EFENCED: return fenced;
    case proto::INVALIDARGUMENT: return invalid;
    // Any other code builds its reply on every call.
    default: return common::GetRespMessage(code, proto::StatusCode_Name(code));
  }
}

}  // namespace mountwarden
}  // namespace mirafs
