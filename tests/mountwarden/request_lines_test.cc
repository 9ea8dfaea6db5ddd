// The lines the content of a control request can cause, with a client
// sending it flat out to the real daemon: each kind keeps to its lines every
// ten seconds, every request is answered as ever, and no line holds more
// than its bound of the request's text.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_mask.h"
#include "common/request_lines.h"
#include "platform/sockline/peer_lines.h"
#include "platform/sockline/wire.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/limited_lines.h"

namespace mirafs {
namespace {

using testing_support::CountedBy;
using testing_support::DaemonHarness;
using testing_support::WaitFor;

std::string Resp(const std::string& code, const std::string& message) {
  return R"({"messageType":"UDSRESP","resp":{"status":{"code":")" + code + R"(","message":")" + message + R"("}}})";
}

const char kUnparsable[] = "The transmitted message could not be parsed";

std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// `line` with every occurrence of `part` taken out.
std::string WithoutEvery(std::string line, const std::string& part) {
  for (size_t at; !part.empty() && (at = line.find(part)) != std::string::npos;) line.erase(at, part.size());
  return line;
}

std::string StartWithName(const std::string& name, const std::string& deploy_mode = "") {
  return R"({"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":")" + name + "\"" +
         (deploy_mode.empty() ? "" : R"(,"deployMode":")" + deploy_mode + "\"") + "}}";
}

std::string GetFlag(const std::string& name) {
  return R"({"messageType":"GETFLAGREQ","getFlagReq":{"instanceName":"","flagName":")" + name + R"(","type":""}})";
}

std::string SetFlag(const std::string& name, const std::string& value, bool force) {
  return R"({"messageType":"SETFLAGREQ","setFlagReq":{"instanceName":"","flagName":")" + name +
         R"(","flagValue":")" + value + R"(","type":"","force":)" + (force ? "true" : "false") + "}}";
}

struct FloodCase {
  std::string what;
  std::vector<std::string> flags;  // beside the harness's
  std::string request;
  std::string reply;
  std::string lead;   // the fixed beginning of the kind's lines
  std::string shown;  // what follows it on a line of the kind's own
  uint64_t per_interval;
};

std::vector<FloodCase> FloodCases() {
  const uint64_t refusals = common::kRefusalLinesPerInterval;
  const std::string big(40000, 'x');
  const std::string unknown_flag_reply =
      R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"EBADREQ","message":"flag not found"}}})";
  return {
      {"text that does not parse", {}, "not json", Resp("INVALIDARGUMENT", kUnparsable),
       "JsonStringToMessage failed, data: ", "not json, status: ", refusals},
      {"40000 bytes of text that is not JSON", {}, big, Resp("INVALIDARGUMENT", kUnparsable),
       "JsonStringToMessage failed, data: ",
       std::string(common::kLoggedTextBytes, 'x') + "... (40000 bytes), status: ", refusals},
      {"get of a flag that does not exist", {}, GetFlag("no_such_flag"), unknown_flag_reply,
       "get flag failed, flag name ", "no_such_flag not found.", refusals},
      {"set of a flag without a validator", {}, SetFlag("mountwarden_enable_metrics", "false", false),
       Resp("EBADREQ", "no validator"), "set flag failed, flag name ", "mountwarden_enable_metrics has no validator",
       refusals},
      {"set to an invalid value", {}, SetFlag("v", "abc", false), Resp("EBADREQ", "invalid value"),
       "set flag failed, flag name ", "v validation failed.", refusals},
      {"start of an unknown combination", {}, StartWithName("nevo2"), Resp("EBADSYSTEM", "Invalid Argument"),
       "Instance name Unknown: ", "nevo2", refusals},
      {"start with a bad deploy mode", {}, StartWithName("nevo", "bad mode!"), Resp("INVALIDARGUMENT", "invalid argument"),
       "Refused start request with invalid deploy mode: ", "bad mode!", refusals},
      // Other refusals the dispatch and the handlers log.
      {"set of a flag that does not exist", {}, SetFlag("no_such_flag", "1", true), Resp("EBADREQ", "flag not found"),
       "set flag failed, flag name ", "no_such_flag not found.", refusals},
      {"a type the daemon does not serve", {}, R"({"messageType":"MOUNTREQ"})", Resp("INVALIDARGUMENT", kUnparsable),
       "Failed to process socket request, error: unkown message type: ", "1", refusals},
      {"start in a deploy mode that starts nothing", {"--common_deploy_mode=faas"}, StartWithName("nevo"),
       Resp("INVALIDARGUMENT", "faas mode doesnot support start mountkeeper"), "deploy mode: ",
       "faas does not support start mountkeeper", refusals},
      {"check mount outside krell", {},
       R"({"messageType":"CHECKMOUNTREQ","mountReq":{"mountInfo":{"instanceName":"nevo","vip":"v","mountpoint":"/m"}}})",
       R"({"messageType":"CHECKMOUNTRSP","resp":{"status":{"code":"INVALIDARGUMENT","message":"Only krell mode support check mount request"}}})",
       "Only krell mode support check mount request", "", refusals},
      // A report taken: as many lines as a host's keepers would report.
      {"mount trace report", {}, R"({"messageType":"REPORTMOUNTTRACEREQ","mountTraceReportReq":{"traceId":"t"}})",
       Resp("OK", "Success"), "Received mount trace report: ", "trace_id=t ", common::kRequestDoneLinesPerInterval},
  };
}

