/*
 * Tests the get-flag, set-flag and version request handlers against FakeFlags, which is passed in
 * as lookup, list and setter functions so that no real flag changes. Replies come back as JSON
 * text, and Parse turns them into UDSMessage so codes, status messages and flag info can be
 * compared. Refusals are logged through the shared ProcessRequestLines state, which writes one
 * line per kind in each interval. The tests therefore Reset it before capturing the log, so that a
 * line held back by an earlier test cannot shift the counts.
 */
#include "common/flag_request.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/log_mask.h"
#include "common/request_lines.h"
#include "common/version.h"
#include "tests/support/log_capture.h"

namespace mirafs {
namespace common {
namespace {

using mirafs::testing_support::LogCapture;

// A small flag registry standing in for the flags library.
class FakeFlags {
 public:
  // Registers six string flags whose current and default values are equal. Only "checked" claims a
  // validator, so only "checked" can be set without force. The last four carry the names that
  // ProtectedFlagsAreNeverSet expects the handler to refuse.
  FakeFlags() {
    Add("plain", false, "1");
    Add("checked", true, "a");
    Add("flagfile", false, "");
    Add("fromenv", false, "");
    Add("tryfromenv", false, "");
    Add("undefok", false, "");
  }

  // Copies the stored info out and returns false for unknown names. The lambda captures this, so
  // it must not outlive the FakeFlags.
  FlagLookup Lookup() {
    return [this](const char* name, gflags::CommandLineFlagInfo* info) {
      auto it = flags_.find(name);
      if (it == flags_.end()) return false;
      *info = it->second;
      return true;
    };
  }
  // Appends in std::map key order, which is why GetFlag's full listing comes out alphabetical.
  FlagList List() {
    return [this](std::vector<gflags::CommandLineFlagInfo>* out) {
      for (const auto& entry : flags_) out->push_back(entry.second);
    };
  }
  // Refuses the value "bad"; otherwise sets the flag.
  FlagSetter Setter() {
    // Records every call, even a refused one, so tests can tell whether the handler reached the
    // setter. The empty string returned for "bad" is what the "refused value" case sees as EBADREQ
    // "invalid value".
    return [this](const char* name, const char* value) -> std::string {
      set_calls_.push_back(name);
      if (std::string(value) == "bad") return std::string();
      flags_[name].current_value = value;
      // A later get of this flag would then report is_default false.
      flags_[name].is_default = false;
      return std::string(name) + " set to " + value + "\n";
    };
  }

  const std::vector<std::string>& set_calls() const { return set_calls_; }
  // operator[] inserts an empty entry for a name not registered, which is why this accessor is not
  // const.
  const std::string& value(const std::string& name) { return flags_[name].current_value; }

 private:
  // The validator argument only sets has_validator_fn; no validator function exists and flag_ptr
  // stays null.
  void Add(const std::string& name, bool validator, const std::string& value) {
    gflags::CommandLineFlagInfo info;
    info.name = name;
    info.type = "string";
    info.description = "about " + name;
    info.current_value = value;
    info.default_value = value;
    info.filename = "flags.cc";
    info.has_validator_fn = validator;
    info.is_default = true;
    info.flag_ptr = nullptr;
    flags_[name] = info;
  }

