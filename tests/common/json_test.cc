/*
 * Tests the JSON reader and printer for UDSMessage and its parts. JsonStringToMessage clears its
 * target and parses strict JSON. It returns kInvalidArgument when the text is malformed, names an
 * undeclared enum value or type, or leaves a required field unset. MessageToJsonString prints the
 * present fields compactly under camel-case keys, and refuses a message that lacks a required
 * field. Failure lines are logged through per-source rate limits held in ProcessRequestLines, so
 * tests reset those first to make each expected line the first of its interval. Differential tests
 * compare acceptance, parsed bytes and printed text with an oracle converter, and a threaded test
 * converts every message kind at once.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/request_lines.h"
#include "tests/support/json_oracle/json_oracle.h"
#include "tests/support/log_capture.h"

namespace mirafs {
namespace common {
namespace {

using proto::UDSMessage;

// GetRespMessage gives the exact compact text of a UDSRESP reply carrying that status, with quotes
// and backslashes escaped in the message.
TEST(GetRespMessageTest, ExactText) {
  struct Case {
    proto::StatusCode code;
    std::string message;
    std::string json;
  };
  const Case cases[] = {
      {proto::OK, "Success", R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"Success"}}})"},
      {proto::OK, "", R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":""}}})"},
      {proto::INVALIDARGUMENT, "The transmitted message could not be parsed",
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"INVALIDARGUMENT","message":"The transmitted message could not be parsed"}}})"},
      {proto::ENOTSUPPORTED, "say \"hi\" \\ bye",
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"ENOTSUPPORTED","message":"say \"hi\" \\ bye"}}})"},
      // Text that is not valid UTF-8 is no failure of printing (the library
      // drops the invalid bytes); control characters are escaped.
      {proto::OK, "a\xff\xfe b", R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"a b"}}})"},
      {proto::OK, std::string("a\0\n\x01", 4),
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"a\u0000\n\u0001"}}})"},
      // A code with no declared name is printed as its number.
      {static_cast<proto::StatusCode>(99), "odd",
       R"({"messageType":"UDSRESP","resp":{"status":{"code":99,"message":"odd"}}})"},
      {static_cast<proto::StatusCode>(-2147483647 - 1), "",
       R"({"messageType":"UDSRESP","resp":{"status":{"code":-2147483648,"message":""}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetRespMessage(c.code, c.message), c.json);
  }
}

// The reply is what printing the reply message gives, for every declared code.
TEST(GetRespMessageTest, MatchesThePrintedMessage) {
  // Walks every value the StatusCode enum declares, so a newly declared code is covered without
  // editing the test.
  const google::protobuf::EnumDescriptor* codes = proto::StatusCode_descriptor();
  for (int i = 0; i < codes->value_count(); ++i) {
    const auto code = static_cast<proto::StatusCode>(codes->value(i)->number());
    SCOPED_TRACE(codes->value(i)->name());
    UDSMessage reply;
    reply.set_message_type(proto::UDSRESP);
    reply.mutable_resp()->mutable_status()->set_code(code);
    reply.mutable_resp()->mutable_status()->set_message("say \"hi\"\n");
    // The reference text is the printer's own output for an equivalent message built field by
    // field.
    const auto printed = MessageToJsonString(reply);
    ASSERT_TRUE(printed.first.IsOk());
    EXPECT_EQ(GetRespMessage(code, "say \"hi\"\n"), printed.second);
  }
}

// What a request text reads as: the JSON the message prints afterwards, or a
// failure. The printed form pins compactness, key names and field order.
TEST(JsonStringToMessageTest, RequestTexts) {
  struct Case {
    const char* what;
    std::string text;
    // ok says whether parsing must succeed. printed is the expected output after a successful
    // parse, and empty when parsing must fail.
    bool ok;
    std::string printed;
  };
  // Keys may be in camel or declared form but are case-sensitive. Enum fields take their names in
  // exact case, numbers, numbers inside strings, or integral floats. Unknown keys are dropped at
  // any depth, even 10000 levels down. Refused inputs include: a missing required field, an
  // undeclared value for the type or status code, anything after the object, comments, trailing
  // commas, fractions or overflow in integer fields, bools given as numbers, and repeated map
  // keys. An optional enum with an unknown name or number is left absent. A double past the
  // largest finite value is refused, while a zero with any exponent reads as 0.
  const Case cases[] = {
      {"camel key", R"({"messageType":"GETVERSIONREQ"})", true, R"({"messageType":"GETVERSIONREQ"})"},
      {"declared key", R"({"message_type":"GETVERSIONREQ"})", true, R"({"messageType":"GETVERSIONREQ"})"},
      {"number", R"({"messageType":22})", true, R"({"messageType":"GETVERSIONREQ"})"},
      {"unknown keys skipped at every level",
       R"({"messageType":"GETFLAGREQ","x":[1,{"y":2}],"getFlagReq":{"instanceName":"a","flagName":"b","type":"c","z":true}})",
       true, R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"a","flagName":"b","type":"c"}})"},
      {"white space around", " \n{ \"messageType\" : \"UDSRESP\" }\t\n", true, R"({"messageType":"UDSRESP"})"},
      {"missing type", R"({})", false, ""},
      {"missing type with body", R"({"getFlagReq":{"instanceName":"a","flagName":"b","type":"c"}})", false, ""},
      {"undeclared type number", R"({"messageType":9999})", false, ""},
      {"undeclared type name", R"({"messageType":"NOSUCHTYPE"})", false, ""},
      {"type name in lower case", R"({"messageType":"getversionreq"})", false, ""},
      {"body lacks a required field", R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"a"}})",
       false, ""},
      {"nested required field missing",
       R"({"messageType":"UDSRESP","resp":{"status":{"message":"x"}}})", false, ""},
      {"status code by number", R"({"messageType":"UDSRESP","resp":{"status":{"code":494}}})", true,
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"ETIMEOUT"}}})"},
      {"status code undeclared number", R"({"messageType":"UDSRESP","resp":{"status":{"code":201}}})", false,
       ""},
      {"empty text", "", false, ""},
      {"not json", "hello", false, ""},
      {"truncated", R"({"messageType":"GETVERSIONREQ")", false, ""},
      {"second object", R"({"messageType":"GETVERSIONREQ"}{"messageType":"GETVERSIONREQ"})", false, ""},
      {"array", R"([{"messageType":"GETVERSIONREQ"}])", false, ""},
      {"top-level null", "null", false, ""},
      {"top-level number", "5", false, ""},
      {"NUL after the object", std::string("{\"messageType\":\"GETVERSIONREQ\"}\0", 32), false, ""},
      {"comment", R"({/*c*/"messageType":"GETVERSIONREQ"})", false, ""},
      {"zero with a large exponent under an unknown key", R"({"messageType":"GETVERSIONREQ","x":0.00E+99})", true,
       R"({"messageType":"GETVERSIONREQ"})"},
      {"zero with two exponents", R"({"messageType":"GETVERSIONREQ","x":0e400e1})", false, ""},
      // A number the parser takes whole but that no double holds is refused,
      // never stored as an infinity.
      {"double field beyond range",
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":2e308}})", false, ""},
      {"double field beyond range, negative",
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"setBypassRatio":-1.8e308}})", false, ""},
      {"double field at the largest double",
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":1.7976931348623157e308}})",
       true,
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":1.7976931348623157e+308}})"},
      // Only a well-formed zero with a large exponent reads as 0; a malformed
      // one stays malformed even beside a well-formed one.
      {"malformed zero beside a zero with a large exponent",
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":0e400,"setBypassRatio":00e400}})",
       false, ""},
      {"negative malformed zero beside a zero with a large exponent",
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":0e400,"setBypassRatio":-00.0e400}})",
       false, ""},
      {"zero with a large exponent in a double field",
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":0e400}})", true,
       R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},"getBypassRatio":0}})"},
      {"wrong value type", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":"x"}})",
       false, ""},
      {"int32 overflow", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":4294967296}})",
       false, ""},
      {"invalid utf-8", std::string("{\"messageType\":\"GETFLAGREQ\",\"getFlagReq\":{\"instanceName\":\"\xff\xfe\",\"flagName\":\"b\",\"type\":\"c\"}}"),
       false, ""},
      {"lone surrogate escape", R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"\ud800","flagName":"b","type":"c"}})",
       false, ""},
      {"escaped NUL kept", R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"\u0000a","flagName":"b","type":"c"}})",
       true, R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"\u0000a","flagName":"b","type":"c"}})"},

      // Enumerations.
      {"type number in a string", R"({"messageType":"22"})", true, R"({"messageType":"GETVERSIONREQ"})"},
      {"undeclared type number in a string", R"({"messageType":"9999"})", false, ""},
      {"type as integral float", R"({"messageType":22.0})", true, R"({"messageType":"GETVERSIONREQ"})"},
      {"type name with a blank", R"({"messageType":" GETVERSIONREQ"})", false, ""},
      {"type name in camel case", R"({"messageType":"getVersionReq"})", false, ""},
      {"type null", R"({"messageType":null})", false, ""},
      {"type key in another case is unknown", R"({"MessageType":"GETVERSIONREQ"})", false, ""},
      {"optional enum, unknown name: absent",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"daemonState":"BOGUS"}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true}})"},
      {"optional enum, undeclared number: absent and never printed",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"daemonState":99}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true}})"},
      {"optional enum, number in a string",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"daemonState":"3"}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"daemonState":"kFrozen"}})"},

      // Numbers and booleans.
      {"uint64 as string", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"generation":"18446744073709551615"}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"generation":"18446744073709551615"}})"},
      {"uint64 as number", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"generation":123}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"generation":"123"}})"},
      {"uint64 overflow in a string", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"generation":"18446744073709551616"}})",
       false, ""},
      {"uint64 negative", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"generation":"-1"}})",
       false, ""},
      {"int32 as string", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":"12"}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":12}})"},
      {"int32 with exponent", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":1e3}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":1000}})"},
      {"int32 fraction", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":1.5}})",
       false, ""},
      {"bool as string", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":"true"}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true}})"},
      {"bool as number", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":1}})",
       false, ""},
      {"string as number", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":5,"isExistMountpoint":true}})",
       false, ""},

      // Fields given twice, null, lists and maps.
      {"type given twice: the last wins", R"({"messageType":"GETVERSIONREQ","messageType":"UDSRESP"})", true,
       R"({"messageType":"UDSRESP"})"},
      {"declared and camel key: the last wins", R"({"message_type":"GETVERSIONREQ","messageType":"UDSRESP"})",
       true, R"({"messageType":"UDSRESP"})"},
      {"body given twice: merged", R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK"}},"resp":{"status":{"code":"ETIMEOUT","message":"m"}}})",
       true, R"({"messageType":"UDSRESP","resp":{"status":{"code":"ETIMEOUT","message":"m"}}})"},
      {"body given twice: each must be complete",
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK"}},"resp":{"status":{"message":"m"}}})", false, ""},
      {"null body is absent", R"({"messageType":"GETVERSIONREQ","getFlagReq":null})", true,
       R"({"messageType":"GETVERSIONREQ"})"},
      {"list element lacks a required field",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"mountInfo":[{"instanceName":"x","vip":"v"}]}})",
       false, ""},
      {"single object for a list",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"mountInfo":{"instanceName":"x","vip":"v","mountpoint":"m"}}})",
       true, R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"mountInfo":[{"instanceName":"x","vip":"v","mountpoint":"m"}]}})"},
      {"map key given twice",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"mountInfo":[{"instanceName":"x","vip":"v","mountpoint":"m","envs":{"K":"1","K":"2"}}]}})",
       false, ""},

      // The library's reader alone would take these departures from JSON.
      {"trailing comma", R"({"messageType":"GETVERSIONREQ",})", false, ""},
      {"single quotes", R"({'messageType':'GETVERSIONREQ'})", false, ""},
      {"unquoted key", R"({messageType:"GETVERSIONREQ"})", false, ""},
      {"deeply nested unknown value",
       R"({"messageType":"GETVERSIONREQ","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}", true,
       R"({"messageType":"GETVERSIONREQ"})"},
  };
  for (const auto& c : cases) {
    UDSMessage msg;
    Error err = JsonStringToMessage(c.text, &msg);
    EXPECT_EQ(err.IsOk(), c.ok) << c.what;
    // Every refusal must be kInvalidArgument. The printing checks do not apply to failed cases.
    if (!c.ok) {
      EXPECT_EQ(err, Error::kInvalidArgument) << c.what;
      continue;
    }
    // When parsing failed against expectation, the check above has already reported it, so
    // printing is skipped.
    if (!err.IsOk()) continue;
    auto printed = MessageToJsonString(msg);
    EXPECT_TRUE(printed.first.IsOk()) << c.what;
    EXPECT_EQ(printed.second, c.printed) << c.what;
  }
}

