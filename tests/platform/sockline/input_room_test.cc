// The input room rule on a clock the test holds: which connection gives up
// its room when a read would take the input buffers past their bound, and
// the room state each transition leaves a connection in.
#include "platform/sockline/input_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using sockline::ChooseRoom;
using sockline::Pace;
using sockline::RoomChoice;
using sockline::RoomHolder;
using sockline::RoomTrack;
using State = sockline::RoomState;

constexpr size_t kMiB = size_t{1} << 20;
constexpr int64_t kNow = 100000;  // ms

// Reads of `bytes` every `every_ms` from `from_ms` to kNow.
std::vector<std::pair<int64_t, uint64_t>> Steady(int64_t from_ms, int64_t every_ms, uint64_t bytes) {
  std::vector<std::pair<int64_t, uint64_t>> reads;
  for (int64_t t = from_ms; t <= kNow; t += every_ms) reads.emplace_back(t, bytes);
  return reads;
}

RoomHolder Receiving(size_t held, size_t missing, const std::vector<std::pair<int64_t, uint64_t>>& reads) {
  Pace pace;
  for (const auto& read : reads) pace.Add(read.second, read.first);
  RoomHolder h;
  h.state = State::kReceiving;
  h.held = held;
  h.missing = missing;
  h.lately = pace.At(kNow);
  return h;
}

// One byte every 5 ms for the last three seconds.
RoomHolder Trickling(size_t held, size_t missing) { return Receiving(held, missing, Steady(kNow - 3000, 5, 1)); }
// A megabyte every 10 ms for the last 200 ms.
RoomHolder FullSpeed(size_t held, size_t missing) { return Receiving(held, missing, Steady(kNow - 200, 10, kMiB)); }
// All it sent came at once, `quiet_ms` ago.
RoomHolder Stopped(size_t held, size_t missing, int64_t quiet_ms) {
  return Receiving(held, missing, {{kNow - quiet_ms, held}});
}
RoomHolder In(State state, size_t held) {
  RoomHolder h;
  h.state = state;
  h.held = held;
  return h;
}
// Replies queued, the last reply bytes taken by its peer `still_ms` ago.
RoomHolder Replying(size_t held, int64_t still_ms) {
  RoomHolder h = In(State::kReplying, held);
  h.replies_still_ms = still_ms;
  return h;
}

