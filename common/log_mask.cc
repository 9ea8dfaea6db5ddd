#include "common/log_mask.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

// The credential keys, lower case. Their words may be joined by "_", "-" or
// nothing ("secret_access_key", "Secret-Access-Key", "secretAccessKey",
// "SECRETACCESSKEY"): kWordJoint marks where.
constexpr char kWordJoint = '_';
constexpr std::array<std::string_view, 3> kCredentialKeys = {"access_key_id", "secret_access_key",
                                                             "security_token"};

// The most bytes a key written without escapes takes: its words joined by
// one byte each.
constexpr size_t kLongestKeyBytes = [] {
  size_t longest = 0;
  for (std::string_view key : kCredentialKeys) longest = std::max(longest, key.size());
  return longest;
}();

// What a masked value is replaced by.
constexpr std::string_view kMask = "***";

// The most bytes looked at before a key for the rest of a flag's name
// ("--aws-" of "--aws-secret-access-key") or an element's namespace prefix
// ("s3:" of "<s3:SecretAccessKey>").
constexpr size_t kNamePrefixBytes = 64;

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void SkipBlanks(std::string_view text, size_t* pos) {
  while (*pos < text.size() && IsBlank(text[*pos])) ++*pos;
}

// A text being read for credentials, with how far the readings went: the
// end of the furthest byte they looked at (the text's size once one met
// its end).
class Source {
 public:
  explicit Source(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  size_t reach() const { return reach_; }
  void set_reach(size_t reach) { reach_ = reach; }

  // Whether `p` is past the last byte (the end is then reached).
  bool AtEnd(size_t p) {
    if (p < bytes_.size()) return false;
    reach_ = bytes_.size();
    return true;
  }
  // `p`, once the `bytes` bytes from it on (or to the end) count as looked
  // at.
  size_t Look(size_t p, size_t bytes) {
    reach_ = std::max(reach_, std::min(p + bytes, bytes_.size()));
    return p;
  }
  // The byte at `p`, which is not AtEnd.
  char At(size_t p) {
    reach_ = std::max(reach_, p + 1);
    return bytes_[p];
  }
  // The first position from `p` on whose byte is one of `stops`, or the
  // size.
  size_t Skip(size_t p, const std::array<bool, 256>& stops) {
    while (p < bytes_.size() && !stops[static_cast<unsigned char>(bytes_[p])]) ++p;
    reach_ = std::max(reach_, p);
    return p;
  }

 private:
  std::string_view bytes_;
  size_t reach_ = 0;
};

// What reading one character of a JSON string found.
enum class Read { kCharacter, kQuote, kEnd };

// The value of a hex digit, or -1.
int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Read ReadQuoteOrEscape(Source& text, size_t* pos, int depth, int* c);

// Reads one character of a text written `depth` times over (0: as it stands;
// 1: as the content of a JSON string; 2: as the content of a JSON string
// that is itself the content of a string) from `text` at `*pos`; an escape
// gives the character it stands for ("\uXXXX" its code, "\n" a newline).
// kQuote: the quote that closes the string, or one that closes a string it
// stands in, met before a whole character; `*pos` is left at it. kEnd: the
// text ends first (it was cut short).
inline Read ReadJsonCharacter(Source& text, size_t* pos, int depth, int* c) {
  if (text.AtEnd(*pos)) return Read::kEnd;
  // A byte other than a quote or a backslash reads as itself at every depth.
  const char byte = text.At(*pos);
  if (depth == 0 || (byte != '"' && byte != '\\')) {
    *c = static_cast<unsigned char>(byte);
    ++*pos;
    return Read::kCharacter;
  }
  return ReadQuoteOrEscape(text, pos, depth, c);
}

// ReadJsonCharacter at a quote or a backslash, at depth 1 or more.
Read ReadQuoteOrEscape(Source& text, size_t* pos, int depth, int* c) {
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

// Reads the character `expected` at `*pos`; `*pos` stays when another
// character, a quote or the end is there.
bool ReadCharacter(Source& text, size_t* pos, int depth, int expected) {
  size_t p = *pos;
  int c = 0;
  if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter || c != expected) return false;
  *pos = p;
  return true;
}

// Reads `word` (lower case) at `*pos`, ASCII letters in any case; `*pos`
// stays when another character, a quote or the end comes first.
bool ReadFolded(Source& text, size_t* pos, int depth, std::string_view word) {
  size_t p = *pos;
  for (char expected : word) {
    int c = 0;
    if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter) return false;
    if (c > 0x7f || FoldAscii(static_cast<char>(c)) != expected) return false;
  }
  *pos = p;
  return true;
}

