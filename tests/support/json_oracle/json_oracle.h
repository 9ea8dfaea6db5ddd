// The reference JSON route for differential tests: protobuf's own converter,
// behind a well-formedness check, with the options of the control sockets.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace mirafs {
namespace testing_support {

// Whether `text` reads as `message` (cleared first): well-formed JSON, then
// the library's converter ignoring unknown keys, then every required field.
bool OracleJsonToMessage(const std::string& text, google::protobuf::Message* message);

// The library's compact print of `message`, unknown fields left out; false
// when the message lacks a required field or the library fails.
bool OracleMessageToJson(const google::protobuf::Message& message, std::string* text);

// The message's encoding with map entries in key order, so that messages
// with the same content compare equal whatever order their maps keep.
std::string CanonicalBytes(const google::protobuf::Message& message);

}  // namespace testing_support
}  // namespace mirafs
