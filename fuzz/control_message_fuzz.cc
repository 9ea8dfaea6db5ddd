// The control-message reader: any text is read as a UDSMessage without a
// crash, and a text it accepts prints and reads back to the same message.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/json.h"
#include "fuzz_support.h"
#include "proto/base.h"

using mirafs::fuzzing::Require;

namespace {

// Equal field by field; NaN equals NaN (the text form keeps it), and unknown
// fields are not compared: the printer leaves them out by design.
bool SameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b, std::string* report) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  differencer.set_message_field_comparison(google::protobuf::util::MessageDifferencer::EQUAL);
  differencer.ReportDifferencesToString(report);
  return differencer.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mirafs::proto::UDSMessage message;
  if (!mirafs::common::JsonStringToMessage(text, &message).IsOk()) return 0;
  message.DiscardUnknownFields();

  auto [print_err, printed] = mirafs::common::MessageToJsonString(message);
  Require(print_err.IsOk(), "an accepted message prints", text);
  mirafs::proto::UDSMessage again;
  Require(mirafs::common::JsonStringToMessage(printed, &again).IsOk(), "the printed text reads back", printed);
  std::string report;
  Require(SameMessage(message, again, &report), "the printed text reads back to the same message",
          printed + "\n" + report);
  // The printed text itself may differ between the two (map entries come out
  // in no fixed order), so only the messages are compared.
  return 0;
}
