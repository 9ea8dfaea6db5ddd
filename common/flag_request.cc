/*
 * Answers the control socket's get-flag, set-flag and get-version requests with JSON replies, and
 * reaches the flags library only through the lookup, list and setter callbacks it is handed. A get
 * with an empty name lists every flag; any other name is looked up whole. A set must pass the
 * lookup, the protected-name check and the validator check, in that order, before the setter runs;
 * an empty result from the setter means the value was refused. Each refusal is logged through a
 * rate-limited line, with the requested name bounded for the log.
 */
#include "common/flag_request.h"

#include <glog/logging.h>

#include "common/json.h"
#include "common/log_mask.h"
#include "common/request_lines.h"
#include "common/version.h"

namespace mirafs {
namespace common {

namespace {

// Copies each field of the library's flag description into the reply, one to one, so a listing and
// a single lookup give the same shape.
void FillFlagInfo(const gflags::CommandLineFlagInfo& in, mirafs::proto::FlagInfo* out) {
  out->set_flag_name(in.name);
  out->set_flag_type(in.type);
  out->set_has_validator(in.has_validator_fn);
  out->set_default_value(in.default_value);
  out->set_current_value(in.current_value);
  out->set_is_default(in.is_default);
  out->set_description(in.description);
  out->set_filename(in.filename);
}

// Looks `name` up whole: a name with a NUL byte names no flag (the library
// would see only the text before the NUL).
bool LookupWhole(const FlagLookup& lookup, const std::string& name, gflags::CommandLineFlagInfo* info) {
  if (name.find('\0') != std::string::npos) return false;
  return lookup(name.c_str(), info);
}

}  // namespace

bool IsProtectedFlag(const std::string& name) {
  // The flag library's file and environment readers end the process or read
  // files; the heartbeat's address, CA bundle and credential flags would let a
  // request send the credentials elsewhere.
  static const char* const kProtected[] = {
      "flagfile",
      "fromenv",
      "tryfromenv",
      "undefok",
      "auth_ca_bundle_path",
      "mountwarden_heartbeat_openapi_endpoint",
      "mountwarden_heartbeat_openapi_host",
      "mountwarden_heartbeat_openapi_kiln_host",
      "mountwarden_heartbeat_credential_path",
  };
  // Exact, case-sensitive comparison with each listed name, so a name differing only in case is
  // not matched here.
  for (const char* protected_name : kProtected) {
    if (name == protected_name) return true;
  }
  return false;
}

std::string ProcessGetFlagRequest(const mirafs::proto::UDSMessage& request, const FlagLookup& lookup,
                                  const FlagList& list) {
  mirafs::proto::UDSMessage reply;
  reply.set_message_type(mirafs::proto::GETFLAGRSP);
  auto* rsp = reply.mutable_get_flag_rsp();
  auto* status = rsp->mutable_status();
  // A missing body is answered inside a GETFLAGRSP message with INVALIDARGUMENT, so the reply
  // keeps the get-flag shape.
  if (!request.has_get_flag_req()) {
    LOG_LIMITED(ProcessRequestLines().get_flag_no_body.Take()) << "request msg has not found get_flag_req";
    status->set_code(mirafs::proto::INVALIDARGUMENT);
    status->set_message("invalid argument");
    return ReplyJson(reply);
  }
  const std::string& name = request.get_flag_req().flag_name();
  // An empty name is taken as a request for every flag the list callback returns, in the order it
  // returns them.
  if (name.empty()) {
    std::vector<gflags::CommandLineFlagInfo> flags;
    list(&flags);
    for (const auto& f : flags) FillFlagInfo(f, rsp->add_flag_info());
    status->set_code(mirafs::proto::OK);
    status->set_message("Success");
    return ReplyJson(reply);
  }
  gflags::CommandLineFlagInfo info;
  if (!LookupWhole(lookup, name, &info)) {
    LOG_LIMITED(ProcessRequestLines().get_flag_refused.Take())
        << "get flag failed, flag name " << BoundedForLog(name) << " not found.";
    status->set_code(mirafs::proto::EBADREQ);
    status->set_message("flag not found");
    return ReplyJson(reply);
  }
  FillFlagInfo(info, rsp->add_flag_info());
  status->set_code(mirafs::proto::OK);
  status->set_message("Success");
  return ReplyJson(reply);
}

std::string ProcessSetFlagRequest(const mirafs::proto::UDSMessage& request, const FlagLookup& lookup,
                                  const FlagSetter& setter) {
  if (!request.has_set_flag_req()) {
    LOG_LIMITED(ProcessRequestLines().set_flag_no_body.Take()) << "request msg has not found set_flag_req";
    return InvalidArgumentReply();
  }
  const auto& req = request.set_flag_req();
  // Bounded once and reused by every refusal line below.
  const std::string name = BoundedForLog(req.flag_name());
  base::LimitedLine& refused = ProcessRequestLines().set_flag_refused;
  gflags::CommandLineFlagInfo info;
  if (!LookupWhole(lookup, req.flag_name(), &info)) {
    LOG_LIMITED(refused.Take()) << "set flag failed, flag name " << name << " not found.";
    return GetRespMessage(mirafs::proto::EBADREQ, "flag not found");
  }
  // Both the looked-up name and the requested name are tested, so the request is refused when
  // either is protected; force waives only the missing-validator check, never the protection.
  if (IsProtectedFlag(info.name) || IsProtectedFlag(req.flag_name()) ||
      (!info.has_validator_fn && !req.force())) {
    LOG_LIMITED(refused.Take()) << "set flag failed, flag name " << name << " has no validator";
    return GetRespMessage(mirafs::proto::EBADREQ, "no validator");
  }
  std::string result = setter(req.flag_name().c_str(), req.flag_value().c_str());
  // The setter returns an empty string when it refuses the value, for example when the flag's
  // validator rejects it.
  if (result.empty()) {
    LOG_LIMITED(refused.Take()) << "set flag failed, flag name " << name << " validation failed.";
    return GetRespMessage(mirafs::proto::EBADREQ, "invalid value");
  }
  LOG_LIMITED(ProcessRequestLines().flag_set.Take()) << "Set flag: " << BoundedForLog(result);
  return SuccessReply();
}

std::string ProcessGetVersionRequest(const mirafs::proto::UDSMessage& /*request*/) {
  // The answer never changes: built once.
  static const std::string reply = GetRespMessage(mirafs::proto::OK, kReleaseVersion);
  return reply;
}

}  // namespace common
}  // namespace mirafs