// Reads a credential key (kCredentialKeys) at `*pos`, ASCII letters in any
// case, its words joined by "_", "-" or nothing; `*pos` stays when it is not
// there.
bool ReadKey(Source& text, size_t* pos, int depth, std::string_view key) {
  size_t p = *pos;
  for (char expected : key) {
    if (expected == kWordJoint) {
      size_t q = p;
      int c = 0;
      if (ReadJsonCharacter(text, &q, depth, &c) == Read::kCharacter && (c == '_' || c == '-')) p = q;
      continue;
    }
    int c = 0;
    if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter) return false;
    if (c > 0x7f || FoldAscii(static_cast<char>(c)) != expected) return false;
  }
  *pos = p;
  return true;
}

// Reads a quote (double or single) at `*pos` into `*quote`; `*pos` stays
// when none is there.
bool ReadQuote(Source& text, size_t* pos, int depth, int* quote) {
  size_t p = *pos;
  if (ReadJsonCharacter(text, &p, depth, quote) != Read::kCharacter || (*quote != '"' && *quote != '\'')) {
    return false;
  }
  *pos = p;
  return true;
}

// Skips blanks, and with `lines` the line breaks JSON allows between tokens.
void SkipSpace(Source& text, size_t* pos, int depth, bool lines) {
  for (;;) {
    size_t p = *pos;
    int c = 0;
    if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter) return;
    if (!(c == ' ' || c == '\t' || (lines && (c == '\n' || c == '\r')))) return;
    *pos = p;
  }
}

// Reads two hex digits at `*pos` into `*code`; `*pos` stays when they are
// not there.
bool ReadHexPair(Source& text, size_t* pos, int depth, int* code) {
  size_t p = *pos;
  int high = 0;
  int low = 0;
  if (ReadJsonCharacter(text, &p, depth, &high) != Read::kCharacter) return false;
  if (ReadJsonCharacter(text, &p, depth, &low) != Read::kCharacter) return false;
  if (HexDigit(high) < 0 || HexDigit(low) < 0) return false;
  *code = HexDigit(high) * 16 + HexDigit(low);
  *pos = p;
  return true;
}

// Reads a URL's percent escape at `*pos` into `*code` ("%3D" is "="), also
// one encoded again, any number of times ("%253D", "%25253D"); `*pos` stays
// when none is there.
bool ReadPercentEscape(Source& text, size_t* pos, int depth, int* code) {
  size_t p = *pos;
  if (!ReadCharacter(text, &p, depth, '%') || !ReadHexPair(text, &p, depth, code)) return false;
  while (*code == '%' && ReadHexPair(text, &p, depth, code)) {
  }
  *pos = p;
  return true;
}

// Whether `c` ends a value without quotes: the next option (",", "&"), a
// blank or a control character.
bool EndsBareValue(int c) { return c == ',' || c == '&' || c == ' ' || c < 0x20; }

// Whether the backslash at `text[p]` of a text read as it stands begins a
// JSON escape of a character that ends a value without quotes ("\n",
// "\u0026"): the options then stand in a JSON string, and the value ends
// there.
bool EscapesAnEnd(Source& text, size_t p) {
  if (text.AtEnd(p + 1)) return false;
  const char next = text.At(p + 1);
  if (next == 'n' || next == 'r' || next == 't' || next == 'b' || next == 'f') return true;
  if (next != 'u' || text.AtEnd(p + 5)) return false;
  int code = 0;
  for (size_t k = p + 2; k < p + 6; ++k) {
    const int digit = HexDigit(static_cast<unsigned char>(text.At(k)));
    if (digit < 0) return false;
    code = code * 16 + digit;
  }
  return EndsBareValue(code);
}

