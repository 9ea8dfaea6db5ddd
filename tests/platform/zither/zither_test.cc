/*
 * Tests a byte view that stays within its given length and accepts null input, and a clock that
 * reads nanoseconds since the epoch and whose source a test can replace and restore.
 */
#include <gtest/gtest.h>

#include <string>

#include "zither/slice.h"
#include "zither/time.h"

namespace {

TEST(SliceTest, NeverReadsPastItsLength) {
  const char buffer[] = {'a', 'b', 'c', 'd'};  // no terminating NUL
  zither::Slice s(buffer, 2);
  EXPECT_EQ(s.ToString(), "ab");
  EXPECT_EQ(s[1], 'b');
  // Indexing at or past size() gives '\0' and never reads on into buffer, whose next byte is 'c'.
  EXPECT_EQ(s[2], '\0');  // beyond the view, not buffer[2]
  // Removing more than the size, 5 from 2, leaves an empty view.
  s.remove_prefix(5);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(zither::Slice(nullptr).size(), 0u);
  EXPECT_EQ(zither::Slice(nullptr, 7).size(), 0u);
  std::string with_nul("x\0y", 3);
  EXPECT_EQ(zither::Slice(with_nul).size(), 3u);
  EXPECT_EQ(zither::Slice("xy"), zither::Slice(std::string("xy")));
  EXPECT_TRUE(zither::Slice("abc").starts_with("ab"));
}

int64_t FixedNow() { return 1234567890123456789LL; }

TEST(TimeTest, NowIsNanosecondsSinceTheEpochAndReplaceable) {
  const int64_t now = zither::Time::Now().ToNanoseconds();
  EXPECT_GT(now, 1600000000LL * 1000000000LL);
  EXPECT_EQ(zither::Time::Now().ToMilliseconds(), zither::Time::Now().ToNanoseconds() / 1000000);
  // Now() reports the installed function's value until a null source restores the system clock;
  // 1234567890123456789 ns truncates to 1234567890 s.
  zither::SetTimeSourceForTest(&FixedNow);
  EXPECT_EQ(zither::Time::Now().ToNanoseconds(), FixedNow());
  EXPECT_EQ(zither::Time::Now().ToSeconds(), 1234567890);
  zither::SetTimeSourceForTest(nullptr);
  EXPECT_NE(zither::Time::Now().ToNanoseconds(), FixedNow());
  EXPECT_EQ((zither::Time::FromSeconds(2) - zither::Time::FromMilliseconds(500)).ToMilliseconds(), 1500);
}

}  // namespace
