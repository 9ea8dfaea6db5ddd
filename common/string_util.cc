/*
 * Implements the stateless text, number, CPU-list, identifier and checksum helpers, most building
 * a new string in one pass after reserving its size. CPU-list parsing runs in stages: one regular
 * expression checks the whole text, a second finds each slice in turn, and a third splits a slice
 * into start, stop and step. These are resolved against the processor count, walked into indices,
 * then sorted and checked for duplicates. The three expressions are compiled once, on first use,
 * and shared by every call.
 */
#include "common/string_util.h"

// GCC 12 reports false "may be used uninitialized" warnings inside the
// standard regular-expression templates at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <uuid/uuid.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <charconv>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <system_error>

#include <glog/logging.h>
#include <sys/sysinfo.h>

namespace mirafs {
namespace common {

namespace {

constexpr char kNonEscapeChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The value of one digit of UriDecode: 0-9, then 10-35 for letters of either
// case, 0 for anything else.
int DecodeDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}

}  // namespace

const std::set<char> NON_ESCAPE(kNonEscapeChars, kNonEscapeChars + sizeof(kNonEscapeChars) - 1);

const char* const UNITS[6] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Requires at < text.size(); `*valid_prefix` is written only when 0 is returned.
size_t Utf8SequenceLength(std::string_view text, size_t at, size_t* valid_prefix) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t need = 0;
  // lo and hi bound only the first continuation byte (k == 1); later ones take 0x80..0xBF. For
  // example E0 then 80 fails at k = 1, because after E0 that byte must be at least A0, giving 0
  // with *valid_prefix 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *valid_prefix = 1;
    return 0;
  }
  // A text that ends mid-sequence fails the bounds check, so a truncated sequence also reports how
  // many of its bytes were present and valid.
  for (size_t k = 1; k <= need; ++k) {
    const bool ok =
        at + k < text.size() && byte(at + k) >= (k == 1 ? lo : 0x80) && byte(at + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      *valid_prefix = k;
      return 0;
    }
  }
  return need + 1;
}

std::vector<std::string> Split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  // For example "a,,b" gives a, empty, b, while "a," gives only a.
  while (std::getline(in, piece, delimiter)) {
    pieces.push_back(piece);
  }
  return pieces;
}

std::string StrJoin(const std::vector<std::string>& parts, const std::string& separator) {
  if (parts.empty()) return std::string();
  // Exact final length; parts.size() - 1 cannot wrap because the empty case has returned.
  size_t size = separator.size() * (parts.size() - 1);
  for (const auto& part : parts) size += part.size();
  std::string joined;
  joined.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern would be found at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return text;
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t found = text.find(from, pos);
    if (found == std::string::npos) break;
    result.append(text, pos, found - pos);
    result += to;
    // The search resumes after the match: replacing "aa" in "aaa" changes only the first two
    // letters.
    pos = found + from.size();
  }
  result.append(text, pos, std::string::npos);
  return result;
}

std::string UriEncode(const std::string& text, bool encode_slash) {
  auto kept = [&](char c) {
    return NON_ESCAPE.count(c) != 0 || (c == '/' && !encode_slash);
  };
  // First pass counts escaped bytes so the result is reserved at its exact size: each grows from
  // one byte to three, such as a space to "%20".
  size_t escaped = 0;
  for (char c : text) {
    if (!kept(c)) ++escaped;
  }
  std::string result;
  result.reserve(text.size() + 2 * escaped);
  for (char c : text) {
    if (kept(c)) {
      result += c;
    } else {
      unsigned char byte = static_cast<unsigned char>(c);
      result += '%';
      result += kUpperHex[byte >> 4];
      result += kUpperHex[byte & 0x0f];
    }
  }
  return result;
}

std::string UriDecode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      result += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      int value = DecodeDigit(text[i + 1]) * 16 + DecodeDigit(text[i + 2]);
      result += static_cast<char>(value & 0xff);
      i += 2;
    } else {
      result += c;
    }
  }
  return result;
}

std::string HTMLEscape(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case ' ': result += "&nbsp;"; break;
      case '"': result += "&quot;"; break;
      case '&': result += "&amp;"; break;
      case '\'': result += "&#39;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      default: result += c; break;
    }
  }
  return result;
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  if (text.empty() || chars.empty()) return text;
  size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return text;
  size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

