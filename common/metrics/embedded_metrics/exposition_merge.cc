#include "common/metrics/embedded_metrics/exposition_merge.h"


#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Series are hashed with XXH3: 6% fewer instructions in BM_MergeOnly/100 and
// /1000 than with std::hash, and 6% to 16% fewer ns in BM_MergeOnly/100
// (alternated runs, measured with the character table the scans then used).
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/metrics/embedded_metrics/label_text.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

constexpr std::string_view kInstanceLabel = "instance_name";
// The sample names a histogram or summary family holds besides its own.
constexpr std::string_view kFamilySuffixes[] = {"_bucket", "_sum", "_count"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// (The scans below move a local index: a position behind a pointer would be
// stored and reloaded for every character read.)
void SkipBlanks(std::string_view s, size_t* pos) {
  size_t i = *pos;
  while (i < s.size() && IsBlank(s[i])) ++i;
  *pos = i;
}

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) starting at *pos; empty if none.
std::string_view MetricName(std::string_view s, size_t* pos) {
  const size_t begin = *pos;
  size_t i = begin;
  if (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) {
    while (i < s.size() && (IsLabelNameChar(s[i]) || s[i] == ':')) ++i;
  }
  *pos = i;
  return s.substr(begin, i - begin);
}


bool IsKnownType(std::string_view t) {
  return t == "counter" || t == "gauge" || t == "histogram" || t == "summary" || t == "untyped";
}

bool HasSuffixes(std::string_view type) { return type == "histogram" || type == "summary"; }

// Checks "{name="value",...}" from *pos (just past the name) to its closing
// brace; sets *pos past it and tells whether `label` is among the names.
bool ScanLabels(std::string_view s, size_t* pos, std::string_view label, bool* has_label) {
  // The names seen so far; most samples have a handful, kept without
  // allocating (and without clearing slots that are never read).
  constexpr size_t kInline = 16;
  const char* inline_names[kInline];
  size_t inline_sizes[kInline];
  std::vector<std::string_view> more;
  size_t count = 0;
  bool found = false;
  auto add = [&](std::string_view name) {
    for (size_t k = 0; k < std::min(count, kInline); ++k) {
      if (inline_sizes[k] == name.size() && std::memcmp(inline_names[k], name.data(), name.size()) == 0) return false;
    }
    for (const auto& seen : more) {
      if (seen == name) return false;
    }
    if (count < kInline) {
      inline_names[count] = name.data();
      inline_sizes[count] = name.size();
    } else {
      more.push_back(name);
    }
    ++count;
    if (name == label) found = true;
    return true;
  };
  bool unique = true;
  size_t i = *pos + 1;  // past '{'
  for (;;) {
    SkipBlanks(s, &i);
    if (i < s.size() && s[i] == '}') break;
    const size_t begin = i;
    if (i >= s.size() || !IsLabelNameStart(s[i])) return false;
    while (i < s.size() && IsLabelNameChar(s[i])) ++i;
    if (unique) unique = add(s.substr(begin, i - begin));
    SkipBlanks(s, &i);
    if (i >= s.size() || s[i] != '=') return false;
    ++i;
    SkipBlanks(s, &i);
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
        if (s[i] != '\\' && s[i] != '"' && s[i] != 'n') return false;
      }
    }
    if (i >= s.size()) return false;
    ++i;  // past the closing quote
    SkipBlanks(s, &i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    return false;
  }
  // A name given twice makes the line malformed.
  if (!unique) return false;
  *pos = i + 1;
  if (found) *has_label = true;
  return true;
}

// The plain decimal forms most values take ("12", "-3.5", "7."), which
// strtod always reads whole.
bool IsPlainDecimal(std::string_view token) {
  size_t i = 0;
  if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
  bool digits = false;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
    ++i;
    digits = true;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
      ++i;
      digits = true;
    }
  }
  return digits && i == token.size();
}