// How a value is written, so where it ends.
enum class ValueKind {
  kQuoted,          // in quotes: it ends at the closing one
  kBare,            // without quotes: at a character of EndsBareValue
  kPercentEncoded,  // after a percent-encoded "=": also at such a character or a
                    // quote encoded; in encoded quotes only at the closing one
  kElement,         // the content of an XML element: at the next "<" or "&lt;"
};

struct ValueForm {
  ValueKind kind = ValueKind::kBare;
  int quote = 0;  // the opening quote of a kQuoted value, or of a kPercentEncoded one
};

// Whether the character `c`, read from `at` to `next`, ends a value of
// `form`. A value without quotes, read as it stands, also ends at a raw
// quote or a JSON escape of an ending character.
bool EndsValue(Source& text, size_t at, size_t next, int depth, ValueForm form, int c) {
  switch (form.kind) {
    case ValueKind::kQuoted:
      return c == form.quote;
    case ValueKind::kElement:
      return c == '<' || (c == '&' && ReadFolded(text, &next, depth, "lt;"));
    case ValueKind::kPercentEncoded: {
      size_t p = at;
      int code = 0;
      const bool encoded = c == '%' && ReadPercentEscape(text, &p, depth, &code);
      if (form.quote != 0) return encoded && code == form.quote;
      if (encoded && (EndsBareValue(code) || code == '"' || code == '\'')) return true;
      break;
    }
    case ValueKind::kBare:
      break;
  }
  return EndsBareValue(c) || (depth == 0 && (c == '"' || (c == '\\' && EscapesAnEnd(text, at))));
}

// A table of the bytes in `bytes`, and with `controls` of the control
// characters too.
constexpr std::array<bool, 256> ByteTable(std::string_view bytes, bool controls) {
  std::array<bool, 256> table{};
  for (char c : bytes) table[static_cast<unsigned char>(c)] = true;
  for (int c = 0; controls && c < 0x20; ++c) table[c] = true;
  return table;
}

// For each form of value, the bytes that may end it or read otherwise at
// some depth (a quote, a backslash); a value reads over any other byte as
// it stands.
constexpr std::array<bool, 256> kBareStops = ByteTable(",& \"\\", true);
constexpr std::array<bool, 256> kPercentStops = ByteTable(",& \"\\%", true);
constexpr std::array<bool, 256> kElementStops = ByteTable("<&\"\\", false);
constexpr std::array<bool, 256> kDoubleQuotedStops = ByteTable("\"\\", false);
constexpr std::array<bool, 256> kSingleQuotedStops = ByteTable("'\"\\", false);

const std::array<bool, 256>& Stops(ValueForm form) {
  switch (form.kind) {
    case ValueKind::kQuoted:
      return form.quote == '"' ? kDoubleQuotedStops : kSingleQuotedStops;
    case ValueKind::kPercentEncoded:
      return kPercentStops;
    case ValueKind::kElement:
      return kElementStops;
    case ValueKind::kBare:
      break;
  }
  return kBareStops;
}

