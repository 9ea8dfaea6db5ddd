// The input room rule on a clock the test holds: which connection gives up
// its room when a read would take the input buffers past their bound, and
// the room state each transition leaves a connection in.
#include "platform/sockline/input_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using sockline::ChooseRoom;
using sockline::Pace;
using sockline::RoomChoice;
using sockline::RoomHolder;
using sockline::RoomTrack;
using sockline::SocketLook;
using sockline::WaitLine;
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
// Replies queued and in its socket, the last reply bytes taken by its peer
// (or the replies clock started) `still_ms` ago.
RoomHolder Replying(size_t held, int64_t still_ms, bool in_socket = true) {
  RoomHolder h = In(State::kReplying, held);
  h.replies_still_ms = still_ms;
  h.replies_in_socket = in_socket;
  return h;
}
// Waiting for room `waited_ms` at `place` in the line, holding `held`, its
// socket holding bytes of its request.
RoomHolder Waiting(size_t held, int64_t waited_ms, uint64_t place = 0) {
  RoomHolder h = In(State::kWaitsForRoom, held);
  h.waited_ms = waited_ms;
  h.line_place = place;
  return h;
}
// The same, its socket holding nothing of its request for the quiet time.
RoomHolder WaitingStalled(size_t held, int64_t waited_ms, uint64_t place = 0) {
  RoomHolder h = Waiting(held, waited_ms, place);
  h.waiter_stalled = true;
  return h;
}
// `h`, its request receiving for `ms`.
RoomHolder ReceivingFor(RoomHolder h, int64_t ms) {
  h.receiving_ms = ms;
  return h;
}
// The same, next in line.
RoomHolder WaitingNext(size_t held, int64_t waited_ms) {
  RoomHolder h = Waiting(held, waited_ms);
  h.next_in_line = true;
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
      {"replies its socket no longer holds spare a holder, however long they wait on the server",
       {Replying(16 * kMiB, 60000, false)}, kMiB, {}, true},
      {"a waiter holding nothing is never closed, however long it waits", {Waiting(0, 600000), Waiting(0, 600000)},
       kMiB, {}, false},
      {"a waiter whose socket held nothing of its request for the quiet time holds room for nothing: closed",
       {Waiting(64 * 1024, 12000, 1), WaitingStalled(64 * 1024, 300, 2), FullSpeed(12 * kMiB, kMiB)}, 64 * 1024, {1},
       true},
      {"waiters whose sockets hold bytes of their requests wait on the server: beside one that finishes, never "
       "closed, however long they wait",
       {Waiting(64 * 1024, 60000, 1), Waiting(64 * 1024, 60000, 2), FullSpeed(12 * kMiB, kMiB)}, 64 * 1024, {}, true},
      {"when only they hold the room, the one that began to wait last gives it up first",
       {Waiting(64 * 1024, 12000, 1), Waiting(64 * 1024, 100, 3), Waiting(64 * 1024, 5000, 2)}, 64 * 1024, {1}, true},
      {"... then the one before it, until the shortfall is covered; one not in the line goes before all",
       {Waiting(64 * 1024, 12000, 1), Waiting(64 * 1024, 100, 3), Waiting(64 * 1024, 100, 0)}, 100 * 1024, {2, 1},
       true},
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
      {"what waiters behind hold is not enough: they are closed all the same, and the one asking is too",
       {Waiting(64 * 1024, 100, 2)}, 100 * 1024, {0}, false},
      {"the only other holder waits for room next in line: the one asking is closed",
       {WaitingNext(64 * 1024, 100)}, 64 * 1024, {}, false},
      {"no other holder: the one asking is closed", {}, 64 * 1024, {}, false},
      {"the slow are closed even when that is not enough and nothing else frees room",
       {Trickling(kMiB, 8 * kMiB), WaitingNext(64 * 1024, 100)}, 4 * kMiB, {0}, false},
      {"a holder with nothing missing waits on the server", {Stopped(16 * kMiB, 0, 5000)}, kMiB, {}, true},
      {"a request receiving past the bound is slow, however soon its pace lately would finish it",
       {ReceivingFor(FullSpeed(16 * kMiB, kMiB), sockline::kMostReceivingMs + 1)}, kMiB, {0}, true},
      {"one whose time so far and time to finish (160 ms) together pass the bound is slow",
       {ReceivingFor(Receiving(16 * kMiB, kMiB, Steady(kNow - 1500, 10, 64 * 1024)),
                     sockline::kMostReceivingMs - 100)},
       kMiB, {0}, true},
      {"... not while they stay within it",
       {ReceivingFor(Receiving(16 * kMiB, kMiB, Steady(kNow - 1500, 10, 64 * 1024)),
                     sockline::kMostReceivingMs - 500)},
       kMiB, {}, true},
      {"a modest pace that would finish within the limit is slow once its time so far takes it past the bound",
       {ReceivingFor(Receiving(2 * kMiB, 100 * 1024, Steady(kNow - 2000, 100, 2 * 1024)), 8000)}, kMiB, {0}, true},
      {"... not before", {ReceivingFor(Receiving(2 * kMiB, 100 * 1024, Steady(kNow - 2000, 100, 2 * 1024)), 6000)},
       kMiB, {}, true},
      {"... nor while bytes of it wait unread in its socket: the wait is the server's",
       {[] {
         RoomHolder h = ReceivingFor(FullSpeed(16 * kMiB, kMiB), 60000);
         h.bytes_waiting = true;
         return h;
       }()},
       kMiB, {}, true},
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
      {"a restart forgets what came before: the span begins at the restart", {{1500, 100}, {2500, 200}, {-6000, 0}},
       6300, 0, 300, 300},
      {"reads after a restart count from it", {{1500, 100}, {-6000, 0}, {6500, 9}}, 6600, 9, 600, 100},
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
      if (read.first < 0) {  // a restart at minus the time
        pace.Restart(-read.first);
        continue;
      }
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

// Each event a connection's room state is told of, on a clock the test
// holds: the state it leaves, and whether the rule may close the connection
// then. The socket as the server would show it is a column.
TEST(InputRoomRule, EachEventLeavesOneStateAndEachClockStartsAtItsOwnEvent) {
  using Step = std::function<void(RoomTrack&)>;
  // Half a request of 2 MiB read at 500, the other half missing.
  const Step half_read = [](RoomTrack& t) { t.Received(kMiB, false, kMiB, 500); };
  // A default-buffer writer: what its socket held (219 KiB) read out of the
  // line at 700, the rest of its request given at 800 once it went on
  // sending; then the kernel is slow to wake it.
  const Step went_on = [](RoomTrack& t) {
    t.Waits(12 * kMiB, 600);
    t.GotRoom(700);
    t.GrantedInLine(false, 700);
    t.Received(219 * 1024, false, 12 * kMiB - 219 * 1024, 700);
    t.Waits(12 * kMiB - 219 * 1024, 750);
    t.GrantedInLine(true, 800);
    t.GotRoom(800);
    t.Received(4096, false, 12 * kMiB - 223 * 1024, 810);
  };
  // A small request read whole at 500, handled, its reply written at once.
  const Step small_served = [](RoomTrack& t) {
    t.Received(200, true, 0, 500);
    t.HandlerBegins(500);
    t.HandlersEnded(false, false, 0, 501);
  };
  SocketLook replies_unread;
  replies_unread.replies_queued = 900 * 1024;
  replies_unread.replies_in_socket = true;
  SocketLook replies_taken = replies_unread;
  replies_taken.replies_in_socket = false;
  SocketLook request_waits;
  request_waits.unread = 200 * 1024;
  SocketLook replies_in_socket;
  replies_in_socket.replies_in_socket = true;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int64_t at;  // when the rule looks
    State state;
    bool slow;
    SocketLook socket = {};
    bool closed = false;
    size_t held = 2 * kMiB;
  };
  const Case cases[] = {
      {"a new connection receives, lacking nothing: never slow", {}, 60000, State::kReceiving, false},
      {"receiving at its pace: not slow", {half_read}, 700, State::kReceiving, false},
      {"receiving, nothing for two windows: slow", {half_read}, 2600, State::kReceiving, true},
      {"receiving, nothing lately, but its bytes wait unread in its socket: not slow", {half_read}, 2600,
       State::kReceiving, false, request_waits},
      {"a look from before the latest read counts it",
       {half_read, [](RoomTrack& t) { t.Received(512 * 1024, false, 512 * 1024, 2100); }}, 1999, State::kReceiving,
       false},
      {"a request read whole is queued, never slow", {[](RoomTrack& t) { t.Received(kMiB, true, 0, 500); }}, 60000,
       State::kQueued, false},
      {"a request being handled, however long, is never slow",
       {half_read, [](RoomTrack& t) { t.HandlerBegins(600); }}, 60000, State::kHandled, false},
      // A connection used before: its idle time is not its next request's.
      {"a large request on a connection used before has its own first window",
       {small_served, [](RoomTrack& t) { t.Received(786432, false, 15974404, 3501); }}, 4300, State::kReceiving,
       false},
      {"and is judged once that window is over",
       {small_served, [](RoomTrack& t) { t.Received(786432, false, 15974404, 3501); }}, 5600, State::kReceiving,
       true},
      {"the first bytes of the next request read with a handled one are paced from the handler's end",
       {[](RoomTrack& t) {
          t.Received(kMiB, true, 0, 500);
          t.HandlerBegins(500);
          t.HandlersEnded(false, false, kMiB, 30500);
        }},
       31400, State::kReceiving, false},
      {"... and lacking its rest a window after that, it is slow",
       {[](RoomTrack& t) {
          t.Received(kMiB, true, 0, 500);
          t.HandlerBegins(500);
          t.HandlersEnded(false, false, kMiB, 30500);
        }},
       32600, State::kReceiving, true},
      {"a waiter is never slow, however long it waits, while it holds nothing",
       {[](RoomTrack& t) { t.Waits(16 * kMiB, 600); }}, 60000, State::kWaitsForRoom, false, {}, false, 0},
      {"a waiter holding room whose client sends nothing is not slow before the quiet time",
       {half_read, [](RoomTrack& t) { t.Waits(kMiB, 600); }}, 600 + sockline::kWaiterQuietMs - 1,
       State::kWaitsForRoom, false},
      {"... and slow after: the room it holds buys nothing",
       {half_read, [](RoomTrack& t) { t.Waits(kMiB, 600); }, [](RoomTrack& t) { t.Waits(kMiB, 700); }},
       600 + sockline::kWaiterQuietMs, State::kWaitsForRoom, true},
      {"a waiter holding room whose bytes are ready waits on the server: never slow, however long it waits",
       {half_read, [](RoomTrack& t) { t.Waits(kMiB, 600); }}, 600000, State::kWaitsForRoom, false,
       request_waits},
      {"a waiter next in line holding room, its bytes ready, is never slow",
       {half_read, [](RoomTrack& t) { t.Waits(kMiB, 600); },
        [](RoomTrack& t) { t.NextInLine(true); }},
       60000, State::kWaitsForRoom, false, request_waits},
      {"a request given room out of the line for what its client had sent, its client then held up, is not judged "
       "within its first window",
       {[](RoomTrack& t) { t.Waits(16 * kMiB, 600); }, [](RoomTrack& t) { t.GotRoom(700); },
        [](RoomTrack& t) { t.GrantedInLine(false, 700); },
        [](RoomTrack& t) { t.Received(68 * 1024, false, 16 * kMiB - 68 * 1024, 700); }},
       700 + sockline::kPaceWindowMs - 1, State::kReceiving, false},
      {"... and slow after it, from its first byte",
       {[](RoomTrack& t) { t.Waits(16 * kMiB, 600); }, [](RoomTrack& t) { t.GotRoom(700); },
        [](RoomTrack& t) { t.GrantedInLine(false, 700); },
        [](RoomTrack& t) { t.Received(68 * 1024, false, 16 * kMiB - 68 * 1024, 700); }},
       700 + sockline::kPaceWindowMs, State::kReceiving, true},
      {"a request given all its room once its client went on sending has a window of its own from then",
       {went_on}, 1750, State::kReceiving, false},
      {"... and is judged by its pace after it", {went_on}, 1850, State::kReceiving, true},
      {"a waiter given its room is judged as when its wait began",
       {half_read, [](RoomTrack& t) { t.Waits(kMiB, 600); }, [](RoomTrack& t) { t.GotRoom(30600); }}, 30700,
       State::kReceiving, false},
      {"a waiter given its room is slow once it sends nothing for two windows of its own",
       {half_read, [](RoomTrack& t) { t.Waits(kMiB, 600); }, [](RoomTrack& t) { t.GotRoom(30600); }}, 32600,
       State::kReceiving, true},
      // Replies written whole but still in its socket: its peer is taking
      // them, and its next request waits for that.
      {"replies all written, its peer taking them from its socket: replying, not slow",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(true, false, kMiB, 700, 400 * 1024); },
        [](RoomTrack& t) { t.LookedAt(300 * 1024, 4000); }, [](RoomTrack& t) { t.LookedAt(200 * 1024, 4900); }},
       5000, State::kReplying, false, replies_in_socket},
      {"... its peer no longer taking them for a second: slow",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(true, false, kMiB, 700, 400 * 1024); },
        [](RoomTrack& t) { t.LookedAt(300 * 1024, 4000); }, [](RoomTrack& t) { t.LookedAt(200 * 1024, 4900); }},
       5900, State::kReplying, true, replies_in_socket},
      {"... all taken: it receives from the look that found none, its request's pace going on from there",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(true, false, kMiB, 700, 400 * 1024); },
        [](RoomTrack& t) { t.LookedAt(0, 5000); }},
       5100, State::kReceiving, false},
      {"... and is judged by that pace a window on",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(true, false, kMiB, 700, 400 * 1024); },
        [](RoomTrack& t) { t.LookedAt(0, 5000); }},
       7000, State::kReceiving, true},
      {"... or goes on receiving as soon as its peer sends more",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(true, false, kMiB, 700, 400 * 1024); },
        [](RoomTrack& t) { t.Received(512 * 1024, false, 512 * 1024, 4000); }},
       4100, State::kReceiving, false},
      // Replies: the clock starts when a poller may write them.
      {"a reply queued while a later request is handled starts no clock",
       {[](RoomTrack& t) {
          t.Received(2 * kMiB, true, 0, 500);
          t.HandlerBegins(500);
          t.RepliesQueued(501);  // the first reply did not fit in the socket
          t.HandlerBegins(502);  // the next request's handler takes 1.5 s
          t.HandlersEnded(true, false, 0, 2002);
        }},
       2900, State::kReplying, false, replies_unread},
      {"... its clock runs from the handler's end", 
       {[](RoomTrack& t) {
          t.Received(2 * kMiB, true, 0, 500);
          t.HandlerBegins(500);
          t.RepliesQueued(501);
          t.HandlerBegins(502);
          t.HandlersEnded(true, false, 0, 2002);
        }},
       3002, State::kReplying, true, replies_unread},
      {"replies queued outside a turn: replying from then, its peer taking them",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); }, [](RoomTrack& t) { t.RepliesTaken(false, false, 0, 5000); }},
       5999, State::kReplying, false, replies_unread},
      {"replies still queued, its peer taking them from its socket between the server's writes: not slow",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(false, false, 0, 700, 200 * 1024); },
        [](RoomTrack& t) { t.LookedAt(160 * 1024, 1500); }, [](RoomTrack& t) { t.LookedAt(120 * 1024, 2300); }},
       2300 + sockline::kUnreadRepliesAgeMs - 1, State::kReplying, false, replies_unread},
      {"... and held by its peer a second after the last look that found it taking some",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(false, false, 0, 700, 200 * 1024); },
        [](RoomTrack& t) { t.LookedAt(160 * 1024, 1500); }, [](RoomTrack& t) { t.LookedAt(120 * 1024, 2300); },
        [](RoomTrack& t) { t.LookedAt(120 * 1024, 3000); }},
       2300 + sockline::kUnreadRepliesAgeMs, State::kReplying, true, replies_unread},
      {"replies left untaken in its socket for a second: held by its peer, slow",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); }}, 1600, State::kReplying, true, replies_unread},
      {"replies its socket no longer holds: its peer took all it was given, not slow",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); }}, 60000, State::kReplying, false, replies_taken},
      {"replies queued again while replying keep their clock",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); }, [](RoomTrack& t) { t.RepliesQueued(1500); }}, 1600,
       State::kReplying, true, replies_unread},
      {"replies drained: it receives again, its request paced as before the replies",
       {half_read, [](RoomTrack& t) { t.RepliesQueued(600); },
        [](RoomTrack& t) { t.RepliesTaken(true, false, kMiB, 20000); }},
       20100, State::kReceiving, false},
      {"replies drained after a handled request: the next request is paced from then",
       {[](RoomTrack& t) {
          t.Received(kMiB, true, 0, 500);
          t.HandlerBegins(500);
          t.HandlersEnded(true, false, 0, 600);
          t.RepliesTaken(true, false, kMiB, 20000);
        }},
       20900, State::kReceiving, false},
      {"closed: closing, its room freeing", {half_read}, 700, State::kClosing, false, {}, true},
      {"closed, it ignores what follows",
       {half_read, [](RoomTrack& t) { t.Close(600); }, [](RoomTrack& t) { t.Received(5, true, 0, 700); }}, 800,
       State::kClosing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomTrack track;
    for (const Step& step : c.steps) step(track);
    const RoomHolder h = track.View(c.at, c.held, c.socket, c.closed);
    EXPECT_EQ(c.state, h.state);
    EXPECT_EQ(c.slow, sockline::SlowToFinish(h));
    // Beside a holder that finishes, only the slow one is closed.
    const RoomHolder finishing = Receiving(kMiB, kMiB, Steady(kNow - 1500, 10, 64 * 1024));
    const RoomChoice choice = ChooseRoom({h, finishing}, kMiB);
    EXPECT_EQ(c.slow ? std::vector<size_t>{0} : std::vector<size_t>{}, choice.close);
  }
}

