/*
 * Tests the shared string and number helpers with tables of inputs and expected outputs. It covers
 * affix checks, split, join and replace, URI and HTML escaping, trimming, log escaping,
 * shell-fragment building, number formatting and parsing, bit helpers, CPU-list parsing, UUIDs,
 * CRC-32 and UTF-8 sequence lengths. Parsers return an Error paired with a value. Refusals are
 * checked both by that Error and by the exact line logged at ERROR through LogCapture.
 */
#include "common/string_util.h"

#include <filesystem>
#include <iomanip>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace mirafs {
namespace common {
namespace {

using testing_support::LogCapture;

TEST(StringUtilTest, StartsAndEndsWith) {
  struct Case {
    const char* text;
    const char* affix;
    bool starts;
    bool ends;
  };
  // An empty affix matches any text at both ends, and an affix longer than the text never matches.
  const Case cases[] = {
      {"", "", true, true},
      {"abc", "", true, true},
      {"", "a", false, false},
      {"metrics.socket", ".socket", false, true},
      {"metrics.socket", "metrics", true, false},
      {"ab", "abc", false, false},
      {"abc", "abc", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsWith(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
    EXPECT_EQ(EndsWith(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
  }
}

TEST(StringUtilTest, SplitFollowsGetline) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // A trailing delimiter adds no final empty piece, as with std::getline: "a," gives one piece,
  // "," gives one empty piece and empty text gives none.
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"", {}},
      {",", {""}},
      {"nevo=10,obx=10", {"nevo=10", "obx=10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, ','), c.pieces) << c.text;
}

TEST(StringUtilTest, StrJoin) {
  // The separator goes only between elements: two empty elements joined by "|" give "|", and a
  // single element comes back as it is.
  EXPECT_EQ(StrJoin({}, ","), "");
  EXPECT_EQ(StrJoin({"one"}, ","), "one");
  EXPECT_EQ(StrJoin({"", "", ""}, ""), "");
  EXPECT_EQ(StrJoin({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(StrJoin({"", ""}, "|"), "|");
}

TEST(StringUtilTest, ReplaceAllNeverSearchesAReplacement) {
  // Scanning resumes after each inserted replacement. So "aaa" with "aa" gives "ba", the leftover
  // a is never re-matched, and replacing "a" by "aa" ends. An empty pattern leaves the text
  // unchanged.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(ReplaceAll("pool_alert", "_", "."), "pool.alert");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("", "a", "b"), "");
  EXPECT_EQ(ReplaceAll("abcabc", "abc", ""), "");
}

TEST(StringUtilTest, UriEncode) {
  struct Case {
    std::string text;
    bool encode_slash;
    std::string encoded;
  };
  // Each byte outside the unreserved set becomes % and two upper-case hex digits, so UTF-8 is
  // encoded byte by byte. '/' is kept unless encode_slash is set.
  const Case cases[] = {
      {" ", false, "%20"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {"~", false, "~"},
      {"\xE9", false, "%E9"},
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
      {std::string("\0\n", 2), false, "%00%0A"},
      {"\xC3\xA9", false, "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.text, c.encode_slash), c.encoded) << c.text;
  // 66 = 26 upper-case letters + 26 lower-case letters + 10 digits + the 4 of "-_.~".
  EXPECT_EQ(NON_ESCAPE.size(), 66u);
}

TEST(StringUtilTest, UriDecode) {
  // '+' decodes to a space, lower-case hex is accepted, and a '%' without two following characters
  // is kept literally, as "100%" and "%4" show.
  EXPECT_EQ(UriDecode("a+b%2Fc"), "a b/c");
  EXPECT_EQ(UriDecode("100%"), "100%");
  EXPECT_EQ(UriDecode("%4"), "%4");
  EXPECT_EQ(UriDecode("%zz"), "\x53");
  EXPECT_EQ(UriDecode("%e9"), "\xE9");
  EXPECT_EQ(UriDecode(UriEncode("a b/c\xE9", true)), "a b/c\xE9");
}

TEST(StringUtilTest, HTMLEscape) {
  // Every space becomes &nbsp;, on top of the five markup characters.
  EXPECT_EQ(HTMLEscape("a b"), "a&nbsp;b");
  EXPECT_EQ(HTMLEscape("<a href=\"x\">'&'</a>"),
            "&lt;a&nbsp;href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(StringUtilTest, Trim) {
  // Bytes found in the set are removed from both ends, and an empty set leaves the text unchanged.
  EXPECT_EQ(Trim("  ab  ", " "), "ab");
  EXPECT_EQ(Trim("xxx", "x"), "xxx");
  EXPECT_EQ(Trim("  ab  ", ""), "  ab  ");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(Trim("\t a b\n", " \t\n"), "a b");
}

TEST(StringUtilTest, EscapeForLogEscapesControlBytesOnly) {
  // Only control bytes change: \n, \r and \t get letter escapes, other control bytes and DEL 0x7F
  // become \x with two upper-case hex digits. Bytes 0x80 and above pass through, so UTF-8 stays
  // readable.
  EXPECT_EQ(EscapeForLog("plain text /a/b"), "plain text /a/b");
  EXPECT_EQ(EscapeForLog("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(EscapeForLog(std::string("x\0y\x1b\x7f", 5)), "x\\x00y\\x1B\\x7F");
  EXPECT_EQ(EscapeForLog("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(StringUtilTest, LineBreakOrNul) {
  struct Case {
    const char* what;
    std::string text;
    bool found;
  };
  // Only CR, LF and NUL count; tab, ESC and DEL do not.
  const Case cases[] = {
      {"empty", "", false},
      {"plain", "token-1 \t\x1b\x7f", false},
      {"CR", "a\rb", true},
      {"LF at the end", "ab\n", true},
      {"NUL", std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HasLineBreakOrNul(c.text), c.found);
  }
}

TEST(StringUtilTest, SlowPatterQuotesPathsAndQuotedValues) {
  // A filesystem::path is streamed in double quotes and std::quoted escapes inner quotes and
  // backslashes, while numbers and plain strings go in as they are. The stream-taking form appends
  // to an existing stream across calls.
  EXPECT_EQ(SlowPatter(" >> ", std::filesystem::path("/var/log/quarn/mountwarden/start_mountkeeper.log"),
                       " 2>&1;"),
            " >> \"/var/log/quarn/mountwarden/start_mountkeeper.log\" 2>&1;");
  EXPECT_EQ(SlowPatter(" --x=", std::quoted(std::string("a\"b\\c"))), " --x=\"a\\\"b\\\\c\"");
  EXPECT_EQ(SlowPatter(" --n=", 3, " --t=", 600000UL), " --n=3 --t=600000");
  EXPECT_EQ(SlowPatter(), "");

  std::stringstream ss;
  SlowPatter(ss, "bash ", std::filesystem::path("/opt/quarn/tools/start_mountkeeper.sh"));
  SlowPatter(ss, " --wait_time_s=60");
  EXPECT_EQ(ss.str(), "bash \"/opt/quarn/tools/start_mountkeeper.sh\" --wait_time_s=60");
}

TEST(StringUtilTest, FixedAndHumanReadableNumbers) {
  // Ties round to even: 2.5 with no digits gives 2, and -0.125 with two digits gives -0.12.
  EXPECT_EQ(to_fixed_string(2.5, 0), "2");
  EXPECT_EQ(to_fixed_string(1.0, 3), "1.000");
  EXPECT_EQ(to_fixed_string(-0.125, 2), "-0.12");

  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The value is divided by 1024 per unit up to PiB and printed with two decimals. 1048575 is
  // below 1048576, so it stays in KiB, and 1023.999 rounds to 1024.00. The largest uint64 is about
  // 2^64 / 2^50 = 16384 PiB.
  const Case cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1ULL << 30, "1.00 GiB"},
      {1ULL << 60, "1024.00 PiB"},
      {std::numeric_limits<uint64_t>::max(), "16384.00 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertBytesToHumanReadable(c.bytes), c.text) << c.bytes;
}

TEST(StringUtilTest, BitHelpers) {
  // HighBit keeps only the highest set bit and LowBit only the lowest: 12 is 0b1100, giving 8 and
  // 4. Zero gives zero for both.
  EXPECT_EQ(HighBit(uint32_t{0}), 0u);
  EXPECT_EQ(HighBit(uint32_t{1}), 1u);
  EXPECT_EQ(HighBit(uint32_t{0x80000001}), 0x80000000u);
  EXPECT_EQ(HighBit(uint64_t{0}), 0u);
  EXPECT_EQ(HighBit(uint64_t{0x8000000000000001ULL}), 0x8000000000000000ULL);
  EXPECT_EQ(HighBit(uint64_t{12}), 8u);
  EXPECT_EQ(LowBit(12), 4u);
  EXPECT_EQ(LowBit(0), 0u);
  EXPECT_EQ(LowBit(0x8000000000000000ULL), 0x8000000000000000ULL);
}

TEST(StringUtilTest, NumberParsersRefuseOverflowAndJunk) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The whole text must be digits with an optional leading minus, so spaces, '+' and trailing junk
  // are refused. The exact int64 limits are accepted and one beyond is refused, and the value is 0
  // on refusal.
  const Case signed_cases[] = {
      {"0", true, 0},
      {"-12", true, -12},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {" 1", false, 0},
      {"+1", false, 0},
  };
  for (const auto& c : signed_cases) {
    auto [err, value] = ParseInt64(c.text);
    EXPECT_EQ(err.IsOk(), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // ParseUint64 reaches 2^64 - 1, and refuses 2^64 and any minus sign.
  EXPECT_EQ(ParseUint64("18446744073709551615").second, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint64("18446744073709551616").first, Error::kInvalidArgument);
  EXPECT_EQ(ParseUint64("-1").first, Error::kInvalidArgument);
  EXPECT_EQ(ParseUint64("107374182400").second, 107374182400ULL);
}

TEST(StringUtilTest, CpuListsWithEightProcessors) {
  struct Case {
    const char* list;
    std::vector<int> cpus;
  };
  // Items are Python-style slices over CPUs 0 to count - 1, with negative indices counting from
  // the end ([-1] is 7, [-8] is 0). The result comes back ascending whatever the step, so [::-1]
  // and [4:0:-1] are sorted. A step near int64 max takes one element, and spaces are allowed
  // around brackets and commas.
  const Case cases[] = {
      {"[]", {}},
      {"[:]", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"[::-1]", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"[-1]", {7}},
      {"[-8]", {0}},
      {"[0:4, 6]", {0, 1, 2, 3, 6}},
      {"[4:0:-1]", {1, 2, 3, 4}},
      {"[3, 1]", {1, 3}},
      {" [ 0:8:3 ,7 ] ", {0, 3, 6, 7}},
      {"[+2]", {2}},
      {"[1:8:9223372036854775807]", {1}},
      {"[7:-9:-9223372036854775807]", {7}},
  };
  for (const auto& c : cases) {
    auto [err, cpus] = ParseCpuList(c.list, 8);
    EXPECT_TRUE(err.IsOk()) << c.list;
    EXPECT_EQ(cpus, c.cpus) << c.list;
  }
}

TEST(StringUtilTest, CpuListRefusals) {
  struct Case {
    const char* list;
    const char* logged;
  };
  // The logged triple is the slice resolved against count 8: [8] becomes (8, 9, 1), past the end,
  // and [-20:] starts at -20 + 8 = -12. An empty slice or a zero step is refused, and overlapping
  // items count as duplicates. Spaces around a colon, stray commas and missing brackets are format
  // errors, and a control byte is logged escaped.
  const Case cases[] = {
      {"[8]", "Got invalid slice in CPU list: [8], slice: 8, get: (8, 9, 1)"},
      {"[5:5]", "get: (5, 5, 1)"},
      {"[::0]", "get: (7, -1, 0)"},
      {"[-20:]", "get: (-12, 8, 1)"},
      {"[0, 0]", "Got invalid CPU list with duplicate elements: [0, 0], CPU count: 8"},
      {"[0:2, 1]", "Got invalid CPU list with duplicate elements"},
      {"[1 : 3]", "Got invalid formatted CPU list: [1 : 3]"},
      {"[1,]", "Got invalid formatted CPU list"},
      {"[,]", "Got invalid formatted CPU list"},
      {"0:4", "Got invalid formatted CPU list"},
      {"[99999999999999999999]", "Got out-of-range number in CPU list"},
      {"[0:99999999999999999999]", "Got out-of-range number in CPU list"},
      {"[9223372036854775807]", "Got out-of-range number in CPU list"},
      {"[1\x01]", "Got invalid formatted CPU list: [1\\x01]"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto [err, cpus] = ParseCpuList(c.list, 8);
    EXPECT_EQ(err, Error::kInvalidArgument) << c.list;
    EXPECT_TRUE(cpus.empty()) << c.list;
    EXPECT_EQ(logs.Count(c.logged, google::GLOG_ERROR), 1u) << c.list;
  }
}

// The matcher needs stack in proportion to the text: a long text is refused
// before it is matched. The longest text read, in the shapes that take the
// most stack a byte, is matched whole (a sanitizer build's frames included).
TEST(StringUtilTest, CpuListLengthIsBounded) {
  // Items are added while one more comma, item and closing bracket still fit, then spaces pad the
  // list to exactly kMaxCpuListLength bytes. Only the spaces-plus-one-CPU list is accepted.
  const auto longest = [](const std::string& item) {
    std::string list = "[" + item;
    while (list.size() + 1 + item.size() + 1 <= kMaxCpuListLength) list += "," + item;
    return list + std::string(kMaxCpuListLength - 1 - list.size(), ' ') + "]";
  };
  const struct {
    std::string list;
    bool ok;
  } cases[] = {
      {"[" + std::string(kMaxCpuListLength - 3, ' ') + "1]", true},
      {longest("1"), false},
      {longest("::"), false},
      {longest("1:"), false},
      {longest("1::1"), false},
      {longest("-12:-3:4"), false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.list.size(), kMaxCpuListLength);
    auto [err, cpus] = ParseCpuList(c.list, 8);
    EXPECT_EQ(err.IsOk(), c.ok) << c.list.substr(0, 16);
    EXPECT_EQ(cpus.empty(), !c.ok);
  }

  LogCapture logs;
  // 1 + 400000 + 2 = 400003 bytes, the length the refusal logs, well past the limit.
  const std::string too_long = "[" + std::string(400000, ' ') + "1]";
  auto [err, none] = ParseCpuList(too_long, 8);
  EXPECT_EQ(err, Error::kInvalidArgument);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(logs.Count("Got too long CPU list, length: 400003, limit: " + std::to_string(kMaxCpuListLength),
                       google::GLOG_ERROR),
            1u);
}

TEST(StringUtilTest, CpuListOfThisHost) {
  // Without a count the host's CPUs are used, and "[:]" yields 0 to n - 1 with no gaps.
  auto [err, cpus] = ParseCpuList("[:]");
  ASSERT_TRUE(err.IsOk());
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(cpus.front(), 0);
  EXPECT_EQ(cpus.back(), static_cast<int>(cpus.size()) - 1);
}

TEST(StringUtilTest, UuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    // Each id is 36 characters with hyphens at 8, 13, 18 and 23 and lower-case hex elsewhere. 16
    // calls must give 16 distinct ids.
    std::string id = GenerateUuid();
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[j])) && !std::isupper(id[j])) << id;
      }
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(StringUtilTest, Crc32) {
  struct Case {
    std::string data;
    uint32_t crc;
    const char* text;
  };
  // The CRC text is upper-case hex, and empty input gives 0, as a null pointer with length 0 does.
  const Case cases[] = {
      {"", 0, "0"},
      {"123456789", 0xCBF43926u, "CBF43926"},
      {"a", 0xE8B7BE43u, "E8B7BE43"},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u, "414FA339"},
      // A CRC with a leading zero digit is not padded.
      {"c", 0x06B9DF6Fu, "6B9DF6F"},
      {"g", 0x01D41B76u, "1D41B76"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCrc32Num(c.data.data(), c.data.size()), c.crc) << c.data;
    EXPECT_EQ(GetCrc32Str(c.data.data(), c.data.size()), c.text) << c.data;
  }
  EXPECT_EQ(GetCrc32Num(nullptr, 0), 0u);
}

TEST(Utf8SequenceLengthTest, StrictSequencesAndTheirInvalidPrefixes) {
  struct Case {
    const char* what;
    std::string text;
    size_t length;        // 0: invalid
    size_t valid_prefix;  // when invalid
  };
  // The result is the length of the sequence starting at the offset, or 0 when it is invalid;
  // valid_prefix then counts the leading bytes that still fit, at least 1. Overlong, surrogate,
  // past-U+10FFFF and F5-led forms count only their first byte, while a sequence cut after two of
  // three bytes gives 2.
  const Case cases[] = {
      {"ASCII", "a", 1, 0},
      {"two bytes", "\xC3\xA9", 2, 0},
      {"three bytes", "\xE2\x82\xAC", 3, 0},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4, 0},
      {"lone continuation byte", "\x80", 0, 1},
      {"overlong two bytes", "\xC0\xAF", 0, 1},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 1},
      {"surrogate", "\xED\xA0\x80", 0, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 1},
      {"cut after two of three", "\xE2\x82", 0, 2},
      {"cut by ASCII", "\xF0\x9F\x98" "a", 0, 3},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t valid_prefix = 0;
    EXPECT_EQ(Utf8SequenceLength(c.text, 0, &valid_prefix), c.length);
    if (c.length == 0) {
      EXPECT_EQ(valid_prefix, c.valid_prefix);
    }
  }
}

}  // namespace
}  // namespace common
}  // namespace mirafs
