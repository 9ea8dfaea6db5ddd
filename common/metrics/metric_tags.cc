/*
 * Builds and rewrites metric tag values under a process-wide override policy.
 * ConfigureMetricsTagOverridePolicy parses "key=value" items into a policy that either fixes a
 * key's value or marks the key bounded. It publishes the policy through an atomic pointer and
 * keeps every published policy alive. For bounded keys, RegisterBoundedMetricsTagValue and
 * UnregisterBoundedMetricsTagValue keep a refcounted number (alias) per value, reuse freed numbers
 * smallest first, and bump a generation counter on each change. AppendMetricTagValue, used by
 * FastTags and OverrideMetricTags, writes one of four things: the fixed value, the alias from a
 * per-thread copy rebuilt when the generation moves, "unregistered", or the value made fit for the
 * '|'- and '='-separated tag string.
 */
#include "common/metrics/metric_tags.h"

#include <glog/logging.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "butil/memory/singleton.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/string_util.h"

namespace mirafs {
namespace {

// The characters TrimMetricTagConfigPart strips from both ends of a config part or tag piece.
constexpr std::string_view kBlank = "\t\n\v\f\r ";
// The config value that marks a key as bounded instead of fixing its value.
constexpr std::string_view kBounded = "bounded";
// Written in place of a bounded key's value when no alias is found for it.
constexpr std::string_view kUnregistered = "unregistered";

// ConfigureMetricsTagOverridePolicy keeps the two members disjoint, a later item for a key
// replacing an earlier one of either kind: "zone=a,zone=bounded" leaves zone only in
// bounded_keys_.
struct MetricsTagOverridePolicy {
  std::map<std::string, std::string, std::less<>> overrides_;
  std::set<std::string, std::less<>> bounded_keys_;
};

// Every published policy stays alive until exit (readers hold bare pointers).
struct PolicyStore {
  // Guards the list below; published policies are never freed, so a pointer read from
  // g_metrics_tag_override_policy stays valid after a newer policy replaces it.
  std::mutex mutex;  // g_metrics_tag_override_policies_mutex
  std::vector<std::unique_ptr<const MetricsTagOverridePolicy>> policies;
};

PolicyStore& Policies() { return *butil::GetLeakySingleton<PolicyStore>(); }

// Null until the first ConfigureMetricsTagOverridePolicy; until then every value passes through
// AppendSafeValue unchanged apart from capping and '.' replacement.
std::atomic<const MetricsTagOverridePolicy*> g_metrics_tag_override_policy{nullptr};

// An entry whose refcount drops to 0 stays in values_, with its alias in free_aliases_, until the
// value is registered again or the alias is given to another value.
struct BoundedMetricsTagValue {
  uint64_t alias = 0;
  uint64_t refcount = 0;
};

// values_ and free_aliases_ are per key, and next_alias_ holds the next never-used number,
// starting at 0. generation_ starts at 1 so that a thread cache's initial 0 forces its first
// build.
struct BoundedMetricsTagState {
  std::shared_mutex rwlock_;
  std::map<std::string, std::unordered_map<std::string, BoundedMetricsTagValue>, std::less<>> values_;
  std::map<std::string, std::set<uint64_t>, std::less<>> free_aliases_;
  std::map<std::string, uint64_t, std::less<>> next_alias_;
  std::atomic<uint64_t> generation_{1};
};

BoundedMetricsTagState& BoundedState() { return *butil::GetLeakySingleton<BoundedMetricsTagState>(); }

// One thread's copy of every key's value-to-alias text, valid while generation equals the shared
// generation_.
struct ThreadLocalAliasCache {
  uint64_t generation = 0;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> aliases;
};

// 24 bytes hold the 20 digits of the largest uint64_t plus the terminator.
std::string AliasText(uint64_t alias) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%" PRIu64, alias);
  return buf;
}

// At most kTagValueLimit bytes of `value`, cut before a UTF-8 character that
// would not fit whole. A character has at most three continuation bytes, so
// the cut moves back no further than that, even in text that is not UTF-8.
std::string_view CapTagValue(std::string_view value) {
  if (value.size() <= kTagValueLimit) return value;
  size_t end = kTagValueLimit;
  while (end > kTagValueLimit - 3 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

// Appends a value, capped, with "|", "=" and control characters written as
// ".".
void AppendSafeValue(std::string* out, std::string_view value) {
  // Good bytes are copied in runs, one append per run: "a|b=c" becomes "a.b.c". Bytes from 0x80 up
  // are kept, so UTF-8 text passes.
  value = CapTagValue(value);
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c != '|' && c != '=' && c >= 0x20 && c != 0x7f) continue;
    out->append(value.data() + start, i - start);
    out->push_back('.');
    start = i + 1;
  }
  out->append(value.data() + start, value.size() - start);
}

// Returns a pointer into this thread's cache, valid only until this thread's next call rebuilds
// it; null when the key or the value has no entry.
const std::string* LookupAlias(std::string_view key, std::string_view value) {
  thread_local ThreadLocalAliasCache cache;
  BoundedMetricsTagState& state = BoundedState();
  const uint64_t generation = state.generation_.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    std::shared_lock<std::shared_mutex> lock(state.rwlock_);
    cache.aliases.clear();
    for (const auto& [k, values] : state.values_) {
      auto& out = cache.aliases[k];
      for (const auto& [v, entry] : values) out[v] = AliasText(entry.alias);
    }
    // Read again under the shared lock, because register and unregister change generation_ only
    // while holding rwlock_ exclusively, so this stamp matches the maps just copied.
    cache.generation = state.generation_.load(std::memory_order_acquire);
  }
  auto key_it = cache.aliases.find(key);
  if (key_it == cache.aliases.end()) return nullptr;
  auto value_it = key_it->second.find(value);
  if (value_it == key_it->second.end()) return nullptr;
  return &value_it->second;
}

