// Differential fuzz target for the JSON form of control messages: the same
// bytes go to the daemon's reader and printer and to protobuf's converter
// behind a well-formedness check (the route they replaced). Any difference in
// accept/refuse, in the message read (its bytes) or in the text printed aborts.
//
// Reading: the input as JSON text, read as a UDSMessage and as a
// ResourceConfig. Printing: every message read, and the input taken as the
// wire encoding of a UDSMessage.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "proto/base.h"
#include "tests/support/json_oracle/json_oracle.h"

namespace {

using google::protobuf::Message;

[[noreturn]] void Differ(const char* what, const std::string& input, const std::string& ours,
                         const std::string& theirs) {
  std::fprintf(stderr, "json differential: %s\ninput (%zu bytes): %s\nours:   %s\ntheirs: %s\n", what, input.size(),
               input.c_str(), ours.c_str(), theirs.c_str());
  std::abort();
}

bool HasMapWithSeveralEntries(const Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) {
      if (reflection->FieldSize(message, field) > 1) return true;
      continue;
    }
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (HasMapWithSeveralEntries(reflection->GetRepeatedMessage(message, field, i))) return true;
      }
    } else if (HasMapWithSeveralEntries(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

// Prints `message` both ways. Map entries come out in the order of each
// map's hashing, so texts of messages with larger maps are compared as JSON
// values.
void ComparePrint(const Message& message, const std::string& input) {
  const auto ours = mirafs::common::MessageToJsonString(message);
  std::string theirs;
  const bool theirs_ok = mirafs::testing_support::OracleMessageToJson(message, &theirs);
  if (ours.first.IsOk() != theirs_ok) Differ("print accept/refuse", input, ours.second, theirs);
  if (!theirs_ok || ours.second == theirs) return;
  if (HasMapWithSeveralEntries(message) && nlohmann::json::accept(theirs) && nlohmann::json::accept(ours.second) &&
      nlohmann::json::parse(theirs) == nlohmann::json::parse(ours.second)) {
    return;
  }
  Differ("printed text", input, ours.second, theirs);
}

template <typename T>
void CompareRead(const std::string& input) {
  T ours;
  T theirs;
  const bool ours_ok = mirafs::common::JsonStringToMessage(input, &ours).IsOk();
  const bool theirs_ok = mirafs::testing_support::OracleJsonToMessage(input, &theirs);
  if (ours_ok != theirs_ok) {
    Differ(ours_ok ? "read: ours accepts, theirs refuses" : "read: ours refuses, theirs accepts", input,
           ours.ShortDebugString(), theirs.ShortDebugString());
  }
  if (!ours_ok) return;
  if (mirafs::testing_support::CanonicalBytes(ours) != mirafs::testing_support::CanonicalBytes(theirs)) {
    Differ("message read", input, ours.ShortDebugString(), theirs.ShortDebugString());
  }
  ComparePrint(ours, input);
}

bool Quiet() {
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_logtostderr = true;
  google::protobuf::SetLogHandler(nullptr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = Quiet();
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CompareRead<mirafs::proto::UDSMessage>(input);
  CompareRead<mirafs::proto::ResourceConfig>(input);
  mirafs::proto::UDSMessage wire;
  if (wire.ParsePartialFromString(input)) ComparePrint(wire, input);
  return 0;
}
