/*
 * Tests an AnswerJudge that tracks answers held by clients, counts each shared text once, and
 * decides whom to cut to make room, to free a slot or to enforce a time limit. Reader scripts what
 * a client took over time. Client bundles that with its text and hand-over. Drive replays a table
 * of such histories into one judge, looking every half second. Check then puts one question to the
 * judge, compares the answer, and verifies that held bytes equal the distinct texts of the clients
 * still held. Two smaller tests drive the judge directly, for text accounting and for restarts of
 * the time limit.
 */
#include "common/metrics/embedded_metrics/answer_judge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mirafs {
namespace embedded_metrics {
namespace {

using Clock = AnswerJudge::Clock;
constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;
constexpr double kInf = std::numeric_limits<double>::infinity();

// What one client took of its answer over time: at `rate` bytes a second
// within each segment, plus bursts taken at once.
struct Reader {
  // Bytes a second over the span [from, to], in seconds from hand-over; kInf as `to` reads for
  // ever.
  struct Segment {
    double from, to, rate;
  };
  // `bytes` taken in one go at `at` seconds from hand-over.
  struct Burst {
    double at;
    size_t bytes;
  };
  std::vector<Segment> segments;
  std::vector<Burst> bursts;

  // Sums each segment's rate times its overlap with [from, t], adds each burst at or before t, and
  // truncates. For Steady(100 KiB) at 2.5 s that is 102400 × 2.5 = 256000 bytes; for Until(100
  // KiB, 0, 3) any t past 3 gives 307200.
  size_t TakenBy(double t) const {
    double taken = 0;
    // The max with 0 makes a segment not yet started add nothing: Steady(100 MiB, 1.1) at t = 1.05
    // gives 1.05 − 1.1 < 0, so 0.
    for (const Segment& s : segments) taken += s.rate * std::max(0.0, std::min(t, s.to) - s.from);
    for (const Burst& b : bursts) taken += b.at <= t ? static_cast<double>(b.bytes) : 0;
    // Fractions of a byte are dropped by the cast.
    return static_cast<size_t>(taken);
  }
};

// A client that reads at `rate` from `from` on.
Reader Steady(double rate, double from = 0) { return {{{from, kInf, rate}}, {}}; }
// No segments or bursts, so TakenBy is 0 at every t.
Reader Never() { return {}; }
// Reads at `rate` until `stop`, then nothing.
Reader Until(double rate, double from, double stop) { return {{{from, stop, rate}}, {}}; }
// Reads at `rate`, stalls from `stall` for `for_s`, then reads on.
Reader Stalls(double rate, double stall, double for_s) { return {{{0, stall, rate}, {stall + for_s, kInf, rate}}, {}}; }

// Takes bytes at once every `every` seconds, from `from` on.
Reader Bursts(size_t bytes, double every, double from = 0) {
  Reader r;
  // Bursts are laid out only below 60 s, past every question the table asks. Bursts(4 MiB, 1.6,
  // 0.3) puts them at 0.3, 1.9, 3.5 and so on, so a look at 4 s sees 12 MiB.
  for (double t = from; t < 60; t += every) r.bursts.push_back({t, bytes});
  return r;
}
// Takes all but `left` bytes of `bytes` at once, then reads on at `rate`.
Reader AlmostAll(size_t bytes, size_t left, double rate) { return {{{0.1, kInf, rate}}, {{0.05, bytes - left}}}; }

// Drive uses each client's address in the row's vector as its judge id, so that vector must stay
// unchanged while a Drive plays it.
struct Client {
  std::string name;
  int text;           // the text it holds (0: none)
  size_t bytes;       // that text's size, and what the client has to take in all
  double answered;    // when its answer was handed over
  Reader reader;      // what it took, in seconds from its hand-over
  // From this moment on, each look reports a hang-up before reporting bytes; kInf: never.
  double hung_up = kInf;
  double waits_until = 0;  // its socket was empty at every look before then
};

// Which question Check puts: kRoom calls MakeRoom, kSlot calls CanCutForSlot and CutForSlot, kLate
// calls CutLate, kJudge calls Judge on one client.
enum class Ask { kRoom, kSlot, kLate, kJudge };

// One case of the table. Rows are aggregates, so fields after `ask` are given in declaration order
// and may be left off from any point on, keeping these defaults.
struct Row {
  const char* what;
  std::vector<Client> clients;
  double at;                // when the question is asked
  Ask ask;
  // kRoom: the newcomer's text (0: a new round, judged by its size) and size,
  // and how long it can still wait.
  int text = 0;
  size_t bytes = 0;
  double can_wait = 5;
  // Answers.
  AnswerJudge::Room::Kind kind = AnswerJudge::Room::kGo;
  // Names of the clients the answer cuts, compared as a set so that order does not matter.
  std::set<std::string> cut = {};
  // kSlot: a request head idle since then (absent: none).
  double head_since = kInf;
  // kJudge: the client asked about, whether it may be cut, and its hold
  // (kInf: for ever) within 1%.
  std::string judged = "";
  bool may_cut = false;
  // Read only for kJudge.
  double hold = -1;
  // Turned into whole milliseconds for the judge: 1 gives 1000 ms.
  double time_limit = 5;  // seconds
};

constexpr std::chrono::milliseconds kTimeLimit(5000);
// Check requires a newcomer to fit with held bytes plus its own at or under this. 42 + 42 MiB
// fits; 40 + 100 MiB does not, so the holder of the 40 MiB is cut.
constexpr size_t kRoom = 128 * MiB;

// Replays a row's client histories into one AnswerJudge, as an endpoint would see them, and maps
// judge ids back to client names.
class Drive {
 public:
  // `reversed`: clients handed over at one time arrive in the reverse order,
  // so that the rule is seen not to hang on the order it walks them in.
  Drive(const std::vector<Client>& clients, bool reversed, std::chrono::milliseconds time_limit = kTimeLimit)
      : judge_({time_limit, kRoom}), clients_(clients), reversed_(reversed) {}

