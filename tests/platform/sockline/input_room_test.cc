// The input room rule on a clock the test holds: which connection gives up
// its room when a read would take the input buffers past their bound.
#include "platform/sockline/input_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using sockline::ChooseRoom;
using sockline::Pace;
using sockline::RoomChoice;
using sockline::RoomHolder;
using State = RoomHolder::State;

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
      {"replies left unread make a holder the slowest of all",
       {Trickling(16 * kMiB, 8 * kMiB), In(State::kHeldByPeer, kMiB)}, 512 * 1024, {1}, true},
      {"bytes waiting on the server spare a holder", {In(State::kWaitsOnServer, 16 * kMiB)}, kMiB, {}, true},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pace pace;
    for (const auto& read : c.reads) pace.Add(read.second, read.first);
    const Pace::Lately lately = pace.At(c.at);
    EXPECT_EQ(c.bytes, lately.bytes);
    EXPECT_EQ(c.span_ms, lately.span_ms);
    EXPECT_EQ(c.quiet_ms, lately.quiet_ms);
  }
}

}  // namespace
