/*
 * Keeps the books for the answers the metrics endpoint holds and applies its cutting rule to them.
 * Begin reserves an entry and counts a shared text once through its holder count, Answer starts
 * the rate clock, Took and Wrote record progress, and End gives the bytes back. Judgements divide
 * the bytes left by the rate since the oldest kept sample. MakeRoom and CutForSlot rank units
 * through Order and end those that may be cut, and CutLate ends idle answers. held_bytes_ stays
 * equal to every answer's own bytes plus each held text's bytes once.
 */
#include "common/metrics/embedded_metrics/answer_judge.h"

#include <algorithm>

namespace mirafs {
namespace embedded_metrics {

namespace {

double Seconds(AnswerJudge::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

AnswerJudge::AnswerJudge(Limits limits)
    : limits_(limits),
      judge_after_(std::min<Clock::duration>(kRateSpan, limits.time_limit / 2)) {}

void AnswerJudge::Begin(Id id, TextKey text, size_t text_bytes) {
  // A second Begin for the same id changes nothing, so a text it names is not counted.
  if (answers_.count(id) != 0) return;
  // Each step that may throw std::bad_alloc comes before any change, or is
  // undone.
  Text* t = nullptr;
  bool new_text = false;
  // The text entry is made first so that it can be erased again if the answer's insertion throws.
  if (text != kNoText) {
    const auto placed = texts_.try_emplace(text);
    t = &placed.first->second;
    new_text = placed.second;
  }
  try {
    answers_.try_emplace(id).first->second.text = text;
  } catch (...) {
    if (new_text) texts_.erase(text);
    throw;
  }
  // Only the first holder adds the text's bytes, and later holders' text_bytes are ignored. The
  // count is raised only once both insertions have succeeded.
  if (t != nullptr && t->holders++ == 0) {
    t->bytes = text_bytes;
    held_bytes_ += text_bytes;
  }
}

void AnswerJudge::Answer(Id id, size_t own, size_t total, size_t taken, Clock::time_point now) {
  Begin(id, kNoText, 0);
  // Begin above guarantees the entry, so at() cannot throw here.
  Held& h = answers_.at(id);
  // Leaves one hand-over sample, so the rate is measured from the hand-over and not from earlier
  // connection bytes.
  h.samples.assign(1, Sample{now, taken});
  h.own += own;
  held_bytes_ += own;
  h.answered = true;
  h.started = h.since = now;
  h.total = total;
  h.taken = taken;
}

void AnswerJudge::Took(Id id, size_t taken, Clock::time_point now, bool waits_on_endpoint) {
  const auto it = answers_.find(id);
  if (it == answers_.end() || !it->second.answered) return;
  Held& h = it->second;
  h.waits_on_endpoint = waits_on_endpoint;
  // taken only grows, and a report that is not larger leaves the idle clock alone.
  if (taken > h.taken) {
    h.taken = taken;
    h.since = std::max(h.since, now);
  }
  if (now - h.samples.back().at >= kLookEvery) h.samples.push_back(Sample{now, h.taken});
  while (h.samples.size() > 1 && now - h.samples[1].at >= kRateSpan) h.samples.pop_front();
}

void AnswerJudge::Wrote(Id id, Clock::time_point now) {
  const auto it = answers_.find(id);
  if (it != answers_.end() && it->second.answered) it->second.since = std::max(it->second.since, now);
}

void AnswerJudge::HungUp(Id id) {
  const auto it = answers_.find(id);
  if (it != answers_.end()) it->second.hung_up = true;
}

bool AnswerJudge::End(Id id) {
  const auto it = answers_.find(id);
  if (it == answers_.end()) return false;
  held_bytes_ -= it->second.own;
  if (it->second.text != kNoText) {
    const auto t = texts_.find(it->second.text);
    // The entry exists because the Begin that set this text created it.
    if (--t->second.holders == 0) {
      held_bytes_ -= t->second.bytes;
      texts_.erase(t);
    }
  }
  answers_.erase(it);
  return true;
}

std::vector<AnswerJudge::Id> AnswerJudge::Answered() const {
  std::vector<Id> ids;
  ids.reserve(answers_.size());
  for (const auto& [id, h] : answers_) {
    if (h.answered) ids.push_back(id);
  }
  return ids;
}

AnswerJudge::Judgement AnswerJudge::Judge(Id id, Clock::time_point now) const {
  return JudgeHeld(answers_.at(id), now);
}

AnswerJudge::Judgement AnswerJudge::JudgeHeld(const Held& h, Clock::time_point now) const {
  // About to be handed over: not judged yet.
  if (!h.answered) return {kNever, false};
  if (h.hung_up) return {kNever, true};
  const Sample& from = h.samples.front();
  const size_t left = h.total > h.taken ? h.total - h.taken : 0;
  // With 1000 bytes taken at 0 s and 5000 at 2 s the rate is 2000 B/s. A total of 9000 leaves
  // 4000, which gives a hold of 2 s.
  const double rate = now > from.at ? static_cast<double>(h.taken - from.taken) / Seconds(now - from.at) : 0;
  const double hold = left == 0 ? 0 : rate > 0 ? static_cast<double>(left) / rate : kNever;
  const bool judged = now - h.started >= judge_after_;
  return {hold, judged && !h.waits_on_endpoint && hold > Seconds(limits_.time_limit)};
}

std::vector<AnswerJudge::Unit> AnswerJudge::Order(Clock::time_point now, bool by_text) const {
  std::vector<Unit> order;
  std::unordered_map<TextKey, size_t> at;
  for (const auto& [id, h] : answers_) {
    size_t i = order.size();
    // Holders of one text share the unit at their first holder's index. An unanswered holder gives
    // may_cut false, so its text is never cut.
    if (by_text && h.text != kNoText) i = at.try_emplace(h.text, order.size()).first->second;
    if (i == order.size()) order.emplace_back();
    Unit& u = order[i];
    const Judgement j = JudgeHeld(h, now);
    u.hold = std::max(u.hold, j.hold);
    u.may_cut = u.may_cut && j.may_cut;
    if (h.answered) u.since = std::min(u.since, h.since);
    u.members.push_back(id);
  }
  // The longest hold comes first, and ties, such as kNever, put the oldest since first.
  std::sort(order.begin(), order.end(),
            [](const Unit& a, const Unit& b) { return a.hold != b.hold ? a.hold > b.hold : a.since < b.since; });
  return order;
}

void AnswerJudge::EndUnit(const Unit& u, std::vector<Id>* cut) {
  for (Id id : u.members) {
    End(id);
    cut->push_back(id);
  }
}

bool AnswerJudge::Fits(TextKey text, size_t text_bytes) const {
  // A zero-byte or already held text adds nothing. A lone text fits even when it is larger than
  // room.
  if (text_bytes == 0 || (text != kNoText && texts_.count(text) != 0)) return true;
  return texts_.empty() || held_bytes_ + text_bytes <= limits_.room;
}

AnswerJudge::Room AnswerJudge::MakeRoom(TextKey text, size_t text_bytes, Clock::time_point now,
                                        Clock::time_point deadline) {
  Room r;
  if (Fits(text, text_bytes)) return r;
  r.cut.reserve(answers_.size());  // so that no answer is ended but not told
  for (const Unit& u : Order(now, true)) {
    // Fits is tested after every unit, including the units skipped.
    if (u.may_cut) EndUnit(u, &r.cut);
    if (Fits(text, text_bytes)) return r;
  }
  r.kind = now < deadline ? Room::kWait : Room::kRefuse;
  return r;
}

std::optional<AnswerJudge::Id> AnswerJudge::CutForSlot(Clock::time_point now, Clock::time_point head_since) {
  for (const Unit& u : Order(now, false)) {
    if (!u.may_cut) continue;
    // Only the first cuttable unit is weighed. A unit held for ever yields to a head idle longer,
    // and any other unit yields to any head.
    if (u.hold == kNever ? u.since > head_since : head_since != Clock::time_point::max()) return std::nullopt;
    const Id id = u.members.front();
    End(id);
    return id;
  }
  return std::nullopt;
}

bool AnswerJudge::CanCutForSlot(Clock::time_point now) const {
  for (const auto& [id, h] : answers_) {
    if (JudgeHeld(h, now).may_cut) return true;
  }
  return false;
}

std::vector<AnswerJudge::Id> AnswerJudge::CutLate(Clock::time_point now) {
  std::vector<Id> late;
  for (const auto& [id, h] : answers_) {
    // With a 10 s limit and since at 5 s, the answer is cut once now reaches 15 s. The ids are
    // gathered before End erases them from answers_.
    if (h.answered && h.since + limits_.time_limit <= now) late.push_back(id);
  }
  for (Id id : late) End(id);
  return late;
}

AnswerJudge::Clock::time_point AnswerJudge::NextLate() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, h] : answers_) {
    if (h.answered) next = std::min(next, h.since + limits_.time_limit);
  }
  return next;
}

}  // namespace embedded_metrics
}  // namespace mirafs