  // Seconds since t0_ as a clock time: At(2.5) is t0_ plus 2500 ms.
  Clock::time_point At(double s) const {
    return t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  // The address of a client in the referenced vector; NameOf casts it back, so only ids made here
  // may be passed to it.
  AnswerJudge::Id IdOf(size_t i) const { return &clients_[i]; }
  std::string NameOf(AnswerJudge::Id id) const { return static_cast<const Client*>(id)->name; }
  AnswerJudge& judge() { return judge_; }

  // Plays the clients' histories up to `end`: hand-overs as they come, and
  // the endpoint's looks every half second, then one more look at `end`.
  void PlayTo(double end) {
    // Times are every half second below `end`, each hand-over, and `end`, sorted. A time can
    // appear twice, for example a hand-over at 0 and the grid's 0, so Play must cope with a
    // repeated t. Times past `end`, such as a hand-over after the question, are dropped by the
    // break below.
    std::vector<double> times;
    for (double t = 0; t < end; t += 0.5) times.push_back(t);
    for (const Client& c : clients_) times.push_back(c.answered);
    times.push_back(end);
    std::sort(times.begin(), times.end());
    for (double t : times) {
      if (t > end) break;
      // Each time plays every client before the next time is reached, so the judge sees all of
      // them at t before any at a later moment.
      for (size_t k = 0; k < clients_.size(); ++k) Play(reversed_ ? clients_.size() - 1 - k : k, t);
    }
  }
  static AnswerJudge::TextKey TextKey(int text) { return static_cast<AnswerJudge::TextKey>(text); }

 private:
  // For one client at one time: it is handed over at its hand-over time, it is dropped once the
  // judge lets go of it, and otherwise its hang-up and its total bytes are reported.
  void Play(size_t i, double t) {
    const Client& c = clients_[i];
    if (t < c.answered) return;
    // Begin and Answer run only at the exact hand-over time, which appears in `times` as the same
    // double. Holds stops a repeated t from beginning the client twice, and ended_ stops a client
    // already cut from coming back.
    if (t == c.answered && !judge_.Holds(IdOf(i)) && !ended_.count(i)) {
      judge_.Begin(IdOf(i), TextKey(c.text), c.bytes);
      judge_.Answer(IdOf(i), 0, c.bytes, 0, At(t));
    }
    // A client the judge no longer holds, after being cut by an earlier look or question, is
    // marked and never reported again.
    if (!judge_.Holds(IdOf(i))) {
      ended_.insert(i);
      return;
    }
    // Reported on every look from hung_up on, before the bytes of that same look.
    if (t >= c.hung_up) judge_.HungUp(IdOf(i));
    // The total since hand-over is capped at the text's size, so bursts cannot overshoot it. The
    // flag is true at each look before waits_until, so kInf sets it at every look.
    judge_.Took(IdOf(i), std::min(c.bytes, c.reader.TakenBy(t - c.answered)), At(t), t < c.waits_until);
  }

  // The zero of every played second, one hour past the clock's own zero.
  const Clock::time_point t0_ = Clock::time_point() + std::chrono::hours(1);
  AnswerJudge judge_;
  // The row's vector, by reference: a Drive must not outlive it.
  const std::vector<Client>& clients_;
  const bool reversed_;
  // Indices of clients the judge has let go.
  std::set<size_t> ended_;
};

// Collapses order and duplicates, so forward and reversed drives compare equal.
std::set<std::string> Names(const Drive& d, const std::vector<AnswerJudge::Id>& ids) {
  std::set<std::string> names;
  for (AnswerJudge::Id id : ids) names.insert(d.NameOf(id));
  return names;
}

// Asks the row's question of a judge that saw the row's clients, and checks
// the answer.
void Check(const Row& row, bool reversed) {
  // The row's time limit in seconds becomes whole milliseconds: 5 gives 5000.
  Drive d(row.clients, reversed, std::chrono::milliseconds(static_cast<int>(row.time_limit * 1000)));
  // Playing ends with a look at row.at, so the question follows the last look at the same moment.
  d.PlayTo(row.at);
  const Clock::time_point now = d.At(row.at);
  switch (row.ask) {
    case Ask::kRoom: {
      // The deadline is at + can_wait; a can_wait of 0 puts it at now, where rows expect kRefuse.
      const AnswerJudge::Room room = d.judge().MakeRoom(Drive::TextKey(row.text), row.bytes, now,
                                                        d.At(row.at + row.can_wait));
      EXPECT_EQ(room.kind, row.kind);
      EXPECT_EQ(Names(d, room.cut), row.cut);
      // Fit is checked only for a new round (text 0) of nonzero size while answers remain. For
      // example, 21 readers of 6 MiB hold 126 MiB; a 9 MiB newcomer needs 135 MiB > 128, one cut
      // leaves 129 MiB, and two cuts leave 123 MiB.
      if (room.kind == AnswerJudge::Room::kGo && row.text == 0 && row.bytes != 0 && d.judge().answers() != 0) {
        EXPECT_LE(d.judge().held_bytes() + row.bytes, kRoom);
      }
      break;
    }
    case Ask::kSlot: {
      // No idle head is passed as the latest possible time.
      const auto head = row.head_since == kInf ? Clock::time_point::max() : d.At(row.head_since);
      // Asked before CutForSlot, which may cut.
      const bool could = d.judge().CanCutForSlot(now);
      const std::optional<AnswerJudge::Id> cut = d.judge().CutForSlot(now, head);
      EXPECT_EQ(cut ? std::set<std::string>{d.NameOf(*cut)} : std::set<std::string>{}, row.cut);
      if (row.head_since == kInf) {
        // Compared only when no head competes, since a head can take the slot with no client cut.
        EXPECT_EQ(could, cut.has_value());
      }
      break;
    }
    case Ask::kLate:
      EXPECT_EQ(Names(d, d.judge().CutLate(now)), row.cut);
      break;
    case Ask::kJudge: {
      // The row must name one of its own clients.
      const auto it = std::find_if(row.clients.begin(), row.clients.end(),
                                   [&](const Client& c) { return c.name == row.judged; });
      const AnswerJudge::Judgement j = d.judge().Judge(d.IdOf(it - row.clients.begin()), now);
      EXPECT_EQ(j.may_cut, row.may_cut);
      // kInf in a row stands for kNever. Other holds pass within 1%: 1 MiB at 100 KiB/s after 2.5
      // s is (1024 − 250) / 100 = 7.74 s, ±0.0774.
      if (row.hold == kInf) {
        EXPECT_EQ(j.hold, AnswerJudge::kNever);
      } else {
        EXPECT_NEAR(j.hold, row.hold, row.hold * 0.01);
      }
      break;
    }
  }
  // Whatever was cut is given back: what is held is what the rest hold.
  size_t still = 0;
  // Each text is counted once, with the bytes of its first still-held client in row order.
  std::set<int> texts;
  for (size_t i = 0; i < row.clients.size(); ++i) {
    if (d.judge().Holds(d.IdOf(i)) && texts.insert(row.clients[i].text).second) still += row.clients[i].bytes;
  }
  EXPECT_EQ(d.judge().held_bytes(), still);
}

TEST(AnswerJudgeTest, DecidesWhomToCutFromWhetherEachClientWillBeDoneInTime) {
  using K = AnswerJudge::Room::Kind;
  const Reader kFast = Steady(100 * MiB);
  // A text of 33 MiB and 400 KiB, read at 600 KiB a second: done in about
  // a minute.
  constexpr size_t k33 = 33 * MiB + 400 * KiB;
  // Worked sizes: k33 is 34192 KiB. Three such readers plus a k33 newcomer need about 133.6 MiB >
  // 128, so one reader goes: r3, at 550 KiB/s, finishes last. In the shared-text row, text 1 is
  // held until b, at 256 KiB/s, needs 200 s for 50 MiB, while c needs 50 s, so a and b are cut
  // together.
  const Row rows[] = {
      // Room: a newcomer that fits goes at once, whoever else holds answers.
      {"two scrapers of 42 MiB in rounds of their own: the second goes at once",
       {{"first", 1, 42 * MiB, 0, Steady(6 * MiB)}},
       1.5, Ask::kRoom, 0, 42 * MiB, 5, K::kGo, {}},
      {"a scrape beside a 600 KiB/s reader of a 33 MiB answer goes at once: nobody is cut while room exists",
       {{"reader", 1, k33, 0, Steady(600 * KiB)}},
       5, Ask::kRoom, 0, k33, 5, K::kGo, {}},
      {"a scraper that starts reading 1.1 s late beside a newcomer is not cut while room exists",
       {{"late", 1, 35031790, 0, Steady(100 * MiB, 1.1)}},
       1.05, Ask::kRoom, 0, 35031790, 5, K::kGo, {}},
      {"nor is a scraper that never read, once judged, while room exists",
       {{"never", 1, 35031790, 0, Never()}},
       3, Ask::kRoom, 0, 35031790, 5, K::kGo, {}},
      {"eight sharers of one 70 MiB text: a ninth sharing it goes at once",
       {{"s1", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s2", 1, 70 * MiB, 0, Steady(6 * MiB)},
        {"s3", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s4", 1, 70 * MiB, 0, Steady(6 * MiB)},
        {"s5", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s6", 1, 70 * MiB, 0, Steady(6 * MiB)},
        {"s7", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s8", 1, 70 * MiB, 0, Steady(6 * MiB)}},
       2, Ask::kRoom, 1, 70 * MiB, 5, K::kGo, {}},
      {"an answer of its own bytes only fits beside one text held alone",
       {{"big", 1, 200 * MiB, 0, Never()}},
       3, Ask::kRoom, 0, 0, 5, K::kGo, {}},
      {"one text larger than the room fits alone", {}, 0, Ask::kRoom, 0, 200 * MiB, 5, K::kGo, {}},
      // Room: who is cut when the newcomer does not fit.
      {"three 600 KiB/s readers of 33 MiB answers: a scrape cuts the one that would be done last, and only it",
       {{"r1", 1, k33, 0, Steady(600 * KiB)}, {"r2", 2, k33, 0, Steady(600 * KiB)},
        {"r3", 3, k33, 0, Steady(550 * KiB)}},
       3, Ask::kRoom, 0, k33, 5, K::kGo, {"r3"}},
      {"the same readers in their first 2 s are not judged: the scrape waits",
       {{"r1", 1, k33, 0, Steady(600 * KiB)}, {"r2", 2, k33, 0, Steady(600 * KiB)},
        {"r3", 3, k33, 0, Steady(550 * KiB)}},
       1.9, Ask::kRoom, 0, k33, 5, K::kWait, {}},
      {"a 32 KiB/s reader of a 40 MiB answer is cut for a text that does not fit beside it",
       {{"slow", 1, 40 * MiB, 0, Steady(32 * KiB)}},
       2.5, Ask::kRoom, 0, 100 * MiB, 5, K::kGo, {"slow"}},
      {"a never-reader in its first 2 s is waited for",
       {{"never", 1, 100 * MiB, 0, Never()}},
       1.9, Ask::kRoom, 0, 100 * MiB, 5, K::kWait, {}},
      {"a never-reader 2 s after its hand-over is cut",
       {{"never", 1, 100 * MiB, 0, Never()}},
       2, Ask::kRoom, 0, 100 * MiB, 5, K::kGo, {"never"}},
      {"a full-speed reader that a busy machine stalls for 1.5 s is judged over the span: it is waited for",
       {{"stalled", 1, 100 * MiB, 0, Stalls(40 * MiB, 2, 1.5)}},
       3.4, Ask::kRoom, 0, 100 * MiB, 5, K::kWait, {}},
      {"a 100 KiB/s reader that will be done within the time limit is waited for, not cut",
       {{"nearly", 1, 70 * MiB, 0, AlmostAll(70 * MiB, 400 * KiB, 100 * KiB)}},
       3, Ask::kRoom, 0, 70 * MiB, 5, K::kWait, {}},
      {"two such readers of one text: waited for, not cut",
       {{"a", 1, 70 * MiB, 0, AlmostAll(70 * MiB, 400 * KiB, 100 * KiB)},
        {"b", 1, 70 * MiB, 0, AlmostAll(70 * MiB, 300 * KiB, 100 * KiB)}},
       3, Ask::kRoom, 0, 70 * MiB, 5, K::kWait, {}},
      {"at the newcomer's deadline (what is left of its time limit) it is refused, and they are not cut",
       {{"nearly", 1, 70 * MiB, 0, AlmostAll(70 * MiB, 400 * KiB, 100 * KiB)}},
       3, Ask::kRoom, 0, 70 * MiB, 0, K::kRefuse, {}},
      {"readers waiting on a starved endpoint (their sockets empty) are not cut, however little they took",
       {{"a", 1, 70 * MiB, 0, Steady(100 * KiB), kInf, kInf}, {"b", 1, 70 * MiB, 0, Never(), kInf, kInf}},
       3, Ask::kRoom, 0, 70 * MiB, 5, K::kWait, {}},
      {"the same readers at the deadline: the newcomer is refused, they are not cut",
       {{"a", 1, 70 * MiB, 0, Steady(100 * KiB), kInf, kInf}, {"b", 1, 70 * MiB, 0, Never(), kInf, kInf}},
       3, Ask::kRoom, 0, 70 * MiB, 0, K::kRefuse, {}},
      {"a client that once waited on the endpoint is still cut once it stops reading",
       {{"stopped", 1, 70 * MiB, 0, Until(100 * KiB, 0, 1.5), kInf, 1.5}},
       4, Ask::kRoom, 0, 70 * MiB, 5, K::kGo, {"stopped"}},
      {"a full-speed reader sharing a text with a never-reader is not cut with it",
       {{"fast", 1, 100 * MiB, 0, Steady(30 * MiB)}, {"never", 1, 100 * MiB, 0, Never()}},
       2.5, Ask::kRoom, 0, 60 * MiB, 5, K::kWait, {}},
      {"a reader waiting on the endpoint ahead in the order does not shield a slower reader behind it",
       {{"waits", 1, 60 * MiB, 0, Steady(500 * KiB), kInf, kInf}, {"slow", 2, 30 * MiB, 0, Steady(1 * MiB)}},
       3, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, {"slow"}},
      {"nor does a reader not judged yet",
       {{"young", 1, 60 * MiB, 1.5, Never()}, {"slow", 2, 30 * MiB, 0, Steady(1 * MiB)}},
       3, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, {"slow"}},
      {"a shared text is held as long as its slowest holder needs: it goes before a text done sooner",
       {{"a", 1, 50 * MiB, 0, Steady(2 * MiB)}, {"b", 1, 50 * MiB, 0, Steady(256 * KiB)},
        {"c", 2, 50 * MiB, 0, Steady(1 * MiB)}},
       3, Ask::kRoom, 0, 50 * MiB, 5, K::kGo, {"a", "b"}},
      {"a text's holders are all cut in one pass",
       {{"a", 1, 60 * MiB, 0, Never()}, {"b", 1, 60 * MiB, 0, Never()}, {"c", 1, 60 * MiB, 0, Never()},
        {"other", 2, 40 * MiB, 0, Steady(1 * MiB)}},
       2.5, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, {"a", "b", "c"}},
      {"with a never-reader and a slow reader holding the room, the never-reader goes first",
       {{"never", 1, 80 * MiB, 0, Never()}, {"slow", 2, 40 * MiB, 0, Steady(32 * KiB)}},
       2.5, Ask::kRoom, 0, 30 * MiB, 5, K::kGo, {"never"}},
      {"of two never-readers, the one idle longest goes first",
       {{"older", 1, 60 * MiB, 0, Never()}, {"newer", 2, 60 * MiB, 0.3, Never()}},
       2.5, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, {"older"}},
      {"21 slow readers in rounds of their own: just enough of them are cut, the slowest to finish first",
       {{"r1", 1, 6 * MiB, 0, Steady(43 * KiB)},   {"r2", 2, 6 * MiB, 0, Steady(43 * KiB)},
        {"r3", 3, 6 * MiB, 0, Steady(43 * KiB)},   {"r4", 4, 6 * MiB, 0, Steady(43 * KiB)},
        {"r5", 5, 6 * MiB, 0, Steady(43 * KiB)},   {"r6", 6, 6 * MiB, 0, Steady(43 * KiB)},
        {"r7", 7, 6 * MiB, 0, Steady(43 * KiB)},   {"r8", 8, 6 * MiB, 0, Steady(43 * KiB)},
        {"r9", 9, 6 * MiB, 0, Steady(43 * KiB)},   {"r10", 10, 6 * MiB, 0, Steady(43 * KiB)},
        {"r11", 11, 6 * MiB, 0, Steady(43 * KiB)}, {"r12", 12, 6 * MiB, 0, Steady(43 * KiB)},
        {"r13", 13, 6 * MiB, 0, Steady(43 * KiB)}, {"r14", 14, 6 * MiB, 0, Steady(43 * KiB)},
        {"r15", 15, 6 * MiB, 0, Steady(43 * KiB)}, {"r16", 16, 6 * MiB, 0, Steady(43 * KiB)},
        {"r17", 17, 6 * MiB, 0, Steady(43 * KiB)}, {"r18", 18, 6 * MiB, 0, Steady(43 * KiB)},
        {"r19", 19, 6 * MiB, 0, Steady(43 * KiB)}, {"r20", 20, 6 * MiB, 0, Steady(35 * KiB)},
        {"r21", 21, 6 * MiB, 0, Steady(30 * KiB)}},
       3, Ask::kRoom, 0, 9 * MiB, 5, K::kGo, {"r20", "r21"}},
      {"a burst buys nothing: 6 of 8 MiB at once, then 128 KiB/s, is cut once the burst is out of the span",
       {{"burst", 1, 8 * MiB, 0, {{{0.5, kInf, 128 * KiB}}, {{0.2, 6 * MiB}}}}},
       3.5, Ask::kRoom, 0, 125 * MiB, 5, K::kGo, {"burst"}},
      {"a TCP peer whose kernel took a burst and then nothing takes nothing",
       {{"tcp", 1, 40 * MiB, 0, {{}, {{0.01, 7 * MiB}}}}},
       3, Ask::kRoom, 0, 100 * MiB, 5, K::kGo, {"tcp"}},
      {"a reader taking 4 MiB in bursts 1.6 s apart, looks between seeing none, is judged by its rate: cut",
       {{"bursts", 1, 100 * MiB, 0, Bursts(4 * MiB, 1.6, 0.3)}},
       4, Ask::kRoom, 0, 100 * MiB, 5, K::kGo, {"bursts"}},
      {"one taking 8 MiB in bursts 1.2 s apart that will be done in time is waited for",
       {{"bursts", 1, 40 * MiB, 0, Bursts(8 * MiB, 1.2, 0.3)}},
       3, Ask::kRoom, 0, 100 * MiB, 5, K::kWait, {}},
      {"a client that hung up is cut at once",
       {{"gone", 1, 40 * MiB, 0, kFast, 0.3}},
       0.4, Ask::kRoom, 0, 100 * MiB, 5, K::kGo, {"gone"}},
      {"a newcomer within milliseconds of an honest hand-over cuts nothing",
       {{"never", 1, 100 * MiB, 0, Never()}},
       0.01, Ask::kRoom, 0, 100 * MiB, 5, K::kWait, {}},
      // Slots.
      {"a slot: the never-reader is cut, not a reader that will be done in time",
       {{"never", 1, 3 * MiB, 0, Never()}, {"soon", 2, 3 * MiB, 0, Steady(1 * MiB)}},
       2.5, Ask::kSlot, 0, 0, 5, K::kGo, {"never"}},
      {"a slot: not from a never-reader in its first 2 s",
       {{"never", 1, 3 * MiB, 0, Never()}},
       1.9, Ask::kSlot, 0, 0, 5, K::kGo, {}},
      {"a slot: a head idle longer than the never-reader goes first",
       {{"never", 1, 3 * MiB, 0.5, Never()}},
       3, Ask::kSlot, 0, 0, 5, K::kGo, {}, 0.2},
      {"a slot: a head goes before a slow reader",
       {{"slow", 1, 40 * MiB, 0, Steady(32 * KiB)}},
       2.5, Ask::kSlot, 0, 0, 5, K::kGo, {}, 2.4},
      {"a slot: four 32 KiB/s readers at the cap, the one that would be done last is cut",
       {{"r1", 1, 3 * MiB, 0, Steady(32 * KiB)}, {"r2", 1, 3 * MiB, 0, Steady(32 * KiB)},
        {"r3", 1, 3 * MiB, 0, Steady(32 * KiB)}, {"r4", 1, 3 * MiB, 0.1, Steady(31 * KiB)}},
       2.5, Ask::kSlot, 0, 0, 5, K::kGo, {"r4"}},
      {"a slot is taken from a 600 KiB/s reader that will not be done within the time limit",
       {{"r", 1, 600 * MiB, 0, Steady(600 * KiB)}},
       3, Ask::kSlot, 0, 0, 5, K::kGo, {"r"}},
      {"a slot is not taken from a reader that will be done within the time limit",
       {{"soon", 1, 1 * MiB, 0, Steady(300 * KiB)}},
       2.5, Ask::kSlot, 0, 0, 5, K::kGo, {}},
      {"a slot: a reader waiting on the endpoint ahead in the order does not shield a slower reader",
       {{"waits", 1, 60 * MiB, 0, Steady(500 * KiB), kInf, kInf}, {"slow", 2, 30 * MiB, 0, Steady(1 * MiB)}},
       3, Ask::kSlot, 0, 0, 5, K::kGo, {"slow"}},
      // The time limit.
      {"an answer whose client took no byte for the time limit is cut",
       {{"never", 1, 3 * MiB, 0, Never()}, {"fast", 2, 30 * MiB, 0, Steady(1 * MiB)}},
       5, Ask::kLate, 0, 0, 5, K::kGo, {"never"}},
      {"one that took its last byte less than the time limit ago is not",
       {{"paused", 1, 30 * MiB, 0, Until(1 * MiB, 0, 1)}},
       5.9, Ask::kLate, 0, 0, 5, K::kGo, {}},
      // What the rule makes of one client.
      {"the hold is the bytes left over the rate of the last 2 s", {{"r", 1, 1 * MiB, 0, Steady(100 * KiB)}}, 2.5,
       Ask::kJudge, 0, 0, 5, K::kGo, {}, kInf, "r", true, (1024.0 - 250) / 100},
      {"a reader at 600 KiB/s of a 33 MiB answer will not be done in time", {{"r", 1, k33, 0, Steady(600 * KiB)}},
       3, Ask::kJudge, 0, 0, 5, K::kGo, {}, kInf, "r", true, (33 * 1024.0 + 400 - 1800) / 600},
      {"a reader that stopped takes nothing once its last bytes are out of the span",
       {{"r", 1, 10 * MiB, 0, Until(100 * KiB, 0, 3)}}, 5.5, Ask::kJudge, 0, 0, 5, K::kGo, {}, kInf, "r", true,
       kInf},
      {"a reader that will be done within the time limit may not be cut", {{"r", 1, 100 * MiB, 0, Steady(30 * MiB)}},
       3, Ask::kJudge, 0, 0, 5, K::kGo, {}, kInf, "r", false, 10.0 / 30},
      {"an answer in its first 2 s is not judged", {{"r", 1, 100 * MiB, 0, Never()}}, 1.9, Ask::kJudge, 0, 0, 5,
       K::kGo, {}, kInf, "r", false, kInf},
      {"a reader waiting on the endpoint is not to blame", {{"r", 1, 100 * MiB, 0, Steady(100 * KiB), kInf, kInf}},
       3, Ask::kJudge, 0, 0, 5, K::kGo, {}, kInf, "r", false, (100 * 1024.0 - 300) / 100},
      {"with a time limit of 1 s, a client is judged half a second after its hand-over",
       {{"r", 1, 100 * MiB, 0, Never()}}, 0.5, Ask::kJudge, 0, 0, 5, K::kGo, {}, kInf, "r", true, kInf, 1},
  };
  // Every row runs in both orders of arrival, with the row's text in the failure trace.
  for (const Row& row : rows) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (reversed ? " (arriving in reverse)" : ""));
      Check(row, reversed);
    }
  }
}

// Several holders of one text count its bytes once, and those bytes are given back only when the
// last holder ends.
TEST(AnswerJudgeTest, CountsEachTextOnceAndGivesItBackWithItsLastHolder) {
  AnswerJudge judge({kTimeLimit, kRoom});
  int ids[4];
  // Four holders of text 7 share 40 MiB, counted once.
  for (int& id : ids) judge.Begin(&id, 7, 40 * MiB);
  EXPECT_EQ(judge.held_bytes(), 40 * MiB);
  // This answer adds 300 bytes of its own beyond the shared text.
  judge.Answer(&ids[0], 300, 40 * MiB + 300, 0, Clock::now());
  EXPECT_EQ(judge.held_bytes(), 40 * MiB + 300);
  // Ending three holders gives back ids[0]'s 300 bytes, while ids[3] keeps the text held.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(judge.End(&ids[i]));
  EXPECT_EQ(judge.held_bytes(), 40 * MiB);
  // Ending a holder a second time returns false.
  EXPECT_FALSE(judge.End(&ids[0]));
  EXPECT_TRUE(judge.End(&ids[3]));
  EXPECT_EQ(judge.held_bytes(), 0u);
  EXPECT_EQ(judge.answers(), 0u);
}

// Writing or taking restarts a client's time limit from that moment, and NextLate reports the
// earliest due cut.
TEST(AnswerJudgeTest, ProgressStartsTheTimeLimitAfresh) {
  AnswerJudge judge({std::chrono::milliseconds(2000), kRoom});
  const Clock::time_point t0 = Clock::now();
  int a = 0;
  int b = 0;
  judge.Answer(&a, 10, 1000, 0, t0);
  judge.Answer(&b, 10, 1000, 0, t0);
  // a's limit restarts at 1.5 s, so it is due at 3.5 s; b is still due at 2 s.
  judge.Wrote(&a, t0 + std::chrono::milliseconds(1500));
  EXPECT_EQ(judge.NextLate(), t0 + std::chrono::milliseconds(2000));
  EXPECT_EQ(judge.CutLate(t0 + std::chrono::milliseconds(2000)), std::vector<AnswerJudge::Id>{&b});
  EXPECT_EQ(judge.NextLate(), t0 + std::chrono::milliseconds(3500));
  // Progress at 3 s moves a's due time to 5 s, so 4999 ms cuts nothing and 5000 ms cuts a.
  judge.Took(&a, 500, t0 + std::chrono::milliseconds(3000));
  EXPECT_TRUE(judge.CutLate(t0 + std::chrono::milliseconds(4999)).empty());
  EXPECT_EQ(judge.CutLate(t0 + std::chrono::milliseconds(5000)), std::vector<AnswerJudge::Id>{&a});
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
