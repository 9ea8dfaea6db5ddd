#include <string>

#include <gtest/gtest.h>

#include "common/json.h"

namespace mirafs {
namespace common {
namespace {

using proto::UDSMessage;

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetRespMessage(c.code, c.message), c.json);
  }
}

// What a request text reads as: the JSON the message prints afterwards, or a
// failure. The printed form pins compactness, key names and field order.
TEST(JsonStringToMessageTest, RequestTexts) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string printed;
  };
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
      {"wrong value type", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":"x"}})",
       false, ""},
      {"int32 overflow", R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"a","isExistMountpoint":true,"pid":4294967296}})",
       false, ""},
      {"invalid utf-8", std::string("{\"messageType\":\"GETFLAGREQ\",\"getFlagReq\":{\"instanceName\":\"\xff\xfe\",\"flagName\":\"b\",\"type\":\"c\"}}"),
       false, ""},
  };
  for (const auto& c : cases) {
    UDSMessage msg;
    Error err = JsonStringToMessage(c.text, &msg);
    EXPECT_EQ(err.IsOk(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(err, Error::kInvalidArgument) << c.what;
      continue;
    }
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
  ASSERT_TRUE(JsonStringToMessage(R"({"messageType":"GETVERSIONREQ"})", &msg).IsOk());
  EXPECT_FALSE(msg.has_get_flag_req());
}

TEST(MessageToJsonStringTest, PresenceDecidesWhatIsPrinted) {
  UDSMessage empty;
  auto r = MessageToJsonString(proto::Status());
  // A message lacking a required field is refused rather than printed.
  EXPECT_EQ(r.first, Error::kInvalidArgument);
  EXPECT_EQ(r.second, "");
  r = MessageToJsonString(empty);
  EXPECT_EQ(r.first, Error::kInvalidArgument);

  proto::MountKeeperHeartbeatReq hb;
  hb.set_instance_name("");
  hb.set_is_exist_mountpoint(false);
  hb.set_pid(0);
  r = MessageToJsonString(hb);
  ASSERT_TRUE(r.first.IsOk());
  EXPECT_EQ(r.second, R"({"instanceName":"","isExistMountpoint":false,"pid":0})");

  proto::StartMountKeeperReq start;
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
  m->set_mountpoint("/mnt/\"q\"");
  auto printed = MessageToJsonString(msg);
  ASSERT_TRUE(printed.first.IsOk());
  UDSMessage back;
  ASSERT_TRUE(JsonStringToMessage(printed.second, &back).IsOk());
  EXPECT_EQ(back.SerializeAsString(), msg.SerializeAsString());
}

}  // namespace
}  // namespace common
}  // namespace mirafs
