#include "common/log_mask.h"

#include <array>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

constexpr std::array<std::string_view, 3> kCredentialKeys = {"access_key_id", "secret_access_key",
                                                             "security_token"};

// A value ends where the option list, a JSON string or the text ends.
bool EndsOptionValue(char c) { return c == ',' || c == '"' || c == '\\' || c == '&' || c == ' '; }
bool EndsJsonValue(char c) { return c == '"' || c == '\\'; }

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Consumes `word` at `*pos` of `text`; false (and `*pos` unchanged) when it
// is not there.
bool Take(std::string_view text, size_t* pos, std::string_view word) {
  if (text.compare(*pos, word.size(), word) != 0) return false;
  *pos += word.size();
  return true;
}

// Take, with ASCII letters compared regardless of case (`key` is lower case).
bool TakeKey(std::string_view text, size_t* pos, std::string_view key) {
  if (text.size() - *pos < key.size()) return false;
  for (size_t k = 0; k < key.size(); ++k) {
    if (FoldAscii(text[*pos + k]) != key[k]) return false;
  }
  *pos += key.size();
  return true;
}

void SkipSpaces(std::string_view text, size_t* pos) {
  while (*pos < text.size() && text[*pos] == ' ') ++*pos;
}

void SkipBlanks(std::string_view text, size_t* pos) {
  while (*pos < text.size() && IsBlank(text[*pos])) ++*pos;
}

// The separator between a key and its value at `*pos`: "=" or its JSON escape
// (an option form; blanks around it belong to it), or the end of a JSON member
// name up to the value's opening quote. Sets `*json` for the member form.
// False when none is there.
bool TakeSeparator(std::string_view text, size_t* pos, bool* json) {
  size_t p = *pos;
  SkipBlanks(text, &p);
  if (Take(text, &p, "=") || Take(text, &p, "\\u003d") || Take(text, &p, "\\u003D")) {
    SkipBlanks(text, &p);
    *json = false;
    *pos = p;
    return true;
  }
  // The closing quote of the name, plain or escaped inside a JSON string.
  const std::string_view quote = Take(text, &p, "\\\"") ? "\\\"" : (Take(text, &p, "\"") ? "\"" : "");
  if (quote.empty()) return false;
  SkipSpaces(text, &p);
  if (!Take(text, &p, ":")) return false;
  SkipSpaces(text, &p);
  if (!Take(text, &p, quote)) return false;
  *json = true;
  *pos = p;
  return true;
}

}  // namespace

std::string MaskCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    for (std::string_view key : kCredentialKeys) {
      size_t p = i;
      bool json = false;
      if (!TakeKey(text, &p, key) || !TakeSeparator(text, &p, &json)) continue;
      out.append(text.substr(i, p - i));
      out.append("***");
      while (p < text.size() && !(json ? EndsJsonValue(text[p]) : EndsOptionValue(text[p]))) ++p;
      i = p;
      masked = true;
      break;
    }
    if (!masked) out.push_back(text[i++]);
  }
  return out;
}

std::string MaskForLog(std::string_view text) { return EscapeForLog(MaskCredentials(text)); }

std::string BoundedForLog(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return MaskForLog(text);
  // Masking the part shown is enough: a value cut short is still a value
  // after its key, and a key cut short shows none.
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back) --cut;
  return MaskForLog(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool IsCredentialOptionKey(std::string_view key) {
  size_t begin = 0;
  SkipBlanks(key, &begin);
  size_t end = key.size();
  while (end > begin && IsBlank(key[end - 1])) --end;
  const std::string_view trimmed = key.substr(begin, end - begin);
  for (std::string_view credential : kCredentialKeys) {
    size_t p = 0;
    if (trimmed.size() == credential.size() && TakeKey(trimmed, &p, credential)) return true;
  }
  return false;
}

}  // namespace common
}  // namespace mirafs