std::string EscapeForLog(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so bytes 0x80 and above, such as UTF-8 text, are kept.
    if (byte >= 0x20 && byte != 0x7f) {
      result += c;
      continue;
    }
    switch (c) {
      case '\n': result += "\\n"; break;
      case '\r': result += "\\r"; break;
      case '\t': result += "\\t"; break;
      default:
        // Other control bytes print as two upper-case digits, so 0x1B becomes \x1B.
        result += "\\x";
        result += kUpperHex[byte >> 4];
        result += kUpperHex[byte & 0x0f];
        break;
    }
  }
  return result;
}

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 puts the NUL into the set; a plain literal would end at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string to_fixed_string(double value, int precision) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(precision) << value;
  return out.str();
}

std::string ConvertBytesToHumanReadable(uint64_t bytes) {
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at index 5, so 1024 PiB or more stays in PiB. For example 3670016 bytes divide twice to
  // 3.5 and print as "3.50 MiB".
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << value << ' ' << UNITS[unit];
  return out.str();
}

uint32_t HighBit(uint32_t value) {
  if (value == 0) return 0;
  // __builtin_clz is undefined for 0, hence the check above; for 12, clz is 28 and the result is 1
  // << 3 = 8.
  return uint32_t{1} << (31 - __builtin_clz(value));
}

uint64_t HighBit(uint64_t value) {
  if (value == 0) return 0;
  return uint64_t{1} << (63 - __builtin_clzll(value));
}

// ~value + 1 is the two's-complement negation, which shares only the lowest set bit with value: 12
// (1100) gives 4.
uint64_t LowBit(uint64_t value) { return value & (~value + 1); }

std::pair<Error, int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // ptr != end catches trailing characters from_chars stopped at, and result_out_of_range catches
  // overflow; either way 0 is returned, never a partial value.
  if (text.empty() || ec != std::errc() || ptr != end) return {Error::kInvalidArgument, 0};
  return {Error(), value};
}

std::pair<Error, uint64_t> ParseUint64(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return {Error::kInvalidArgument, 0};
  return {Error(), value};
}

namespace {

// valid_re checks a whole list, slice_re finds one slice in it, and parts_re captures a slice's
// numbers: group 1 start, 2 stop, 3 step, or 4 alone for a single index.
struct CpuListPatterns {
  std::regex valid_re;
  std::regex slice_re;
  std::regex parts_re;
};

const CpuListPatterns& GetCpuListPatterns() {
  // A function-local static is built once, on the first call, with thread-safe initialisation, so
  // the expressions are compiled only once.
  static const CpuListPatterns patterns = [] {
    const std::string num_str = "[+-]?\\d+";
    const std::string slice_str = SlowPatter("(?:", num_str, ")?(?::(?:", num_str, ")?(?::(?:",
                                             num_str, ")?)?)|(?:", num_str, ")");
    const std::string valid_str = SlowPatter("^\\s*\\[\\s*(?:(?:", slice_str,
                                             ")(?:\\s*,\\s*(?:", slice_str, "))*)?\\s*\\]\\s*$");
    return CpuListPatterns{
        std::regex(valid_str, std::regex::ECMAScript),
        std::regex(slice_str, std::regex::ECMAScript),
        std::regex("\\s*(?:([+-]?\\d+)?(?:\\s*:\\s*([+-]?\\d+)?(?:\\s*:\\s*([+-]?\\d+)?)?)|"
                   "([+-]?\\d+))\\s*",
                   std::regex::ECMAScript)};
  }();
  return patterns;
}

struct Slice {
  int64_t start = 0;
  int64_t stop = 0;
  int64_t step = 0;
};

// Start, stop and step of one slice text; false when a number is out of the
// signed 64-bit range. A text that does not match leaves all three at 0.
bool SliceToRange(const std::string& slice, int64_t n, Slice* out) {
  *out = Slice();
  std::smatch m;
  // On no match the zeroed Slice is returned, and the caller refuses its zero step as an invalid
  // slice.
  if (!std::regex_match(slice, m, GetCpuListPatterns().parts_re)) return true;
  auto number = [](const std::ssub_match& group, int64_t* value) {
    // The pattern allows a leading "+", which the decimal reader does not.
    const std::string text = group.str();
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [err, parsed] = ParseInt64(digits);
    if (!err.IsOk()) return false;
    *value = parsed;
    return true;
  };
  if (m[4].matched) {
    int64_t k = 0;
    if (!number(m[4], &k)) return false;
    out->start = k;
    // A single index k becomes the one-element range k..k+step; for -1 with n = 4 it is (-1, -2,
    // -1), which the caller shifts to start 3, stop 2.
    out->step = k >= 0 ? 1 : -1;
    if (__builtin_add_overflow(k, out->step, &out->stop)) return false;
    return true;
  }
  int64_t step = 1;
  if (m[3].matched && !number(m[3], &step)) return false;
  // Defaults depend on the step's sign, so the step is read first. A negative step's stop defaults
  // to -n - 1, which becomes -1 after the caller adds n, letting the walk reach 0: "[::-1]" with n
  // = 4 gives 3, 2, 1, 0.
  int64_t start = step > 0 ? 0 : n - 1;
  if (m[1].matched && !number(m[1], &start)) return false;
  int64_t stop = step > 0 ? n : -n - 1;
  if (m[2].matched && !number(m[2], &stop)) return false;
  *out = Slice{start, stop, step};
  return true;
}

}  // namespace