bool IsValue(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  if (IsPlainDecimal(token)) return true;
  if (token.find_first_of("xX_") != std::string_view::npos) return false;  // no hexadecimal forms
  char text[65];
  token.copy(text, token.size());
  text[token.size()] = '\0';
  char* end = nullptr;
  std::strtod(text, &end);
  return end == text + token.size();
}

bool IsTimestamp(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  if (token.empty() || token.size() > 19) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}


}  // namespace

void ExpositionMerger::AddKeeper(std::string_view text, std::string_view instance_name) {
  Add(ExpositionPart(text, instance_name.empty() ? std::string_view("unknown") : instance_name));
}

void ExpositionMerger::Add(ExpositionPart part) {
  dropped_lines_ += part.dropped_lines_;
  const size_t part_slot = texts_.size();
  const auto& lines = part.lines_;
  // The part's lines family by family, each family's in the order read.
  first_.assign(part.families_.size() + 1, 0);
  for (size_t f = 0; f < part.families_.size(); ++f) first_[f + 1] = first_[f] + part.families_[f].lines;
  order_.resize(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) order_[first_[lines[i].family]++] = i;
  for (size_t f = part.families_.size(); f > 0; --f) first_[f] = first_[f - 1];
  first_[0] = 0;
  series_.Reserve(lines.size());

  for (size_t f = 0; f < part.families_.size(); ++f) {
    auto& local = part.families_[f];
    auto found = index_.find(local.name);
    if (found == index_.end()) {
      found = index_.emplace(local.name, families_.size()).first;
      families_.emplace_back();
      families_.back().name = local.name;
    }
    Family& family = families_[found->second];
    if (!local.type.empty()) {
      if (family.type.empty()) {
        family.type = local.type;
      } else if (family.type != local.type) {
        dropped_lines_ += 1 + local.lines;  // its TYPE line and its samples
        continue;
      }
    }
    if (family.help.empty()) family.help = std::move(local.help);
    // Samples of a series seen before are cut out; the runs between them kept.
    for (size_t k = first_[f]; k < first_[f + 1]; ++k) {
      const size_t i = order_[k];
      if (!series_.Insert(lines[i].hash)) {
        ++dropped_lines_;
        continue;
      }
      const size_t end = i + 1 < lines.size() ? lines[i + 1].offset : part.samples_.size();
      if (!family.runs.empty() && family.runs.back().part == part_slot && family.runs.back().end == lines[i].offset) {
        family.runs.back().end = end;
      } else {
        family.runs.push_back(Run{part_slot, lines[i].offset, end});
      }
    }
  }
  texts_.push_back(std::move(part.samples_));
}

ExpositionPart::ExpositionPart(std::string_view text, std::string_view instance_name, std::string storage)
    : samples_(std::move(storage)) {
  // The label every sample without one gets, escaped once for all of them.
  std::string instance_label;
  if (!instance_name.empty()) {
    instance_label.append(kInstanceLabel).append("=\"");
    AppendLabelValue(instance_name, &instance_label);
    instance_label.push_back('"');
  }
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  size_t line_feeds = 1;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p) {
    ++line_feeds;
  }
  // Room for every line with the label added: a line grows by at most the
  // label, a comma, a blank and its line feed.
  samples_.clear();
  samples_.resize(text.size() + line_feeds * (instance_label.size() + 3));
  lines_.reserve(line_feeds);
  long current = -1;
  for (const char* p = begin; p < end;) {
    const char* feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (feed == nullptr) feed = end;
    const std::string_view line = Trim(std::string_view(p, feed - p));
    p = feed + 1;
    if (line.empty()) continue;
    if (line.front() == '#') {
      const long family = Comment(line);
      if (family == -2) {
        ++dropped_lines_;
        continue;
      }
      if (family >= 0) current = family;
      if (family <= -3) {
        current = -3 - family;
        families_[static_cast<size_t>(current)].refused = true;
        ++dropped_lines_;
      }
      continue;
    }
    size_t name_end = 0;
    const long family = FamilyOf(MetricName(line, &name_end), current);
    const bool skip = family < 0 || families_[static_cast<size_t>(family)].refused;
    if (skip || !Sample(line, name_end, family, instance_label)) ++dropped_lines_;
  }
  samples_.resize(used_);
}

