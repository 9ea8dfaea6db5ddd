/*
 * Converts between JSON text and protobuf messages by going through the binary wire form, with
 * type descriptions from one process-wide caching resolver keyed by type URL. Incoming text must
 * pass a strict JSON check before the library converter reads it, and the result must hold every
 * required field. Outgoing text is printed from a copy with unknown fields dropped. CanonicalBytes
 * serializes deterministically, so equal content gives equal bytes.
 */
#include "tests/support/json_oracle/json_oracle.h"

#include <map>
#include <memory>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <nlohmann/json.hpp>

namespace mirafs {
namespace testing_support {

namespace {

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

// Type descriptions cached across calls, as the daemon did.
class CachingTypeResolver : public google::protobuf::util::TypeResolver {
 public:
  // The base resolver reads the generated pool, so only URLs under kTypeUrlPrefix for compiled-in
  // types resolve.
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
  // Looks up under the lock, resolves outside it, and caches only successes, so a failed URL is
  // retried on every call; two threads missing together both resolve, and emplace keeps the first
  // entry.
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
  // Built on first use, which is thread-safe for a function-local static, and never deleted.
  static CachingTypeResolver* resolver = new CachingTypeResolver();  // lives until exit
  return *resolver;
}

std::string TypeUrl(const google::protobuf::Message& message) {
  // A message whose full name is a.B gets "type.googleapis.com/a.B".
  return std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name();
}

}  // namespace

bool OracleJsonToMessage(const std::string& text, google::protobuf::Message* message) {
  // Cleared before any early return, so a rejected text leaves no earlier content behind.
  message->Clear();
  if (!nlohmann::json::accept(text)) return false;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  std::string binary;
  if (!google::protobuf::util::JsonToBinaryString(&Resolver(), TypeUrl(*message), text, &binary, options).ok()) {
    return false;
  }
  // A partial parse followed by IsInitialized turns a missing required field into false.
  return message->ParsePartialFromString(binary) && message->IsInitialized();
}

bool OracleMessageToJson(const google::protobuf::Message& message, std::string* text) {
  text->clear();
  // Checked first, so a message missing a required field yields false with empty text.
  if (!message.IsInitialized()) return false;
  // Unknown fields are discarded on a copy, so the caller's message stays unchanged.
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  copy->DiscardUnknownFields();
  google::protobuf::util::JsonPrintOptions options;
  return google::protobuf::util::BinaryToJsonString(&Resolver(), TypeUrl(message), copy->SerializeAsString(), text,
                                                    options)
      .ok();
}

std::string CanonicalBytes(const google::protobuf::Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Deterministic output writes map entries in key order.
  coded.SetSerializationDeterministic(true);
  // A partial serialize still encodes a message that lacks required fields.
  message.SerializePartialToCodedStream(&coded);
  return bytes;
}

}  // namespace testing_support
}  // namespace mirafs