std::pair<Error, std::vector<int>> ParseCpuList(std::string list) {
  // Read once, on the first call; later changes to the processor count are not seen.
  static const int64_t cpus = get_nprocs_conf();
  return ParseCpuList(std::move(list), cpus);
}

std::pair<Error, std::vector<int>> ParseCpuList(std::string list, int64_t cpu_count) {
  const CpuListPatterns& patterns = GetCpuListPatterns();
  const int64_t n = cpu_count;
  // The standard library's matcher recurses once per character and would run
  // out of stack on a long text; real lists are far shorter than this.
  if (list.size() > kMaxCpuListLength) {
    LOG(ERROR) << "Got too long CPU list, length: " << list.size() << ", limit: " << kMaxCpuListLength;
    return {Error::kInvalidArgument, {}};
  }
  if (!std::regex_match(list, patterns.valid_re)) {
    LOG(ERROR) << "Got invalid formatted CPU list: " << EscapeForLog(list);
    return {Error::kInvalidArgument, {}};
  }
  std::vector<int> cpus;
  // Bounded so a huge `cpu_count` does not request a huge allocation before any index is known.
  if (n > 0 && n <= 65536) cpus.reserve(static_cast<size_t>(n));
  std::string rest = list;
  std::smatch m;
  while (std::regex_search(rest, m, patterns.slice_re)) {
    const std::string slice = m.str(0);
    rest = m.suffix().str();
    Slice s;
    if (!SliceToRange(slice, n, &s)) {
      LOG(ERROR) << "Got out-of-range number in CPU list: " << EscapeForLog(list)
                 << ", slice: " << EscapeForLog(slice);
      return {Error::kInvalidArgument, {}};
    }
    // Negative numbers count back from n, once only: with n = 8, -2 becomes 6, while -20 stays
    // negative and fails the checks below.
    if (s.start < 0) s.start += n;
    if (s.stop < 0) s.stop += n;
    bool invalid = false;
    if (s.step == 0) {
      invalid = true;
    } else if (s.step > 0) {
      // For example "4:2" with a positive step is refused because its stop is not after its start.
      invalid = s.start < 0 || s.stop > n || s.stop <= s.start;
    } else {
      invalid = s.start >= n || s.stop < -1 || s.start <= s.stop;
    }
    if (invalid) {
      LOG(ERROR) << "Got invalid slice in CPU list: " << EscapeForLog(list)
                 << ", slice: " << EscapeForLog(slice) << ", get: (" << s.start << ", " << s.stop
                 << ", " << s.step << ")";
      return {Error::kInvalidArgument, {}};
    }
    // A valid slice keeps every index inside [0, n); the walk ends before the
    // next step could leave the 64-bit range.
    for (int64_t i = s.start; s.step > 0 ? i < s.stop : i > s.stop;) {
      cpus.push_back(static_cast<int>(i));
      if (__builtin_add_overflow(i, s.step, &i)) break;
    }
  }
  // Sorting puts equal indices side by side, so one adjacent_find finds any duplicate: "[0:2, 1]"
  // gives 0, 1, 1 and is refused.
  std::sort(cpus.begin(), cpus.end());
  if (std::adjacent_find(cpus.begin(), cpus.end()) != cpus.end()) {
    LOG(ERROR) << "Got invalid CPU list with duplicate elements: " << EscapeForLog(list)
               << ", CPU count: " << n;
    return {Error::kInvalidArgument, {}};
  }
  return {Error(), std::move(cpus)};
}

namespace {

std::string UuidText(void (*generate)(uuid_t)) {
  uuid_t id;
  generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace

std::string GenerateUuid() { return UuidText(uuid_generate); }

std::string GenerateRandomUuid() { return UuidText(uuid_generate_random); }

uint32_t GetCrc32Num(const void* data, size_t length) {
  boost::crc_32_type crc;
  // With a zero length the data pointer is never read.
  if (length != 0) crc.process_bytes(data, length);
  return crc.checksum();
}

std::string GetCrc32Str(const void* data, size_t length) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", GetCrc32Num(data, length));
  return std::string(text);
}

}  // namespace common
}  // namespace mirafs
