#include "common/json.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "common/log_mask.h"

namespace mirafs {
namespace common {

namespace {

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

// The library's converter asks for every type of the message tree anew on
// each call, and turning a descriptor into a type description is the costly
// part of a conversion; the descriptions never change, so they are kept.
class CachingTypeResolver : public google::protobuf::util::TypeResolver {
 public:
  CachingTypeResolver()
      : base_(google::protobuf::util::NewTypeResolverForDescriptorPool(
            kTypeUrlPrefix, google::protobuf::DescriptorPool::generated_pool())) {}

  google::protobuf::util::Status ResolveMessageType(const std::string& type_url,
                                                    google::protobuf::Type* type) override {
    return Resolve(type_url, type, &types_, [this](const std::string& url, google::protobuf::Type* out) {
      return base_->ResolveMessageType(url, out);
    });
  }
  google::protobuf::util::Status ResolveEnumType(const std::string& type_url, google::protobuf::Enum* type) override {
    return Resolve(type_url, type, &enums_, [this](const std::string& url, google::protobuf::Enum* out) {
      return base_->ResolveEnumType(url, out);
    });
  }

 private:
  template <typename T, typename F>
  google::protobuf::util::Status Resolve(const std::string& url, T* out, std::map<std::string, T>* cache, F resolve) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache->find(url);
      if (it != cache->end()) {
        *out = it->second;
        return google::protobuf::util::Status();
      }
    }
    auto status = resolve(url, out);
    if (status.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      cache->emplace(url, *out);
    }
    return status;
  }

  std::unique_ptr<google::protobuf::util::TypeResolver> base_;
  std::mutex mu_;
  std::map<std::string, google::protobuf::Type> types_;
  std::map<std::string, google::protobuf::Enum> enums_;
};

CachingTypeResolver& Resolver() {
  static CachingTypeResolver* resolver = new CachingTypeResolver();  // lives until exit
  return *resolver;
}

std::string TypeUrl(const google::protobuf::Message& message) {
  return std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name();
}

// The library's own rendering: the code name, a colon and the message.
std::string StatusText(const google::protobuf::util::Status& status) { return status.ToString(); }

// The status of a failed read, fit for the log line that already holds the
// whole (masked) input: the reader appends to its message, after a line end, a
// raw window of the input around the failure with a caret line below it. That
// window is left out, since it could show bytes of a credential whose key it
// cuts off and control characters of the input; the rest is escaped.
std::string ReadStatusText(const google::protobuf::util::Status& status) {
  std::string text = StatusText(status);
  const size_t line_end = text.find('\n');
  if (line_end != std::string::npos) text.erase(line_end);
  return MaskForLog(text);
}

// Whether the message or any message below it keeps unknown fields. Reading
// JSON leaves an enumerator number that its enumeration does not declare
// there, under the number of the declared field; the printer would show it as
// a bare number, so such messages are printed from a copy without them.
bool HasUnknownFields(const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) return true;
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) {
      // Entries with scalar values cannot keep unknown fields.
      const auto value_type = field->message_type()->map_value()->cpp_type();
      if (value_type != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
          value_type != google::protobuf::FieldDescriptor::CPPTYPE_ENUM) {
        continue;
      }
    }
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(message, field);
      for (int i = 0; i < size; ++i) {
        if (HasUnknownFields(reflection->GetRepeatedMessage(message, field, i))) return true;
      }
    } else if (HasUnknownFields(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

// The wire encoding that the printer reads: the message's own, or that of a
// copy without unknown fields when it keeps any.
std::string PrintableEncoding(const google::protobuf::Message& message) {
  if (!HasUnknownFields(message)) return message.SerializeAsString();
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  copy->DiscardUnknownFields();
  return copy->SerializeAsString();
}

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
  auto status = google::protobuf::util::BinaryToJsonString(&Resolver(), TypeUrl(message),
                                                           PrintableEncoding(message), &text, options);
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
  std::string binary;
  google::protobuf::util::Status status;
  // The library's reader also takes text that is not JSON (trailing commas,
  // single quotes, bare keys); only well-formed JSON is a message.
  if (!nlohmann::json::accept(text)) {
    status = google::protobuf::util::Status(google::protobuf::util::StatusCode::kInvalidArgument, "malformed JSON");
  } else {
    status = google::protobuf::util::JsonToBinaryString(&Resolver(), TypeUrl(*message), text, &binary, options);
  }
  if (status.ok() && !message->ParsePartialFromString(binary)) {
    status = google::protobuf::util::Status(google::protobuf::util::StatusCode::kInvalidArgument,
                                            "cannot parse the converted message");
  }
  if (status.ok() && !message->IsInitialized()) {
    // The library fills what it can; a required field left unset (for
    // example an enumerator it could not map) makes the text unreadable.
    status = google::protobuf::util::Status(google::protobuf::util::StatusCode::kInvalidArgument,
                                            "missing required fields: " + message->InitializationErrorString());
  }
  if (!status.ok()) {
    LOG(ERROR) << "JsonStringToMessage failed, data: " << MaskForLog(text) << ", status: " << ReadStatusText(status);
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
