// The JSON form of control messages: the wire format of every control socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>

#include "common/error.h"
#include "proto/base.h"

namespace mirafs {
namespace common {

// Compact text, lowerCamelCase keys, enumerators by name, only present fields.
// A message that lacks a required field is refused with kInvalidArgument.
std::pair<Error, std::string> MessageToJsonString(const google::protobuf::Message& message);

// The JSON of a reply this program built itself. Such replies set every
// required field, so the print cannot fail; should it, MessageToJsonString has
// logged why and the empty text goes out, which the peer reads as an
// unparsable reply.
inline std::string ReplyJson(const google::protobuf::Message& reply) {
  return MessageToJsonString(reply).second;
}

// Where a text the reader reads comes from. The line that says a text does
// not read is kept to a few every ten seconds for each source on its own.
enum class JsonSource {
  kRequest,  // a control request
  kReply,    // a peer's reply to a request of this program
  kFile,     // a file the daemon reads (the quota file, mount records)
};

// Fills `message` from `text`; unknown keys are skipped, required fields are
// enforced at every level. kInvalidArgument when the text does not read as the
// message; the message content is then unspecified.
Error JsonStringToMessage(std::string_view text, google::protobuf::Message* message,
                          JsonSource source = JsonSource::kRequest);

// The JSON of a plain UDSRESP reply carrying only a Status.
std::string GetRespMessage(mirafs::proto::StatusCode code, const std::string& message);

// The plain replies that never change, built once: OK with "Success", and
// INVALIDARGUMENT with "invalid argument".
const std::string& SuccessReply();
const std::string& InvalidArgumentReply();

}  // namespace common
}  // namespace mirafs
