// The lines a peer can multiply with its bytes or connections, each caused
// flat out by several clients at once: every occurrence is written or
// counted, and each kind keeps to its lines every ten seconds.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sockline/peer_lines.h"
#include "platform/sockline/sockline.h"
#include "tests/platform/sockline/test_util.h"
#include "tests/support/limited_lines.h"
#include "tests/support/log_capture.h"

namespace sockline_test {
namespace {

using mirafs::testing_support::CountedBy;
using mirafs::testing_support::LogCapture;
using sockline::kMaxFrameBytes;

// The text of every line captured, one a line.
std::string Text(const LogCapture& logs) {
  std::string text;
  for (const auto& [severity, message] : logs.Lines()) text += message + "\n";
  return text;
}

// A frame head announcing `length` bytes.
std::string Head(uint32_t length) {
  std::string head(sockline::kFrameHeaderBytes, '\0');
  sockline::EncodeFrameHeader(length, &head[0]);
  return head;
}

// One connection that sends `bytes` and is closed by the server; false when
// it is not.
bool SendAndSeeTheEnd(const std::string& path, const std::string& bytes) {
  const int fd = RawConnect(path);
  if (fd < 0) return false;
  const bool ended = WriteAll(fd, bytes) && ReadsEndOfStream(fd);
  close(fd);
  return ended;
}

struct Case {
  const char* what;
  std::function<std::shared_ptr<sockline::Handler>()> handler;
  int64_t idle_timeout_ms;
  std::string sent;   // what each connection sends
  std::string lead;   // the kind's fixed beginning
  std::string shown;  // what follows it on a line of the kind's own
  uint64_t per_interval;
  uint64_t most;      // occurrences caused at most
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

std::vector<Case> Cases() {
  const std::string over = std::to_string(kMaxFrameBytes + 1);
  return {
      {"a frame over the size limit", EchoHandler, 60000, Head(kMaxFrameBytes + 1) + "some bytes",
       "sockline: message of ", over + " bytes on fd ", 1, 1000000},
      {"a reply over the size limit",
       [] {
         return std::make_shared<FnHandler>([](std::shared_ptr<sockline::Connection> c, char*, size_t) {
           // Refused for its size: the connection is shut down.
           static_cast<void>(c->Send(std::string(kMaxFrameBytes + 1, 'r')));
           return true;
         });
       },
       60000, Frame("big please"), "sockline: reply of ", over + " bytes on fd ", 1, 300},
      {"a handler that throws",
       [] {
         return std::make_shared<FnHandler>(
             [](std::shared_ptr<sockline::Connection>, char*, size_t) -> bool { throw std::runtime_error("boom"); });
       },
       60000, Frame("throw please"), "sockline: request handler threw on fd ", "", 1, 1000000},
      {"a connection closed idle", EchoHandler, 50, "", "sockline: closing the connection on fd ", "",
       sockline::kClosingLinesPerInterval, 1000000},
  };
}

class PeerLinesTest : public testing::TestWithParam<Case> {
 protected:
  // Each case's lines start afresh, and leave none held back for the next.
  void SetUp() override { ResetLines(); }
  void TearDown() override { ResetLines(); }
  static void ResetLines() { sockline::ProcessPeerLines().Reset(); }
};

// Four clients cause the line on new connections for two seconds. Once the
// last interval's count has come, the kind's lines and the counts they carry
// add up to the occurrences, with at most its lines and one count in each
// ten seconds, counted up to the moment the lines are read, so a machine of
// any speed is judged by the same rule.
TEST_P(PeerLinesTest, EachKindKeepsToItsLinesAndCountsTheRest) {
  const Case& c = GetParam();
  TempDir dir;
  LogCapture logs;
  Server server(dir.File("s.sock"), c.handler(), 2);
  sockline::Limits limits;
  limits.idle_timeout_ms = c.idle_timeout_ms;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  const auto began = std::chrono::steady_clock::now();
  std::atomic<uint64_t> caused{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() - began < std::chrono::seconds(2) && caused.load() < c.most) {
        if (!SendAndSeeTheEnd(path, c.sent)) {
          ++failed;
          return;
        }
        ++caused;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failed.load(), 0u);
  ASSERT_GT(caused.load(), 0u);
  // The count of the last interval comes when it ends (ten seconds at most).
  const auto all_counted = [&] { return CountedBy(Text(logs), c.lead, c.shown).first >= caused.load(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_counted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const auto [counted, written] = CountedBy(Text(logs), c.lead, c.shown);
  const uint64_t intervals = 1 + static_cast<uint64_t>(elapsed / sockline::kPeerLineInterval);
  EXPECT_EQ(counted, caused.load());
  EXPECT_LE(written, (c.per_interval + 1) * intervals) << caused.load() << " caused";
  EXPECT_GE(written, 1u);
}

INSTANTIATE_TEST_SUITE_P(EachKind, PeerLinesTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace sockline_test