// A request's time receiving, on a clock the test holds: it runs only while
// its client is the one waited on.
TEST(InputRoomRule, TheTimeReceivingCountsOnlyWhileItsClientIsWaitedOn) {
  using Step = std::function<void(RoomTrack&)>;
  // A request of 16 MiB begins at 1000 with a read that took all it asked.
  const Step begins = [](RoomTrack& t) { t.Received(kMiB, false, 15 * kMiB, 1000); };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int64_t at;
    int64_t receiving_ms;
  };
  const Case cases[] = {
      {"from its first byte", {begins, [](RoomTrack& t) { t.SocketDrained(1000); }}, 3000, 2000},
      {"not while bytes of it may wait for the next read",
       {begins, [](RoomTrack& t) { t.MoreMayWait(1000); }, [](RoomTrack& t) { t.SocketDrained(2500); }}, 3000, 500},
      {"nothing while they may wait, however long", {begins, [](RoomTrack& t) { t.MoreMayWait(1000); }}, 60000, 0},
      {"not while it waits for room",
       {begins, [](RoomTrack& t) { t.SocketDrained(1000); }, [](RoomTrack& t) { t.Waits(15 * kMiB, 1500); },
        [](RoomTrack& t) { t.GotRoom(2500); }, [](RoomTrack& t) { t.SocketDrained(2500); }},
       3000, 1000},
      {"afresh once it had all its room out of the line",
       {begins, [](RoomTrack& t) { t.SocketDrained(1000); }, [](RoomTrack& t) { t.Waits(15 * kMiB, 1500); },
        [](RoomTrack& t) { t.GrantedInLine(true, 2000); }, [](RoomTrack& t) { t.GotRoom(2000); }},
       3000, 1000},
      {"a new request starts it anew",
       {begins, [](RoomTrack& t) { t.SocketDrained(1000); },
        [](RoomTrack& t) { t.Received(15 * kMiB + 100, false, 100, 2000); },
        [](RoomTrack& t) { t.Received(100, true, 0, 2000); }, [](RoomTrack& t) { t.HandlerBegins(2000); },
        [](RoomTrack& t) { t.HandlersEnded(false, false, kMiB, 2500); }},
       3000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomTrack track;
    for (const Step& step : c.steps) step(track);
    EXPECT_EQ(c.receiving_ms, track.View(c.at, 16 * kMiB, SocketLook{}, false).receiving_ms);
  }
}

