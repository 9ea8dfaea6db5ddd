#include "common/metrics/embedded_metrics/exposition_merge.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

void SkipBlanks(std::string_view s, size_t* pos) {
  while (*pos < s.size() && IsBlank(s[*pos])) ++*pos;
}

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) starting at *pos; empty if none.
std::string_view MetricName(std::string_view s, size_t* pos) {
  const size_t begin = *pos;
  while (*pos < s.size() && (IsLabelNameChar(s[*pos]) || s[*pos] == ':')) {
    if (*pos == begin && s[*pos] >= '0' && s[*pos] <= '9') break;
    ++*pos;
  }
  return s.substr(begin, *pos - begin);
}


bool IsKnownType(std::string_view t) {
  return t == "counter" || t == "gauge" || t == "histogram" || t == "summary" || t == "untyped";
}

bool HasSuffixes(std::string_view type) { return type == "histogram" || type == "summary"; }

// Checks "{name="value",...}" from *pos (just past the name) to its closing
// brace; sets *pos past it and tells whether `label` is among the names.
bool ScanLabels(std::string_view s, size_t* pos, std::string_view label, bool* has_label) {
  std::vector<std::string_view> names;
  size_t i = *pos + 1;  // past '{'
  for (;;) {
    SkipBlanks(s, &i);
    if (i < s.size() && s[i] == '}') break;
    const size_t begin = i;
    if (i >= s.size() || !IsLabelNameStart(s[i])) return false;
    while (i < s.size() && IsLabelNameChar(s[i])) ++i;
    names.push_back(s.substr(begin, i - begin));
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
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  *pos = i + 1;
  if (std::binary_search(names.begin(), names.end(), label)) *has_label = true;
  return true;
}

bool IsValue(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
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
  const size_t part_slot = parts_.size();
  for (size_t f = 0; f < part.families_.size(); ++f) {
    auto& local = part.families_[f];
    auto inserted = index_.emplace(local.name, families_.size());
    if (inserted.second) {
      families_.emplace_back();
      families_.back().name = local.name;
    }
    Family& family = families_[inserted.first->second];
    if (!local.type.empty()) {
      if (family.type.empty()) {
        family.type = local.type;
      } else if (family.type != local.type) {
        dropped_lines_ += 1 + local.lines.size();  // its TYPE line and its samples
        local.samples = std::string();
        local.lines = {};
        continue;
      }
    }
    if (family.help.empty()) family.help = std::move(local.help);
    // Samples of a series seen before are cut out; the runs between them kept.
    Piece piece{part_slot, f, true, {}};
    size_t run = 0;
    for (size_t i = 0; i < local.lines.size(); ++i) {
      if (series_.insert(local.lines[i].hash).second) continue;
      const size_t end = i + 1 < local.lines.size() ? local.lines[i + 1].offset : local.samples.size();
      if (local.lines[i].offset > run) piece.runs.emplace_back(run, local.lines[i].offset);
      piece.whole = false;
      run = end;
      ++dropped_lines_;
    }
    if (!piece.whole && run < local.samples.size()) piece.runs.emplace_back(run, local.samples.size());
    local.lines = {};
    if (piece.whole ? !local.samples.empty() : !piece.runs.empty()) family.pieces.push_back(std::move(piece));
  }
  part.index_ = {};
  parts_.push_back(std::move(part));
}

ExpositionPart::ExpositionPart(std::string_view text, std::string_view instance_name) {
  long current = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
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
    if (skip || !Sample(line, family, instance_name)) ++dropped_lines_;
  }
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
  auto it = index_.find(std::string(sample_name));
  if (it != index_.end()) return static_cast<long>(it->second);
  for (const auto& s : kFamilySuffixes) {
    if (sample_name.size() <= s.size() || sample_name.substr(sample_name.size() - s.size()) != s) continue;
    auto base = index_.find(std::string(sample_name.substr(0, sample_name.size() - s.size())));
    if (base != index_.end() && HasSuffixes(families_[base->second].type)) return static_cast<long>(base->second);
  }
  return FindOrAdd(sample_name);
}

long ExpositionPart::FindOrAdd(std::string_view name) {
  auto inserted = index_.emplace(std::string(name), families_.size());
  if (inserted.second) {
    families_.emplace_back();
    families_.back().name = std::string(name);
  }
  return static_cast<long>(inserted.first->second);
}

// Checks one sample line and files it under `family`, labelled with
// `instance_name` when that is given and the sample has no such label.
bool ExpositionPart::Sample(std::string_view line, long family, std::string_view instance_name) {
  size_t pos = 0;
  const std::string_view name = MetricName(line, &pos);
  const size_t name_end = pos;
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

  // Written straight into the family's text.
  std::string& out = families_[static_cast<size_t>(family)].samples;
  const size_t start = out.size();
  out.append(name);
  const bool add_instance = !instance_name.empty() && !has_instance;
  if (labelled) {
    std::string_view inner = Trim(line.substr(labels_begin + 1, labels_end - labels_begin - 2));
    if (!inner.empty() && inner.back() == ',') inner = Trim(inner.substr(0, inner.size() - 1));
    out.push_back('{');
    out.append(inner);
    if (add_instance) {
      if (!inner.empty()) out.push_back(',');
      out.append(kInstanceLabel).append("=\"");
      AppendLabelValue(instance_name, &out);
      out.push_back('"');
    }
    out.push_back('}');
  } else if (add_instance) {
    out.append("{").append(kInstanceLabel).append("=\"");
    AppendLabelValue(instance_name, &out);
    out.append("\"}");
  }
  Family& owner = families_[static_cast<size_t>(family)];
  owner.lines.push_back(Line{start, std::hash<std::string_view>()(std::string_view(out).substr(start))});
  out.push_back(' ');
  out.append(line.substr(pos));
  out.push_back('\n');
  return true;
}

std::string ExpositionMerger::Finish() const {
  auto samples_of = [this](const Piece& piece) -> const std::string& {
    return parts_[piece.part].families_[piece.family].samples;
  };
  size_t size = 0;
  for (const auto& family : families_) {
    if (family.pieces.empty()) continue;
    size += family.help.size() + family.name.size() + family.type.size() + 10;
    for (const auto& piece : family.pieces) {
      if (piece.whole) size += samples_of(piece).size();
      for (const auto& run : piece.runs) size += run.second - run.first;
    }
  }
  std::string out;
  out.reserve(size);
  for (const auto& family : families_) {
    if (family.pieces.empty()) continue;
    if (!family.help.empty()) out.append(family.help).push_back('\n');
    if (!family.type.empty()) out.append("# TYPE ").append(family.name).append(" ").append(family.type).push_back('\n');
    for (const auto& piece : family.pieces) {
      const std::string& samples = samples_of(piece);
      if (piece.whole) out.append(samples);
      for (const auto& run : piece.runs) out.append(samples, run.first, run.second - run.first);
    }
  }
  return out;
}

}  // namespace embedded_metrics
}  // namespace mirafs