// The effective value of (key, value) appended to `out`.
void AppendMetricTagValue(std::string* out, std::string_view key, std::string_view value) {
  // The order of choice is: no policy gives the value; a fixed override gives its value; a key
  // that is not bounded gives the value; a bounded key gives its alias digits or "unregistered".
  const MetricsTagOverridePolicy* policy = g_metrics_tag_override_policy.load(std::memory_order_acquire);
  if (policy == nullptr) {
    AppendSafeValue(out, value);
    return;
  }
  auto it = policy->overrides_.find(key);
  if (it != policy->overrides_.end()) {
    AppendSafeValue(out, it->second);
    return;
  }
  if (policy->bounded_keys_.find(key) == policy->bounded_keys_.end()) {
    AppendSafeValue(out, value);
    return;
  }
  const std::string* alias = LookupAlias(key, value);
  out->append(alias != nullptr ? std::string_view(*alias) : kUnregistered);
}

// Returns an empty view for a part made only of blanks.
std::string_view TrimMetricTagConfigPart(std::string_view part) {
  const size_t start = part.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return std::string_view();
  const size_t end = part.find_last_not_of(kBlank);
  return part.substr(start, end - start + 1);
}

// The characters CleanTagValue replaces with '.'.
bool IsIllegalValueChar(char c) {
  switch (c) {
    case '"':
    case '(':
    case ')':
    case '*':
    case ',':
    case '<':
    case '>':
    case '{':
    case '}':
    case '|':
    case '\n':
      return true;
    default:
      return false;
  }
}


// Only a capacity hint: 100 bytes for fewer than 4 pairs, 200 otherwise; the string grows past it
// as needed.
size_t ReserveFor(size_t pairs) { return pairs < 4 ? 100 : 200; }

}  // namespace

// Unlike Add, this appends each pair with no check for an empty key or an empty effective value.
FastTags::FastTags(std::initializer_list<std::pair<zither::Slice, zither::Slice>> pairs) {
  if (pairs.size() == 0) return;
  tags_.reserve(ReserveFor(pairs.size()));
  for (const auto& [key, value] : pairs) {
    if (!tags_.empty()) tags_.push_back('|');
    tags_.append(key.data(), key.size());
    tags_.push_back('=');
    AppendMetricTagValue(&tags_, key.ToStringView(), value.ToStringView());
  }
}

FastTags::FastTags(const MetricTagPairs& pairs) {
  if (pairs.empty()) return;
  tags_.reserve(ReserveFor(pairs.size()));
  for (const auto& [key, value] : pairs) Add(key, value);
}

