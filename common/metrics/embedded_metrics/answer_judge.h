// AnswerJudge: the metrics endpoint's rule for the answers it holds for its
// clients (the bytes a client has not taken yet): how much room they take,
// which may be cut to make room for a new answer or a slot for a new
// connection, which are cut for taking no byte for the time limit, and how
// long a newcomer waits. It owns no socket and no thread: the endpoint tells
// it what each client did and the time, and carries out its answers, so that
// tests can drive the rule on a clock of their own.
//
// The rule:
//  1. Room. The answers held take at most `room` bytes, each text counted
//     once however many answers share it, or one text alone when it is
//     larger; an answer of its own bytes only (a head, a short error) always
//     fits. A newcomer that fits goes on at once.
//  2. A client is judged by whether it will be done within the time limit:
//     its bytes left over the rate it took them at over the last kRateSpan
//     (2 s; for ever when it took none, or hung up). It is not judged before
//     kRateSpan after its hand-over (once the endpoint may write to it), or
//     half the time limit when that is shorter. One whose socket held none
//     of its answer at the last look while the endpoint had more to write
//     waits on the endpoint, not the other way round (a busy machine
//     starving the endpoint's writer), and is not to blame.
//  3. Only a client judged, not to blame, that will not be done within the
//     time limit may be cut. A text is cut with all its holders, so only
//     when each may be; it is held as long as its slowest holder needs.
//  4. A newcomer that does not fit cuts texts, the one held longest first
//     (of those held for ever, the one idle longest), until it fits, and
//     waits for the rest to its deadline; then it is refused (the endpoint
//     answers 503).
//  5. A slot for a new connection is made the same way, one answer at a
//     time: the one held longest, if it may be cut.
//  6. An answer whose client takes no byte for the time limit is cut.
//
// Threads: none; the owner guards every call with one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace mirafs {
namespace embedded_metrics {

class AnswerJudge {
 public:
  using Clock = std::chrono::steady_clock;
  // Who an answer is: the endpoint's connection.
  using Id = const void*;
  // Which text an answer holds: a number the endpoint gives each text it
  // gathers, never used again; kNoText for none.
  using TextKey = uint64_t;
  static constexpr TextKey kNoText = 0;

  // A client is judged by what it took over this span, and not before it
  // has been written to this long (or half the time limit, if shorter).
  static constexpr std::chrono::milliseconds kRateSpan{2000};
  // The endpoint looks at what each client took this often.
  static constexpr std::chrono::milliseconds kLookEvery{500};
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  struct Limits {
    std::chrono::milliseconds time_limit{1};
    size_t room = 0;  // bytes held, but for one text alone
  };
  explicit AnswerJudge(Limits limits);

  // What the rule makes of one answer now.
  struct Judgement {
    double hold = 0;       // seconds its client would still hold it; kNever
    bool may_cut = false;  // judged, not to blame, and not done within the time limit
  };

  // Room for an answer with `text` (kNoText for none), `text_bytes` long,
  // is held from now for `id`: counted once while any answer holds it. Not
  // judged until Answer.
  void Begin(Id id, TextKey text, size_t text_bytes);
  // The endpoint may write `id`'s answer from `now`: `own` more bytes of
  // its own are held, its client has `total` bytes to take in all, and has
  // taken `taken` (both counted from the connection's first byte). Begins
  // it first when it was not. The rule's clock for it starts here.
  void Answer(Id id, size_t own, size_t total, size_t taken, Clock::time_point now);
  // What `id`'s client has taken in all by `now` (from the socket), and
  // whether it waits on the endpoint: its socket holds none of its bytes and
  // the endpoint has more to write.
  void Took(Id id, size_t taken, Clock::time_point now, bool waits_on_endpoint = false);
  // The socket took more of `id`'s answer at `now`: its client is not idle.
  void Wrote(Id id, Clock::time_point now);
  // `id`'s client hung up: it will take nothing more.
  void HungUp(Id id);
  // `id` is done with (taken whole, failed, cut): its bytes are given back.
  // True when it was held.
  bool End(Id id);

  bool Holds(Id id) const { return answers_.count(id) != 0; }
  // The answers held (begun), and their bytes, each text once.
  size_t answers() const { return answers_.size(); }
  size_t held_bytes() const { return held_bytes_; }
  // The answers handed over (Answer): those the endpoint writes.
  std::vector<Id> Answered() const;

  Judgement Judge(Id id, Clock::time_point now) const;

  // Whether a new answer of `text_bytes` with `text` fits now.
  bool Fits(TextKey text, size_t text_bytes) const;
  // Room for a new answer of `text_bytes` with `text` (kNoText: a text not
  // held yet), for a newcomer whose wait ends at `deadline`.
  struct Room {
    enum Kind {
      kGo,      // it fits: go on
      kWait,    // wait for the answers that may not be cut, then ask again
      kRefuse,  // the deadline passed and no room can be made: refuse the newcomer
    } kind = kGo;
    std::vector<Id> cut;  // answers cut (ended here): the endpoint closes them
  };
  Room MakeRoom(TextKey text, size_t text_bytes, Clock::time_point now, Clock::time_point deadline);

  // At the connection cap: the answer to cut for a new connection's slot,
  // if one may be cut, and it comes before a request head idle since
  // `head_since` (max() for none; a head takes nothing): a head idle longer
  // than an answer held for ever goes first, and any head before an answer
  // still taken. Ended here.
  std::optional<Id> CutForSlot(Clock::time_point now, Clock::time_point head_since = Clock::time_point::max());
  // Whether CutForSlot would cut an answer, were no head arriving.
  bool CanCutForSlot(Clock::time_point now) const;

  // The answers whose client took no byte for the time limit by `now`;
  // ended here.
  std::vector<Id> CutLate(Clock::time_point now);
  // When the next answer is due to be cut by the time limit (max() for none).
  Clock::time_point NextLate() const;

 private:
  struct Sample {
    Clock::time_point at;
    size_t taken = 0;
  };
  struct Held {
    TextKey text = kNoText;
    size_t own = 0;
    bool answered = false;
    bool hung_up = false;
    bool waits_on_endpoint = false;  // at the last Took
    Clock::time_point started;     // Answer
    Clock::time_point since;       // last progress: idle since
    size_t total = 0;
    size_t taken = 0;
    // At looks, kLookEvery or more apart; the oldest kept is the newest at
    // least kRateSpan old (or the hand-over's).
    std::deque<Sample> samples;
  };
  // One unit the rule cuts: the answers that hold one text (for room) or
  // one answer (for a slot).
  struct Unit {
    double hold = 0;
    bool may_cut = true;
    Clock::time_point since = Clock::time_point::max();
    std::vector<Id> members;
  };

  Judgement JudgeHeld(const Held& h, Clock::time_point now) const;
  // The units, held longest first (of those held for ever, idle longest
  // first).
  std::vector<Unit> Order(Clock::time_point now, bool by_text) const;
  void EndUnit(const Unit& u, std::vector<Id>* cut);

  Limits limits_;
  Clock::duration judge_after_;  // kRateSpan, or half the time limit when shorter
  struct Text {
    size_t holders = 0;  // answers holding it
    size_t bytes = 0;
  };
  std::unordered_map<Id, Held> answers_;
  std::unordered_map<TextKey, Text> texts_;
  size_t held_bytes_ = 0;  // own bytes of every answer, each text once
};

}  // namespace embedded_metrics
}  // namespace mirafs
