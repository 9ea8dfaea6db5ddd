/*
 * Checks that PoolReplyJson gives byte-for-byte the same text as common::MessageToJsonString for
 * every reply kind the pool sends. It also checks that PoolHeartbeatReply equals
 * common::GetRespMessage with the code's own name as the message. Replies are built by hand
 * through the generated proto setters. One helper fills in acquire replies and leaves pid and
 * socket unset unless the code is OK.
 */
#include "mountwarden/pool_reply_json.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace mirafs {
namespace mountwarden {
namespace {

// On a non-OK code, pid and uds_path stay unset, so the refused case checks that absent fields are
// left out the same way.
proto::UDSMessage Acquired(proto::StatusCode code, int pid, const std::string& uds) {
  proto::UDSMessage m;
  m.set_message_type(proto::ACQUIREDAEMONRSP);
  auto* rsp = m.mutable_acquire_daemon_rsp();
  rsp->mutable_status()->set_code(code);
  rsp->mutable_status()->set_message(proto::StatusCode_Name(code));
  if (code == proto::OK) {
    rsp->set_pid(pid);
    rsp->set_uds_path(uds);
  }
  return m;
}

TEST(PoolReplyJsonTest, SameTextAsTheGeneralConversion) {
  struct Case {
    const char* what;
    proto::UDSMessage reply;
  };
  // The paths with quotes, backslashes, markup, control bytes, non-ASCII and invalid UTF-8 check
  // that string escaping matches the general conversion exactly.
  std::vector<Case> cases = {
      {"acquired", Acquired(proto::OK, 1234, "/tmp/mwX/work/nevo/nevo-03/socket/mountkeeper_nevo.socket")},
      {"negative pid", Acquired(proto::OK, -5, "/a")},
      {"refused", Acquired(proto::ETIMEOUT, 0, "")},
      {"path with a quote and a backslash", Acquired(proto::OK, 1, "/a\"b\\c")},
      {"path with markup characters", Acquired(proto::OK, 1, "/a<b>&c='d'")},
      {"path with a control character", Acquired(proto::OK, 1, "/a\nb\x01")},
      {"path not ASCII", Acquired(proto::OK, 1, "/\xc3\xa9t\xc3\xa9")},
      {"path not UTF-8", Acquired(proto::OK, 1, "/\xff")},
  };
  proto::UDSMessage lookup;
  lookup.set_message_type(proto::GETDAEMONFROMMPRSP);
  lookup.mutable_get_daemon_from_mp_rsp()->mutable_status()->set_code(proto::OK);
  lookup.mutable_get_daemon_from_mp_rsp()->mutable_status()->set_message("OK");
  lookup.mutable_get_daemon_from_mp_rsp()->set_uds_path("/run/x.sock");
  cases.push_back({"lookup", lookup});
  proto::UDSMessage release;
  release.set_message_type(proto::RELEASEDAEMONRSP);
  release.mutable_release_daemon_rsp()->mutable_status()->set_code(proto::EBADDATA);
  release.mutable_release_daemon_rsp()->mutable_status()->set_message("EBADDATA");
  cases.push_back({"release", release});
  proto::UDSMessage state;
  state.set_message_type(proto::GETPOOLSTATERSP);
  auto* rsp = state.mutable_pool_state_rsp();
  rsp->mutable_status()->set_code(proto::OK);
  rsp->mutable_status()->set_message("OK");
  rsp->set_ready(false);
  rsp->set_all_healthy(true);
  // instance_state_json is a string field, so its JSON text is compared as an escaped string and
  // not as nested objects.
  rsp->set_instance_state_json(R"({"busy":0,"by_combination":{"nevo":{"busy":1}},"idle":2})");
  cases.push_back({"state", state});
  proto::UDSMessage other;
  // UDSRESP is none of the four pool reply types and checks the fallback path.
  other.set_message_type(proto::UDSRESP);
  other.mutable_resp()->mutable_status()->set_code(proto::INVALIDARGUMENT);
  other.mutable_resp()->mutable_status()->set_message("INVALIDARGUMENT");
  cases.push_back({"other type", other});
  // Copies the release reply and then clears its status message, so an unset message is compared
  // too.
  proto::UDSMessage no_message = release;
  no_message.mutable_release_daemon_rsp()->mutable_status()->clear_message();
  cases.push_back({"status without message", no_message});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // MessageToJsonString returns a pair, and only its text part is compared.
    EXPECT_EQ(PoolReplyJson(c.reply), common::MessageToJsonString(c.reply).second);
  }
}

TEST(PoolReplyJsonTest, HeartbeatRepliesCarryTheCodeName) {
  for (proto::StatusCode code : {proto::OK, proto::EFENCED, proto::INVALIDARGUMENT, proto::ETIMEOUT}) {
    SCOPED_TRACE(proto::StatusCode_Name(code));
    EXPECT_EQ(PoolHeartbeatReply(code), common::GetRespMessage(code, proto::StatusCode_Name(code)));
  }
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