TEST(InputRoomRule, ClosesTheSlowestToFinishAndNeverOneThatIsNot) {
  // A burst of 12 MiB 2.5 s ago, then 32 bytes every 250 ms.
  std::vector<std::pair<int64_t, uint64_t>> burst_then_trickle{{kNow - 2500, 12 * kMiB}};
  for (const auto& read : Steady(kNow - 2250, 250, 32)) burst_then_trickle.push_back(read);
  struct Case {
    const char* what;
    std::vector<RoomHolder> others;
    size_t short_by;
    std::vector<size_t> closed;
    bool wait;
  };
  const Case cases[] = {
      {"a sender fed a byte every 5 ms goes for a request sent at once", {Trickling(16 * kMiB, 8 * kMiB)}, 12 * kMiB,
       {0}, true},
      {"of four trickling senders only the slowest goes when it makes the room",
       {Trickling(16 * kMiB, kMiB), Trickling(16 * kMiB, 8 * kMiB), Trickling(16 * kMiB, 4 * kMiB),
        Trickling(16 * kMiB, 2 * kMiB)},
       kMiB, {1}, true},
      {"slowest first until what they hold covers the shortfall",
       {Trickling(16 * kMiB, kMiB), Trickling(16 * kMiB, 8 * kMiB), Trickling(16 * kMiB, 4 * kMiB),
        Trickling(16 * kMiB, 2 * kMiB)},
       20 * kMiB, {1, 2}, true},
      {"senders at full speed are never closed: the one asking waits",
       {FullSpeed(12 * kMiB, 6 * kMiB), FullSpeed(12 * kMiB, kMiB)}, 5 * kMiB, {}, true},
      {"a sender whose first byte came less than a window ago is not judged yet, however little came",
       {Receiving(16 * kMiB, 16 * kMiB, {{kNow - 999, 1}})}, kMiB, {}, true},
      {"a window after its first byte, it is", {Receiving(16 * kMiB, 16 * kMiB, {{kNow - 1000, 1}})}, kMiB, {0},
       true},
      {"a sender whose request began 10 ms ago at full speed is not slow",
       {Receiving(kMiB, 12 * kMiB, Steady(kNow - 10, 1, 64 * 1024))}, kMiB, {}, true},
      {"a burst long ago buys nothing", {Receiving(16 * kMiB, 4 * kMiB, burst_then_trickle)}, kMiB, {0}, true},
      {"one that stopped two windows ago is closed, one quiet for 300 ms with a byte left is not",
       {Stopped(16 * kMiB, 1, 300), Stopped(16 * kMiB, 1, 2500)}, kMiB, {1}, true},
      {"among those that sent nothing lately, the one quiet longest goes first",
       {Stopped(16 * kMiB, 1, 3000), Stopped(16 * kMiB, 1, 5000), Stopped(16 * kMiB, 1, 4000)}, kMiB, {1}, true},
      {"among those as slow and as quiet, the larger holder goes first",
       {Stopped(4 * kMiB, 1, 3000), Stopped(16 * kMiB, 1, 3000)}, kMiB, {1}, true},
      {"a modest pace that finishes within the limit is not slow",
       {Receiving(2 * kMiB, 100 * 1024, Steady(kNow - 2000, 100, 2 * 1024))}, kMiB, {}, true},
      {"replies left unread for a second make a holder the slowest of all",
       {Trickling(16 * kMiB, 8 * kMiB), Replying(kMiB, 1000)}, 512 * 1024, {1}, true},
      {"replies its peer takes spare a holder", {Replying(16 * kMiB, 999)}, kMiB, {}, true},
      {"a request read whole and queued spares a holder", {In(State::kQueued, 16 * kMiB)}, kMiB, {}, true},
      {"a request being handled spares a holder", {In(State::kHandled, 16 * kMiB)}, kMiB, {}, true},
      {"bytes of its request waiting unread in its socket spare a holder that sent nothing lately",
       {[] {
         RoomHolder h = Stopped(16 * kMiB, kMiB, 5000);
         h.bytes_waiting = true;
         return h;
       }()},
       kMiB, {}, true},
      {"holders being closed already count toward the room",
       {In(State::kClosing, 16 * kMiB), Trickling(16 * kMiB, 8 * kMiB)}, kMiB, {}, true},
      {"every other holder waits for room: the one asking is closed",
       {In(State::kWaitsForRoom, 64 * 1024), In(State::kWaitsForRoom, 64 * 1024)}, 64 * 1024, {}, false},
      {"no other holder: the one asking is closed", {}, 64 * 1024, {}, false},
      {"the slow are closed even when that is not enough and nothing else frees room",
       {Trickling(kMiB, 8 * kMiB), In(State::kWaitsForRoom, 64 * 1024)}, 4 * kMiB, {0}, false},
      {"a holder with nothing missing waits on the server", {Stopped(16 * kMiB, 0, 5000)}, kMiB, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RoomChoice choice = ChooseRoom(c.others, c.short_by);
    EXPECT_EQ(c.closed, choice.close);
    EXPECT_EQ(c.wait, choice.wait);
  }
}

TEST(InputRoomRule, PaceCountsTheLastTwoWindowsOnly) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, uint64_t>> reads;
    int64_t at;
    uint64_t bytes;
    int64_t span_ms;
    int64_t quiet_ms;
    std::vector<std::pair<int64_t, int64_t>> pauses = {};  // from, to (-1: not over)
  };
  const Case cases[] = {
      {"nothing read yet", {}, 5000, 0, 1, 0},
      {"the current window and the one before, from the first byte", {{1500, 100}, {2500, 200}}, 2600, 300, 1100,
       100},
      {"the span begins a window before the current one", {{500, 1}, {1500, 100}, {2500, 200}}, 2600, 300, 1600, 100},
      {"a window with nothing leaves only the one before", {{1500, 100}, {2500, 200}}, 3600, 200, 1600, 1100},
      {"two windows with nothing leave nothing", {{1500, 100}, {2500, 200}}, 4600, 0, 1600, 2100},
      {"a read after a gap of two windows starts afresh", {{1500, 100}, {2500, 200}, {5200, 5}}, 5300, 5, 1300, 100},
      {"a read in the next window moves the current one back", {{1500, 100}, {2500, 200}, {3100, 7}}, 3200, 207, 1200,
       100},
      {"a look from before the latest read, in the window before it, counts that read",
       {{1500, 100}, {2500, 200}, {3100, 7}}, 2900, 207, 1100, 0},
      {"a look from before the latest read, in its window, counts that read", {{1500, 100}, {2500, 200}}, 2400, 300,
       1000, 0},
      {"a look from before every read counts them", {{1500, 100}}, 1000, 100, 1, 0},
      {"a pause counts nothing: the clock goes on from where it stopped", {{1500, 100}, {2500, 200}}, 7700, 300,
       1200, 200, {{2600, 7600}}},
      {"a look during a pause sees the moment it began", {{1500, 100}, {2500, 200}}, 9000, 300, 1100, 100,
       {{2600, -1}}},
      {"reads after a pause count on the clock that went on", {{1500, 100}, {2500, 200}, {7700, 5}}, 7800, 305, 1300,
       100, {{2600, 7600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pace pace;
    // Pauses and reads in the order of their times.
    size_t next_pause = 0;
    const auto pauses_until = [&](int64_t t) {
      for (; next_pause < c.pauses.size() && c.pauses[next_pause].first <= t; ++next_pause) {
        pace.Pause(c.pauses[next_pause].first);
        if (c.pauses[next_pause].second >= 0 && c.pauses[next_pause].second <= t) {
          pace.Resume(c.pauses[next_pause].second);
        } else if (c.pauses[next_pause].second >= 0) {
          ADD_FAILURE() << "a pause must end before the next read or look";
        }
      }
    };
    for (const auto& read : c.reads) {
      pauses_until(read.first);
      pace.Add(read.second, read.first);
    }
    pauses_until(c.at);
    const Pace::Lately lately = pace.At(c.at);
    EXPECT_EQ(c.bytes, lately.bytes);
    EXPECT_EQ(c.span_ms, lately.span_ms);
    EXPECT_EQ(c.quiet_ms, lately.quiet_ms);
  }
}

// Each transition of a connection's room state, on a clock the test holds:
// what state it leaves, and whether the rule may close the connection then.
TEST(InputRoomRule, EachTransitionLeavesOneStateTheRuleReadsAsItIs) {
  using Step = std::function<void(RoomTrack&)>;
  // Half a request of 2 MiB read at 500, the other half missing.
  const Step half_read = [](RoomTrack& t) {
    t.Read(kMiB, 500);
    t.Found(false, kMiB, 500);
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int64_t at;  // when the rule looks
    State state;
    bool slow;
    bool closed = false;
    bool bytes_waiting = false;
  };
  const Case cases[] = {
      {"a new connection receives, lacking nothing: never slow", {}, 60000, State::kReceiving, false},
      {"receiving at its pace: not slow", {half_read}, 700, State::kReceiving, false},
      {"receiving, nothing for two windows: slow", {half_read}, 2600, State::kReceiving, true},
      {"receiving, nothing lately, but its bytes wait unread in its socket: not slow", {half_read}, 2600,
       State::kReceiving, false, false, true},
      {"a look from before the latest read counts it",
       {half_read, [](RoomTrack& t) { t.Read(512 * 1024, 2100); }}, 1999, State::kReceiving, false},
      {"a request read whole is queued, never slow",
       {[](RoomTrack& t) {
         t.Read(kMiB, 500);
         t.Found(true, 0, 500);
       }},
       60000, State::kQueued, false},
      {"a request being handled, however long, is never slow",
       {half_read, [](RoomTrack& t) { t.To(State::kHandled, 600); }}, 60000, State::kHandled, false},
      {"after a request handled for 30 s, the next is judged on the time it was received in",
       {half_read, [](RoomTrack& t) { t.To(State::kHandled, 600); },
        [](RoomTrack& t) { t.Found(false, kMiB, 30600); }},
       30700, State::kReceiving, false},
      {"a waiter is never slow, however long it waits",
       {half_read, [](RoomTrack& t) { t.To(State::kWaitsForRoom, 600); }}, 60000, State::kWaitsForRoom, false},
      {"a waiter given its room after 30 s is judged as when its wait began",
       {half_read, [](RoomTrack& t) { t.To(State::kWaitsForRoom, 600); },
        [](RoomTrack& t) { t.To(State::kReceiving, 30600); }},
       30700, State::kReceiving, false},
      {"a waiter given its room is slow once it sends nothing for two windows of its own",
       {half_read, [](RoomTrack& t) { t.To(State::kWaitsForRoom, 600); },
        [](RoomTrack& t) { t.To(State::kReceiving, 30600); }},
       32600, State::kReceiving, true},
      {"replies queued, its peer taking them: not slow",
       {half_read,
        [](RoomTrack& t) {
          t.RepliesMoved(600);
          t.To(State::kReplying, 600);
        },
        [](RoomTrack& t) { t.RepliesMoved(5000); }},
       5999, State::kReplying, false},
      {"replies left untaken for a second: held by its peer, slow",
       {half_read, [](RoomTrack& t) {
          t.RepliesMoved(600);
          t.To(State::kReplying, 600);
        }},
       1600, State::kReplying, true},
      {"replies taken at last: it receives again, judged on its receiving time",
       {half_read,
        [](RoomTrack& t) {
          t.RepliesMoved(600);
          t.To(State::kReplying, 600);
        },
        [](RoomTrack& t) { t.Found(false, kMiB, 20000); }},
       20100, State::kReceiving, false},
      {"closed: closing, its room freeing", {half_read}, 700, State::kClosing, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomTrack track;
    for (const Step& step : c.steps) step(track);
    const RoomHolder h = track.View(c.at, 2 * kMiB, c.bytes_waiting, c.closed);
    EXPECT_EQ(c.state, h.state);
    EXPECT_EQ(c.slow, sockline::SlowToFinish(h));
    // A holder the rule may not close never makes the one asking be closed
    // unless it waits for room itself.
    const RoomChoice choice = ChooseRoom({h}, kMiB);
    EXPECT_EQ(c.slow ? std::vector<size_t>{0} : std::vector<size_t>{}, choice.close);
    EXPECT_EQ(c.state != State::kWaitsForRoom || c.slow, choice.wait);
  }
}

}  // namespace
