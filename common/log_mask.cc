#include "common/log_mask.h"

#include <algorithm>
#include <array>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

constexpr std::array<std::string_view, 3> kCredentialKeys = {"access_key_id", "secret_access_key",
                                                             "security_token"};

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Consumes `key` (lower case) at `*pos` of `text`, ASCII letters in any
// case; false (and `*pos` unchanged) when it is not there.
bool TakeKey(std::string_view text, size_t* pos, std::string_view key) {
  if (text.size() - *pos < key.size()) return false;
  for (size_t k = 0; k < key.size(); ++k) {
    if (FoldAscii(text[*pos + k]) != key[k]) return false;
  }
  *pos += key.size();
  return true;
}

void SkipBlanks(std::string_view text, size_t* pos) {
  while (*pos < text.size() && IsBlank(text[*pos])) ++*pos;
}

// What reading one character of a JSON string found.
enum class Read { kCharacter, kQuote, kEnd };

// The value of a hex digit, or -1.
int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one character of a text written `depth` times over (0: as it stands;
// 1: as the content of a JSON string; 2: as the content of a JSON string
// that is itself the content of a string) from `text` at `*pos`; an escape
// gives the character it stands for ("\uXXXX" its code, "\n" a newline).
// kQuote: the quote that closes the string, or one that closes a string it
// stands in, met before a whole character; `*pos` is left at it. kEnd: the
// text ends first (it was cut short).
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
  switch (*c) {
    case 'n':
      *c = '\n';
      return Read::kCharacter;
    case 'r':
      *c = '\r';
      return Read::kCharacter;
    case 't':
      *c = '\t';
      return Read::kCharacter;
    case 'b':
      *c = '\b';
      return Read::kCharacter;
    case 'f':
      *c = '\f';
      return Read::kCharacter;
    case 'u':
      break;
    default:
      return Read::kCharacter;
  }
  int code = 0;
  for (int k = 0; k < 4; ++k) {
    const size_t digit_at = *pos;
    int digit = 0;
    if ((r = ReadJsonCharacter(text, pos, depth - 1, &digit)) != Read::kCharacter) return r;
    const int value = HexDigit(digit);
    if (value < 0) {  // not an escape after all: what follows "u" reads on as it stands
      *pos = digit_at;
      return Read::kCharacter;
    }
    code = code * 16 + value;
  }
  *c = code;
  return Read::kCharacter;
}

// The deepest a text is read: options or a JSON member inside a JSON string
// that stands in a JSON string.
constexpr int kMaxDepth = 2;

// Reads the characters of `word` (lower case) at `*pos`, ASCII letters in any
// case; false when another character or the end comes first.
bool ReadWord(std::string_view text, size_t* pos, int depth, std::string_view word) {
  for (char expected : word) {
    int c = 0;
    if (ReadJsonCharacter(text, pos, depth, &c) != Read::kCharacter) return false;
    if (c > 0x7f || FoldAscii(static_cast<char>(c)) != expected) return false;
  }
  return true;
}

// Reads the character `expected` at `*pos`; `*pos` stays when another
// character, a quote or the end is there.
bool ReadCharacter(std::string_view text, size_t* pos, int depth, int expected) {
  size_t p = *pos;
  int c = 0;
  if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter || c != expected) return false;
  *pos = p;
  return true;
}

// Reads a quote (double or single) at `*pos` into `*quote`; `*pos` stays
// when none is there.
bool ReadQuote(std::string_view text, size_t* pos, int depth, int* quote) {
  size_t p = *pos;
  if (ReadJsonCharacter(text, &p, depth, quote) != Read::kCharacter || (*quote != '"' && *quote != '\'')) {
    return false;
  }
  *pos = p;
  return true;
}

// Skips blanks, and with `lines` the line breaks JSON allows between tokens.
void SkipSpace(std::string_view text, size_t* pos, int depth, bool lines) {
  for (;;) {
    size_t p = *pos;
    int c = 0;
    if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter) return;
    if (!(c == ' ' || c == '\t' || (lines && (c == '\n' || c == '\r')))) return;
    *pos = p;
  }
}

// Whether `c` ends a value without quotes: the next option (",", "&"), a
// blank or a control character.
bool EndsBareValue(int c) { return c == ',' || c == '&' || c == ' ' || c < 0x20; }

// Whether the backslash at `text[p]` of a text read as it stands begins a
// JSON escape of a character that ends a value without quotes ("\n",
// "\u0026"): the options then stand in a JSON string, and the value ends
// there.
bool EscapesAnEnd(std::string_view text, size_t p) {
  if (p + 1 >= text.size()) return false;
  const char next = text[p + 1];
  if (next == 'n' || next == 'r' || next == 't' || next == 'b' || next == 'f') return true;
  if (next != 'u' || text.size() - p < 6) return false;
  int code = 0;
  for (size_t k = p + 2; k < p + 6; ++k) {
    const int digit = HexDigit(static_cast<unsigned char>(text[k]));
    if (digit < 0) return false;
    code = code * 16 + digit;
  }
  return EndsBareValue(code);
}