// Where a value of `form` that starts at `p` ends: at a character that
// EndsValue takes, at a quote that closes the string the value stands in,
// or at the end of the text. A backslash otherwise takes the character after
// it into the value, as a mount option's escaped comma ("\,").
size_t ValueEnd(Source& text, size_t p, int depth, ValueForm form) {
  const std::array<bool, 256>& stops = Stops(form);
  for (;;) {
    p = text.Skip(p, stops);
    const size_t at = p;
    int c = 0;
    const Read r = ReadJsonCharacter(text, &p, depth, &c);
    if (r == Read::kQuote) return p;
    if (r == Read::kEnd) return text.size();
    if (EndsValue(text, at, p, depth, form, c)) return at;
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

// A value as one reading found it: its bytes, and the depth and form it was
// read at.
struct Value {
  Span span;
  int depth = 0;
  ValueForm form;
};

// Reads a value of `form` at `depth` from `p` into `*value`.
void ReadValue(Source& text, size_t p, int depth, ValueForm form, Value* value) {
  *value = {{p, ValueEnd(text, p, depth, form)}, depth, form};
}

// Whether a byte may stand in a flag's name.
bool IsFlagNameByte(char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; }

// Whether the key at `i` ends the name of a command-line flag: the name
// characters before it (at most kNamePrefixBytes) start with "-" where a
// word starts ("-key", "--key", "--aws-key", after a blank, a quote, an
// escape such as "\n" or "\u000a", or at the start of the text).
bool IsFlagName(std::string_view text, size_t i) {
  size_t start = i;
  while (start > 0 && i - start < kNamePrefixBytes && IsFlagNameByte(text[start - 1])) --start;
  if (start > 0 && IsFlagNameByte(text[start - 1])) return false;
  if (start > 0 && start < i && text[start - 1] == '\\' && text[start] != '-') {
    start += text[start] == 'u' ? 5 : 1;  // the escape's letter, and its digits
  }
  return start < i && text[start] == '-';
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether a byte may stand in an XML namespace prefix.
bool IsPrefixByte(char c) { return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.'; }

// Whether the key at `i` follows the "<" that opens an XML element, raw,
// as "&lt;" or as a JSON escape of any level ("\u003c", "\\u003c"), with
// or without a namespace prefix ("<s3:key").
bool OpensElement(std::string_view text, size_t i) {
  size_t before = i;
  if (before > 0 && text[before - 1] == ':') {
    const size_t colon = before - 1;
    size_t start = colon;
    while (start > 0 && colon - start < kNamePrefixBytes && IsPrefixByte(text[start - 1])) --start;
    if (start == colon) return false;
    before = start;
  }
  const std::string_view head = text.substr(0, before);
  if (EndsWith(head, "<") || EndsWith(head, "&lt;")) return true;
  return EndsWith(head, "\\u003c") || EndsWith(head, "\\u003C");
}

// A table of the letters a key has at `index`, in either case, and with
// `escape` of the backslash too.
constexpr std::array<bool, 256> KeyLetters(size_t index, bool escape) {
  std::array<bool, 256> table{};
  for (std::string_view key : kCredentialKeys) {
    table[static_cast<unsigned char>(key[index])] = true;
    table[static_cast<unsigned char>(key[index] - 'a' + 'A')] = true;
  }
  table['\\'] = escape;
  return table;
}

// The bytes a key can start with at some depth (its first letter, or the
// backslash of an escape), and those that can follow its first letter.
constexpr std::array<bool, 256> kKeyStartBytes = KeyLetters(0, true);
constexpr std::array<bool, 256> kKeySecondBytes = KeyLetters(1, true);

// Whether the byte `c` (or the character of that code) is the first
// letter of a key, in either case.
bool IsKeyFirstLetter(int c) { return c >= 0 && c < 0x80 && c != '\\' && kKeyStartBytes[c]; }

// Whether a key written without escapes stands at `i`, or (with
// `escapes`) one may that a backslash in it keeps the bytes from telling.
// The cheap test before ReadCredential's readings, for a key that starts
// with a letter.
bool MayStartKey(std::string_view text, size_t i, bool escapes) {
  for (std::string_view key : kCredentialKeys) {
    size_t p = i;
    bool matched = true;
    for (size_t k = 0; matched && k < key.size(); ++k) {
      if (p >= text.size()) return false;
      if (text[p] == '\\') return escapes;
      if (key[k] == kWordJoint) {
        if (text[p] == '_' || text[p] == '-') ++p;
      } else {
        matched = FoldAscii(text[p++]) == key[k];
      }
    }
    if (matched) return true;
  }
  return false;
}

// The character that the JSON escape at `i` (a backslash) of a text read
// once over stands for: the code of "\uXXXX", or the letter after the
// backslash ("n" for "\n": no key starts with what these stand for); -1
// when the text ends first. `*next` is where the text reads on.
int EscapedCharacter(std::string_view text, size_t i, size_t* next) {
  if (i + 1 >= text.size()) return -1;
  *next = i + 2;
  const char letter = text[i + 1];
  if (letter != 'u') return static_cast<unsigned char>(letter);
  int code = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = k < text.size() ? HexDigit(static_cast<unsigned char>(text[k])) : -1;
    if (digit < 0) return 'u';  // not an escape after all: "u" reads as it stands
    code = code * 16 + digit;
  }
  *next = i + 6;
  return code;
}

// Whether a key may start with the escape at `i` (a backslash), read once
// or twice over: what it stands for is a key's first letter, or it stands
// for a backslash that starts an escape of the string inside ("\\s",
// "\\u0073", "\u005cu0073") that may.
bool EscapeMayStartKey(std::string_view text, size_t i) {
  size_t next = 0;
  const int first = EscapedCharacter(text, i, &next);
  if (IsKeyFirstLetter(first)) return true;
  if (first != '\\' || next >= text.size()) return false;
  size_t after = next + 1;
  const int second = text[next] == '\\' ? EscapedCharacter(text, next, &after) : static_cast<unsigned char>(text[next]);
  if (second != 'u') return IsKeyFirstLetter(second);
  // "\\uXXXX": its digits, unless one of them is an escape too.
  int code = 0;
  for (size_t k = after; k < after + 4; ++k) {
    if (k >= text.size()) return false;
    if (text[k] == '\\') return true;
    const int digit = HexDigit(static_cast<unsigned char>(text[k]));
    if (digit < 0) return false;
    code = code * 16 + digit;
  }
  return IsKeyFirstLetter(code);
}

// Whether a key may start at `i`, read at some depth.
bool MayStartKeyAt(std::string_view text, size_t i) {
  const char byte = text[i];
  if (byte == '\\') return EscapeMayStartKey(text, i);
  return IsKeyFirstLetter(static_cast<unsigned char>(byte)) && i + 1 < text.size() &&
         kKeySecondBytes[static_cast<unsigned char>(text[i + 1])] && MayStartKey(text, i, true);
}

// Reads the rest of an XML element's opening tag after its name: ">" (or
// "&gt;"), or attributes and then ">". `*pos` stays when it is not there:
// another character follows the name ("/>", a longer name), or the
// attributes meet the end, a "<" or a backslash (where another element may
// open) or a credential key, raw or escaped (read on its own then), first.
bool ReadElementOpening(Source& text, size_t* pos, int depth) {
  size_t p = *pos;
  int c = 0;
  if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter) return false;
  const bool attributes = c == ' ' || c == '\t' || c == '\n' || c == '\r';
  for (;;) {
    if (c == '>' || (c == '&' && ReadFolded(text, &p, depth, "gt;"))) {
      *pos = p;
      return true;
    }
    if (!attributes || c == '<' || c == '\\' || (c == '&' && ReadFolded(text, &p, depth, "lt;"))) return false;
    if (!text.AtEnd(p) && MayStartKeyAt(text.bytes(), text.Look(p, kLongestKeyBytes))) return false;
    if (ReadJsonCharacter(text, &p, depth, &c) != Read::kCharacter) return false;
  }
}

// Reads a percent-encoded quote ("%22", "%27") at `*pos` and gives it, or 0
// (and `*pos` stays) when none is there.
int ReadPercentQuote(Source& text, size_t* pos, int depth) {
  size_t p = *pos;
  int code = 0;
  if (!ReadPercentEscape(text, &p, depth, &code) || (code != '"' && code != '\'')) return 0;
  *pos = p;
  return code;
}

// What stands between a key and its value.
enum class Separator {
  kNone,
  kColon,          // "key: value", "key":"value"
  kEquals,         // "key=value", also "key => value"
  kPercentEquals,  // "key%3Dvalue" (URL-encoded)
  kListComma,      // "--key","value": a flag and its value as items of a list
  kBlank,          // "--key value": a flag, blanks before its value
};

// Reads the separator at `*pos`, `blank` telling whether blanks stood before
// it. A flag's name takes its value after a blank, or, when the name stood
// in quotes, as the next quoted item of a list.
Separator ReadSeparator(Source& text, size_t* pos, int depth, bool flag, bool quoted_key, bool blank) {
  if (ReadCharacter(text, pos, depth, ':')) return Separator::kColon;
  if (ReadCharacter(text, pos, depth, '=')) {
    ReadCharacter(text, pos, depth, '>');
    return Separator::kEquals;
  }
  size_t p = *pos;
  int code = 0;
  if (ReadPercentEscape(text, &p, depth, &code) && code == '=') {
    *pos = p;
    return Separator::kPercentEquals;
  }
  if (!flag) return Separator::kNone;
  if (quoted_key) return ReadCharacter(text, pos, depth, ',') ? Separator::kListComma : Separator::kNone;
  return blank ? Separator::kBlank : Separator::kNone;
}

// Reads the separator and value of a key that ended at `p` (`flag`: the key
// ends a flag's name). Forms, where the quotes of the key and of the value
// may be double or single and blanks may stand around the separator:
//   key=value  key="value"     options and environment, also after a
//                              separator written as an escape ("\u003d")
//   key => "value"             a hash of Perl, Ruby or PHP
//   key%3Dvalue                URL-encoded ("%22" quotes around the value
//                              taken as such)
//   "key":"value"              a JSON member (line breaks allowed around
//                              ":"), also with escapes in the key
//   key: value  key: "value"   a key without quotes before a colon (header
//                              lines: "Secret-Access-Key: value")
//   --key value  -key "value"  a flag, its value after blanks
//   "--key", "value"           a flag and its value in a list
// A key in quotes before a colon needs a value in quotes: a number or a name
// after it is not a credential. False when no form is there.
bool ReadSeparatedValue(Source& text, size_t p, int depth, bool flag, Value* value) {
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
  const size_t key_end = p;
  SkipSpace(text, &p, around, quoted_key);
  const Separator separator = ReadSeparator(text, &p, around, flag, quoted_key, p != key_end);
  if (separator == Separator::kNone) return false;
  const bool in_list = separator == Separator::kColon || separator == Separator::kListComma;
  SkipSpace(text, &p, around, in_list);
  if (ReadQuote(text, &p, around, &quote)) {
    ReadValue(text, p, around, {ValueKind::kQuoted, quote}, value);
    return true;
  }
  if ((separator == Separator::kColon && quoted_key) || separator == Separator::kListComma) return false;
  if (separator == Separator::kPercentEquals) {
    const int encoded_quote = ReadPercentQuote(text, &p, around);
    ReadValue(text, p, around, {ValueKind::kPercentEncoded, encoded_quote}, value);
    return true;
  }
  ReadValue(text, p, around, {ValueKind::kBare, 0}, value);
  return true;
}

// Reads `key`, its separator and its value at `i`, the key written `depth`
// times over: an XML element (<key>value</key>, <key attr="a">value), or
// one of the forms of ReadSeparatedValue.
// `*failed_reach`: how far the reading of a form not there looked.
bool ReadCredential(Source& text, size_t i, int depth, std::string_view key, Value* value, size_t* failed_reach) {
  size_t p = i;
  if (!ReadKey(text, &p, depth, key)) return false;
  if (OpensElement(text.bytes(), i)) {
    if (ReadElementOpening(text, &p, depth)) {
      ReadValue(text, p, depth, {ValueKind::kElement, 0}, value);
      return true;
    }
    *failed_reach = std::max(*failed_reach, text.reach());
  }
  return ReadSeparatedValue(text, p, depth, IsFlagName(text.bytes(), i), value);
}

// The values read for a key at one place, one a depth at most.
struct Found {
  std::array<Value, kMaxDepth + 1> values;
  int count = 0;
  size_t reach = 0;         // how far the readings looked
  size_t failed_reach = 0;  // how far readings of forms not there looked
};

// Reads the credential at `i` at `depth` into `*found` (at most one key can
// start there).
void ReadAtDepth(Source& text, size_t i, int depth, Found* found) {
  text.set_reach(i);
  size_t p = i;
  int first = 0;
  const bool letter = ReadJsonCharacter(text, &p, depth, &first) == Read::kCharacter && IsKeyFirstLetter(first);
  found->reach = std::max(found->reach, text.reach());
  for (std::string_view key : kCredentialKeys) {
    if (!letter || FoldAscii(static_cast<char>(first)) != key[0]) continue;
    text.set_reach(i);
    Value value;
    if (ReadCredential(text, i, depth, key, &value, &found->failed_reach)) {
      found->values[found->count++] = value;
    } else {
      found->failed_reach = std::max(found->failed_reach, text.reach());
    }
    found->reach = std::max(found->reach, text.reach());
  }
}

// What is masked of the values read: the first, then from the first byte any
// depth takes for the value to the last. A depth that reads an empty value
// there (a quote that closes its string) adds nothing.
Span Union(const Found& found) {
  Span value = found.values[0].span;
  bool filled = value.end > value.begin;
  for (int k = 1; k < found.count; ++k) {
    const Span& span = found.values[k].span;
    if (span.end <= span.begin) continue;
    if (!filled) {
      value = span;
    } else {
      value.begin = std::min(value.begin, span.begin);
      value.end = std::max(value.end, span.end);
    }
    filled = true;
  }
  return value;
}

// Widens `*value` (the union of what `found` read) by what each reading
// that started it would read on once it is "***": a reading whose value
// ended inside it reads over the mask and on from its end, to an end of its
// own form. Until none reads further, so what is masked is what a pass over
// the masked text would read there.
void ReadOnOverMask(Source& text, Found& found, Span* value) {
  for (bool widened = true; widened;) {
    widened = false;
    for (int k = 0; k < found.count; ++k) {
      Value& read = found.values[k];
      if (read.span.begin != value->begin || read.span.end == value->end) continue;
      read.span.end = std::max(value->end, ValueEnd(text, value->end, read.depth, read.form));
      widened = widened || read.span.end > value->end;
      value->end = read.span.end;
    }
  }
}

// Whether every depth read the masked value `value`, or an empty one before
// it, and readings that found nothing looked at no byte of it: then reading
// the text again once it is masked finds the same, and one pass is enough
// for it.
bool Agree(const Found& found, Span value) {
  if (found.failed_reach > value.begin) return false;
  for (int k = 0; k < found.count; ++k) {
    const Span& span = found.values[k].span;
    const bool same = span.begin == value.begin && span.end == value.end;
    if (!same && !(span.end <= span.begin && span.begin < value.begin)) return false;
  }
  return true;
}

// Whether text[begin, end) holds none of the bytes `a` and `b`.
bool Lacks(std::string_view text, size_t begin, size_t end, char a, char b) {
  for (size_t p = begin; p < end; ++p) {
    if (text[p] == a || text[p] == b) return false;
  }
  return true;
}

// How a pass looks for keys.
enum class Scan {
  kCandidates,  // reads only where MayStartKeyAt finds a key may start, and
                // once where the bytes read are plain
  kEveryByte,   // reads at every byte and every depth: the reference the
                // first is held to
};

// The value of a credential key that starts at `i`, read at every depth
// that finds one, so a value is hidden whole however deep its text stands.
// With kCandidates, a depth is read only where it may differ from those
// before: bytes without a quote or a backslash read alike at every depth,
// and bytes without a backslash alike at depths 1 and 2 (unless depth 2
// finds no value). `*settled`: a pass masking this value needs no other.
bool FindCredentialValue(Source& text, size_t i, Scan scan, bool* settled, Span* value) {
  Found found;
  const bool shortcuts = scan == Scan::kCandidates;
  ReadAtDepth(text, i, 0, &found);
  bool alike = shortcuts && Lacks(text.bytes(), i, found.reach, '"', '\\');
  if (!alike) ReadAtDepth(text, i, 1, &found);
  alike = alike || (shortcuts && Lacks(text.bytes(), i, found.reach, '\\', '\\'));
  if (!alike) ReadAtDepth(text, i, 2, &found);
  if (found.count == 0) {
    *settled = true;
    return false;
  }
  *value = Union(found);
  ReadOnOverMask(text, found, value);
  *settled = shortcuts && Agree(found, *value);
  return true;
}

// Whether a pass of `scan` reads for a key at `i`.
bool ReadsAt(std::string_view text, size_t i, Scan scan) {
  return scan == Scan::kEveryByte || (kKeyStartBytes[static_cast<unsigned char>(text[i])] && MayStartKeyAt(text, i));
}

// One pass of MaskCredentials into `*out`; false (and `*out` untouched)
// when the text holds no credential. `*settled`: another pass would find
// no more. `*mask_starts`: where each mask begins in `*out`.
bool MaskOnce(std::string_view text, Scan scan, std::string* out, bool* settled, std::vector<size_t>* mask_starts) {
  Source source(text);
  bool found = false;
  *settled = true;
  mask_starts->clear();
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!ReadsAt(text, i, scan)) {
      ++i;
      continue;
    }
    Span value;
    bool value_settled = false;
    const bool credential = FindCredentialValue(source, i, scan, &value_settled, &value);
    *settled = *settled && value_settled;
    if (!credential) {
      ++i;
      continue;
    }
    // A key may also start inside the one read here, before its value: the
    // letter after an escape ("\access_key_id=\> v" reads "key => v" from
    // the backslash and "key=\>" from the letter). What such a key takes
    // is masked with it, so neither reading shows its value.
    for (size_t inner = i + 1; inner < value.begin; ++inner) {
      Span also;
      bool also_settled = false;
      if (!ReadsAt(text, inner, scan) || !FindCredentialValue(source, inner, scan, &also_settled, &also)) continue;
      if (also.begin == value.begin && also.end == value.end) continue;
      *settled = false;
      value.begin = std::min(value.begin, also.begin);
      value.end = std::max(value.end, also.end);
    }
    if (!found) {
      out->clear();
      out->reserve(text.size() + kMask.size());
      found = true;
    }
    out->append(text.substr(copied, value.begin - copied));
    mask_starts->push_back(out->size());
    out->append(kMask);
    i = copied = std::max(value.end, value.begin);
  }
  if (found) out->append(text.substr(copied));
  return found;
}