// Returns a copy of the tags after the change. Example with no policy: tags "a=1" and Add("b", "")
// give "a=1|b=", and the cut back to mark restores "a=1", '|' included.
FastTags FastTags::Add(const std::string& key, const std::string& value) {
  if (key.empty()) {
    LOG(WARNING) << "Attempt to add empty key/value to fasttag, skip it";
    return *this;
  }
  const size_t mark = tags_.size();
  if (!tags_.empty()) tags_.push_back('|');
  tags_.append(key);
  tags_.push_back('=');
  const size_t value_start = tags_.size();
  AppendMetricTagValue(&tags_, key, value);
  if (tags_.size() == value_start) {
    tags_.resize(mark);
    LOG(WARNING) << "Attempt to add empty key/value to fasttag, skip it";
  }
  return *this;
}

// Splits on '|', trims each piece, and splits it at its first '='; a piece without '=' is logged
// and skipped, and the rest are still returned.
MetricTagPairs FastTags::ExtractTags() const {
  MetricTagPairs pairs;
  if (tags_.empty()) return pairs;
  size_t start = 0;
  for (;;) {
    const size_t bar = tags_.find('|', start);
    const std::string_view raw(tags_.data() + start, (bar == std::string::npos ? tags_.size() : bar) - start);
    const std::string_view piece = TrimMetricTagConfigPart(raw);
    const size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) {
      LOG(WARNING) << "Failed to find = at the metrics tag string: " << piece;
    } else {
      pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return pairs;
}

// Each call builds a whole new policy that replaces the previous one. Aliases already registered
// in BoundedState are kept. Empty items, items without '=' and items with an empty key or value
// are skipped.
void ConfigureMetricsTagOverridePolicy(const std::string& config) {
  auto policy = std::make_unique<MetricsTagOverridePolicy>();
  for (const std::string& item : common::Split(config, ',')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      LOG(WARNING) << "Ignore invalid common_metrics_override_tags item without '=': " << item;
      continue;
    }
    const std::string key(TrimMetricTagConfigPart(std::string_view(item).substr(0, eq)));
    const std::string value(TrimMetricTagConfigPart(std::string_view(item).substr(eq + 1)));
    if (key.empty() || value.empty()) {
      LOG(WARNING) << "Ignore invalid common_metrics_override_tags item with empty key/value: " << item;
      continue;
    }
    if (value == kBounded) {
      policy->overrides_.erase(key);
      policy->bounded_keys_.insert(key);
    } else {
      policy->bounded_keys_.erase(key);
      policy->overrides_[key] = CleanTagValue(value);
    }
  }
  PolicyStore& store = Policies();
  std::lock_guard<std::mutex> lock(store.mutex);
  const MetricsTagOverridePolicy* published = policy.get();
  store.policies.push_back(std::move(policy));
  // Bumped before the pointer is published, so every thread's alias cache is rebuilt on its next
  // lookup.
  BoundedState().generation_.fetch_add(1, std::memory_order_release);
  g_metrics_tag_override_policy.store(published, std::memory_order_release);
}

bool RegisterBoundedMetricsTagValue(const std::string& key, const std::string& value) {
  const MetricsTagOverridePolicy* policy = g_metrics_tag_override_policy.load(std::memory_order_acquire);
  // Returns false, recording nothing, when the current policy does not mark the key bounded.
  if (policy == nullptr || policy->bounded_keys_.count(key) == 0) return false;
  BoundedMetricsTagState& state = BoundedState();
  std::unique_lock<std::shared_mutex> lock(state.rwlock_);
  auto& values = state.values_[key];
  auto it = values.find(value);
  if (it != values.end()) {
    // Registering the same value again only raises the count; the alias is unchanged, so the
    // generation is not bumped.
    if (it->second.refcount > 0) {
      ++it->second.refcount;
      return true;
    }
    // A value whose count had dropped to 0 takes back its old alias, which leaves the free set.
    state.free_aliases_[key].erase(it->second.alias);
    state.generation_.fetch_add(1, std::memory_order_release);
    it->second.refcount = 1;
    return true;
  }
  uint64_t alias;
  auto& free_aliases = state.free_aliases_[key];
  // The smallest freed alias is reused, and the zero-count entry still holding it is erased so two
  // values never share it. Example: a→0, b→1; unregistering a frees 0; registering c gives c 0 and
  // drops a's entry.
  if (!free_aliases.empty()) {
    alias = *free_aliases.begin();
    free_aliases.erase(free_aliases.begin());
    for (auto entry = values.begin(); entry != values.end(); ++entry) {
      if (entry->second.refcount == 0 && entry->second.alias == alias) {
        values.erase(entry);
        break;
      }
    }
  } else {
    // A key's first new alias is 0, its map slot starting value-initialised.
    alias = state.next_alias_[key]++;
  }
  values.emplace(value, BoundedMetricsTagValue{alias, 1});
  state.generation_.fetch_add(1, std::memory_order_release);
  LOG(INFO) << "Register bounded metrics tag alias, key=" << key << ", value=" << value << ", alias=" << alias;
  return true;
}

