/*
 * Checks how FastTags builds its "key=value|key=value" text in three ways: from pairs, from
 * MetricTagPairs, or from chained Add calls. It also checks how ExtractTags parses that text back
 * into pairs. Every path cleans values: separators and control characters become ".", and values
 * are cut to kTagValueLimit bytes without splitting a multi-byte character. A process-wide policy,
 * set by ConfigureMetricsTagOverridePolicy, can replace a key's value or mark the key "bounded",
 * so that only registered values pass, shown as numeric aliases. The last test compares the two
 * value cleaners and the error-value cleaner.
 */
#include "common/metrics/metric_tags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace mirafs {
namespace {

using testing_support::LogCapture;

class MetricTagsTest : public ::testing::Test {
 protected:
  // The policy is global state, so it is cleared both before and after each test; a failing test's
  // policy then cannot reach the next one.
  void SetUp() override { ConfigureMetricsTagOverridePolicy(""); }
  void TearDown() override { ConfigureMetricsTagOverridePolicy(""); }
};

TEST_F(MetricTagsTest, PairsKeepTheirOrderAndComeBack) {
  FastTags tags{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(tags.text(), "a=1|b=2");
  EXPECT_EQ(tags.ExtractTags(), (MetricTagPairs{{"a", "1"}, {"b", "2"}}));
  // Pairs are kept in the order given, never sorted: the reversed input gives reversed text.
  EXPECT_EQ(FastTags(MetricTagPairs{{"b", "2"}, {"a", "1"}}).text(), "b=2|a=1");

  LogCapture log;
  FastTags empty{};
  EXPECT_EQ(empty.text(), "");
  EXPECT_TRUE(empty.ExtractTags().empty());
  // An empty tag set is not treated as an empty key or value, so it logs no warning.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MetricTagsTest, EmptyKeysAndValues) {
  LogCapture log;
  EXPECT_EQ((FastTags{{"k", ""}}).text(), "k=");  // the pair constructor skips nothing
  // A null value reads as empty, giving the same text as the empty string above.
  EXPECT_EQ((FastTags{{"k", nullptr}}).text(), "k=");
  FastTags tags{{"a", "1"}};
  // Add, unlike the constructor, drops a pair with an empty key or value and logs a warning; these
  // two calls make the count of 2 checked next.
  EXPECT_EQ(tags.Add("k", "").text(), "a=1");
  EXPECT_EQ(tags.Add("", "v").text(), "a=1");
  EXPECT_EQ(log.Count("Attempt to add empty key/value to fasttag, skip it", google::GLOG_WARNING), 2u);
  EXPECT_EQ(tags.Add("b", "2").text(), "a=1|b=2");
  // Add returns the tags, so calls chain, even from a default-constructed set.
  EXPECT_EQ(FastTags().Add("x", "y").text(), "x=y");
}

TEST_F(MetricTagsTest, ExtractTagsTrimsAndSkipsMalformedPieces) {
  LogCapture log;
  // Keys are not cleaned, so a key can carry a whole tag text.
  FastTags tags{{"a=1|b|c=x=y| d ", " 2 "}};
  ASSERT_EQ(tags.text(), "a=1|b|c=x=y| d = 2 ");
  // ExtractTags splits on "|", trims each piece at both ends and then splits at the first "=". So
  // " d = 2 " becomes "d = 2", giving key "d " and value " 2", and "c=x=y" keeps "x=y" as its
  // value. The piece "b" has no "=" and is skipped with a warning.
  EXPECT_EQ(tags.ExtractTags(), (MetricTagPairs{{"a", "1"}, {"c", "x=y"}, {"d ", " 2"}}));
  EXPECT_EQ(log.Count("Failed to find = at the metrics tag string: b", google::GLOG_WARNING), 1u);
  log.Clear();
  // The key before the first "=" may be empty, and so may the value.
  EXPECT_EQ((FastTags{{"a|", "1"}}).ExtractTags(), (MetricTagPairs{{"", "1"}}));
  // "end|=" gives "end", which is skipped, and "=", which becomes a pair with an empty key and an
  // empty value.
  EXPECT_EQ((FastTags{{"k", "v"}, {"end|", ""}}).ExtractTags(), (MetricTagPairs{{"k", "v"}, {"", ""}}));
  // One warning comes from each line above; this count matches the text at any severity.
  EXPECT_EQ(log.Count("Failed to find = at the metrics tag string: "), 2u);
}

TEST_F(MetricTagsTest, ValuesCannotAddTagsOrLines) {
  // "|", "=" and control characters in values become ".", so a value can
  // never split into further pairs, labels or lines.
  const std::string hostile = "x|evil=1\nline\r\t\x01\x7f" "end";
  // The loop covers the pair constructor, the MetricTagPairs constructor and chained Add, so each
  // entry path must clean in the same way.
  for (const FastTags& tags : {FastTags{{"k", hostile}, {"z", "1"}}, FastTags(MetricTagPairs{{"k", hostile}, {"z", "1"}}),
                               FastTags().Add("k", hostile).Add("z", "1")}) {
    // Each bad character maps to one ".": after "line", the four characters "\r", "\t", "\x01" and
    // "\x7f" give "....".
    EXPECT_EQ(tags.text(), "k=x.evil.1.line....end|z=1");
    EXPECT_EQ(tags.ExtractTags(), (MetricTagPairs{{"k", "x.evil.1.line....end"}, {"z", "1"}}));
  }
  // OverrideMetricTags cleans values too, even with an empty policy.
  EXPECT_EQ(OverrideMetricTags({{"k", "a=b|c"}}), (MetricTagPairs{{"k", "a.b.c"}}));
}

TEST_F(MetricTagsTest, ValuesAreCutToTheLimitOnEveryPath) {
  // 10 MiB is far above the limit, so only the cut shows in the result.
  const std::string huge(10 * 1024 * 1024, 'x');
  // "é" is two bytes: a cut inside it drops the whole character.
  const std::string accented = std::string(kTagValueLimit - 1, 'a') + "\xc3\xa9tail";
  for (const FastTags& tags : {FastTags{{"k", huge}, {"u", accented}}, FastTags(MetricTagPairs{{"k", huge}, {"u", accented}}),
                               FastTags().Add("k", huge).Add("u", accented)}) {
    // kTagValueLimit - 1 bytes of "a" leave one byte of room. That byte falls inside the two-byte
    // character, so both of its bytes and "tail" are dropped.
    EXPECT_EQ(tags.text(), "k=" + std::string(kTagValueLimit, 'x') + "|u=" + std::string(kTagValueLimit - 1, 'a'));
  }
  // OverrideMetricTags applies the same byte limit.
  EXPECT_EQ(OverrideMetricTags({{"k", huge}})[0].second.size(), kTagValueLimit);
}

TEST_F(MetricTagsTest, CutsKeepWholeCharacters) {
  struct Case {
    const char* what;
    std::string value;
    std::string kept;
  };
  const std::string a(kTagValueLimit, 'a');
  // a.substr(3) has limit - 3 bytes, so a four-byte character after it ends at limit + 1 and must
  // go. a.substr(4) plus four bytes ends exactly at the limit and stays. With continuation bytes
  // only, the cut backs off at most three bytes from the limit: 10 bytes of room keep 7.
  const Case cases[] = {
      {"four-byte character across the limit", a.substr(3) + "\xf0\x9f\x98\x80", a.substr(3)},
      {"four-byte character ending at the limit", a.substr(4) + "\xf0\x9f\x98\x80" + "b",
       a.substr(4) + "\xf0\x9f\x98\x80"},
      {"two-byte character across the limit", a.substr(1) + "\xc3\xa9", a.substr(1)},
      // Not UTF-8: the cut stops where a valid text's would at the latest.
      {"only continuation bytes", std::string(2 * kTagValueLimit, '\x80'), std::string(kTagValueLimit - 3, '\x80')},
      {"continuation bytes across the limit", a.substr(10) + std::string(20, '\xbf'),
       a.substr(10) + std::string(7, '\xbf')},
  };
  for (const auto& c : cases) {
    // Names the failing case in any failure message.
    SCOPED_TRACE(c.what);
    const FastTags tags{{"k", c.value}};
    EXPECT_EQ(tags.text(), "k=" + c.kept);
  }
}

// The arrays have no terminating zero and the slices give explicit lengths, so reading must stop
// at length 3; "X" and "YZ" must never appear.
TEST_F(MetricTagsTest, SliceValuesAreReadUpToTheirLength) {
  const char key[] = {'k', 'e', 'y', 'X'};
  const char value[] = {'v', 'a', 'l', 'Y', 'Z'};
  FastTags tags{{zither::Slice(key, 3), zither::Slice(value, 3)}};
  EXPECT_EQ(tags.text(), "key=val");
}

TEST_F(MetricTagsTest, OverridePolicy) {
  LogCapture log;
  // Items split on ",", and keys and values are trimmed ("tenant = a b " gives "a b"). An item
  // with an empty side or without "=" is skipped with a warning. The empty item between ",," is
  // skipped silently, as the total of two log lines shows.
  ConfigureMetricsTagOverridePolicy("tenant = a b ,instance_id=bounded,=x,foo,,env = a<b> ");
  EXPECT_EQ(log.Count("Ignore invalid common_metrics_override_tags item with empty key/value: =x",
                      google::GLOG_WARNING),
            1u);
  EXPECT_EQ(log.Count("Ignore invalid common_metrics_override_tags item without '=': foo", google::GLOG_WARNING), 1u);
  EXPECT_EQ(log.Lines().size(), 2u);
  // An override replaces whatever value was given, and the override value is itself cleaned, so
  // "a<b>" becomes "a.b.". Keys without an item, like "other", pass unchanged.
  EXPECT_EQ((FastTags{{"tenant", "mine"}, {"env", "x"}, {"other", "o"}}).text(), "tenant=a b|env=a.b.|other=o");
  // A "bounded" key whose value was never registered shows "unregistered".
  EXPECT_EQ((FastTags{{"instance_id", "i-1"}}).text(), "instance_id=unregistered");

  ConfigureMetricsTagOverridePolicy("env=prod,env=stage");  // the later item wins
  EXPECT_EQ(FastTags().Add("env", "dev").text(), "env=stage");
  // OverrideMetricTags applies the same policy to plain pairs and keeps their order.
  EXPECT_EQ(OverrideMetricTags({{"env", "dev"}, {"a", "b"}}), (MetricTagPairs{{"env", "stage"}, {"a", "b"}}));

  // A later "bounded" item replaces an earlier override of the same key, and
  // the other way round.
  ConfigureMetricsTagOverridePolicy("env=prod,env=bounded");
  EXPECT_EQ(FastTags().Add("env", "dev").text(), "env=unregistered");
  ConfigureMetricsTagOverridePolicy("env=bounded,env=prod");
  EXPECT_EQ(FastTags().Add("env", "dev").text(), "env=prod");
}

TEST_F(MetricTagsTest, BoundedValuesGetReusableAliases) {
  ConfigureMetricsTagOverridePolicy("user=bounded");
  EXPECT_EQ((FastTags{{"user", "alice"}}).text(), "user=unregistered");
  // Registration fails for a key the current policy does not mark bounded.
  EXPECT_FALSE(RegisterBoundedMetricsTagValue("other", "x"));  // not a bounded key
  ASSERT_TRUE(RegisterBoundedMetricsTagValue("user", "alice"));
  // Aliases are handed out from 0 in order of registration.
  EXPECT_EQ((FastTags{{"user", "alice"}}).text(), "user=0");
  ASSERT_TRUE(RegisterBoundedMetricsTagValue("user", "bob"));
  EXPECT_EQ((FastTags{{"user", "bob"}}).text(), "user=1");

  ASSERT_TRUE(RegisterBoundedMetricsTagValue("user", "alice"));  // refcount 2
  // One unregister only lowers alice's count from 2 to 1, so alias 0 stays.
  UnregisterBoundedMetricsTagValue("user", "alice");
  EXPECT_EQ((FastTags{{"user", "alice"}}).text(), "user=0");
  UnregisterBoundedMetricsTagValue("user", "alice");  // alias 0 is free now
  UnregisterBoundedMetricsTagValue("user", "alice");  // already released: no change
  UnregisterBoundedMetricsTagValue("user", "nobody");
  // The lowest free alias, 0, goes to the next new value.
  ASSERT_TRUE(RegisterBoundedMetricsTagValue("user", "carol"));
  EXPECT_EQ((FastTags{{"user", "carol"}}).text(), "user=0");
  // alice was fully released, so it is unregistered again.
  EXPECT_EQ((FastTags{{"user", "alice"}}).text(), "user=unregistered");

  // Registered again before its freed alias was reused: the same alias back.
  UnregisterBoundedMetricsTagValue("user", "bob");
  ASSERT_TRUE(RegisterBoundedMetricsTagValue("user", "bob"));
  EXPECT_EQ((FastTags{{"user", "bob"}}).text(), "user=1");

  // A later policy without the mark lets values through; the registrations stay.
  ConfigureMetricsTagOverridePolicy("");
  EXPECT_EQ((FastTags{{"user", "bob"}}).text(), "user=bob");
  ConfigureMetricsTagOverridePolicy("user=bounded");
  // Marking the key again brings back alias 1, because the registrations outlived the policy
  // change.
  EXPECT_EQ((FastTags{{"user", "bob"}}).text(), "user=1");
}

TEST_F(MetricTagsTest, BoundedAliasesSeenByOtherThreads) {
  // Readers race a single registration; each text they read must match the state either before or
  // after it.
  ConfigureMetricsTagOverridePolicy("dev=bounded");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        const std::string text = (FastTags{{"dev", "sda"}}).text();
        if (text != "dev=unregistered" && text != "dev=0") ++bad;
      }
    });
  }
  ASSERT_TRUE(RegisterBoundedMetricsTagValue("dev", "sda"));
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // A thread started after the registration must see the alias.
  std::thread late([] { EXPECT_EQ((FastTags{{"dev", "sda"}}).text(), "dev=0"); });
  late.join();
}