TEST(JsonStringToMessageTest, MessageIsClearedBeforeFilling) {
  UDSMessage msg;
  msg.set_message_type(proto::GETFLAGREQ);
  msg.mutable_get_flag_req()->set_instance_name("old");
  // Parsing starts from an empty message, so the old get_flag_req is gone after a text that names
  // no such body.
  ASSERT_TRUE(JsonStringToMessage(R"({"messageType":"GETVERSIONREQ"})", &msg).IsOk());
  EXPECT_FALSE(msg.has_get_flag_req());
}

TEST(JsonStringToMessageTest, FailureLineHoldsTheTextWithCredentialsMasked) {
  // Resetting the limits makes this failure the first of its interval, so it is logged.
  ProcessRequestLines().Reset();
  testing_support::LogCapture logs;
  UDSMessage msg;
  // Holds an access key and a secret in an options-like string, plus an escaped newline that must
  // stay two characters in the log.
  const std::string text =
      R"({"messageType":"NOSUCHTYPE","x":"opts=access_key_id=AK1,secret_access_key=SK1\n"})";
  ASSERT_EQ(JsonStringToMessage(text, &msg), Error::kInvalidArgument);
  const auto lines = logs.Matching("JsonStringToMessage failed, data: ", google::GLOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 returns 0 only when the line starts with the prefix, and the prefix
  // shows both credential values replaced by ***.
  EXPECT_EQ(lines[0].rfind(
                R"(JsonStringToMessage failed, data: {"messageType":"NOSUCHTYPE","x":"opts=access_key_id=***,secret_access_key=***\n"}, status: )",
                0),
            0u)
      << lines[0];
  // The raw secret appears nowhere in the line.
  EXPECT_EQ(lines[0].find("SK1"), std::string::npos);
}

// Each source keeps its own lines: requests sent flat out hold back more
// lines about requests, never the line about a file or a reply that does
// not read.
TEST(JsonStringToMessageTest, EachSourceHasALimitOfItsOwn) {
  const struct {
    const char* what;
    JsonSource source;
  } sources[] = {
      {"a file the daemon reads", JsonSource::kFile},
      {"a reply of a mount keeper", JsonSource::kReply},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.what);
    ProcessRequestLines().Reset();
    testing_support::LogCapture logs;
    UDSMessage msg;
    // A hundred failures from the default source use up its interval after the first logged line.
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(JsonStringToMessage("request " + std::to_string(i), &msg), Error::kInvalidArgument);
    }
    ASSERT_EQ(logs.Count("JsonStringToMessage failed, data: request "), 1u);
    // A failure from a file or a reply is still logged, because that source has a limit of its
    // own.
    ASSERT_EQ(JsonStringToMessage("their own text", &msg, c.source), Error::kInvalidArgument);
    EXPECT_EQ(logs.Count("JsonStringToMessage failed, data: their own text, status: "), 1u);
    // And the other way round: their line held back holds back no request's.
    ASSERT_EQ(JsonStringToMessage("their second text", &msg, c.source), Error::kInvalidArgument);
    EXPECT_EQ(logs.Count("their second text"), 0u);
    // Resetting only the unparsable limit lets requests log again, while the other source's limit
    // stays used up.
    ProcessRequestLines().unparsable.Reset();
    ASSERT_EQ(JsonStringToMessage("a later request", &msg), Error::kInvalidArgument);
    EXPECT_EQ(logs.Count("JsonStringToMessage failed, data: a later request"), 1u);
  }
}

