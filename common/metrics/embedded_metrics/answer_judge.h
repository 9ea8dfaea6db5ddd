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
//     fits. A text is cut with all its holders or not at all.
//  2. A client is judged from the moment the endpoint may write its answer
//     (its hand-over, after any wait for room), and not before it has been
//     written to for kRateSpan (1 s). It is then judged by what it took over
//     the last one to two seconds, never by what it did before: a burst
//     buys nothing once it is out of that window.
//  3. A client that takes its answer at kSteadyRate (512 KiB a second) or
//     faster is a full-speed reader: it is never cut. So is one whose socket
//     held none of its bytes at the last look while the endpoint had more
//     to write: it waits on the endpoint, not the other way round (a busy
//     machine that starves the endpoint's writer). One that took bytes at
//     kSteadyRate at every look of the last second and then stalls is still
//     judged by that rate for kStallGrace (2 s).
//  4. Every other client may be cut. How long it would still hold its
//     answer is its bytes left over its rate; for ever when it took nothing
//     since the last look at least half a second old, or hung up. Cuts go
//     longest hold first (of those taking nothing, the one idle longest
//     first), and only of those that would hold their answer longer than
//     the newcomer can wait: what is left of its time limit for room, the
//     time limit for a slot. Those that would be done sooner are waited
//     for.
//  5. A newcomer never waits for a full-speed reader that would not be done
//     within its wait: the room is overdrawn instead, by at most
//     `overdraft` bytes. Past that bound it waits for room to its deadline
//     and is then refused (the endpoint answers 503). A slot is never taken
//     from a full-speed reader: a new connection waits to be accepted.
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

  // An answer is not judged before it has been written to this long, and is
  // judged by what its client took over the last one to two of these.
  static constexpr std::chrono::milliseconds kRateSpan{1000};
  // The endpoint looks at what each client took this often.
  static constexpr std::chrono::milliseconds kLookEvery{500};
  // A full-speed reader: bytes a second.
  static constexpr double kSteadyRate = 512 << 10;
  // How long a full-speed reader's stall is judged by its rate before it.
  static constexpr std::chrono::milliseconds kStallGrace{2000};
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  struct Limits {
    std::chrono::milliseconds time_limit{1};
    size_t room = 0;       // bytes held, but for one text alone
    size_t overdraft = 0;  // how far past `room` a newcomer may go rather than wait for full-speed readers
  };
  explicit AnswerJudge(Limits limits) : limits_(limits) {}

  // What the rule makes of one answer now.
  struct Judgement {
    double hold = 0;        // seconds its client would still hold it; kNever
    bool may_cut = false;   // false for a full-speed reader, or one not judged yet
  };

  // Room for an answer with `text` (nullptr for none), `text_bytes` long,
  // is held from now for `id`: counted once while any answer holds it. Not
  // judged until Answer.
  void Begin(Id id, const void* text, size_t text_bytes);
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
  bool Fits(const void* text, size_t text_bytes) const;
  // Room for a new answer of `text_bytes` with `text` (nullptr: a text not
  // held yet), for a newcomer whose wait ends at `deadline`.
  struct Room {
    enum Kind {
      kGo,      // it fits, or may overdraw the room: go on
      kWait,    // wait for answers that will be done in time (or to the deadline), then ask again
      kRefuse,  // the deadline passed and no room can be made: refuse the newcomer
    } kind = kGo;
    bool overdrawn = false;  // kGo past the room
    std::vector<Id> cut;     // answers cut (ended here): the endpoint closes them
  };
  Room MakeRoom(const void* text, size_t text_bytes, Clock::time_point now, Clock::time_point deadline);

  // At the connection cap: the answer to cut for a new connection's slot,
  // if one may be cut and would hold its slot longer than the time limit,
  // and it comes before a request head idle since `head_since` (max() for
  // none; a head takes nothing). Ended here.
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
    const void* text = nullptr;
    size_t own = 0;
    bool answered = false;
    bool hung_up = false;
    bool waits_on_endpoint = false;  // at the last Took
    Clock::time_point started;     // Answer
    Clock::time_point since;       // last progress: idle since
    Clock::time_point taken_at;    // when `taken` last grew
    size_t total = 0;
    size_t taken = 0;
    std::deque<Sample> samples;    // at looks, kLookEvery or more apart; the oldest kept covers two spans
  };
  // One unit the rule cuts: the answers that hold one text (for room) or
  // one answer (for a slot).
  struct Unit {
    double hold = 0;
    bool taking = false;
    bool may_cut = true;
    Clock::time_point since = Clock::time_point::max();
    const void* text = nullptr;
    std::vector<Id> members;
  };

  Judgement JudgeHeld(const Held& h, Clock::time_point now) const;
  // The rate `h`'s client took its answer at before it stalled, when it took
  // bytes at every look over a span then; 0 otherwise.
  static double RateBeforeStall(const Held& h);
  std::vector<Unit> Order(Clock::time_point now, bool by_text) const;
  // The bytes a unit's answers hold (its text counted once).
  size_t Bytes(const Unit& u) const;
  void EndUnit(const Unit& u, std::vector<Id>* cut);

  Limits limits_;
  struct Text {
    size_t holders = 0;  // answers holding it
    size_t bytes = 0;
  };
  std::unordered_map<Id, Held> answers_;
  std::unordered_map<const void*, Text> texts_;
  size_t held_bytes_ = 0;  // own bytes of every answer, each text once
};

}  // namespace embedded_metrics
}  // namespace mirafs