// An unknown pair or one whose count is already 0 is left alone, and the current policy is not
// consulted. The last unregistration keeps the entry and frees its alias.
void UnregisterBoundedMetricsTagValue(const std::string& key, const std::string& value) {
  BoundedMetricsTagState& state = BoundedState();
  std::unique_lock<std::shared_mutex> lock(state.rwlock_);
  auto key_it = state.values_.find(key);
  if (key_it == state.values_.end()) return;
  auto it = key_it->second.find(value);
  if (it == key_it->second.end() || it->second.refcount == 0) return;
  if (--it->second.refcount > 0) return;
  state.free_aliases_[key].insert(it->second.alias);
  state.generation_.fetch_add(1, std::memory_order_release);
  LOG(INFO) << "Unregister bounded metrics tag alias, key=" << key << ", value=" << value
            << ", alias=" << it->second.alias;
}

// Keys are kept as given and each value is replaced by its effective value; unlike FastTags::Add,
// a pair whose effective value is empty is kept.
MetricTagPairs OverrideMetricTags(const MetricTagPairs& pairs) {
  MetricTagPairs out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    std::string effective;
    effective.reserve(value.size());
    AppendMetricTagValue(&effective, key, value);
    out.emplace_back(key, std::move(effective));
  }
  return out;
}

// Strips spaces only, not other blanks, and cuts at kTagValueLimit bytes with no UTF-8 care.
// Example: "  a,b " gives "a.b", and an empty or all-space value gives "empty".
std::string CleanTagValue(const std::string& value) {
  size_t start = 0;
  while (start < value.size() && value[start] == ' ') ++start;
  // The cut comes before the trailing trim, so spaces just before the cut are also dropped.
  size_t end = value.size() < kTagValueLimit ? value.size() : kTagValueLimit;
  while (end > 0 && value[end - 1] == ' ') --end;
  if (start >= end) return "empty";
  std::string out = value.substr(start, end - start);
  for (char& c : out) {
    if (IsIllegalValueChar(c)) c = '.';
  }
  return out;
}

// After CleanTagValue, every byte that IsTagValueChar rejects becomes '.'.
std::string normalizeTagValue(const std::string& value) {
  std::string out = CleanTagValue(value);
  for (char& c : out) {
    if (!embedded_metrics::IsTagValueChar(static_cast<unsigned char>(c))) c = '.';
  }
  return out;
}

// Example: "x[TI1][2][3][4]" finds ']' at 5, 8 and 11, each followed by '[', so it keeps
// "x[TI1][2][3]". A value not matching this shape is normalised whole.
std::string normalizeErrorTagValue(const std::string& value) {
  const size_t marker = value.find("[TI");
  if (value.size() >= 3 && marker != std::string::npos && value.back() == ']') {
    // Three "]" each followed at once by "[", the first after "[TI".
    size_t pos = marker + 3;
    bool matched = true;
    size_t third = std::string::npos;
    for (int i = 0; i < 3; ++i) {
      const size_t close = value.find(']', pos);
      if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != '[') {
        matched = false;
        break;
      }
      third = close;
      pos = close + 2;
    }
    if (matched) return normalizeTagValue(value.substr(0, third + 1));
  }
  return normalizeTagValue(value);
}

}  // namespace mirafs