// The reader's status may carry a raw window of the input: it never reaches
// the log line, which stays one line and shows no credential.
TEST(JsonStringToMessageTest, FailureLineKeepsNoRawInputWindow) {
  // The cases are a text with a NUL, a newline and an escape sequence after the object, a text cut
  // off inside a secret, and a text with a secret and an extra closing brace. The explicit length
  // of 37 keeps the 31-byte object, the NUL and the five bytes after it.
  const std::string cases[] = {
      std::string("{\"messageType\":\"GETVERSIONREQ\"}\0\n\x1b[2J", 37),
      R"({"messageType":"CHECKMOUNTREQ","checkMountReq":{"opts":"rw,secret_access_key=SECRETVALUE1234)",
      "{\"messageType\":\"GETVERSIONREQ\",\"x\":\"secret_access_key=SECRETVALUE1234\"}}",
  };
  for (const auto& text : cases) {
    // Each case's line is the first of its interval.
    ProcessRequestLines().Reset();
    testing_support::LogCapture logs;
    UDSMessage msg;
    ASSERT_EQ(JsonStringToMessage(text, &msg), Error::kInvalidArgument) << text;
    const auto lines = logs.Matching("JsonStringToMessage failed, data: ", google::GLOG_ERROR);
    ASSERT_EQ(lines.size(), 1u) << text;
    const std::string& line = lines[0];
    EXPECT_EQ(line.find("SECRETVALUE"), std::string::npos) << line;
    // There is no caret and no byte below 0x20 or equal to DEL, so the line stays one printable
    // line.
    EXPECT_EQ(line.find('^'), std::string::npos) << line;
    for (char c : line) {
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
    }
    // The status code's name is still given after the data.
    EXPECT_NE(line.find(", status: INVALID_ARGUMENT:"), std::string::npos) << line;
  }
}