// Where a value that starts at `p` ends. With a `quote` (the character it
// opened with): at the quote that closes it. Without (0): at a character of
// EndsBareValue, or, read as it stands, at a raw quote or a JSON escape of
// such a character. Either way at a quote that closes the string the value
// stands in, or at the end of the text. A backslash otherwise takes the
// character after it into the value, as a mount option's escaped comma
// ("\,").
size_t ValueEnd(std::string_view text, size_t p, int depth, int quote) {
  for (;;) {
    const size_t at = p;
    int c = 0;
    const Read r = ReadJsonCharacter(text, &p, depth, &c);
    if (r == Read::kQuote) return p;
    if (r == Read::kEnd) return text.size();
    const bool raw_end = depth == 0 && (c == '"' || (c == '\\' && EscapesAnEnd(text, at)));
    if (quote != 0 ? c == quote : EndsBareValue(c) || raw_end) return at;
    if (c != '\\') continue;
    const Read escaped = ReadJsonCharacter(text, &p, depth, &c);
    if (escaped == Read::kQuote) return p;
    if (escaped == Read::kEnd) return text.size();
  }
}

// The bytes of a credential's value: [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Reads `key`, its separator and its value at `p`, the key written `depth`
// times over. Forms, where the quotes of the key and of the value may be
// double or single and blanks may stand around the separator:
//   key=value  key="value"     options and environment, also after a
//                              separator written as an escape ("\u003d")
//   "key":"value"              a JSON member (line breaks allowed around
//                              ":"), also with escapes in the key
//   key: value  key: "value"   a key without quotes before a colon
// A key in quotes before a colon needs a value in quotes: a number or a name
// after it is not a credential. False when no form is there.
bool ReadCredential(std::string_view text, size_t p, int depth, std::string_view key, Span* value) {
  if (!ReadWord(text, &p, depth, key)) return false;
  // The key's closing quote: one that closes its JSON string (what follows
  // is read one level less deep), or a quote character.
  int around = depth;
  bool quoted_key = false;
  int quote = 0;
  size_t q = p;
  if (ReadJsonCharacter(text, &q, depth, &quote) == Read::kQuote) {
    around = depth - 1;
    if (!ReadCharacter(text, &q, around, '"')) return false;
    quoted_key = true;
    p = q;
  } else {
    quoted_key = ReadQuote(text, &p, depth, &quote);
  }
  SkipSpace(text, &p, around, quoted_key);
  const bool colon = ReadCharacter(text, &p, around, ':');
  if (!colon && !ReadCharacter(text, &p, around, '=')) return false;
  SkipSpace(text, &p, around, colon);
  if (ReadQuote(text, &p, around, &quote)) {
    *value = {p, ValueEnd(text, p, around, quote)};
    return true;
  }
  if (colon && quoted_key) return false;
  *value = {p, ValueEnd(text, p, around, 0)};
  return true;
}

// The value of a credential key that starts at `i`, read at every depth
// that finds one: from the first byte any of them takes for the value to
// the last, so a value is hidden whole however deep its text stands. A
// depth that reads an empty value there (a quote that closes its string)
// adds nothing.
bool FindCredentialValue(std::string_view text, size_t i, Span* value) {
  bool found = false;
  bool filled = false;
  for (std::string_view key : kCredentialKeys) {
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
      Span span;
      if (!ReadCredential(text, i, depth, key, &span)) continue;
      const bool empty = span.end <= span.begin;
      if (!found || (!filled && !empty)) {
        *value = span;
      } else if (!empty) {
        value->begin = std::min(value->begin, span.begin);
        value->end = std::max(value->end, span.end);
      }
      found = true;
      filled = filled || !empty;
    }
  }
  return found;
}

// One pass of MaskCredentials.
std::string MaskOnce(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    Span value;
    if (!FindCredentialValue(text, i, &value)) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, value.begin - i));
    out.append("***");
    i = std::max(value.end, value.begin);
  }
  return out;
}

// Passes after the first that may still hide more: a value read at one depth
// may have ended inside what another depth took, and once that is "***" it
// reads on. Each such pass only removes bytes, and two are the most seen.
constexpr int kMaskPasses = 8;

}  // namespace

std::string MaskCredentials(std::string_view text) {
  std::string masked = MaskOnce(text);
  if (masked == text) return masked;
  for (int pass = 1; pass < kMaskPasses; ++pass) {
    std::string again = MaskOnce(masked);
    if (again == masked) break;
    masked = std::move(again);
  }
  return masked;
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