  std::map<std::string, gflags::CommandLineFlagInfo> flags_;
  std::vector<std::string> set_calls_;
};

proto::UDSMessage Parse(const std::string& text) {
  proto::UDSMessage message;
  // EXPECT rather than ASSERT: a reply that fails to parse yields a default message, and the
  // checks after it then fail as well.
  EXPECT_TRUE(JsonStringToMessage(text, &message).IsOk()) << text;
  return message;
}

proto::UDSMessage GetRequest(const char* name) {
  proto::UDSMessage request;
  request.set_message_type(proto::GETFLAGREQ);
  // A null name leaves get_flag_req unset, so the request has no body at all. That differs from
  // "", which sends an empty name and asks for every flag.
  if (name != nullptr) request.mutable_get_flag_req()->set_flag_name(name);
  return request;
}

proto::UDSMessage SetRequest(const std::string& name, const std::string& value, bool force) {
  proto::UDSMessage request;
  request.set_message_type(proto::SETFLAGREQ);
  // This helper always creates the body, so the bodiless set request is built by hand in
  // SetFlagChecksInOrder.
  auto* body = request.mutable_set_flag_req();
  body->set_flag_name(name);
  body->set_flag_value(value);
  body->set_force(force);
  return request;
}

TEST(FlagRequestTest, GetFlag) {
  // One Reset serves both refusals below because they are different kinds, and each kind's first
  // line in an interval is written.
  ProcessRequestLines().Reset();
  FakeFlags flags;
  LogCapture log;

  // No body gives INVALIDARGUMENT and an empty flag_info.
  proto::UDSMessage reply = Parse(ProcessGetFlagRequest(GetRequest(nullptr), flags.Lookup(), flags.List()));
  EXPECT_EQ(reply.message_type(), proto::GETFLAGRSP);
  EXPECT_EQ(reply.get_flag_rsp().status().code(), proto::INVALIDARGUMENT);
  EXPECT_EQ(reply.get_flag_rsp().status().message(), "invalid argument");
  EXPECT_EQ(reply.get_flag_rsp().flag_info_size(), 0);
  EXPECT_EQ(log.Count("request msg has not found get_flag_req", google::GLOG_ERROR), 1u);

  // An unknown name gives EBADREQ "flag not found" instead.
  reply = Parse(ProcessGetFlagRequest(GetRequest("nope"), flags.Lookup(), flags.List()));
  EXPECT_EQ(reply.message_type(), proto::GETFLAGRSP);
  EXPECT_EQ(reply.get_flag_rsp().status().code(), proto::EBADREQ);
  EXPECT_EQ(reply.get_flag_rsp().status().message(), "flag not found");
  EXPECT_EQ(reply.get_flag_rsp().flag_info_size(), 0);
  EXPECT_EQ(log.Count("get flag failed, flag name nope not found.", google::GLOG_ERROR), 1u);

  reply = Parse(ProcessGetFlagRequest(GetRequest("checked"), flags.Lookup(), flags.List()));
  EXPECT_EQ(reply.get_flag_rsp().status().code(), proto::OK);
  EXPECT_EQ(reply.get_flag_rsp().status().message(), "Success");
  ASSERT_EQ(reply.get_flag_rsp().flag_info_size(), 1);
  const proto::FlagInfo& info = reply.get_flag_rsp().flag_info(0);
  EXPECT_EQ(info.flag_name(), "checked");
  EXPECT_EQ(info.flag_type(), "string");
  // Each FlagInfo field mirrors the CommandLineFlagInfo that FakeFlags::Add filled in, with
  // has_validator taken from has_validator_fn.
  EXPECT_TRUE(info.has_validator());
  EXPECT_EQ(info.default_value(), "a");
  EXPECT_EQ(info.current_value(), "a");
  EXPECT_TRUE(info.is_default());
  EXPECT_EQ(info.description(), "about checked");
  EXPECT_EQ(info.filename(), "flags.cc");

  // An empty name lists every flag in the order the list gives them.
  reply = Parse(ProcessGetFlagRequest(GetRequest(""), flags.Lookup(), flags.List()));
  EXPECT_EQ(reply.get_flag_rsp().status().code(), proto::OK);
  std::vector<std::string> names;
  for (const auto& f : reply.get_flag_rsp().flag_info()) names.push_back(f.flag_name());
  // The order is FakeFlags' map order, so the handler is shown to keep the order the list function
  // gives.
  EXPECT_EQ(names, (std::vector<std::string>{"checked", "flagfile", "fromenv", "plain", "tryfromenv", "undefok"}));
}

TEST(FlagRequestTest, SetFlagChecksInOrder) {
  struct Case {
    const char* what;
    proto::UDSMessage request;
    proto::StatusCode code;
    const char* message;
    const char* log;  // the ERROR line, or nullptr
    bool setter_called;
  };
  proto::UDSMessage no_body;
  no_body.set_message_type(proto::SETFLAGREQ);
  // The cases follow the handler's checks in order: body, lookup, validator or force, then the
  // setter's answer. setter_called is true only once every earlier check has passed.
  const Case cases[] = {
      {"no body", no_body, proto::INVALIDARGUMENT, "invalid argument", "request msg has not found set_flag_req",
       false},
      {"unknown flag", SetRequest("nope", "1", true), proto::EBADREQ, "flag not found",
       "set flag failed, flag name nope not found.", false},
      {"no validator", SetRequest("plain", "2", false), proto::EBADREQ, "no validator",
       "set flag failed, flag name plain has no validator", false},
      {"forced", SetRequest("plain", "2", true), proto::OK, "Success", nullptr, true},
      {"validator", SetRequest("checked", "b", false), proto::OK, "Success", nullptr, true},
      {"refused value", SetRequest("checked", "bad", false), proto::EBADREQ, "invalid value",
       "set flag failed, flag name checked validation failed.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's line is the first of its interval.
    ProcessRequestLines().Reset();
    FakeFlags flags;
    LogCapture log;
    proto::UDSMessage reply = Parse(ProcessSetFlagRequest(c.request, flags.Lookup(), flags.Setter()));
    EXPECT_EQ(reply.message_type(), proto::UDSRESP);
    EXPECT_EQ(reply.resp().status().code(), c.code);
    EXPECT_EQ(reply.resp().status().message(), c.message);
    EXPECT_EQ(flags.set_calls().size(), c.setter_called ? 1u : 0u);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log, google::GLOG_ERROR), 1u);
    } else {
      // A success writes one INFO line starting "Set flag: " and no ERROR line.
      EXPECT_EQ(log.Count("Set flag: ", google::GLOG_INFO), 1u);
    }
  }
}

// A client may send a refused request flat out: each kind of refusal is
// written once in its ten seconds (the rest are counted by the next line or
// at the interval's end), every request still gets its reply, and a name of
// any length shows its first kLoggedTextBytes bytes and its length.
TEST(FlagRequestTest, RefusalsSentFlatOutWriteOneLineEachWithTheNameCut) {
  // The name is far longer than kLoggedTextBytes, so the log shows only its cut form.
  const std::string long_name(20000, 'n');
  // For example, the logged name is kLoggedTextBytes copies of 'n' followed by "... (20000
  // bytes)".
  const std::string cut = std::string(kLoggedTextBytes, 'n') + "... (20000 bytes)";
  struct Case {
    const char* what;
    std::function<std::string(FakeFlags&)> send;
    proto::StatusCode code;
    const char* message;
    std::string line;  // the one line written
  };
  const Case cases[] = {
      {"get of a flag that does not exist",
       [&](FakeFlags& f) { return ProcessGetFlagRequest(GetRequest(long_name.c_str()), f.Lookup(), f.List()); },
       proto::EBADREQ, "flag not found", "get flag failed, flag name " + cut + " not found."},
      {"get without its body", [](FakeFlags& f) { return ProcessGetFlagRequest(GetRequest(nullptr), f.Lookup(), f.List()); },
       proto::INVALIDARGUMENT, "invalid argument", "request msg has not found get_flag_req"},
      {"set of a flag that does not exist",
       [&](FakeFlags& f) { return ProcessSetFlagRequest(SetRequest(long_name, "1", true), f.Lookup(), f.Setter()); },
       proto::EBADREQ, "flag not found", "set flag failed, flag name " + cut + " not found."},
      {"set without a validator",
       [](FakeFlags& f) { return ProcessSetFlagRequest(SetRequest("plain", "2", false), f.Lookup(), f.Setter()); },
       proto::EBADREQ, "no validator", "set flag failed, flag name plain has no validator"},
      {"set to an invalid value",
       [](FakeFlags& f) { return ProcessSetFlagRequest(SetRequest("checked", "bad", false), f.Lookup(), f.Setter()); },
       proto::EBADREQ, "invalid value", "set flag failed, flag name checked validation failed."},
  };
  constexpr int kSent = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRequestLines().Reset();
    FakeFlags flags;
    LogCapture log;
    // Timing the loop gives an upper bound on how many rate-limit intervals it spanned.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kSent; ++i) {
      proto::UDSMessage reply = Parse(c.send(flags));
      const proto::Status& status =
          reply.message_type() == proto::GETFLAGRSP ? reply.get_flag_rsp().status() : reply.resp().status();
      // Rate limiting touches only the log: every one of the 500 replies must still carry the
      // refusal.
      ASSERT_EQ(status.code(), c.code) << i;
      ASSERT_EQ(status.message(), c.message) << i;
    }
    // The setter is reached only for the validator refusal. Every other kind stops before it.
    EXPECT_TRUE(flags.set_calls().size() == 0 || std::string(c.message) == "invalid value");
    // Each interval the loop reached holds one line and, when a line was
    // held back, one that counts them (a machine slow enough to spend ten
    // seconds on the loop opens a second one).
    const size_t intervals =
        1 + static_cast<size_t>((std::chrono::steady_clock::now() - began) / std::chrono::seconds(10));
    // Collects lines by the first 20 characters of the expected line. The loop below then accepts
    // each collected line only if it is the expected line or carries the "more like this" count.
    const auto written = log.Matching(c.line.substr(0, 20), google::GLOG_ERROR);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], c.line);
    // For example, a loop taking 12 s gives 1 + 1 = 2 intervals, so at most 4 lines: one written
    // and one count per interval.
    EXPECT_LE(written.size(), 2 * intervals);
    for (const auto& line : written) {
      EXPECT_TRUE(line.rfind(c.line, 0) == 0 || line.find(" more like this since the last line)") != std::string::npos)
          << line;
    }
  }
}