TEST(MessageToJsonStringTest, PresenceDecidesWhatIsPrinted) {
  UDSMessage empty;
  // Status has a required field unset, so the printer refuses and returns empty text.
  auto r = MessageToJsonString(proto::Status());
  // A message lacking a required field is refused rather than printed.
  EXPECT_EQ(r.first, Error::kInvalidArgument);
  EXPECT_EQ(r.second, "");
  r = MessageToJsonString(empty);
  EXPECT_EQ(r.first, Error::kInvalidArgument);

  proto::MountKeeperHeartbeatReq hb;
  // Fields set explicitly to their defaults are printed, because what matters is presence. An
  // unset field would be left out.
  hb.set_instance_name("");
  hb.set_is_exist_mountpoint(false);
  hb.set_pid(0);
  r = MessageToJsonString(hb);
  ASSERT_TRUE(r.first.IsOk());
  EXPECT_EQ(r.second, R"({"instanceName":"","isExistMountpoint":false,"pid":0})");

  proto::StartMountKeeperReq start;
  // A message with no field set prints as an empty object.
  r = MessageToJsonString(start);
  ASSERT_TRUE(r.first.IsOk());
  EXPECT_EQ(r.second, "{}");

  // 64-bit integers are decimal strings; maps are objects.
  proto::MountInfo info;
  info.set_instance_name("nevo");
  info.set_vip("v");
  info.set_mountpoint("/mnt/a");
  (*info.mutable_envs())["K"] = "V";
  r = MessageToJsonString(info);
  ASSERT_TRUE(r.first.IsOk());
  EXPECT_EQ(r.second, R"({"instanceName":"nevo","vip":"v","mountpoint":"/mnt/a","envs":{"K":"V"}})");
  // Setting generation appends it after pid, in field order, as the full 20-digit value in quotes.
  hb.set_generation(18446744073709551615ull);
  r = MessageToJsonString(hb);
  EXPECT_EQ(r.second, R"({"instanceName":"","isExistMountpoint":false,"pid":0,"generation":"18446744073709551615"})");
}

