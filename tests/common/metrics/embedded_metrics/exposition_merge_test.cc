/*
 * Checks ExpositionMerger, which joins its own exposition text with texts from named keepers into
 * one Prometheus text. Own text passes through unchanged and comes first. Keeper samples are
 * parsed line by line, given an instance_name label carrying the keeper's name, and grouped under
 * one TYPE (and HELP) line per family, in order of first appearance. Lines that fail to parse,
 * clash with an earlier TYPE or repeat a series already seen are left out and counted by
 * dropped_lines(). Finish returns the text, and Add with an ExpositionPart lends a buffer that
 * ReleaseStorage hands back for reuse.
 */
#include "common/metrics/embedded_metrics/exposition_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/metrics/embedded_metrics/promtool_check.h"

namespace mirafs {
namespace embedded_metrics {
namespace {

using testing::HasSubstr;
using testing::Not;

// Counts occurrences of what in text; the search restarts one byte past each hit, so overlapping
// matches count, e.g. "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Own text holds an unlabelled sample and a value spelled Nan; the first test shows it is still
// returned byte for byte with nothing dropped, so own text is not parsed like keeper text.
const char kOwn[] =
    "# TYPE mirafs_mountwarden_up gauge\n"
    "mirafs_mountwarden_up{instance_name=\"mountwarden\",hostname=\"h\"} 1\n"
    "# TYPE mirafs_mountwarden_ops gauge\n"
    "mirafs_mountwarden_ops{instance_name=\"mountwarden\"} Nan\n";

TEST(ExpositionMergerTest, OwnTextAloneIsKeptAsItIs) {
  ExpositionMerger merger;
  merger.AddOwn(kOwn);
  EXPECT_EQ(merger.Finish(), kOwn);
  EXPECT_EQ(merger.dropped_lines(), 0u);
}

TEST(ExpositionMergerTest, FamiliesOfSeveralKeepersShareOneTypeLine) {
  // The same text is added for two keepers, so every family appears twice and must still get a
  // single TYPE line; the last line has neither a line feed nor a TYPE line.
  const std::string keeper =
      "# HELP keeper_ops operations\n"
      "# TYPE keeper_ops counter\n"
      "keeper_ops{op=\"read\"} 3\n"
      "keeper_ops 7 1700000000000\n"
      "# TYPE keeper_lat histogram\n"
      "keeper_lat_bucket{le=\"1\"} 1\n"
      "keeper_lat_bucket{le=\"+Inf\"} 2\n"
      "keeper_lat_sum 3\n"
      "keeper_lat_count 2\n"
      "keeper_up 1";  // untyped, and no line feed at the end
  ExpositionMerger merger;
  merger.AddOwn(kOwn);
  merger.AddKeeper(keeper, "nevo");
  merger.AddKeeper(keeper, "obx");
  const std::string text = merger.Finish();
  // Own text stays at the very start, ahead of any keeper family.
  EXPECT_THAT(text, testing::StartsWith(kOwn));
  EXPECT_EQ(Count(text, "# TYPE keeper_ops counter\n"), 1u);
  EXPECT_EQ(Count(text, "# HELP keeper_ops operations\n"), 1u);
  EXPECT_EQ(Count(text, "# TYPE keeper_lat histogram\n"), 1u);
  // Samples grouped under their family, each keeper's labelled with its name.
  EXPECT_THAT(text, HasSubstr("keeper_ops{op=\"read\",instance_name=\"nevo\"} 3\n"
                              "keeper_ops{instance_name=\"nevo\"} 7 1700000000000\n"
                              "keeper_ops{op=\"read\",instance_name=\"obx\"} 3\n"
                              "keeper_ops{instance_name=\"obx\"} 7 1700000000000\n"));
  // The count line of nevo directly followed by the first bucket of obx shows that one keeper's
  // whole histogram comes before the next keeper's, rather than the two interleaving per series.
  EXPECT_THAT(text, HasSubstr("keeper_lat_count{instance_name=\"nevo\"} 2\n"
                              "keeper_lat_bucket{le=\"1\",instance_name=\"obx\"} 1\n"));
  // The untyped last line is still merged and gets a line feed, though its text ended without one.
  EXPECT_THAT(text, HasSubstr("keeper_up{instance_name=\"nevo\"} 1\nkeeper_up{instance_name=\"obx\"} 1\n"));
  EXPECT_EQ(merger.dropped_lines(), 0u);
  // Runs promtool only where it is installed; PromtoolProblems gives an empty string for a text
  // promtool accepts.
  if (testing_support::HavePromtool()) {
    EXPECT_EQ(testing_support::PromtoolProblems(text), "") << text;
  }
}

TEST(ExpositionMergerTest, KeeperLines) {
  struct Case {
    const char* what;
    std::string line;
    std::string kept;  // empty: left out
  };
  // The instance label is appended after the existing labels, a trailing comma is absorbed, a
  // carriage return is stripped, and a line that already carries instance_name, wherever it
  // stands, keeps it unchanged; values must be decimal numbers or specials such as +Inf, and
  // timestamps must be integers.
  const Case cases[] = {
      {"own instance label kept", "m{instance_name=\"x\",a=\"1\"} 2", "m{instance_name=\"x\",a=\"1\"} 2"},
      {"trailing comma", "m{a=\"1\",} 2", "m{a=\"1\",instance_name=\"k\"} 2"},
      {"escapes in values", "m{p=\"a\\\"b\\\\c\\nd\"} 1", "m{p=\"a\\\"b\\\\c\\nd\",instance_name=\"k\"} 1"},
      {"special values", "m{a=\"1\"} +Inf", "m{a=\"1\",instance_name=\"k\"} +Inf"},
      {"colon in a name", "a:b 1", "a:b{instance_name=\"k\"} 1"},
      {"carriage return", "m 1\r", "m{instance_name=\"k\"} 1"},
      {"unclosed braces", "m{a=\"1\" 2", ""},
      {"unquoted value", "m{a=1} 2", ""},
      {"bad escape", "m{a=\"\\q\"} 2", ""},
      {"repeated label", "m{a=\"1\",a=\"2\"} 2", ""},
      {"repeated label among others", "m{c=\"1\",a=\"2\",b=\"3\",c=\"4\"} 2", ""},
      {"own instance label among others", "m{z=\"1\",instance_name=\"x\",a=\"2\"} 2",
       "m{z=\"1\",instance_name=\"x\",a=\"2\"} 2"},
      {"bad label name", "m{1a=\"1\"} 2", ""},
      {"no value", "m{a=\"1\"}", ""},
      {"value that is no number", "m 1x", ""},
      {"hexadecimal value", "m 0x10", ""},
      {"bad timestamp", "m 1 12.5", ""},
      {"bad name", "1m 1", ""},
      {"name glued to the value", "m1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpositionMerger merger;
    // Each line gets a line feed, so the case exercises the line parser rather than the handling
    // of a text's last line.
    merger.AddKeeper(c.line + "\n", "k");
    const std::string text = merger.Finish();
    if (c.kept.empty()) {
      EXPECT_EQ(text, "");
      // A rejected line counts once in dropped_lines and leaves the merged text empty.
      EXPECT_EQ(merger.dropped_lines(), 1u);
    } else {
      EXPECT_EQ(text, c.kept + "\n");
      if (testing_support::HavePromtool()) {
        EXPECT_EQ(testing_support::PromtoolProblems(text), "") << text;
      }
    }
  }
}

TEST(ExpositionMergerTest, ConflictsAndRepeatsAreLeftOut) {
  ExpositionMerger merger;
  merger.AddKeeper("# TYPE m gauge\nm{a=\"1\"} 1\nm{a=\"1\"} 2\n", "k");
  // Typed otherwise by a later keeper: that keeper's samples of it go.
  merger.AddKeeper("# TYPE m counter\nm 5\n# TYPE n gauge\nn 1\n# TYPE z nonsense\n", "j");
  // A keeper that labels itself as another keeper does: the first one stays.
  merger.AddKeeper("m{a=\"1\",instance_name=\"k\"} 9\n", "x");
  const std::string text = merger.Finish();
  EXPECT_EQ(text, "# TYPE m gauge\nm{a=\"1\",instance_name=\"k\"} 1\n# TYPE n gauge\nn{instance_name=\"j\"} 1\n");
  // The five dropped lines are k's repeated m{a="1"} (the first value, 1, stays), j's TYPE m
  // counter and its m 5, j's TYPE z nonsense, and x's sample that claims instance k.
  EXPECT_EQ(merger.dropped_lines(), 5u);
  // An unknown type word is not copied into the output.
  EXPECT_THAT(text, Not(HasSubstr("nonsense")));
}

// A text that types a family twice, differently: the samples of it from the
// second TYPE line on go, wherever they stand; the others stay.
TEST(ExpositionMergerTest, FamilyRetypedWithinOneText) {
  ExpositionMerger merger;
  merger.AddKeeper("# TYPE m gauge\nm 1\n# TYPE m counter\nm 2\n# TYPE n gauge\nn{a=\"1\"} 3\nm 4\nn{a=\"2\"} 5\n",
                   "k");
  EXPECT_EQ(merger.Finish(),
            "# TYPE m gauge\nm{instance_name=\"k\"} 1\n"
            "# TYPE n gauge\nn{a=\"1\",instance_name=\"k\"} 3\nn{a=\"2\",instance_name=\"k\"} 5\n");
  // The three dropped lines are TYPE m counter, m 2 and m 4; m 4 stands after n's TYPE line and is
  // still dropped.
  EXPECT_EQ(merger.dropped_lines(), 3u);
}

// Buffers handed back by one merge and written into by the next keep
// nothing of the first: the next merge reads as a fresh one does, whether a
// buffer is larger than its new text (stale bytes past the end) or smaller.
TEST(ExpositionMergerTest, ReusedBuffersGiveWhatFreshOnesGive) {
  const std::string big = "# TYPE m gauge\nm{a=\"1\"} 1\nm{a=\"2\"} 2\nm{a=\"3\"} 3\n# TYPE n gauge\nn 4\n";
  const std::string small = "# TYPE m gauge\nm 5\n";
  const std::string other = "# TYPE o counter\no{b=\"x\"} 6\no{b=\"y\"} 7\no{b=\"z\"} 8\no{b=\"w\"} 9\n";
  // Takes the buffers by value and pops them from the back, so a text beyond the supply of buffers
  // gets an empty string; ReleaseStorage, called after Finish, returns the buffers the parts used.
  auto merge = [](const std::vector<std::string>& texts, std::vector<std::string> storage) {
    ExpositionMerger merger;
    for (size_t k = 0; k < texts.size(); ++k) {
      std::string buffer;
      if (!storage.empty()) {
        buffer = std::move(storage.back());
        storage.pop_back();
      }
      merger.Add(ExpositionPart(texts[k], "k" + std::to_string(k), std::move(buffer)));
    }
    std::pair<std::string, std::vector<std::string>> out{merger.Finish(), {}};
    out.second = merger.ReleaseStorage();
    return out;
  };
  const auto first = merge({big, big}, {});
  ASSERT_EQ(first.second.size(), 2u);
  // Four texts against two buffers: two parts reuse buffers and two start empty, and the invalid
  // line "m 1x" must be dropped the same way in each run.
  const std::vector<std::string> second_texts = {small, other, "m 1x\n", big};
  const std::string fresh = merge(second_texts, {}).first;
  // Stale contents in the buffers handed over, beyond what a clear leaves.
  std::vector<std::string> stale = first.second;
  // Filling each buffer to its full capacity with '#' leaves bytes that would read as comment
  // lines if the merger read past the new text's end.
  for (auto& buffer : stale) buffer.assign(buffer.capacity(), '#');
  EXPECT_EQ(merge(second_texts, first.second).first, fresh);
  EXPECT_EQ(merge(second_texts, stale).first, fresh);
  // small is text 0, so its sample carries k0.
  EXPECT_THAT(fresh, HasSubstr("m{instance_name=\"k0\"} 5\n"));
}

// A merged text of many megabytes (written into memory asked for as huge
// pages) holds every sample once, in order.
TEST(ExpositionMergerTest, LargeMergeKeepsEverySample) {
  // 300 keepers of 400 samples, each line about 70 to 80 bytes with its label, give roughly 9 MB,
  // well past the 4 MB floor asserted below.
  constexpr int kKeepers = 300;
  constexpr int kSeries = 400;
  ExpositionMerger merger;
  for (int k = 0; k < kKeepers; ++k) {
    std::string text = "# TYPE big gauge\n";
    for (int i = 0; i < kSeries; ++i) {
      text += "big{series=\"" + std::to_string(i) + "\",padding=\"" + std::string(20, 'p') + "\"} " +
              std::to_string(k) + "\n";
    }
    merger.AddKeeper(text, "keeper" + std::to_string(k));
  }
  const std::string merged = merger.Finish();
  ASSERT_GT(merged.size(), size_t{4} << 20);
  // One line per sample plus the single shared TYPE line gives 300 × 400 + 1 = 120001 line feeds.
  EXPECT_EQ(Count(merged, "\n"), size_t{kKeepers} * kSeries + 1);
  // rfind from position 0 can only match at the start, so this checks that the text opens with the
  // TYPE line and then keeper 0's first series.
  EXPECT_EQ(merged.rfind("# TYPE big gauge\nbig{series=\"0\",", 0), 0u);
  const std::string last = "big{series=\"" + std::to_string(kSeries - 1) + "\",padding=\"" + std::string(20, 'p') +
                           "\",instance_name=\"keeper" + std::to_string(kKeepers - 1) + "\"} " +
                           std::to_string(kKeepers - 1) + "\n";
  // The text ends with keeper 299's series 399, so keepers follow in the order they were added and
  // series in their own order.
  EXPECT_EQ(merged.substr(merged.size() - last.size()), last);
  EXPECT_EQ(merger.dropped_lines(), 0u);
}

}  // namespace
}  // namespace embedded_metrics
}  // namespace mirafs