class RequestFloodTest : public testing::TestWithParam<FloodCase> {};

// Sent flat out for a few seconds: every reply is the one a single request
// gets; once the last interval the flood opened is over, the kind's lines
// and the counts they carry add up to the requests sent, with at most
// `per_interval` lines and one count in each ten seconds. The log grows by
// those lines and little else. Intervals are counted up to the moment the
// log is read, so a machine of any speed is judged by the same rule.
TEST_P(RequestFloodTest, LogKeepsToItsLinesAndEveryReplyIsAsBefore) {
  const FloodCase& c = GetParam();
  DaemonHarness d;
  std::vector<std::string> flags;
  for (const auto& flag : d.DefaultFlags()) {
    if (flag != "--v=20") flags.push_back(flag);
  }
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const size_t start = d.Log().size();
  const auto began = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(3) && sent < 1000000) {
    ASSERT_EQ(d.Request(c.request), c.reply) << "request " << sent;
    ++sent;
  }
  // The count of the last interval comes when it ends (ten seconds at most).
  ASSERT_TRUE(WaitFor([&] { return CountedBy(d.Log().substr(start), c.lead, c.shown).first >= sent; },
                      std::chrono::seconds(60)))
      << sent << " sent\n"
      << d.Log().substr(start, 20000);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const std::string log = d.Log().substr(start);
  const auto [counted, written] = CountedBy(log, c.lead, c.shown);
  const uint64_t intervals = 1 + static_cast<uint64_t>(elapsed / common::kRequestLineInterval);
  EXPECT_EQ(counted, sent);
  EXPECT_LE(written, (c.per_interval + 1) * intervals) << sent << " sent";
  // A line holds at most 1 KiB of the request, and its fixed parts.
  constexpr size_t kLongestLine = common::kLoggedTextBytes + 512;
  for (const auto& line : LinesWith(log, c.lead)) EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 2000);
  // What else the daemon writes meanwhile is a few lines of its own.
  EXPECT_LE(log.size(), written * kLongestLine + 16 * 1024) << log.substr(0, 20000);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachKind, RequestFloodTest, testing::ValuesIn(FloodCases()),
                         [](const testing::TestParamInfo<FloodCase>& info) {
                           std::string name;
                           for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// A process that, for `seconds`, sends on one new connection after another
// the head of a frame of `length` bytes and a few bytes of it, and waits for
// the daemon to close each. Writes to `out` how many it sent, or 0 when a
// connection failed otherwise.
pid_t StartOverLimitSender(const std::string& path, uint32_t length, int seconds, int out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  char frame[16] = {};
  sockline::EncodeFrameHeader(length, frame);
  const auto began = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(seconds) && sent < 1000000) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool closed = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  ::send(fd, frame, sizeof(frame), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(frame));
    // The daemon closes it: the end of the stream, or a reset.
    pollfd p{fd, POLLIN, 0};
    char byte;
    closed = closed && ::poll(&p, 1, 60000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    if (fd >= 0) ::close(fd);
    if (!closed) {
      sent = 0;
      break;
    }
    ++sent;
  }
  _exit(::write(out, &sent, sizeof(sent)) == static_cast<ssize_t>(sizeof(sent)) ? 0 : 1);
}