TEST(MessageToJsonStringTest, RoundTripKeepsEveryPresentField) {
  UDSMessage msg;
  msg.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
  auto* hb = msg.mutable_mountkeeper_heartbeat_req();
  hb->set_instance_name("obx");
  hb->set_is_exist_mountpoint(true);
  hb->set_daemon_state(proto::kFrozen);
  auto* m = hb->add_mount_info();
  m->set_instance_name("obx");
  m->set_vip("1.2.3.4");
  // The mountpoint holds quotes, which must survive escaping and reading back.
  m->set_mountpoint("/mnt/\"q\"");
  auto printed = MessageToJsonString(msg);
  ASSERT_TRUE(printed.first.IsOk());
  UDSMessage back;
  ASSERT_TRUE(JsonStringToMessage(printed.second, &back).IsOk());
  // Equal serialized bytes show that the round trip neither lost nor added anything.
  EXPECT_EQ(back.SerializeAsString(), msg.SerializeAsString());
}

// The reader and printer keep every result of the converter they replaced
// (protobuf's, behind a well-formedness check), including its odd ones:
// these texts pin the rules the fuzz target found or probed.
TEST(JsonDifferentialTest, ReadingMatchesTheConverter) {
  // Openings that the cases complete. hb is a heartbeat request with its required fields. mi
  // starts a mount info list with one complete element. bp, lr and tr open response or report
  // bodies whose numeric, list and map fields the cases probe.
  const std::string hb =
      R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,)";
  const std::string mi = R"("mountInfo":[{"instanceName":"x","vip":"v","mountpoint":"m")";
  const std::string bp = R"({"messageType":"UDSRESP","bypassCacheRsp":{"status":{"code":"OK"},)";
  const std::string lr = R"({"messageType":"UDSRESP","lockRecoveryRsp":{"status":{"code":"OK"},)";
  const std::string tr = R"({"messageType":"UDSRESP","mountTraceReportReq":{)";
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text probes one rule. The topics are strings read as numbers or bools; signs, blanks,
  // exponents and negative zero; doubles at and past their range; zeros with large exponents;
  // nested and repeated lists; maps given odd values; empty keys; messages given twice or as the
  // wrong kind; byte order marks; surrogates; deep nesting; and malformed UTF-8. The test only
  // asks that acceptance and the parsed result agree with the oracle, not what either one is.
  const Case cases[] = {
      {"int from text with sign", hb + R"("pid":"+5"}})"},
      {"int from text with exponent", hb + R"("pid":"1e3"}})"},
      {"int from text with blank", hb + R"("pid":" 5"}})"},
      {"int from text with tab", hb + R"("pid":"\t5"}})"},
      {"int from negative zero", hb + R"("pid":-0.0}})"},
      {"int from bool", hb + R"("pid":true}})"},
      {"int null", hb + R"("pid":null}})"},
      {"int in a list", hb + R"("pid":[5]}})"},
      {"uint64 from negative zero text", hb + R"("generation":"-0"}})"},
      {"uint64 from 2^64 as double", hb + R"("generation":1.8446744073709552e19}})"},
      {"uint64 from largest double below 2^64", hb + R"("generation":1.8446744073709550e19}})"},
      {"bool words", hb + R"("isExistMountpoint":"No"}})"},
      {"bool word with blank", hb + R"("isExistMountpoint":" yes"}})"},
      {"bool null keeps the earlier value", hb + R"("isExistMountpoint":null}})"},
      {"enum number text with blank", hb + R"("daemonState":" 3"}})"},
      {"enum number text with sign", hb + R"("daemonState":"+3"}})"},
      {"enum undeclared number text", hb + R"("daemonState":"99"}})"},
      {"enum fraction", hb + R"("daemonState":3.5}})"},
      {"enum beyond int32", hb + R"("daemonState":4294967298}})"},
      {"enum undeclared number kept unknown", hb + R"("daemonState":99}})"},
      {"enum name in another case", hb + R"("daemonState":"KFROZEN"}})"},
      {"string from number", hb + R"("processName":5}})"},
      {"list null element", hb + R"("mountInfo":[null]}})"},
      {"nested lists flatten", lr + R"("pids":[1,[2,[3]],"4"]}})"},
      {"nested lists closed before later keys", lr + R"("pids":[[1],[[2],[]],3],"x":[[4]],"pids":[[[5]]]}})"},
      {"nested lists of messages",
       hb + R"("mountInfo":[[{"instanceName":"x","vip":"v","mountpoint":"m"}],[[{"instanceName":"y","vip":"w","mountpoint":"n"}]]]}})"},
      {"nested lists with a failing element", lr + R"("pids":[[1],[[{}]]]}})"},
      {"single value for a list", lr + R"("pids":5}})"},
      {"object in a scalar list", lr + R"("pids":[{}]}})"},
      {"list given twice appends", lr + R"("pids":[1],"pids":[2]}})"},
      {"map null value", hb + mi + R"(,"envs":{"K":null}}]}})"},
      {"map number value", hb + mi + R"(,"envs":{"K":5}}]}})"},
      {"map list value", hb + mi + R"(,"envs":{"K":["a"]}}]}})"},
      {"map as list", hb + mi + R"(,"envs":[]}]}})"},
      {"map empty key", hb + mi + R"(,"envs":{"":"b"}}]}})"},
      {"map given twice", hb + mi + R"(,"envs":{"K":"1"},"envs":{"K":"2"}}]}})"},
      {"int64 map values", tr + R"("phaseLatencyUs":{"a":"5","b":null,"c":-0,"d":1e3}}})"},
      {"int64 map value text with exponent", tr + R"("phaseLatencyUs":{"e":"1e3"}}})"},
      {"int64 lowest as double", tr + R"("totalLatencyUs":-9.2233720368547758e18}})"},
      {"int64 2^63 as double", tr + R"("totalLatencyUs":9.2233720368547758e18}})"},
      {"double words", bp + R"("getBypassRatio":"-Infinity","setBypassRatio":"NaN"}})"},
      {"double C words", bp + R"("getBypassRatio":"inf"}})"},
      {"double hex text", bp + R"("getBypassRatio":"0x10"}})"},
      {"double text with tab", bp + R"("getBypassRatio":"1\t"}})"},
      {"double text cut at NUL", bp + R"("getBypassRatio":"1\u0000x"}})"},
      {"double text beyond range", bp + R"("getBypassRatio":"1e400"}})"},
      {"double text below range", bp + R"("getBypassRatio":"1e-400"}})"},
      {"double from large integer", bp + R"("getBypassRatio":9007199254740993}})"},
      {"number beyond double range", hb + R"("x":1e400}})"},
      {"zero with a large exponent", bp + R"("getBypassRatio":-0e400,"setBypassRatio":0.00E+999}})"},
      {"zero with a large exponent, elsewhere malformed", bp + R"("getBypassRatio":0e400,"x":0.e5}})"},
      {"zero with a large exponent beside an infinite number", bp + R"("getBypassRatio":0e400,"x":1e400}})"},
      {"malformed zeros", bp + R"("getBypassRatio":00e400}})"},
      {"malformed zero beside a zero with a large exponent", bp + R"("getBypassRatio":0e400,"setBypassRatio":00e400}})"},
      {"malformed zero under an unknown key beside a zero with a large exponent",
       hb + R"("x":-0e999,"y":[00e400]}})"},
      {"double field beyond range", bp + R"("getBypassRatio":2e308}})"},
      {"double field beyond range, negative", bp + R"("setBypassRatio":-1.8e308}})"},
      {"zeros with exponents", bp + R"("getBypassRatio":0.00E+99,"setBypassRatio":0e38}})"},
      {"negative zero with a negative exponent", bp + R"("getBypassRatio":-0e-23}})"},
      {"zeros with exponents below the subnormals", bp + R"("getBypassRatio":0e-324,"setBypassRatio":0e-325}})"},
      {"zero with an exponent in an int field", hb + R"("pid":0e38,"generation":0.0e-330}})"},
      {"zero with an exponent under an unknown key", R"({"messageType":"GETVERSIONREQ","x":0.00E+99})"},
      {"zero with two exponents", bp + R"("getBypassRatio":0e400e1}})"},
      {"zero with two exponents in a list", hb + R"("x":[0e400e1]}})"},
      {"negative zero with two exponents", bp + R"("getBypassRatio":-0.0e999e-3}})"},
      {"zero with a large exponent glued to a name", bp + R"("getBypassRatio":0e400true}})"},
      {"zero with a large exponent in a list", hb + R"("x":[0e400, -0E+500 ,0.0e309]}})"},
      {"smallest subnormal", bp + R"("getBypassRatio":4.9406564584124654e-324}})"},
      {"largest double", bp + R"("getBypassRatio":1.7976931348623157e308}})"},
      {"int64 lowest", tr + R"("totalLatencyUs":-9223372036854775808}})"},
      {"int64 below lowest", tr + R"("totalLatencyUs":-9223372036854775809}})"},
      {"uint64 beyond 64 bits", hb + R"("generation":18446744073709551616}})"},
      {"negative zero integer in a uint64 field", hb + R"("generation":-0}})"},
      {"integer of 400 digits", bp + R"("getBypassRatio":1)" + std::string(399, '0') + "}}"},
      {"fraction of 2000 digits", bp + R"("getBypassRatio":0.)" + std::string(2000, '3') + "}}"},
      {"number beyond range beside a fraction", tr + R"("x":-0.223372035476214741e383648,"y":-0.00001230}})"},
      {"empty key at the top", R"({"":1,"messageType":"UDSRESP"})"},
      {"empty key in a nested message", R"({"messageType":"UDSRESP","resp":{"":1,"status":{"code":"OK"}}})"},
      {"empty key under unknown key", hb + R"("x":{"":5}}})"},
      {"empty key in a list element names the list",
       hb + mi + R"(,"":{"instanceName":"y","vip":"v","mountpoint":"m"}}]}})"},
      {"empty key in a list element with a plain value", hb + mi + R"(,"":5}]}})"},
      {"required enum with an unknown name, given before",
       R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK"}},"resp":{"status":{"code":"ETIKEOUT","message":"m"}}})"},
      {"required enum with an unknown name only", R"({"messageType":"UDSRESP","resp":{"status":{"code":"ETIKEOUT"}}})"},
      {"message as list", R"({"messageType":"UDSRESP","resp":[{"status":{"code":"OK"}}]})"},
      {"message as text", R"({"messageType":"UDSRESP","resp":"x"})"},
      {"message null after a value", R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK"}},"resp":null})"},
      {"byte order mark", "\xef\xbb\xbf{\"messageType\":\"UDSRESP\"}"},
      {"lone low surrogate under unknown key", R"({"messageType":"UDSRESP","x":"\udc00"})"},
      {"surrogate pair", R"({"messageType":"UDSRESP","x":"\ud800\udc00"})"},
      {"objects 100 deep", R"({"messageType":"UDSRESP","x":)" + [] {
         // The outer object plus 99 nested ones make 100 levels. The next case adds one more level
         // to probe the depth at which parsing might change.
         std::string s;
         for (int i = 0; i < 99; ++i) s += R"({"a":)";
         return s + "1" + std::string(99, '}');
       }() + "}"},
      {"objects 101 deep", R"({"messageType":"UDSRESP","x":)" + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += R"({"a":)";
         return s + "1" + std::string(100, '}');
       }() + "}"},
      {"lists 20000 deep", lr + R"("pids":)" + std::string(20000, '[') + "1" + std::string(20000, ']') + "}}"},
      // Longer than the reading buffers kept per thread: the cases after it
      // read with fresh ones.
      {"lists 40000 deep, then a sibling list",
       lr + R"("pids":)" + std::string(40000, '[') + "1" + std::string(40000, ']') + R"(,"pids":[2,[3]]}})"},
      {"white space after", "{\"messageType\":\"UDSRESP\"} \r\n\t"},
      {"overlong UTF-8", "{\"messageType\":\"UDSRESP\",\"x\":\"\xc0\x80\"}"},
      {"encoded surrogate", "{\"messageType\":\"UDSRESP\",\"x\":\"\xed\xa0\x80\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UDSMessage ours;
    UDSMessage theirs;
    // Our reader and the oracle must agree on whether the text is accepted.
    const bool ours_ok = JsonStringToMessage(c.text, &ours).IsOk();
    ASSERT_EQ(ours_ok, testing_support::OracleJsonToMessage(c.text, &theirs));
    if (!ours_ok) continue;
    // When both accept, the two parsed messages must give the same canonical bytes.
    EXPECT_EQ(testing_support::CanonicalBytes(ours), testing_support::CanonicalBytes(theirs));
  }
}