// -1: a comment of no interest; -2: a malformed TYPE or HELP line; a family
// slot; or -3 - slot for a TYPE line that contradicts the family's type.
long ExpositionPart::Comment(std::string_view line) {
  line.remove_prefix(1);
  size_t pos = 0;
  SkipBlanks(line, &pos);
  const bool type = line.substr(pos, 5) == "TYPE ";
  const bool help = line.substr(pos, 5) == "HELP ";
  if (!type && !help) return -1;
  pos += 5;
  SkipBlanks(line, &pos);
  const std::string_view name = MetricName(line, &pos);
  if (name.empty() || (pos < line.size() && !IsBlank(line[pos]))) return -2;
  SkipBlanks(line, &pos);
  const std::string_view rest = line.substr(pos);
  if (type && !IsKnownType(rest)) return -2;
  const long slot = FindOrAdd(name);
  Family& family = families_[static_cast<size_t>(slot)];
  if (help) {
    if (family.help.empty()) family.help = "# HELP " + std::string(name) + " " + std::string(rest);
    return slot;
  }
  if (family.type.empty()) {
    family.type = std::string(rest);
  } else if (family.type != rest) {
    return -3 - slot;
  }
  return slot;
}

long ExpositionPart::FamilyOf(std::string_view sample_name, long current) {
  if (sample_name.empty()) return -1;
  if (current >= 0) {
    const Family& family = families_[static_cast<size_t>(current)];
    if (family.name == sample_name) return current;
    if (HasSuffixes(family.type) && sample_name.substr(0, family.name.size()) == family.name) {
      const std::string_view suffix = sample_name.substr(family.name.size());
      for (const auto& s : kFamilySuffixes) {
        if (suffix == s) return current;
      }
    }
  }
  const long same = Find(sample_name);
  if (same >= 0) return same;
  for (const auto& s : kFamilySuffixes) {
    if (sample_name.size() <= s.size() || sample_name.substr(sample_name.size() - s.size()) != s) continue;
    const long base = Find(sample_name.substr(0, sample_name.size() - s.size()));
    if (base >= 0 && HasSuffixes(families_[static_cast<size_t>(base)].type)) return base;
  }
  return FindOrAdd(sample_name);
}

long ExpositionPart::Find(std::string_view name) {
  if (families_.size() <= kScannedFamilies) {
    for (size_t f = 0; f < families_.size(); ++f) {
      if (families_[f].name == name) return static_cast<long>(f);
    }
    return -1;
  }
  if (index_.empty()) {
    for (size_t f = 0; f < families_.size(); ++f) index_.emplace(families_[f].name, f);
  }
  auto it = index_.find(std::string(name));
  return it == index_.end() ? -1 : static_cast<long>(it->second);
}

long ExpositionPart::FindOrAdd(std::string_view name) {
  const long found = Find(name);
  if (found >= 0) return found;
  families_.emplace_back();
  families_.back().name = std::string(name);
  if (!index_.empty()) index_.emplace(families_.back().name, families_.size() - 1);
  return static_cast<long>(families_.size() - 1);
}