// A waiter as the connection cap and the idle time-out see it: while its
// socket holds bytes of its request it waits on the server, whatever its
// client sent since (all of a request that arrived whole, a writer the
// kernel blocked); only one whose socket holds nothing of it, for the quiet
// time, is idle.
TEST(InputRoomRule, AWaiterIsIdleOnlyWhileItsSocketHoldsNothingOfItsRequest) {
  constexpr int64_t kWaitFrom = 500;
  struct Case {
    const char* what;
    size_t need;
    size_t unread;  // when looked at
    int64_t at;
    bool idle;
  };
  const Case cases[] = {
      {"all of a 100 KiB request in its socket since before the wait: it has arrived, not idle", 100 * 1024,
       100 * 1024, kWaitFrom + 9000, false},
      {"68 KiB of a 16 MiB request unread, nothing since: it waits on the server, not idle", 16 * kMiB, 68 * 1024,
       kWaitFrom + 9000, false},
      {"a default send buffer's worth left by a blocked writer: not idle", 12 * kMiB, 88 * 1024, kWaitFrom + 9000,
       false},
      {"nothing of it in its socket for the quiet time: idle", 16 * kMiB, 0, kWaitFrom + sockline::kWaiterQuietMs,
       true},
      {"... but not before", 16 * kMiB, 0, kWaitFrom + sockline::kWaiterQuietMs - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomTrack track;
    track.Waits(c.need, kWaitFrom);
    track.Waits(c.need, kWaitFrom + 100);  // asking again keeps the wait's beginning
    EXPECT_EQ(c.idle, track.IdleWaiter(c.unread, c.at));
    // Holding room, it gives it up as slow only when idle so.
    const RoomHolder h = track.View(c.at, 64 * 1024, SocketLook{c.unread, 0, false}, false);
    EXPECT_EQ(c.idle, sockline::SlowToFinish(h));
  }
  RoomTrack receiving;
  EXPECT_FALSE(receiving.IdleWaiter(0, 60000)) << "only a waiter is judged so";
}

// The room a waiter next in line gets: the bytes its client has sent; all
// of its request only once it went on sending after room out of the line.
TEST(InputRoomRule, AWaiterGetsRoomForWhatItSentUntilItGoesOnSending) {
  struct Case {
    const char* what;
    size_t need;
    size_t unread;
    bool granted_before;
    size_t grant;
  };
  const Case cases[] = {
      {"ready at its first turn: room for what its socket holds", 16 * kMiB, 136 * 1024, false, 136 * 1024},
      {"a writer the kernel blocked with a default send buffer: all it left, so the kernel wakes it", 12 * kMiB,
       219 * 1024, false, 219 * 1024},
      {"a socket holding megabytes of it (a wide send buffer): a megabyte, so that waiters holding such room "
       "cannot hold all of it between them",
       16 * kMiB, 6 * kMiB, false, kMiB},
      {"all of a request of megabytes in its socket: all of it, as it has arrived", 3 * kMiB, 3 * kMiB, false,
       3 * kMiB},
      {"not ready: room for its few bytes", 16 * kMiB, 10, false, 10},
      {"nothing sent yet: no room, it waits for bytes", 16 * kMiB, 0, false, 0},
      {"all of it in its socket: room for all of it", 100 * 1024, 100 * 1024, false, 100 * 1024},
      {"ready again after room out of the line: all of it", 16 * kMiB, 200 * 1024, true, 16 * kMiB},
      {"after room out of the line, any bytes sent since (a writer the kernel blocked leaves less than the ready "
       "bytes): all of it",
       16 * kMiB, 64 * 1024, true, 16 * kMiB},
      {"after room out of the line, nothing sent since: nothing", 16 * kMiB, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.grant, sockline::LineGrant(c.need, c.unread, c.granted_before));
  }

  // The place and the grant belong to the request until it is whole.
  RoomTrack track;
  track.Waits(kMiB, 100);
  track.InLine(7);
  track.GotRoom(200);
  track.GrantedInLine(false, 200);
  track.Received(200 * 1024, false, kMiB - 200 * 1024, 200);
  EXPECT_EQ(7u, track.line_place());
  EXPECT_TRUE(track.granted_in_line());
  track.Received(kMiB - 200 * 1024, true, 0, 300);
  EXPECT_EQ(0u, track.line_place()) << "a request read whole gives its place up";
  EXPECT_FALSE(track.granted_in_line());
}

// The order room goes to waiters in: those whose bytes are ready first, in
// the order they began to wait, then the rest; a newcomer behind them all.
TEST(WaitLineTest, ReadyWaitersGoFirstInTheirOrderAndNewcomersNeverOvertake) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, bool>> joined;  // in order: who, ready
    int asking;
    bool asking_ready;
    bool next;
  };
  const Case cases[] = {
      {"an empty line: a newcomer goes first", {}, 9, false, true},
      {"the first to wait goes first", {{1, false}, {2, false}}, 1, false, true},
      {"the second waits for the first", {{1, false}, {2, false}}, 2, false, false},
      {"a ready waiter goes before one that waited longer but is not ready", {{1, false}, {2, true}}, 2, true, true},
      {"... which waits for it", {{1, false}, {2, true}}, 1, false, false},
      {"among ready waiters, the one that waited longest", {{1, true}, {2, true}}, 2, true, false},
      {"a ready newcomer goes before waiters none of which is ready", {{1, false}, {2, false}}, 9, true, true},
      {"a ready newcomer never overtakes a ready waiter (a trickler that reconnects)", {{1, true}, {2, false}}, 9,
       true, false},
      {"a newcomer not ready goes behind everyone", {{1, false}}, 9, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WaitLine<int> line;
    for (const auto& w : c.joined) line.Join(w.first, w.second);
    line.Join(c.asking, c.asking_ready);
    EXPECT_EQ(c.next, line.IsNext(c.asking));
  }

  WaitLine<int> line;
  const uint64_t first = line.Join(1, false);
  line.Join(2, false);
  EXPECT_EQ(first, line.Join(1, true)) << "one in the line keeps its place";
  EXPECT_EQ(2u, line.size());
  const int* woken = line.Wake();
  ASSERT_NE(nullptr, woken);
  EXPECT_EQ(1, *woken);
  EXPECT_EQ(nullptr, line.Wake()) << "the next is handed over once until it asks again";
  line.Join(1, true);
  woken = line.Wake();
  ASSERT_NE(nullptr, woken);
  EXPECT_EQ(1, *woken);
  // 1 had room for part of its request and left; it comes back to its
  // place, ahead of 2 and of a ready newcomer.
  line.Leave(1);
  line.Join(3, true);
  line.Join(1, true, first);
  EXPECT_TRUE(line.IsNext(1));
  // A look: 1 is gone, 2's bytes turned ready.
  line.Looked(1, -1);
  line.Looked(2, 1);
  EXPECT_EQ(2u, line.size());
  woken = line.Wake();
  ASSERT_NE(nullptr, woken);
  EXPECT_EQ(2, *woken);
  EXPECT_EQ(std::vector<int>({2, 3}), line.ToLook(5));
  EXPECT_NE(nullptr, line.Wake()) << "one handed over that never asked is handed over again after a look";
  line.Leave(2);
  line.Leave(3);
  EXPECT_TRUE(line.empty());
}