// Printing escapes what the converter escaped and drops malformed UTF-8 the
// way it did.
TEST(JsonDifferentialTest, PrintedTextMatchesTheConverter) {
  // Prints a Status whose message is the given text, once with each printer, and returns ours
  // first.
  auto print_both = [](const std::string& text) {
    proto::Status status;
    status.set_code(proto::OK);
    status.set_message(text);
    std::string theirs;
    // The oracle fills theirs and returns whether it could print.
    EXPECT_TRUE(testing_support::OracleMessageToJson(status, &theirs));
    auto ours = MessageToJsonString(status);
    EXPECT_TRUE(ours.first.IsOk());
    return std::make_pair(ours.second, theirs);
  };
  // Encodes a code point as UTF-8 in one to four bytes, chosen by range. For example, 0xE9 becomes
  // 0xC3 0xA9: 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 & 0x3F).
  auto encode = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
  };
  // Every code point of the planes where escapes live, 64 at a time.
  std::vector<std::pair<uint32_t, uint32_t>> ranges = {{0, 0xd7ff}, {0xe000, 0xffff}, {0x1d100, 0x1d1ff},
                                                        {0xe0000, 0xe00ff}, {0x10fff0, 0x10ffff}};
  // The range 0xd800 to 0xdfff is left out: those are surrogates, which valid UTF-8 cannot carry.
  for (const auto& range : ranges) {
    // Each message holds a batch of 64 code points, which keeps the number of prints down, and a
    // failure names the first code point of its batch. The last batch of a range stops at the
    // range's end.
    for (uint32_t start = range.first; start <= range.second; start += 64) {
      std::string text;
      for (uint32_t cp = start; cp < start + 64 && cp <= range.second; ++cp) text += encode(cp);
      const auto printed = print_both(text);
      ASSERT_EQ(printed.first, printed.second) << "code points from " << start;
    }
  }
  // Each byte string is invalid UTF-8 in a different way, and both printers must drop or keep the
  // same bytes.
  const std::string malformed[] = {
      "a\xff" "b", "a\xc3" "b", "a\xc3", "a\xe2\x82" "b", "a\xe2\x82", "a\xc0\x80" "b", "a\xc1\x81" "b",
      "a\xed\xa0\x80" "b", "a\xf4\x90\x80\x80" "b", "a\xf5\x80\x80\x80" "b", "a\x80" "b", "a\xc3\xc3\xa9" "b",
      "a\xe2(\xa1" "b", "a\xf0\x9f\x98" "b", "a\xc3\"b", "\xf8\x88\x80\x80\x80",
  };
  for (const auto& text : malformed) {
    const auto printed = print_both(text);
    EXPECT_EQ(printed.first, printed.second);
  }
  // Doubles whose shortest text, exponent form, sign or subnormal value could differ between the
  // two printers.
  const double doubles[] = {0.1, 1e20, 1e21, 1.5e-7, -0.0, 123456789012345678.0, 1.0 / 3, 5e-324, 1.7976931348623157e308};
  for (double d : doubles) {
    // The status code is required, so it is set before the double under test.
    proto::BypassCacheRsp rsp;
    rsp.mutable_status()->set_code(proto::OK);
    rsp.set_get_bypass_ratio(d);
    std::string theirs;
    ASSERT_TRUE(testing_support::OracleMessageToJson(rsp, &theirs));
    EXPECT_EQ(MessageToJsonString(rsp).second, theirs) << d;
  }
}