// Checks one sample line (its name ends at `name_end`) and files it under
// `family`, with `instance_label` (a whole label, escaped) added when it is
// given and the sample has no instance_name label.
bool ExpositionPart::Sample(std::string_view line, size_t name_end, long family, std::string_view instance_label) {
  size_t pos = name_end;
  SkipBlanks(line, &pos);
  bool labelled = false;
  bool has_instance = false;
  size_t labels_begin = pos;
  size_t labels_end = pos;
  if (pos < line.size() && line[pos] == '{') {
    labelled = true;
    labels_begin = pos;
    if (!ScanLabels(line, &pos, kInstanceLabel, &has_instance)) return false;
    labels_end = pos;
  } else if (pos == name_end) {
    return false;  // no blank between the name and the value
  }
  SkipBlanks(line, &pos);
  size_t value_end = pos;
  while (value_end < line.size() && !IsBlank(line[value_end])) ++value_end;
  if (!IsValue(line.substr(pos, value_end - pos))) return false;
  size_t ts = value_end;
  SkipBlanks(line, &ts);
  if (ts < line.size() && !IsTimestamp(line.substr(ts))) return false;

  // Written straight into the part's text. The room made for the whole text
  // covers every line; this only guards that reckoning.
  const size_t most = line.size() + instance_label.size() + 3;
  if (samples_.size() - used_ < most) samples_.resize(used_ + most);
  char* const start = &samples_[used_];
  char* out = start;
  auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  const bool add_instance = !instance_label.empty() && !has_instance;
  if (labelled) {
    std::string_view inner = Trim(line.substr(labels_begin + 1, labels_end - labels_begin - 2));
    if (!inner.empty() && inner.back() == ',') inner = Trim(inner.substr(0, inner.size() - 1));
    if (inner.data() == line.data() + name_end + 1) {
      put(line.substr(0, name_end + 1 + inner.size()));  // the name, its brace and labels as they stand
    } else {
      put(line.substr(0, name_end));
      *out++ = '{';
      put(inner);
    }
    if (add_instance) {
      if (!inner.empty()) *out++ = ',';
      put(instance_label);
    }
    *out++ = '}';
  } else if (add_instance) {
    put(line.substr(0, name_end));
    *out++ = '{';
    put(instance_label);
    *out++ = '}';
  } else {
    put(line.substr(0, name_end));
  }
  const size_t hash = static_cast<size_t>(XXH3_64bits(start, static_cast<size_t>(out - start)));  // name and labels
  lines_.push_back(Line{static_cast<size_t>(family), used_, hash});
  ++families_[static_cast<size_t>(family)].lines;
  *out++ = ' ';
  put(line.substr(pos));
  *out++ = '\n';
  used_ += static_cast<size_t>(out - start);
  return true;
}

bool ExpositionMerger::SeriesSet::Insert(size_t hash) {
  if (hash == 0) {
    const bool fresh = !has_zero_;
    has_zero_ = true;
    return fresh;
  }
  Reserve(1);
  const size_t mask = slots_.size() - 1;
  for (size_t i = Mix(hash) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == hash) return false;
    if (slots_[i] == 0) {
      slots_[i] = hash;
      ++count_;
      return true;
    }
  }
}

void ExpositionMerger::SeriesSet::Reserve(size_t more) {
  size_t slots = slots_.empty() ? 1024 : slots_.size();
  while ((count_ + more) * 2 > slots) slots *= 2;
  if (slots != slots_.size()) Rehash(slots);
}

void ExpositionMerger::SeriesSet::Rehash(size_t slots) {
  std::vector<size_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t hash : old) {
    if (hash == 0) continue;
    size_t i = Mix(hash) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = hash;
  }
}

std::string ExpositionMerger::Finish() const {
  size_t size = 0;
  for (const auto& family : families_) {
    if (family.runs.empty()) continue;
    size += family.help.size() + family.name.size() + family.type.size() + 10;
    for (const auto& run : family.runs) size += run.end - run.begin;
  }
  std::string out;
  out.reserve(size);
  for (const auto& family : families_) {
    if (family.runs.empty()) continue;
    if (!family.help.empty()) out.append(family.help).push_back('\n');
    if (!family.type.empty()) out.append("# TYPE ").append(family.name).append(" ").append(family.type).push_back('\n');
    for (const auto& run : family.runs) out.append(texts_[run.part], run.begin, run.end - run.begin);
  }
  return out;
}

}  // namespace embedded_metrics
}  // namespace mirafs