// Processes take turns in the line: a process whose waiter had its room
// goes behind the others, one that begins to wait behind those waiting, and
// within a process the order is the one they began to wait in. So a crowd
// of one process, however many of it wait or come back to their places,
// has one of its waiters served before another process's each turn.
TEST(WaitLineTest, ProcessesTakeTurnsAndACrowdOfOneProcessGoesFirstAtMostOnceATurn) {
  constexpr uint64_t kCrowd = 1;
  constexpr uint64_t kHonest = 2;
  WaitLine<int> line;
  // Ten of the crowd wait, ready; 1 and 2 had room for part of their
  // requests before and left, keeping their places.
  for (int who = 1; who <= 10; ++who) line.Join(who, true, 0, kCrowd);
  const uint64_t one = 1;
  const uint64_t two = 2;
  line.Leave(1, true);
  line.Leave(2, true);
  // The honest process's request joins, ready; then 1 and 2 come back.
  line.Join(100, true, 0, kHonest);
  line.Join(1, true, one, kCrowd);
  line.Join(2, true, two, kCrowd);
  // The honest process began to wait behind the crowd: one of the crowd
  // (the first to wait of it) goes first, then the honest request, however
  // many of the crowd wait or come back to their places.
  EXPECT_TRUE(line.IsNext(1)) << "within the crowd, the order they began to wait in";
  line.Leave(1, true);
  EXPECT_TRUE(line.IsNext(100));
  line.Leave(100, true);
  EXPECT_TRUE(line.IsNext(2));

  // Turns by served waiter: crowd, honest, crowd, honest...
  WaitLine<int> turns;
  for (int who = 1; who <= 5; ++who) turns.Join(who, true, 0, kCrowd);
  turns.Join(100, true, 0, kHonest);
  turns.Join(101, true, 0, kHonest);
  std::vector<int> served;
  while (!turns.empty()) {
    const int* next = turns.Wake();
    ASSERT_NE(nullptr, next);
    served.push_back(*next);
    turns.Leave(*next, true);
  }
  EXPECT_EQ(std::vector<int>({1, 100, 2, 101, 3, 4, 5}), served);

  // Ready bytes go first across processes too: a process whose waiters are
  // not ready lets the next process's ready one go, and keeps its turn.
  WaitLine<int> ready;
  ready.Join(1, false, 0, kCrowd);
  ready.Join(100, true, 0, kHonest);
  EXPECT_TRUE(ready.IsNext(100));
  ready.Looked(1, 1);
  EXPECT_TRUE(ready.IsNext(1)) << "its turn came first";
  // A waiter gone (not served) leaves its process's turn where it was.
  ready.Join(2, true, 0, kCrowd);
  ready.Leave(1);
  EXPECT_TRUE(ready.IsNext(2));
}