// The type descriptions are cached process-wide; threads that meet a type for
// the first time together must all get it right.
TEST(JsonConcurrencyTest, ThreadsConvertEveryKindAtOnce) {
  // One text per kind, each already in printed form, so a correct round trip reproduces it
  // exactly.
  const std::vector<std::string> texts = {
      R"({"messageType":"GETVERSIONREQ"})",
      R"({"messageType":"UDSRESP","resp":{"status":{"code":"ETIMEOUT","message":"m"}}})",
      R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"a","flagName":"b","type":"c"}})",
      R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"mountInfo":[{"instanceName":"x","vip":"v","mountpoint":"m","envs":{"K":"V"}}],"daemonState":"kFrozen","generation":"7"}})",
      R"({"messageType":"SETDAEMONSTATE","setStateReq":{"state":"kRunning"}})",
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Thread t starts at text t mod 5, so every kind is met for the first time by several threads
    // in parallel.
    threads.emplace_back([&texts, &wrong, t] {
      for (int round = 0; round < 40; ++round) {
        const std::string& text = texts[(t + round) % texts.size()];
        UDSMessage msg;
        if (!JsonStringToMessage(text, &msg).IsOk()) {
          ++wrong;
          continue;
        }
        auto printed = MessageToJsonString(msg);
        // A failed parse, a failed print or any difference from the input counts as wrong. The
        // atomic counter lets every thread add to it without a lock.
        if (!printed.first.IsOk() || printed.second != text) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
