#include "common/json.h"

#include <tuple>

#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>

#include "common/log_mask.h"

namespace mirafs {
namespace common {

namespace {

// The library's own rendering: the code name, a colon and the message.
std::string StatusText(const google::protobuf::util::Status& status) { return status.ToString(); }

}  // namespace

std::pair<Error, std::string> MessageToJsonString(const google::protobuf::Message& message) {
  if (!message.IsInitialized()) {
    LOG(ERROR) << "MessageToJsonString failed, status: INVALID_ARGUMENT:missing required fields: "
               << message.InitializationErrorString();
    return {Error::kInvalidArgument, std::string()};
  }
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(message, &text, options);
  if (!status.ok()) {
    LOG(ERROR) << "MessageToJsonString failed, status: " << StatusText(status);
    return {Error::kInvalidArgument, std::string()};
  }
  return {Error(), std::move(text)};
}

Error JsonStringToMessage(const std::string& text, google::protobuf::Message* message) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  message->Clear();
  auto status = google::protobuf::util::JsonStringToMessage(text, message, options);
  if (status.ok() && !message->IsInitialized()) {
    // The library fills what it can; a required field left unset (for
    // example an enumerator it could not map) makes the text unreadable.
    status = google::protobuf::util::Status(google::protobuf::util::StatusCode::kInvalidArgument,
                                            "missing required fields: " + message->InitializationErrorString());
  }
  if (!status.ok()) {
    LOG(ERROR) << "JsonStringToMessage failed, data: " << MaskForLog(text) << ", status: " << StatusText(status);
    return Error::kInvalidArgument;
  }
  return Error();
}

std::string GetRespMessage(mirafs::proto::StatusCode code, const std::string& message) {
  mirafs::proto::UDSMessage reply;
  reply.set_message_type(mirafs::proto::UDSRESP);
  auto* status = reply.mutable_resp()->mutable_status();
  status->set_code(code);
  status->set_message(message);
  Error resp;
  std::string text;
  std::tie(resp, text) = MessageToJsonString(reply);
  CHECK(resp.IsOk());
  return text;
}

}  // namespace common
}  // namespace mirafs
