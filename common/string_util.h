// Small text, number, checksum and identifier helpers. They keep no state,
// return new values and never log (except ParseCpuList, which logs the reason
// of a refusal once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mirafs {
namespace common {

// The bytes UriEncode leaves as they are: the unreserved characters of URIs.
extern const std::set<char> NON_ESCAPE;

// The unit names of ConvertBytesToHumanReadable, index 0 to 5.
extern const char* const UNITS[6];

// Streams every argument in turn into `ss` (no separators) and returns it.
// Paths and std::quoted values print in their quoted form.
template <typename... Args>
std::stringstream& SlowPatter(std::stringstream& ss, const Args&... args) {
  ((ss << args), ...);
  return ss;
}

// Streams every argument in turn into one new stream and returns its text.
template <typename... Args>
std::string SlowPatter(const Args&... args) {
  std::stringstream ss(std::ios_base::in | std::ios_base::out);
  SlowPatter(ss, args...);
  return ss.str();
}

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF):
// the length of the valid sequence that starts at text[at] (1 for ASCII), or
// 0 when none does; then `*valid_prefix` gets how many of its bytes were
// still valid (at least 1), so a caller can skip the maximal invalid part.
size_t Utf8SequenceLength(std::string_view text, size_t at, size_t* valid_prefix);

// The pieces std::getline yields: empty pieces count, a trailing delimiter
// adds none, an empty text gives none.
std::vector<std::string> Split(const std::string& text, char delimiter);
std::string StrJoin(const std::vector<std::string>& parts, const std::string& separator);
// Replaces every occurrence, left to right, never searching a replacement again.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

// Percent-encodes every byte outside NON_ESCAPE ("/" too when `encode_slash`).
std::string UriEncode(const std::string& text, bool encode_slash);
std::string UriDecode(const std::string& text);
std::string HTMLEscape(const std::string& text);

// Removes the characters of `chars` from both ends. A text made only of those
// characters is returned unchanged.
std::string_view Trim(std::string_view text, std::string_view chars);

// Makes outside text safe for one log line: control bytes (below 0x20 and 0x7f)
// become \n, \r, \t or \xNN; every other byte is kept.
std::string EscapeForLog(std::string_view text);

// Whether `text` holds a CR, an LF or a NUL byte: such a value would end or
// split a header line (or a C string) it is put into.
bool HasLineBreakOrNul(std::string_view text);

// The value in fixed notation with `precision` decimals.
std::string to_fixed_string(double value, int precision);
// "1.50 KiB": the largest unit (up to PiB) below which the value stays, two decimals.
std::string ConvertBytesToHumanReadable(uint64_t bytes);

// The highest / lowest set bit of the value; 0 for 0.
uint32_t HighBit(uint32_t value);
uint64_t HighBit(uint64_t value);
uint64_t LowBit(uint64_t value);

// Strict decimal readers: optional sign (only "-" for signed, none for
// unsigned), digits only, the whole text. kInvalidArgument (and 0) for an empty
// text, any other character, or a value out of range.
std::pair<Error, int64_t> ParseInt64(std::string_view text);
std::pair<Error, uint64_t> ParseUint64(std::string_view text);

// The longest list text that ParseCpuList reads. The standard library's
// matcher takes stack for every byte (some hundreds of bytes in a release
// build, a few KiB in a sanitizer build); a list this long stays well within
// a thread's default 8 MiB in every build. Real lists are a few dozen bytes
// ("[0:96]"), and 1024 bytes spell out over 250 processors one by one.
constexpr size_t kMaxCpuListLength = 1024;

// Reads a list of Python-like slices over the processor indices 0..N-1, such
// as "[0:4, 6]" or "[::-1]", N being the number of configured processors (or
// `cpu_count` in the second form). Yields the sorted indices; any invalid
// format, invalid slice, out-of-range number, duplicate index or a text longer
// than kMaxCpuListLength gives kInvalidArgument and an empty vector, logged
// once at ERROR.
std::pair<Error, std::vector<int>> ParseCpuList(std::string list);
std::pair<Error, std::vector<int>> ParseCpuList(std::string list, int64_t cpu_count);

// A new UUID, 36 lower-case characters in groups 8-4-4-4-12, random when the
// system offers a random source and made from the clock otherwise.
std::string GenerateUuid();
// The same text of a UUID that is always drawn at random.
std::string GenerateRandomUuid();

// The reflected CRC-32 of IEEE 802.3 and zlib.
uint32_t GetCrc32Num(const void* data, size_t length);
// The same CRC in upper-case hexadecimal without leading zeros ("0" for 0).
std::string GetCrc32Str(const void* data, size_t length);

}  // namespace common
}  // namespace mirafs
