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
  struct Segment {
    double from, to, rate;
  };
  struct Burst {
    double at;
    size_t bytes;
  };
  std::vector<Segment> segments;
  std::vector<Burst> bursts;

  size_t TakenBy(double t) const {
    double taken = 0;
    for (const Segment& s : segments) taken += s.rate * std::max(0.0, std::min(t, s.to) - s.from);
    for (const Burst& b : bursts) taken += b.at <= t ? static_cast<double>(b.bytes) : 0;
    return static_cast<size_t>(taken);
  }
};

// A client that reads at `rate` from `from` on.
Reader Steady(double rate, double from = 0) { return {{{from, kInf, rate}}, {}}; }
Reader Never() { return {}; }
// Reads at `rate` until `stop`, then nothing.
Reader Until(double rate, double from, double stop) { return {{{from, stop, rate}}, {}}; }
// Reads at `rate`, stalls from `stall` for `for_s`, then reads on.
Reader Stalls(double rate, double stall, double for_s) { return {{{0, stall, rate}, {stall + for_s, kInf, rate}}, {}}; }

struct Client {
  std::string name;
  int text;           // the text it holds (0: none)
  size_t bytes;       // that text's size, and what the client has to take in all
  double answered;    // when its answer was handed over
  Reader reader;      // what it took, in seconds from its hand-over
  double hung_up = kInf;
  bool waits_on_endpoint = false;  // its socket empty at every look
};

enum class Ask { kRoom, kSlot, kLate, kJudge };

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
  bool overdrawn = false;
  std::set<std::string> cut = {};
  // kSlot: a request head idle since then (absent: none).
  double head_since = kInf;
  // kJudge: the client asked about, whether it may be cut, and its hold
  // (kInf: for ever) within 1%.
  std::string judged = "";
  bool may_cut = false;
  double hold = -1;
};

constexpr std::chrono::milliseconds kTimeLimit(5000);

class Drive {
 public:
  explicit Drive(const std::vector<Client>& clients)
      : judge_({kTimeLimit, 64 * MiB, 64 * MiB}), clients_(clients) {}

  Clock::time_point At(double s) const {
    return t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  AnswerJudge::Id IdOf(size_t i) const { return &clients_[i]; }
  std::string NameOf(AnswerJudge::Id id) const { return static_cast<const Client*>(id)->name; }
  AnswerJudge& judge() { return judge_; }

  // Plays the clients' histories up to `end`: hand-overs as they come, and
  // the endpoint's looks every half second, then one more look at `end`.
  void PlayTo(double end) {
    std::vector<double> times;
    for (double t = 0; t < end; t += 0.5) times.push_back(t);
    for (const Client& c : clients_) times.push_back(c.answered);
    times.push_back(end);
    std::sort(times.begin(), times.end());
    for (double t : times) {
      if (t > end) break;
      for (size_t i = 0; i < clients_.size(); ++i) {
        const Client& c = clients_[i];
        if (t < c.answered) continue;
        if (t == c.answered && !judge_.Holds(IdOf(i)) && !ended_.count(i)) {
          judge_.Begin(IdOf(i), c.text != 0 ? TextKey(c.text) : nullptr, c.bytes);
          judge_.Answer(IdOf(i), 0, c.bytes, 0, At(t));
        }
        if (!judge_.Holds(IdOf(i))) {
          ended_.insert(i);
          continue;
        }
        if (t >= c.hung_up) judge_.HungUp(IdOf(i));
        judge_.Took(IdOf(i), std::min(c.bytes, c.reader.TakenBy(t - c.answered)), At(t), c.waits_on_endpoint);
      }
    }
  }
  static const void* TextKey(int text) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(text) * 16); }

 private:
  const Clock::time_point t0_ = Clock::time_point() + std::chrono::hours(1);
  AnswerJudge judge_;
  const std::vector<Client>& clients_;
  std::set<size_t> ended_;
};

std::set<std::string> Names(const Drive& d, const std::vector<AnswerJudge::Id>& ids) {
  std::set<std::string> names;
  for (AnswerJudge::Id id : ids) names.insert(d.NameOf(id));
  return names;
}