// Flags that read files or end the process are never set, not even with
// force.
TEST(FlagRequestTest, ProtectedFlagsAreNeverSet) {
  // Each name is refused even with force and a path as the value, with "no validator", and the
  // setter is never called.
  for (const char* name : {"flagfile", "fromenv", "tryfromenv", "undefok"}) {
    FakeFlags flags;
    proto::UDSMessage reply = Parse(ProcessSetFlagRequest(SetRequest(name, "/etc/passwd", true), flags.Lookup(),
                                                          flags.Setter()));
    EXPECT_EQ(reply.resp().status().code(), proto::EBADREQ) << name;
    EXPECT_EQ(reply.resp().status().message(), "no validator") << name;
    EXPECT_TRUE(flags.set_calls().empty()) << name;
  }
}

// A NUL byte in the JSON text names no flag: neither the flag before the NUL
// nor any other is read or set.
TEST(FlagRequestTest, NameWithNulIsNotFound) {
  // Uses the library's real lookup, which takes a C string, so this checks what the handler passes
  // to it.
  const FlagLookup real_lookup = [](const char* name, gflags::CommandLineFlagInfo* info) {
    return gflags::GetCommandLineFlagInfo(name, info);
  };
  for (const char* name : {"v\\u0000x", "flagfile\\u0000x", "v\\u0000"}) {
    SCOPED_TRACE(name);
    const proto::UDSMessage get = Parse(std::string(R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":")") +
                                        name + R"(","type":""}})");
    ASSERT_NE(get.get_flag_req().flag_name().find('\0'), std::string::npos);
    // The list function does nothing because an unknown name is expected to produce no listing.
    proto::UDSMessage reply = Parse(ProcessGetFlagRequest(get, real_lookup, [](auto*) {}));
    EXPECT_EQ(reply.get_flag_rsp().status().code(), proto::EBADREQ);
    EXPECT_EQ(reply.get_flag_rsp().status().message(), "flag not found");
    EXPECT_EQ(reply.get_flag_rsp().flag_info_size(), 0);

    const proto::UDSMessage set =
        Parse(std::string(R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":")") + name +
              R"(","flagValue":"9","type":"","force":true}})");
    std::vector<std::string> set_calls;
    // The recorder accepts anything, so an empty set_calls shows the handler stopped before
    // setting.
    const FlagSetter recorder = [&set_calls](const char* n, const char* value) {
      set_calls.push_back(n);
      return std::string(n) + " set to " + value;
    };
    reply = Parse(ProcessSetFlagRequest(set, real_lookup, recorder));
    EXPECT_EQ(reply.resp().status().code(), proto::EBADREQ);
    EXPECT_EQ(reply.resp().status().message(), "flag not found");
    EXPECT_TRUE(set_calls.empty());
  }
}

TEST(FlagRequestTest, VersionIsTheReleaseVersionAlone) {
  proto::UDSMessage request;
  request.set_message_type(proto::GETVERSIONREQ);
  proto::UDSMessage reply = Parse(ProcessGetVersionRequest(request));
  EXPECT_EQ(reply.message_type(), proto::UDSRESP);
  EXPECT_EQ(reply.resp().status().code(), proto::OK);
  // The status message is exactly kReleaseVersion with nothing added.
  EXPECT_EQ(reply.resp().status().message(), kReleaseVersion);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