// A look takes the next and a bounded number of others, in turn, so every
// waiter is looked at within a few steps and no step looks at all of a
// long line.
TEST(WaitLineTest, LooksTakeTheNextAndABoundedTurnOfTheRest) {
  WaitLine<int> line;
  for (int who = 1; who <= 10; ++who) line.Join(who, false);
  std::vector<int> seen;
  for (int step = 0; step < 4; ++step) {
    const std::vector<int> look = line.ToLook(4);
    ASSERT_EQ(4u, look.size());
    EXPECT_EQ(1, look.front()) << "the next is in every look";
    seen.insert(seen.end(), look.begin() + 1, look.end());
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(std::vector<int>({2, 3, 4, 5, 6, 7, 8, 9, 10}), seen) << "every other waiter in turn";
}

// The room unit driven the way the server drives it, by random sequences of
// its events: clients sending parts of requests, turns asking for room (out
// of the line when others wait or room is short), closings during a turn, in
// line or between turns, and time passing. After every step: the room held
// in all is what the holders hold; a closed connection holds nothing and is
// out of the line once its turn has ended; room out of the line is never
// for bytes not sent yet unless its client went on sending after an earlier
// grant. Then every client sends the rest of its request, and within a bound
// every waiter has had its room or was closed, and the line is empty.
class RoomModel {
 public:
  static constexpr size_t kBound = 8 * kMiB;
  static constexpr size_t kSocketHolds = 200 * 1024;

  struct Conn {
    RoomTrack track;
    size_t need = 0;  // the request's whole size; 0: none under way
    size_t sent = 0;  // of it, sent by the client
    size_t read = 0;  // of it, read by the server
    size_t held = 0;  // room it holds
    bool closed = false;
    bool in_turn = false;
  };

  explicit RoomModel(size_t conns) : conns_(conns) {}

  int64_t now() const { return now_; }
  void Pass(int64_t ms) { now_ += ms; }
  size_t size() const { return conns_.size(); }
  const Conn& at(size_t i) const { return conns_[i]; }

  void NewRequest(size_t i, size_t bytes) {
    Conn& c = conns_[i];
    if (c.closed || c.need > 0) return;
    c.need = bytes;
    c.sent = c.read = 0;
  }
  // The client sends up to `bytes` more, as much as its socket takes.
  void Send(size_t i, size_t bytes) {
    Conn& c = conns_[i];
    if (c.closed || c.need == 0) return;
    const size_t room = kSocketHolds - std::min(kSocketHolds, c.sent - c.read);
    c.sent += std::min({bytes, room, c.need - c.sent});
  }
  void BeginTurn(size_t i) {
    if (!conns_[i].closed) conns_[i].in_turn = true;
  }
  // The turn asks for room and reads what it may, as a poller does.
  void Ask(size_t i) {
    Conn& c = conns_[i];
    if (c.closed || !c.in_turn || c.need == 0 || c.read == c.need) return;
    const size_t missing = c.need - c.read;
    const size_t unread = c.sent - c.read;
    if (c.held >= c.need) {
      ReadNow(i, unread);
      return;
    }
    if (line_.empty() && total_ - c.held + c.need <= kBound) {
      Hold(i, c.need);
      c.track.GotRoom(now_);
      ReadNow(i, unread);
      return;
    }
    const uint64_t place = line_.Join(i, sockline::BytesReady(unread, missing), c.track.line_place());
    c.track.InLine(place);
    if (!line_.IsNext(i)) {
      c.track.Waits(missing, now_);
      return;
    }
    const bool granted_before = c.track.granted_in_line();
    const size_t grant = sockline::LineGrant(missing, unread, granted_before);
    if (!granted_before && grant > unread) ADD_FAILURE() << "room out of the line for bytes not sent yet";
    const size_t want = std::max(c.held, c.read + grant);
    if (total_ - c.held + want > kBound && !sockline::BytesReady(unread, missing)) {
      c.track.Waits(missing, now_);  // room is made only for bytes that are ready
      return;
    }
    if (total_ - c.held + want > kBound) {
      std::vector<size_t> others;
      std::vector<RoomHolder> views;
      for (size_t j = 0; j < conns_.size(); ++j) {
        if (j == i || conns_[j].held == 0) continue;
        SocketLook look;
        look.unread = conns_[j].sent - conns_[j].read;
        others.push_back(j);
        views.push_back(conns_[j].track.View(now_, conns_[j].held, look, conns_[j].closed));
      }
      const RoomChoice choice = ChooseRoom(views, total_ - c.held + want - kBound);
      for (size_t n = 0; n < choice.close.size(); ++n) {
        const size_t k = choice.close[n];
        const bool behind = n >= choice.slow;
        if (!(behind ? sockline::HoldsRoomBehind(views[k]) : sockline::SlowToFinish(views[k]))) {
          ADD_FAILURE() << "closed one that is neither slow nor holding room behind the next";
        }
        Close(others[k]);
      }
      if (total_ - c.held + want > kBound) {
        if (choice.wait) {
          c.track.Waits(missing, now_);
        } else {
          Close(i);
        }
        return;
      }
    }
    line_.Leave(i);
    Hold(i, want);
    c.track.GotRoom(now_);
    if (grant > 0) c.track.GrantedInLine(grant >= missing, now_);
    ReadNow(i, grant);
  }
  // Closed by someone else (the cap, the idle time-out, a judgement): at
  // once when no turn runs, at its turn's end otherwise.
  void Close(size_t i) {
    Conn& c = conns_[i];
    if (c.closed) return;
    c.closed = true;
    c.track.Close(now_);
    if (!c.in_turn) Free(i);
  }
  void EndTurn(size_t i) {
    Conn& c = conns_[i];
    if (!c.in_turn) return;
    c.in_turn = false;
    if (c.closed) Free(i);
  }

  // The invariants that hold after every step.
  void Check() const {
    size_t held = 0;
    for (size_t i = 0; i < conns_.size(); ++i) {
      const Conn& c = conns_[i];
      held += c.held;
      if (c.closed && !c.in_turn) {
        EXPECT_EQ(0u, c.held) << "connection " << i << " closed and out of its turn still holds room";
        EXPECT_FALSE(line_.Contains(i)) << "connection " << i << " closed and out of its turn is in the line";
      }
      if (!c.closed) {
        EXPECT_LE(c.read, c.held) << "connection " << i << " read more than its room";
      }
    }
    EXPECT_EQ(total_, held) << "the room held in all is not what the holders hold";
    size_t members = 0;
    for (size_t i = 0; i < conns_.size(); ++i) members += line_.Contains(i) ? 1 : 0;
    EXPECT_EQ(members, line_.size()) << "the line holds a member twice or one that is gone";
  }
  size_t waiting() const { return line_.size(); }

 private:
  void Hold(size_t i, size_t bytes) {
    total_ = total_ - conns_[i].held + bytes;
    conns_[i].held = bytes;
  }
  void Free(size_t i) {
    total_ -= conns_[i].held;
    conns_[i].held = 0;
    line_.Leave(i);
  }
  void ReadNow(size_t i, size_t bytes) {
    Conn& c = conns_[i];
    bytes = std::min(bytes, c.sent - c.read);
    if (bytes == 0) return;
    c.read += bytes;
    const bool whole = c.read == c.need;
    c.track.Received(bytes, whole, c.need - c.read, now_);
    if (!whole) return;
    // Handled at once, its reply written whole: its room goes back.
    c.track.HandlerBegins(now_);
    c.track.HandlersEnded(false, false, 0, now_);
    c.need = c.sent = c.read = 0;
    Hold(i, 0);
  }

  std::vector<Conn> conns_;
  WaitLine<size_t> line_;
  size_t total_ = 0;
  int64_t now_ = 1000;
};

TEST(InputRoomModel, RandomEventsKeepTheRoomWholeAndEveryWaiterGetsRoomOrIsClosed) {
  constexpr size_t kConns = 10;
  constexpr int kSeeds = 150;
  constexpr int kSteps = 400;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    RoomModel model(kConns);
    for (int step = 0; step < kSteps; ++step) {
      const size_t i = pick(kConns);
      switch (pick(9)) {
        case 0:
          model.NewRequest(i, (1 + pick(4)) * kMiB - pick(2) * 70 * 1024);
          break;
        case 1:
          model.Send(i, pick(3) == 0 ? 1 : (1 + pick(4)) * 64 * 1024);
          break;
        case 2:
        case 3:
          model.BeginTurn(i);
          model.Ask(i);
          if (pick(4) != 0) model.EndTurn(i);  // else its turn goes on for a while
          break;
        case 4:
          model.EndTurn(i);
          break;
        case 5:
          if (pick(6) == 0) model.Close(i);  // during a turn, in line, or between turns
          break;
        default:
          model.Pass(static_cast<int64_t>(pick(400)));
          break;
      }
      model.Check();
      if (HasFailure()) return;
    }
    // Every client sends the rest; every connection is served in turn.
    for (size_t i = 0; i < kConns; ++i) model.EndTurn(i);
    bool settled = false;
    for (int round = 0; round < 400 && !settled; ++round) {
      settled = true;
      for (size_t i = 0; i < kConns; ++i) {
        model.Send(i, RoomModel::kSocketHolds);
        model.BeginTurn(i);
        model.Ask(i);
        model.EndTurn(i);
        const RoomModel::Conn& c = model.at(i);
        if (!c.closed && c.need > 0) settled = false;
      }
      model.Pass(50);
      model.Check();
    }
    EXPECT_TRUE(settled) << "a waiter never had its room nor was closed";
    EXPECT_EQ(0u, model.waiting());
    if (HasFailure()) return;
  }
}

}  // namespace