TEST(TagValueCleanersTest, Table) {
  const std::string long_value(300, 'v');
  struct Case {
    std::string in;
    std::string clean;
    std::string normalized;
  } cases[] = {
      {"   ", "empty", "empty"},
      {"", "empty", "empty"},
      {"a|b", "a.b", "a.b"},
      {"  x y  ", "x y", "x y"},
      {"f(\"a\",*<b>){c}\n", "f..a....b...c..", "f..a....b...c.."},
      {"a#b=c;d", "a#b=c;d", "a.b.c.d"},
      {"ok [x]:/%,-._", "ok [x]:/%.-._", "ok [x]:/%.-._"},
      {long_value, std::string(255, 'v'), std::string(255, 'v')},
      {std::string(255, ' ') + "tail", "empty", "empty"},
  };
  // The table shows where the two cleaners differ. CleanTagValue keeps "#", "=" and ";", while
  // normalizeTagValue turns them into ".". Both trim, turn blank input into "empty", cut to 255
  // bytes, and turn "|" and "," into ".". The cut comes before the trim, so 255 spaces followed by
  // "tail" leave only spaces and give "empty".
  for (const Case& c : cases) {
    EXPECT_EQ(CleanTagValue(c.in), c.clean) << c.in;
    EXPECT_EQ(normalizeTagValue(c.in), c.normalized) << c.in;
  }
  // The trailing "[req 42]" group is dropped from the first input. In the third input, the space
  // between groups stops any cut. The fourth input starts with its bracket, keeps every group and
  // still cleans "!" to ".". The last input shows an unclosed bracket passing unchanged.
  EXPECT_EQ(normalizeErrorTagValue("x[TIMEOUT][a][b][req 42]"), "x[TIMEOUT][a][b]");
  EXPECT_EQ(normalizeErrorTagValue("x[TIMEOUT][a][b]"), "x[TIMEOUT][a][b]");
  EXPECT_EQ(normalizeErrorTagValue("x[TIMEOUT] [a][b][c]"), "x[TIMEOUT] [a][b][c]");
  EXPECT_EQ(normalizeErrorTagValue("[TI][1][2][3]!"), "[TI][1][2][3].");
  EXPECT_EQ(normalizeErrorTagValue("[T"), "[T");
}

}  // namespace
}  // namespace mirafs