TEST(AnswerJudgeTest, DecidesWhomToCutFromWhatEachClientTookAndWhen) {
  using K = AnswerJudge::Room::Kind;
  const Row rows[] = {
      // Room: full-speed readers keep their answers, however they began.
      {"a scraper whose hand-over waited for room, reading at full speed 300 ms after it, is not cut",
       {{"steady", 1, 6 * MiB, 0, Steady(1.5 * MiB)}, {"scraper", 2, 60 * MiB, 4, Steady(8 * MiB, 0.3)}},
       5.2, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, true, {}},
      {"the same scraper, asked about within a second of its hand-over, is not judged yet",
       {{"steady", 1, 6 * MiB, 0, Steady(1.5 * MiB)}, {"scraper", 2, 60 * MiB, 4, Steady(8 * MiB, 0.3)}},
       4.05, Ask::kRoom, 0, 60 * MiB, 5, K::kWait, false, {}},
      {"a full-speed reader that a busy machine stalls for 1.5 s keeps its answer",
       {{"stalled", 1, 60 * MiB, 0, Stalls(5 * MiB, 2, 1.5)}},
       3.4, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, true, {}},
      {"two full-speed scrapers of 42 MiB in rounds of their own: the second overdraws",
       {{"first", 1, 42 * MiB, 0, Steady(6 * MiB)}},
       1.5, Ask::kRoom, 0, 42 * MiB, 5, K::kGo, true, {}},
      {"a full-speed reader that will be done within the wait is waited for",
       {{"first", 1, 42 * MiB, 0, Steady(20 * MiB)}},
       1.5, Ask::kRoom, 0, 42 * MiB, 5, K::kWait, false, {}},
      {"a 600 KiB/s reader of a 33 MiB answer makes a scrape overdraw, not wait",
       {{"reader", 1, 33 * MiB + 400 * KiB, 0, Steady(600 * KiB)}},
       5, Ask::kRoom, 0, 33 * MiB + 400 * KiB, 5, K::kGo, true, {}},
      {"eight sharers of one 70 MiB text: a ninth sharing it goes at once",
       {{"s1", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s2", 1, 70 * MiB, 0, Steady(6 * MiB)},
        {"s3", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s4", 1, 70 * MiB, 0, Steady(6 * MiB)},
        {"s5", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s6", 1, 70 * MiB, 0, Steady(6 * MiB)},
        {"s7", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s8", 1, 70 * MiB, 0, Steady(6 * MiB)}},
       2, Ask::kRoom, 1, 70 * MiB, 5, K::kGo, false, {}},
      {"past the overdraft, a newcomer waits for full-speed readers until its deadline",
       {{"s1", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s2", 1, 70 * MiB, 0, Steady(6 * MiB)}},
       2, Ask::kRoom, 0, 70 * MiB, 5, K::kWait, false, {}},
      {"past the overdraft at its deadline, the newcomer is refused and nobody cut",
       {{"s1", 1, 70 * MiB, 0, Steady(6 * MiB)}, {"s2", 1, 70 * MiB, 0, Steady(6 * MiB)}},
       2, Ask::kRoom, 0, 70 * MiB, 0, K::kRefuse, false, {}},
      {"readers waiting on a starved endpoint (their sockets empty) are not cut, however little they took",
       {{"a", 1, 70 * MiB, 0, Steady(100 * KiB), kInf, true}, {"b", 1, 70 * MiB, 0, Never(), kInf, true}},
       3, Ask::kRoom, 0, 70 * MiB, 5, K::kWait, false, {}},
      {"the same readers at the deadline: the newcomer is refused, they are not cut",
       {{"a", 1, 70 * MiB, 0, Steady(100 * KiB), kInf, true}, {"b", 1, 70 * MiB, 0, Never(), kInf, true}},
       3, Ask::kRoom, 0, 70 * MiB, 0, K::kRefuse, false, {}},
      {"a text shared with a full-speed reader is never cut, though another sharer takes nothing",
       {{"fast", 1, 60 * MiB, 0, Steady(4 * MiB)}, {"never", 1, 60 * MiB, 0, Never()}},
       2, Ask::kRoom, 0, 20 * MiB, 5, K::kGo, true, {}},
      // Room: slow readers and those taking nothing.
      {"a burst buys nothing: 6 of 8 MiB at once, then 32 KiB every 250 ms, is cut once the burst is past",
       {{"burst", 1, 8 * MiB, 0, {{{0.5, kInf, 128 * KiB}}, {{0.2, 6 * MiB}}}}},
       3.5, Ask::kRoom, 0, 60 * MiB, 5, K::kGo, false, {"burst"}},
      {"a 32 KiB/s reader of a 40 MiB answer is cut for the next 40 MiB",
       {{"slow", 1, 40 * MiB, 0, Steady(32 * KiB)}},
       2, Ask::kRoom, 0, 40 * MiB, 5, K::kGo, false, {"slow"}},
      {"a reader that would be done before the newcomer's time runs out is not cut",
       {{"nearly", 1, 60 * MiB, 0, {{{0, 1.2, 50 * MiB}, {1.2, kInf, 300 * KiB}}, {}}}},
       3, Ask::kRoom, 0, 20 * MiB, 5, K::kWait, false, {}},
      {"with a never-reader and a slow reader holding the room, the never-reader goes first",
       {{"never", 1, 40 * MiB, 0, Never()}, {"slow", 2, 20 * MiB, 0, Steady(32 * KiB)}},
       1.2, Ask::kRoom, 0, 30 * MiB, 5, K::kGo, false, {"never"}},
      {"a text that may not be cut does not stop the cut of those after it",
       {{"fast", 1, 50 * MiB, 0, Steady(600 * KiB)}, {"slow", 2, 10 * MiB, 0, Steady(100 * KiB)}},
       2, Ask::kRoom, 0, 10 * MiB, 5, K::kGo, false, {"slow"}},
      {"a text's holders are all cut in one pass",
       {{"a", 1, 30 * MiB, 0, Never()}, {"b", 1, 30 * MiB, 0, Never()}, {"c", 1, 30 * MiB, 0, Never()},
        {"other", 2, 30 * MiB, 0, Steady(1 * MiB)}},
       1.5, Ask::kRoom, 0, 30 * MiB, 5, K::kGo, false, {"a", "b", "c"}},
      {"22 slow readers in rounds of their own: just enough of them are cut, the slowest to finish first",
       {{"r1", 1, 3100 * KiB, 0, Steady(43 * KiB)},   {"r2", 2, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r3", 3, 3100 * KiB, 0, Steady(43 * KiB)},   {"r4", 4, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r5", 5, 3100 * KiB, 0, Steady(43 * KiB)},   {"r6", 6, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r7", 7, 3100 * KiB, 0, Steady(43 * KiB)},   {"r8", 8, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r9", 9, 3100 * KiB, 0, Steady(43 * KiB)},   {"r10", 10, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r11", 11, 3100 * KiB, 0, Steady(43 * KiB)}, {"r12", 12, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r13", 13, 3100 * KiB, 0, Steady(43 * KiB)}, {"r14", 14, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r15", 15, 3100 * KiB, 0, Steady(43 * KiB)}, {"r16", 16, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r17", 17, 3100 * KiB, 0, Steady(43 * KiB)}, {"r18", 18, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r19", 19, 3100 * KiB, 0, Steady(43 * KiB)}, {"r20", 20, 3100 * KiB, 0, Steady(43 * KiB)},
        {"r21", 21, 3100 * KiB, 0, Steady(35 * KiB)}, {"r22", 22, 3100 * KiB, 0, Steady(30 * KiB)}},
       2, Ask::kRoom, 0, 3100 * KiB, 5, K::kGo, false, {"r21", "r22"}},
      {"a TCP peer whose kernel took a burst and then nothing is taken for a client taking nothing",
       {{"tcp", 1, 40 * MiB, 0, {{}, {{0.01, 2500 * KiB}}}}},
       1.2, Ask::kRoom, 0, 40 * MiB, 5, K::kGo, false, {"tcp"}},
      {"a TCP reader of 300 KiB/s behind a 4 MiB receive buffer is cut once the buffer's burst is past",
       {{"tcp", 1, 33 * MiB, 0, {{{0, kInf, 300 * KiB}}, {{0.01, 4 * MiB}}}}},
       3.5, Ask::kRoom, 0, 33 * MiB, 5, K::kGo, false, {"tcp"}},
      {"a client that hung up is cut at once",
       {{"gone", 1, 40 * MiB, 0, Steady(8 * MiB), 0.3}},
       0.4, Ask::kRoom, 0, 40 * MiB, 5, K::kGo, false, {"gone"}},
      {"a newcomer within milliseconds of an honest hand-over cuts nothing",
       {{"never", 1, 40 * MiB, 0, Never()}},
       0.01, Ask::kRoom, 0, 40 * MiB, 5, K::kWait, false, {}},
      {"an answer of its own bytes only fits beside one text held alone",
       {{"big", 1, 100 * MiB, 0, Never()}},
       2, Ask::kRoom, 0, 0, 5, K::kGo, false, {}},
      {"one text larger than the room fits alone",
       {},
       0, Ask::kRoom, 0, 100 * MiB, 5, K::kGo, false, {}},
      // Slots.
      {"a slot: the never-reader is cut",
       {{"never", 1, 3 * MiB, 0, Never()}, {"fast", 2, 3 * MiB, 0, Steady(100 * KiB)}},
       1.5, Ask::kSlot, 0, 0, 5, K::kGo, false, {"never"}},
      {"a slot: a head idle longer than the never-reader goes first",
       {{"never", 1, 3 * MiB, 0.5, Never()}},
       2, Ask::kSlot, 0, 0, 5, K::kGo, false, {}, 0.2},
      {"a slot: a head goes before a slow reader",
       {{"slow", 1, 40 * MiB, 0, Steady(32 * KiB)}},
       2, Ask::kSlot, 0, 0, 5, K::kGo, false, {}, 1.9},
      {"a slot: four 32 KiB/s readers at the cap, one is cut",
       {{"r1", 1, 3 * MiB, 0, Steady(32 * KiB)}, {"r2", 1, 3 * MiB, 0, Steady(32 * KiB)},
        {"r3", 1, 3 * MiB, 0, Steady(32 * KiB)}, {"r4", 1, 3 * MiB, 0.1, Steady(31 * KiB)}},
       2, Ask::kSlot, 0, 0, 5, K::kGo, false, {"r4"}},
      {"a slot is never taken from a full-speed reader, however long it will take",
       {{"fast", 1, 600 * MiB, 0, Steady(600 * KiB)}},
       3, Ask::kSlot, 0, 0, 5, K::kGo, false, {}},
      {"a slot is not taken from a reader that will be done within the time limit",
       {{"soon", 1, 1 * MiB, 0, Steady(300 * KiB)}},
       1.5, Ask::kSlot, 0, 0, 5, K::kGo, false, {}},
      // The time limit.
      {"an answer whose client took no byte for the time limit is cut",
       {{"never", 1, 3 * MiB, 0, Never()}, {"fast", 2, 30 * MiB, 0, Steady(1 * MiB)}},
       5, Ask::kLate, 0, 0, 5, K::kGo, false, {"never"}},
      {"one that took its last byte less than the time limit ago is not",
       {{"paused", 1, 30 * MiB, 0, Until(1 * MiB, 0, 1)}},
       5.9, Ask::kLate, 0, 0, 5, K::kGo, false, {}},
      // What the rule makes of one client.
      {"the hold is the bytes left over the rate", {{"r", 1, 1 * MiB, 0, Steady(100 * KiB)}}, 2, Ask::kJudge,
       0, 0, 5, K::kGo, false, {}, kInf, "r", true, (1024.0 - 200) / 100},
      {"a reader that stopped counts as taking nothing within two looks",
       {{"r", 1, 10 * MiB, 0, Until(100 * KiB, 0, 3)}}, 4, Ask::kJudge, 0, 0, 5, K::kGo, false, {}, kInf, "r",
       true, kInf},
      {"a full-speed reader is not cut", {{"r", 1, 100 * MiB, 0, Steady(1 * MiB)}}, 3, Ask::kJudge, 0, 0, 5,
       K::kGo, false, {}, kInf, "r", false, (100.0 - 3) / 1},
      {"a full-speed reader stalled longer than its grace takes nothing",
       {{"r", 1, 100 * MiB, 0, Until(1 * MiB, 0, 2)}}, 5, Ask::kJudge, 0, 0, 5, K::kGo, false, {}, kInf, "r",
       true, kInf},
      {"an answer under a second old is not judged", {{"r", 1, 100 * MiB, 0, Never()}}, 0.6, Ask::kJudge, 0, 0,
       5, K::kGo, false, {}, kInf, "r", false, 0.4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Drive d(row.clients);
    d.PlayTo(row.at);
    const Clock::time_point now = d.At(row.at);
    switch (row.ask) {
      case Ask::kRoom: {
        const AnswerJudge::Room room = d.judge().MakeRoom(row.text != 0 ? Drive::TextKey(row.text) : nullptr,
                                                          row.bytes, now, d.At(row.at + row.can_wait));
        EXPECT_EQ(room.kind, row.kind);
        EXPECT_EQ(room.overdrawn, row.overdrawn);
        EXPECT_EQ(Names(d, room.cut), row.cut);
        if (room.kind == AnswerJudge::Room::kGo && row.text == 0 && row.bytes != 0) {
          EXPECT_LE(d.judge().held_bytes() + row.bytes, 128 * MiB + (row.clients.empty() ? row.bytes : 0));
        }
        break;
      }
      case Ask::kSlot: {
        const auto head = row.head_since == kInf ? Clock::time_point::max() : d.At(row.head_since);
        const bool could = d.judge().CanCutForSlot(now);
        const std::optional<AnswerJudge::Id> cut = d.judge().CutForSlot(now, head);
        EXPECT_EQ(cut ? std::set<std::string>{d.NameOf(*cut)} : std::set<std::string>{}, row.cut);
        if (row.head_since == kInf) EXPECT_EQ(could, cut.has_value());
        break;
      }
      case Ask::kLate:
        EXPECT_EQ(Names(d, d.judge().CutLate(now)), row.cut);
        break;
      case Ask::kJudge: {
        const auto it = std::find_if(row.clients.begin(), row.clients.end(),
                                     [&](const Client& c) { return c.name == row.judged; });
        const AnswerJudge::Judgement j = d.judge().Judge(d.IdOf(it - row.clients.begin()), now);
        EXPECT_EQ(j.may_cut, row.may_cut);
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
    std::set<int> texts;
    for (size_t i = 0; i < row.clients.size(); ++i) {
      if (d.judge().Holds(d.IdOf(i)) && texts.insert(row.clients[i].text).second) still += row.clients[i].bytes;
    }
    EXPECT_EQ(d.judge().held_bytes(), still);
  }
}

TEST(AnswerJudgeTest, CountsEachTextOnceAndGivesItBackWithItsLastHolder) {
  AnswerJudge judge({kTimeLimit, 64 * MiB, 64 * MiB});
  int ids[4];
  const int text = 0;
  for (int& id : ids) judge.Begin(&id, &text, 40 * MiB);
  EXPECT_EQ(judge.held_bytes(), 40 * MiB);
  judge.Answer(&ids[0], 300, 40 * MiB + 300, 0, Clock::now());
  EXPECT_EQ(judge.held_bytes(), 40 * MiB + 300);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(judge.End(&ids[i]));
  EXPECT_EQ(judge.held_bytes(), 40 * MiB);
  EXPECT_FALSE(judge.End(&ids[0]));
  EXPECT_TRUE(judge.End(&ids[3]));
  EXPECT_EQ(judge.held_bytes(), 0u);
  EXPECT_EQ(judge.answers(), 0u);
}

TEST(AnswerJudgeTest, ProgressStartsTheTimeLimitAfresh) {
  AnswerJudge judge({std::chrono::milliseconds(2000), 64 * MiB, 64 * MiB});
  const Clock::time_point t0 = Clock::now();
  int a = 0;
  int b = 0;
  judge.Answer(&a, 10, 1000, 0, t0);
  judge.Answer(&b, 10, 1000, 0, t0);
  judge.Wrote(&a, t0 + std::chrono::milliseconds(1500));
  EXPECT_EQ(judge.NextLate(), t0 + std::chrono::milliseconds(2000));
  EXPECT_EQ(judge.CutLate(t0 + std::chrono::milliseconds(2000)), std::vector<AnswerJudge::Id>{&b});
  EXPECT_EQ(judge.NextLate(), t0 + std::chrono::milliseconds(3500));
  judge.Took(&a, 500, t0 + std::chrono::milliseconds(3000));
  EXPECT_TRUE(judge.CutLate(t0 + std::chrono::milliseconds(4999)).empty());
  EXPECT_EQ(judge.CutLate(t0 + std::chrono::milliseconds(5000)), std::vector<AnswerJudge::Id>{&a});
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
