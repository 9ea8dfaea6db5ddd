#include "common/log_mask.h"

#include <array>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

constexpr std::array<std::string_view, 3> kCredentialKeys = {"access_key_id", "secret_access_key",
                                                             "security_token"};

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
// name up to the value's opening quote. Sets `*depth` to 0 for the option
// form, and for the member form to how many times over its value string is
// written (as for ReadJsonCharacter): 1 plain, 2 inside a JSON string. False
// when none is there.
bool TakeSeparator(std::string_view text, size_t* pos, int* depth) {
  size_t p = *pos;
  SkipBlanks(text, &p);
  if (Take(text, &p, "=") || Take(text, &p, "\\u003d") || Take(text, &p, "\\u003D")) {
    SkipBlanks(text, &p);
    *depth = 0;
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
  *depth = quote.size() == 1 ? 1 : 2;
  *pos = p;
  return true;
}

// A character that ends an option's value: the next option, a blank or a
// control character, or a quote that ends the string the options stand in.
bool EndsOptionValue(unsigned char c) { return c == ',' || c == '&' || c == ' ' || c == '"' || c < 0x20; }

// The value of a hex digit, or -1.
int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of the four hex digits at `text[p]`, or -1.
int HexCode(std::string_view text, size_t p) {
  if (p > text.size() || text.size() - p < 4) return -1;
  int code = 0;
  for (size_t k = p; k < p + 4; ++k) {
    const int digit = HexDigit(static_cast<unsigned char>(text[k]));
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

// Where an option's value that starts at `p` ends. The options may stand
// raw, or in a JSON string written once or twice over, so a backslash does
// not end the value: "\/", "\\", "\\\"" and "\u002f" are characters of it, at
// whatever depth. It ends at a character of EndsOptionValue that no
// backslash escapes ("\\," ends it at the comma), and at an escape that stands
// for a blank, a control character or a separator ("\n", "\u0026"). A quote
// escaped by the backslashes before it belongs to the value: at one depth
// it is a character of the value, and at two it closes the string, where
// the value is then masked on to the next separator, which shows less,
// never more.
size_t OptionValueEnd(std::string_view text, size_t p) {
  while (p < text.size()) {
    const char c = text[p];
    if (EndsOptionValue(static_cast<unsigned char>(c))) return p;
    if (c != '\\') {
      ++p;
      continue;
    }
    size_t q = p;
    while (q < text.size() && text[q] == '\\') ++q;
    if (q == text.size()) return q;
    if ((q - p) % 2 == 0) {  // pairs of backslashes: text[q] stands as it is
      p = q;
      continue;
    }
    const char escaped = text[q];
    if (escaped == 'n' || escaped == 'r' || escaped == 't' || escaped == 'b' || escaped == 'f') return p;
    const int code = escaped == 'u' ? HexCode(text, q + 1) : -1;
    if (code >= 0) {
      if (code != '"' && code < 0x80 && EndsOptionValue(static_cast<unsigned char>(code))) return p;
      p = q + 5;
      continue;
    }
    p = q + 1;
  }
  return p;
}

// What reading one character of a JSON string found.
enum class Read { kCharacter, kQuote, kEnd };

// Reads one character of a JSON string written `depth` times over (1: the
// string stands in the text; 2: it stands in a JSON text that is itself the
// content of a string) from `text` at `*pos`; a "\uXXXX" escape gives its
// code. kQuote: the quote that closes the string, or one that closes a
// string it stands in, met before a whole character; `*pos` is left at it.
// kEnd: the text ends first (it was cut short).
Read ReadJsonCharacter(std::string_view text, size_t* pos, int depth, int* c) {
  if (depth == 0) {
    if (*pos >= text.size()) return Read::kEnd;
    *c = static_cast<unsigned char>(text[(*pos)++]);
    return Read::kCharacter;
  }
  const size_t start = *pos;
  Read r = ReadJsonCharacter(text, pos, depth - 1, c);
  if (r != Read::kCharacter) return r;
  if (*c == '"') {
    *pos = start;
    return Read::kQuote;
  }
  if (*c != '\\') return Read::kCharacter;
  if ((r = ReadJsonCharacter(text, pos, depth - 1, c)) != Read::kCharacter) return r;
  if (*c != 'u') return Read::kCharacter;
  int code = 0;
  for (int k = 0; k < 4; ++k) {
    const size_t digit_at = *pos;
    int digit = 0;
    if ((r = ReadJsonCharacter(text, pos, depth - 1, &digit)) != Read::kCharacter) return r;
    const int value = HexDigit(digit);
    if (value < 0) {  // not an escape after all: what follows "u" reads on as it stands
      *pos = digit_at;
      break;
    }
    code = code * 16 + value;
  }
  *c = code;
  return Read::kCharacter;
}

// Where a JSON member's value that starts at `p` (after its opening quote)
// ends: at its closing quote, every escape inside it belonging to it, or at
// the end of the text when it was cut short. `depth` as for
// ReadJsonCharacter.
size_t JsonValueEnd(std::string_view text, size_t p, int depth) {
  for (int c = 0;;) {
    switch (ReadJsonCharacter(text, &p, depth, &c)) {
      case Read::kCharacter:
        break;
      case Read::kQuote:
        return p;
      case Read::kEnd:
        return text.size();
    }
  }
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
      int depth = 0;
      if (!TakeKey(text, &p, key) || !TakeSeparator(text, &p, &depth)) continue;
      out.append(text.substr(i, p - i));
      out.append("***");
      i = depth == 0 ? OptionValueEnd(text, p) : JsonValueEnd(text, p, depth);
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
