/*
 * Checks ParsePoolConfigs, which reads four comma-separated "combination=unsigned" maps (process
 * counts, affinity soft limits, daemon memory and pool memory caps) into a PoolConfigs map keyed
 * by combination. A good set of maps gives one PoolConfig per combination. A refused set returns
 * false, leaves the caller's map unchanged and logs exactly one "pool_config_error=invalid_config"
 * line naming the field, the reason and the combination, which is empty when no key could be read.
 */
#include "mountwarden/pool_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace mirafs {
namespace mountwarden {
namespace {

using testing_support::LogCapture;

// Well-formed defaults naming the same two combinations; each refusal case swaps one or two of
// them for a bad map.
const char kCounts[] = "nevo=10,obx=10";
const char kLimits[] = "nevo=300,obx=300";
const char kDaemonMemory[] = "nevo=0,obx=0";
const char kPoolMemory[] = "nevo=107374182400,obx=107374182400";

// Compares field by field so a whole parsed config can be checked in one expectation; the brace
// order used below follows these fields.
bool operator==(const PoolConfig& a, const PoolConfig& b) {
  return a.process_count == b.process_count && a.affinity_soft_limit == b.affinity_soft_limit &&
         a.daemon_memory_max_bytes == b.daemon_memory_max_bytes && a.pool_memory_max_bytes == b.pool_memory_max_bytes;
}

TEST(PoolConfigTest, DefaultsGiveTwoCombinations) {
  PoolConfigs configs;
  ASSERT_TRUE(ParsePoolConfigs(kCounts, kLimits, kDaemonMemory, kPoolMemory, &configs));
  // The 107374182400 here is copied from kPoolMemory, so both combinations must carry it
  // unchanged.
  const PoolConfig expected{10, 300, 0, 107374182400ull};
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_TRUE(configs.at("nevo") == expected);
  EXPECT_TRUE(configs.at("obx") == expected);
}

TEST(PoolConfigTest, OneCombinationAloneAndEdgeValues) {
  PoolConfigs configs;
  // Leading zeros are accepted ("007" becomes 7), and 18446744073709551615, the largest uint64,
  // fits; the "one past the top" case shows its successor overflowing.
  ASSERT_TRUE(ParsePoolConfigs("nevo=007", "nevo=18446744073709551615", "nevo=0", "nevo=0", &configs));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_TRUE(configs.at("nevo") == (PoolConfig{7, 18446744073709551615ull, 0, 0}));
}

// Each case must be refused without touching the output map and with exactly one error line.
TEST(PoolConfigTest, RefusesWithOneLineAndKeepsTheOldMap) {
  struct Case {
    const char* what;
    std::string counts, limits, daemon_memory, pool_memory;
    std::string line;  // after "pool_config_error=invalid_config "
  };
  // The counts map sets the key set: in "unexpected limit" the limits name obx while counts name
  // only nevo, so the limit field is blamed for obx. "Overflow before the letter" reports overflow
  // rather than non_uint, so the overflow is found before the trailing "a" is reached. Keys are
  // matched exactly, so "Nevo" and " nevo" are unknown. Counts accept 1 through 4096, and a limit
  // of 0 is out of range.
  const Case cases[] = {
      {"empty", "", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=empty_map combination="},
      {"trailing comma", "nevo=10,", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=trailing_comma combination="},
      {"leading comma", ",nevo=10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=invalid_entry combination="},
      {"two commas", "nevo=10,,obx=10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=invalid_entry combination="},
      {"no equals", "nevo", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=invalid_entry combination="},
      {"equals first", "=10", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=invalid_entry combination="},
      {"equals last", "nevo=", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=invalid_entry combination="},
      {"two equals", "nevo=1=2", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=invalid_entry combination="},
      {"key case", "Nevo=10", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=unknown_key combination="},
      {"blank before key", " nevo=10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=unknown_key combination="},
      {"other backend", "nas=10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=unknown_key combination="},
      {"sign", "nevo=+10", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=non_uint combination=nevo"},
      {"blank in value", "nevo= 10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=non_uint combination=nevo"},
      {"hex", "nevo=0x10", kLimits, kDaemonMemory, kPoolMemory, "field=process_counts reason=non_uint combination=nevo"},
      {"decimal point", "nevo=1.5", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=non_uint combination=nevo"},
      {"one past the top", "nevo=10", "nevo=18446744073709551616", kDaemonMemory, kPoolMemory,
       "field=affinity_soft_limits reason=overflow combination=nevo"},
      {"overflow before the letter", "nevo=99999999999999999999a", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=overflow combination=nevo"},
      {"duplicate", "nevo=1,nevo=2", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=duplicate_key combination=nevo"},
      {"missing limit", kCounts, "nevo=300", kDaemonMemory, kPoolMemory,
       "field=affinity_soft_limits reason=missing_key combination=obx"},
      {"unexpected limit", "nevo=10", kLimits, "nevo=0", "nevo=0",
       "field=affinity_soft_limits reason=unexpected_key combination=obx"},
      {"missing daemon memory", kCounts, kLimits, "obx=0", kPoolMemory,
       "field=daemon_memory_max_bytes reason=missing_key combination=nevo"},
      {"unexpected pool memory", "obx=1", "obx=1", "obx=0", kPoolMemory,
       "field=pool_memory_max_bytes reason=unexpected_key combination=nevo"},
      {"zero count", "nevo=0,obx=10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=out_of_range combination=nevo"},
      {"count beyond the slot cap", "nevo=4097,obx=10", kLimits, kDaemonMemory, kPoolMemory,
       "field=process_counts reason=out_of_range combination=nevo"},
      {"zero limit", kCounts, "nevo=300,obx=0", kDaemonMemory, kPoolMemory,
       "field=affinity_soft_limits reason=out_of_range combination=obx"},
      {"bad memory map", kCounts, kLimits, kDaemonMemory, "nevo=1,obx=x",
       "field=pool_memory_max_bytes reason=non_uint combination=obx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The pre-filled "old" entry must still be the only one afterwards, showing the map is written
    // only once every field has passed.
    PoolConfigs configs{{"old", PoolConfig{1, 1, 1, 1}}};
    EXPECT_FALSE(ParsePoolConfigs(c.counts, c.limits, c.daemon_memory, c.pool_memory, &configs));
    EXPECT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs.count("old"), 1u);
    // Only lines holding "pool_config_error=" are gathered, so other log output cannot change the
    // count of one.
    const auto lines = log.Matching("pool_config_error=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "pool_config_error=invalid_config " + c.line);
  }
}

// A null output pointer is refused with its own field and reason, and an empty combination, even
// when all four maps are good.
TEST(PoolConfigTest, NullOutputIsRefused) {
  LogCapture log;
  EXPECT_FALSE(ParsePoolConfigs(kCounts, kLimits, kDaemonMemory, kPoolMemory, nullptr));
  EXPECT_THAT(log.Matching("pool_config_error="),
              testing::ElementsAre("pool_config_error=invalid_config field=configs reason=null_output combination="));
}

// 4096 is the largest count accepted; 4097 is refused as out_of_range in the table above.
TEST(PoolConfigTest, CountAtTheSlotCapIsAccepted) {
  PoolConfigs configs;
  EXPECT_TRUE(ParsePoolConfigs("nevo=4096", "nevo=1", "nevo=0", "nevo=0", &configs));
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