// Two processes send frames over the size limit flat out, each on new
// connections: every one is refused on its own connection, the line about
// them is written once every ten seconds with the count of the others, and
// the log grows by those lines and little else. Intervals are counted up to
// the moment the log is read.
TEST(SocketLinesTest, FramesOverTheLimitFromTwoProcessesKeepTheLogSmall) {
  DaemonHarness d;
  std::vector<std::string> flags;
  for (const auto& flag : d.DefaultFlags()) {
    if (flag != "--v=20") flags.push_back(flag);
  }
  ASSERT_TRUE(d.StartWithFlags(flags));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const size_t start = d.Log().size();
  const auto began = std::chrono::steady_clock::now();
  const uint32_t lengths[] = {static_cast<uint32_t>(sockline::kMaxFrameBytes + 1), UINT32_MAX};
  std::vector<std::pair<pid_t, int>> senders;
  for (uint32_t length : lengths) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    senders.emplace_back(StartOverLimitSender(d.control_socket().string(), length, 3, out[1]), out[0]);
    ::close(out[1]);
  }
  uint64_t sent = 0;
  for (const auto& [pid, out] : senders) {
    ASSERT_GT(pid, 0);
    uint64_t n = 0;
    EXPECT_EQ(::read(out, &n, sizeof(n)), static_cast<ssize_t>(sizeof(n)));
    ::close(out);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(n, 0u) << "a sender's connection was not closed for its frame";
    sent += n;
  }
  const std::string lead = "sockline: message of ";
  // The count of the last interval comes when it ends (ten seconds at most).
  ASSERT_TRUE(WaitFor([&] { return CountedBy(d.Log().substr(start), lead, "").first >= sent; },
                      std::chrono::seconds(60)))
      << sent << " sent\n"
      << d.Log().substr(start, 20000);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const std::string log = d.Log().substr(start);
  const auto [counted, written] = CountedBy(log, lead, "");
  const uint64_t intervals = 1 + static_cast<uint64_t>(elapsed / sockline::kPeerLineInterval);
  EXPECT_EQ(counted, sent);
  EXPECT_LE(written, 2 * intervals) << sent << " sent";
  constexpr size_t kLongestLine = 512;
  for (const auto& line : LinesWith(log, lead)) EXPECT_LE(line.size(), kLongestLine) << line;
  EXPECT_LE(log.size(), written * kLongestLine + 16 * 1024) << log.substr(0, 20000);
  // The daemon serves on.
  EXPECT_THAT(d.Request(R"({"messageType":"GETVERSIONREQ"})"), testing::HasSubstr(R"("code":"OK")"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// Every place a request's text reaches a line, given 40000 bytes: each line
// shows at most the first 1 KiB of it and then its length, and each request
// is answered as ever.
TEST(RequestLinesTest, NoLineHoldsMoreThanOneKibOfRequestText) {
  const std::string z(40000, 'z');
  DaemonHarness d;
  // The start script fails, so its run is logged with its command line.
  ASSERT_TRUE(d.Start({}, {"MW_START_EXIT=1"}));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const struct {
    const char* what;
    std::string request;
    std::string reply;
  } cases[] = {
      {"text that does not parse", z, Resp("INVALIDARGUMENT", kUnparsable)},
      {"get of an unknown flag", GetFlag(z),
       R"({"messageType":"GETFLAGRSP","getFlagRsp":{"status":{"code":"EBADREQ","message":"flag not found"}}})"},
      {"set of an unknown flag", SetFlag(z, "1", true), Resp("EBADREQ", "flag not found")},
      {"a flag set", SetFlag("mountwarden_pool_process_counts", z, true), Resp("OK", "Success")},
      {"start of an unknown combination", StartWithName(z), Resp("EBADSYSTEM", "Invalid Argument")},
      {"start with a bad deploy mode", StartWithName("nevo", z + "!"), Resp("INVALIDARGUMENT", "invalid argument")},
      {"a failed start script", StartWithName("nevo", z), Resp("EBADSYSTEM", "Monitor Operation Failed")},
      {"heartbeat of an invalid name",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":")" + z +
           R"(","isExistMountpoint":false}})",
       Resp("INVALIDARGUMENT", "invalid argument")},
      {"utility report", R"({"messageType":"REPORTQUARNUTILEXECMSG","reportQuarnUtilExecMsgReq":{"execMode":")" + z +
                             R"(","errorCode":")" + z + R"(","errorMsg":")" + z + R"("}})",
       Resp("OK", "Success")},
      {"mount trace report", R"({"messageType":"REPORTMOUNTTRACEREQ","mountTraceReportReq":{"traceId":")" + z +
                                 R"(","instanceName":")" + z + R"(","vip":")" + z + R"(","mountpoint":")" + z + R"("}})",
       Resp("OK", "Success")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.Request(c.request), c.reply);
  }
  ASSERT_TRUE(d.WaitLog("Received mount trace report: ")) << d.Log().substr(0, 20000);
  const std::string log = d.Log();
  // The text's beginning, then its length (a deploy mode in the command
  // line is cut inside its quotes).
  const std::regex shown("zzz\"?\\.\\.\\. \\([0-9]+ bytes\\)");
  for (const char* lead :
       {"JsonStringToMessage failed, data: ", "get flag failed, flag name ", "set flag failed, flag name ",
        "Set flag: mountwarden_pool_process_counts set to ", "Instance name Unknown: ",
        "Refused start request with invalid deploy mode: ", "Failed to execute start mountkeeper command, command: ",
        "Refused heartbeat with invalid instance name: ", "Succeed to report quarn util exec error msg metric: ",
        "Received mount trace report: "}) {
    SCOPED_TRACE(lead);
    const auto lines = LinesWith(log, lead);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], shown)) << lines[0].substr(0, 300);
  }
  // A line that shows several texts shares the room among them. Only the
  // request's text is counted: a line may also name the test's folder, whose
  // random name may hold a "z".
  for (const auto& line : LinesWith(log, "zzz")) {
    const std::string text = WithoutEvery(line, d.root().string());
    EXPECT_LE(static_cast<size_t>(std::count(text.begin(), text.end(), 'z')), common::kLoggedTextBytes)
        << line.substr(0, 200);
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
}  // namespace mirafs
