// Label names and values of the Prometheus text format, shared by the
// registry's exposition and the merge of keepers' texts.
#pragma once

#include <string>
#include <string_view>

namespace mirafs {
namespace embedded_metrics {

// A label name is [a-zA-Z_][a-zA-Z0-9_]*.
constexpr bool IsLabelNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool IsLabelNameChar(char c) { return IsLabelNameStart(c) || (c >= '0' && c <= '9'); }

inline bool IsLabelName(std::string_view name) {
  if (name.empty() || !IsLabelNameStart(name.front())) return false;
  for (char c : name) {
    if (!IsLabelNameChar(c)) return false;
  }
  return true;
}

// Appends a label value with backslash, double quote and line feed escaped.
inline void AppendLabelValue(std::string_view value, std::string* out) {
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const char* escape = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : nullptr;
    if (escape == nullptr) continue;
    out->append(value.data() + start, i - start);
    out->append(escape);
    start = i + 1;
  }
  out->append(value.data() + start, value.size() - start);
}

}  // namespace embedded_metrics
}  // namespace mirafs