// Passes after the first that may still hide more: a value read at one depth
// may have ended inside what another depth took, and once that is "***" it
// reads on. Each such pass only removes bytes, and two are the most seen in
// text that was not made for it. A pass whose values every depth read alike
// leaves nothing for another: the values end where their masks end, and a
// reading that found none stopped before any of them.
constexpr int kMaskPasses = 8;

// The length of the longest prefix `a` and `b` share.
size_t SharedPrefix(std::string_view a, std::string_view b) {
  const size_t most = std::min(a.size(), b.size());
  size_t n = 0;
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

std::string MaskPasses(std::string_view text, Scan scan) {
  std::string masked;
  bool settled = false;
  std::vector<size_t> mask_starts;
  if (!MaskOnce(text, scan, &masked, &settled, &mask_starts)) return std::string(text);
  if (settled || masked == text) return masked;
  for (int pass = 1; pass < kMaskPasses; ++pass) {
    std::string again;
    if (!MaskOnce(masked, scan, &again, &settled, &mask_starts) || again == masked) return masked;
    masked = std::move(again);
    if (settled) return masked;
  }
  // Text made so that each pass reads a value a little further on (about
  // ten bytes more of it a pass). One more pass tells whether it still does;
  // if so, rather than pass after pass, all from the mask where that pass
  // changed the text on is hidden: the text before it is what every pass
  // left alone. Hiding the rest can still make a key before it read on
  // (an element's attributes closing over the mask): then all from the
  // first mask on is hidden, and should even that read on, all of it. What
  // is shown is always what a pass leaves as it is.
  std::string again;
  if (!MaskOnce(masked, scan, &again, &settled, &mask_starts) || again == masked) return masked;
  const size_t changed = SharedPrefix(masked, again);
  const auto after = std::upper_bound(mask_starts.begin(), mask_starts.end(), changed);
  const size_t last_cut = after == mask_starts.begin() ? changed : *(after - 1);
  const size_t first_cut = mask_starts.empty() ? last_cut : std::min(last_cut, mask_starts.front());
  for (const size_t cut : {last_cut, first_cut}) {
    std::string shown = again.substr(0, cut);
    shown.append(kMask);
    std::string checked;
    if (!MaskOnce(shown, scan, &checked, &settled, &mask_starts) || checked == shown) return shown;
  }
  return std::string(kMask);
}

}  // namespace

std::string MaskCredentials(std::string_view text) { return MaskPasses(text, Scan::kCandidates); }

std::string MaskCredentialsReadingEveryByte(std::string_view text) { return MaskPasses(text, Scan::kEveryByte); }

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
  Source trimmed(key.substr(begin, end - begin));
  for (std::string_view credential : kCredentialKeys) {
    size_t p = 0;
    if (ReadKey(trimmed, &p, 0, credential) && p == trimmed.size()) return true;
  }
  return false;
}

}  // namespace common
}  // namespace mirafs
