#include "common/metrics/embedded_metrics/answer_judge.h"

#include <algorithm>

namespace mirafs {
namespace embedded_metrics {

namespace {

double Seconds(AnswerJudge::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// How far back samples are kept: a stall's grace, the span before it, and
// the look that saw its last bytes.
constexpr AnswerJudge::Clock::duration kSampleHorizon =
    AnswerJudge::kStallGrace + AnswerJudge::kRateSpan + 2 * AnswerJudge::kLookEvery;

}  // namespace

void AnswerJudge::Begin(Id id, const void* text, size_t text_bytes) {
  if (answers_.count(id) != 0) return;
  // Each step that may throw std::bad_alloc comes before any change, or is
  // undone.
  Text* t = nullptr;
  bool new_text = false;
  if (text != nullptr) {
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
  if (t != nullptr && t->holders++ == 0) {
    t->bytes = text_bytes;
    held_bytes_ += text_bytes;
  }
}

void AnswerJudge::Answer(Id id, size_t own, size_t total, size_t taken, Clock::time_point now) {
  Begin(id, nullptr, 0);
  Held& h = answers_.at(id);
  h.samples.assign(1, Sample{now, taken});
  h.own += own;
  held_bytes_ += own;
  h.answered = true;
  h.started = h.since = h.taken_at = now;
  h.total = total;
  h.taken = taken;
}

void AnswerJudge::Took(Id id, size_t taken, Clock::time_point now, bool waits_on_endpoint) {
  const auto it = answers_.find(id);
  if (it == answers_.end() || !it->second.answered) return;
  Held& h = it->second;
  h.waits_on_endpoint = waits_on_endpoint;
  if (taken > h.taken) {
    h.taken = taken;
    h.taken_at = now;
    h.since = std::max(h.since, now);
  }
  if (now - h.samples.back().at >= kLookEvery) h.samples.push_back(Sample{now, h.taken});
  // The oldest sample kept is the newest older than the horizon.
  while (h.samples.size() > 1 && now - h.samples[1].at >= kSampleHorizon) h.samples.pop_front();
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
  if (it->second.text != nullptr) {
    const auto t = texts_.find(it->second.text);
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
  if (!h.answered) return {Seconds(kRateSpan), false};
  if (h.hung_up) return {kNever, true};
  if (now - h.started < kRateSpan) return {Seconds(kRateSpan - (now - h.started)), false};
  // The newest sample at least a span old (the first, at the start, is),
  // and the newest at least a look old.
  const Sample* window = &h.samples.front();
  const Sample* look = &h.samples.front();
  for (auto s = h.samples.rbegin(); s != h.samples.rend(); ++s) {
    if (now - s->at >= kRateSpan) {
      window = &*s;
      break;
    }
  }
  for (auto s = h.samples.rbegin(); s != h.samples.rend(); ++s) {
    if (now - s->at >= kLookEvery) {
      look = &*s;
      break;
    }
  }
  double rate = 0;
  if (h.taken > look->taken) {
    rate = static_cast<double>(h.taken - window->taken) / Seconds(now - window->at);
  } else if (now - h.taken_at < kStallGrace) {
    rate = RateBeforeStall(h);
  }
  const size_t left = h.total > h.taken ? h.total - h.taken : 0;
  // Waiting on the endpoint, it would take its answer as fast as it gets it.
  if (h.waits_on_endpoint) return {static_cast<double>(left) / std::max(rate, kSteadyRate), false};
  if (rate <= 0) return {kNever, true};
  return {static_cast<double>(left) / rate, rate < kSteadyRate};
}

double AnswerJudge::RateBeforeStall(const Held& h) {
  // Back from the last bytes seen, every look must have seen bytes, over a
  // span at least.
  size_t newer = h.taken;
  for (auto s = h.samples.rbegin(); s != h.samples.rend(); ++s) {
    if (s->at >= h.taken_at) continue;
    if (s->taken >= newer) return 0;
    newer = s->taken;
    if (h.taken_at - s->at >= kRateSpan) {
      const double rate = static_cast<double>(h.taken - s->taken) / Seconds(h.taken_at - s->at);
      return rate >= kSteadyRate ? rate : 0;
    }
  }
  return 0;
}

std::vector<AnswerJudge::Unit> AnswerJudge::Order(Clock::time_point now, bool by_text) const {
  std::vector<Unit> order;
  std::unordered_map<const void*, size_t> at;
  for (const auto& [id, h] : answers_) {
    const bool grouped = by_text && h.text != nullptr;
    const auto placed = at.try_emplace(grouped ? h.text : id, order.size());
    if (placed.second) {
      order.emplace_back();
      if (grouped) order.back().text = h.text;
    }
    Unit& u = order[placed.first->second];
    const Judgement j = JudgeHeld(h, now);
    if (j.hold != kNever) {
      u.taking = true;
      u.hold = std::max(u.hold, j.hold);
    }
    u.may_cut = u.may_cut && j.may_cut;
    if (h.answered) u.since = std::min(u.since, h.since);
    u.members.push_back(id);
  }
  for (Unit& u : order) {
    if (!u.taking) u.hold = kNever;
  }
  std::sort(order.begin(), order.end(),
            [](const Unit& a, const Unit& b) { return a.hold != b.hold ? a.hold > b.hold : a.since < b.since; });
  return order;
}

size_t AnswerJudge::Bytes(const Unit& u) const {
  size_t bytes = u.text != nullptr ? texts_.at(u.text).bytes : 0;
  for (Id id : u.members) bytes += answers_.at(id).own;
  return bytes;
}

void AnswerJudge::EndUnit(const Unit& u, std::vector<Id>* cut) {
  for (Id id : u.members) {
    End(id);
    cut->push_back(id);
  }
}

bool AnswerJudge::Fits(const void* text, size_t text_bytes) const {
  if (text_bytes == 0 || (text != nullptr && texts_.count(text) != 0)) return true;
  return texts_.empty() || held_bytes_ + text_bytes <= limits_.room;
}

AnswerJudge::Room AnswerJudge::MakeRoom(const void* text, size_t text_bytes, Clock::time_point now,
                                        Clock::time_point deadline) {
  Room r;
  if (Fits(text, text_bytes)) return r;
  r.cut.reserve(answers_.size());  // so that no answer is ended but not told
  const double can_wait = now < deadline ? Seconds(deadline - now) : 0;
  const std::vector<Unit> order = Order(now, true);
  size_t soon = 0;  // the bytes of answers that will be done within the wait
  for (const Unit& u : order) {
    if (Fits(text, text_bytes)) return r;
    if (!(u.hold > can_wait)) {
      soon += Bytes(u);
    } else if (u.may_cut) {
      EndUnit(u, &r.cut);
    }
  }
  if (Fits(text, text_bytes)) return r;
  // What is left in the way: full-speed readers that would hold it past the
  // wait, and answers that will be done within it.
  const bool waiting_helps = soon == held_bytes_ || held_bytes_ - soon + text_bytes <= limits_.room;
  if (now < deadline && waiting_helps) {
    r.kind = Room::kWait;
  } else if (held_bytes_ + text_bytes <= limits_.room + limits_.overdraft) {
    r.overdrawn = true;
  } else {
    r.kind = now < deadline ? Room::kWait : Room::kRefuse;
  }
  return r;
}

std::optional<AnswerJudge::Id> AnswerJudge::CutForSlot(Clock::time_point now, Clock::time_point head_since) {
  const double limit = Seconds(limits_.time_limit);
  for (const Unit& u : Order(now, false)) {
    if (!(u.hold > limit)) return std::nullopt;
    if (!u.may_cut) continue;
    // A head idle longer than an answer taking nothing goes first, and any
    // head before an answer that is still taken.
    if (u.hold == kNever ? u.since > head_since : head_since != Clock::time_point::max()) return std::nullopt;
    const Id id = u.members.front();
    End(id);
    return id;
  }
  return std::nullopt;
}

bool AnswerJudge::CanCutForSlot(Clock::time_point now) const {
  const double limit = Seconds(limits_.time_limit);
  for (const auto& [id, h] : answers_) {
    const Judgement j = JudgeHeld(h, now);
    if (j.may_cut && j.hold > limit) return true;
  }
  return false;
}

std::vector<AnswerJudge::Id> AnswerJudge::CutLate(Clock::time_point now) {
  std::vector<Id> late;
  for (const auto& [id, h] : answers_) {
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
