// The lines a poller set writes when it makes room, on a clock the test
// holds: each event is counted once, by the line written for it or by the
// count of a later line, and the line that counts those held back at an
// interval's end begins as the line itself does.
#include "platform/sockline/room_lines.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sockline::RoomHolder;
using sockline::RoomLines;

// Collects the WARNING lines glog writes while it lives.
class Lines : public google::LogSink {
 public:
  Lines() { google::AddLogSink(this); }
  ~Lines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    if (severity != google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message, length);
  }
  // Those that begin with `lead`.
  std::vector<std::string> Of(const std::string& lead) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> of;
    for (const std::string& line : lines_) {
      if (line.compare(0, lead.size(), lead) == 0) of.push_back(line);
    }
    return of;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The events `lines` stand for: one for each line but the one that only
// counts, plus the counts they carry.
int EventsIn(const std::vector<std::string>& lines, const std::string& lead) {
  const std::string more = " more like this since the last line)";
  int events = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, lead.size() + 3, lead + "...") != 0) ++events;
    const size_t end = line.rfind(more);
    if (end == std::string::npos) continue;
    const size_t open = line.rfind(" (", end);
    events += std::atoi(line.substr(open + 2, end - open - 2).c_str());
  }
  return events;
}

TEST(SocklineRoomLines, EachEventIsCountedOnceAndTheCountLineBeginsAsTheLine) {
  using Clock = RoomLines::Clock;
  constexpr std::chrono::seconds kInterval(10);
  RoomHolder slow;
  slow.state = RoomHolder::State::kReceiving;
  slow.missing = 1000;
  struct Case {
    const char* what;
    const char* lead;
    std::function<void(RoomLines&)> event;
  };
  const Case cases[] = {
      {"an idle connection closed at the cap", RoomLines::kCapClosedLead,
       [](RoomLines& l) { l.CapClosed(64, 9, 4321); }},
      {"a connection of a process over its share closed at the cap", RoomLines::kCapClosedLead,
       [](RoomLines& l) { l.CapClosedOverShare(64, 9, 4321, 40, 21, true); }},
      {"a new connection refused at the cap", RoomLines::kCapRefusedLead, [](RoomLines& l) { l.CapRefused(64); }},
      {"the slowest sender closed at the input bound", RoomLines::kInputClosedLead,
       [&](RoomLines& l) { l.InputClosed(1 << 26, 9, slow); }},
      {"a sender closed with no room to make", RoomLines::kInputRefusedLead,
       [](RoomLines& l) { l.InputRefused(1 << 26, 9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clock::time_point now = Clock::now();
    Lines lines;
    RoomLines room(kInterval, [&now] { return now; });
    // Five in one interval: one line, four held back and counted at its end;
    // then three more in the next interval, and the last two held back
    // counted by the line of the one after.
    for (int i = 0; i < 5; ++i) c.event(room);
    now += kInterval;
    room.Flush();
    for (int i = 0; i < 3; ++i) c.event(room);
    now += kInterval;
    c.event(room);
    room.Flush();
    const std::vector<std::string> written = lines.Of(c.lead);
    ASSERT_EQ(4u, written.size()) << ::testing::PrintToString(written);
    EXPECT_EQ(std::string(c.lead) + "... (4 more like this since the last line)", written[1]);
    EXPECT_EQ(9, EventsIn(written, c.lead)) << ::testing::PrintToString(written);
  }
}

// A closing for room names what it was closed for: a holder leaving its
// replies unread by those replies (not by the request its buffer held
// before), a waiter by its wait, any other by its request and its pace.
TEST(SocklineRoomLines, AClosingForRoomNamesWhatItWasClosedFor) {
  RoomHolder replying;
  replying.state = RoomHolder::State::kReplying;
  replying.replies_in_socket = true;
  replying.replies_still_ms = 1500;
  replying.replies_queued = 700000;
  RoomHolder waiting;
  waiting.state = RoomHolder::State::kWaitsForRoom;
  waiting.held = 65536;
  waiting.waited_ms = 12000;
  RoomHolder receiving;
  receiving.missing = 1000;
  receiving.lately.bytes = 10;
  receiving.lately.span_ms = 1500;
  struct Case {
    const char* what;
    RoomHolder seen;
    std::string says;
  };
  const Case cases[] = {
      {"replies left unread", replying, "(fd 9: its replies left unread, 700000 reply bytes untaken for 1500 ms)"},
      {"a waiter holding room", waiting, "(fd 9: waiting for room for 12000 ms while holding 65536 bytes)"},
      {"a slow sender", receiving, "(fd 9: 1000 bytes of its request missing, 10 received in the last 1500 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    RoomLines room(std::chrono::seconds(10));
    room.InputClosed(1 << 26, 9, c.seen);
    const std::vector<std::string> written = lines.Of(RoomLines::kInputClosedLead);
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(std::string(RoomLines::kInputClosedLead) + "67108864 bytes " + c.says, written[0]);
  }
}

// A closing at the cap names the rule that chose the connection and the
// process that paid.
TEST(SocklineRoomLines, AClosingAtTheCapNamesItsRuleAndTheProcessThatPaid) {
  struct Case {
    const char* what;
    std::function<void(RoomLines&)> event;
    std::string says;
  };
  const Case cases[] = {
      {"idle longest of all", [](RoomLines& l) { l.CapClosed(256, 9, 4321); },
       "the one idle longest of all (fd 9, process 4321)"},
      {"idle longest of a process over its share",
       [](RoomLines& l) { l.CapClosedOverShare(256, 9, 4321, 200, 128, false); },
       "the one idle longest of process 4321, which held 200 connections, over its share of 128 (fd 9)"},
      {"oldest of a process far over its share",
       [](RoomLines& l) { l.CapClosedOverShare(256, 9, 4321, 250, 85, true); },
       "the oldest one no poller served of process 4321, which held 250 connections, far over its share of 85 "
       "with none idle (fd 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    RoomLines room(std::chrono::seconds(10));
    c.event(room);
    const std::vector<std::string> written = lines.Of(RoomLines::kCapClosedLead);
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(std::string(RoomLines::kCapClosedLead) + "256 connections to make room for a new one: " + c.says,
              written[0]);
  }
}

}  // namespace
