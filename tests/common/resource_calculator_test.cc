/*
 * Checks the free quota helpers of the resource calculator with case tables: grouping served
 * mounts by instance and tag, appending mount options, subtracting and adding quotas, and
 * comparing a quota to a limit. Quotas are compared as short text, where an absent field prints
 * nothing and a present zero still prints.
 */
#include "common/resource_calculator.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/quota_cases.h"

namespace mirafs {
namespace common {
namespace {

using proto::MountInfo;
using proto::ResourceQuota;
using quota_cases::kMax;
using quota_cases::kNone;
using quota_cases::Quota;
using quota_cases::Serve;
using quota_cases::Text;

TEST(ResourceCalculatorHelpersTest, AddMountPointGroupsByInstanceAndTag) {
  MountGrouping grouping;
  for (const auto& [tag, info] : Serve({{"", "nevo", 2}, {"", "nevo", 1}, {"fast", "nevo", 1}, {"x", "obx", 0}})) {
    AddMountPoint(grouping, tag, info);
  }
  ASSERT_EQ(grouping.size(), 2u);
  const auto& nevo = grouping.at("nevo");
  ASSERT_EQ(nevo.size(), 2u);
  // Serve emits one head entry per keeper plus one entry per mount, and an untagged first keeper
  // of an instance is filed under "default".
  EXPECT_EQ(nevo[0].tag, "default");
  EXPECT_EQ(nevo[0].count, 3u);  // the second untagged keeper counts toward the last kind
  EXPECT_EQ(nevo[1].tag, "fast");
  EXPECT_EQ(nevo[1].count, 1u);
  ASSERT_EQ(grouping.at("obx").size(), 1u);
  // A keeper with no mounts still leaves an entry, with count 0 and no quota.
  EXPECT_EQ(grouping.at("obx")[0].count, 0u);
  EXPECT_FALSE(grouping.at("obx")[0].quota.has_value());
  // With entries already there, an untagged keeper counts toward the last one.
  for (const auto& [tag, info] : Serve({{"", "nevo", 2}})) AddMountPoint(grouping, tag, info);
  // nevo's last entry is now "fast" at 1, and the two new mounts raise it to 3.
  EXPECT_EQ(grouping.at("nevo")[1].count, 3u);
}

TEST(ResourceCalculatorHelpersTest, AddMountOpts) {
  struct Case {
    std::optional<std::string> old_opts;
    std::string added;
    std::optional<std::string> result;  // none: still absent
  };
  // An empty addition never creates the field. A trailing comma in the old text is reused rather
  // than doubled, but inner empty items and repeated options are kept as they are.
  const Case cases[] = {
      {std::nullopt, "", std::nullopt}, {std::nullopt, "ro", "ro"},   {"", "ro", "ro"},
      {"rw", "ro", "rw,ro"},            {"rw,", "ro", "rw,ro"},       {"rw", "", "rw"},
      {"a,,", "b,c", "a,,b,c"},         {"rw", "rw", "rw,rw"},
  };
  for (const Case& c : cases) {
    MountInfo info;
    if (c.old_opts) info.set_opts(*c.old_opts);
    AddMountOpts(info, c.added);
    EXPECT_EQ(info.has_opts(), c.result.has_value());
    if (c.result) {
      EXPECT_EQ(info.opts(), *c.result);
    }
  }
}

TEST(ResourceCalculatorHelpersTest, SubQuotaAddQuotaAndFits) {
  struct Case {
    ResourceQuota total, used;
    Error err;
    std::string left;
  };
  // Only fields present in the total are subtracted and kept, so a used cpu of 999 against a
  // memory-only total is ignored. A field used beyond its total gives kResourceLimited and an
  // empty result, while a present zero total stays as it is.
  const Case cases[] = {
      {Quota(100, 10), Quota(40, 3), Error(), "cpu: 7 mem: 60"},
      {Quota(100), Quota(120), Error::kResourceLimited, ""},
      {Quota(100), Quota(40, 999), Error(), "mem: 60"},
      {Quota(kNone, 4), Quota(kNone, 5), Error::kResourceLimited, ""},
      {Quota(kNone), Quota(1, 1), Error(), ""},
      {Quota(0, 0), Quota(kNone), Error(), "cpu: 0 mem: 0"},
  };
  for (const Case& c : cases) {
    auto [err, left] = SubQuota(c.total, c.used);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(Text(left), c.left);
  }

  ResourceQuota sum;
  AddQuota(sum, Quota(kNone, 2));
  EXPECT_EQ(Text(sum), "cpu: 2");
  // Both kMax - 1 plus 5 and 2 plus kMax would overflow.
  AddQuota(sum, Quota(kMax - 1, kMax));
  AddQuota(sum, Quota(5));
  EXPECT_EQ(sum.mem(), kMax);  // saturates instead of wrapping to 3
  EXPECT_EQ(sum.cpu(), kMax);

  // The second argument acts as the limit. Only fields present in both quotas are compared, equal
  // values fit, and a present zero limit rejects any positive use of that field.
  EXPECT_TRUE(QuotaFits(Quota(100, 100), Quota(kNone)));
  EXPECT_TRUE(QuotaFits(Quota(kNone, 7), Quota(0)));
  EXPECT_FALSE(QuotaFits(Quota(1), Quota(0, 9)));
  EXPECT_TRUE(QuotaFits(Quota(10, 5), Quota(10, 5)));
  EXPECT_FALSE(QuotaFits(Quota(10, 6), Quota(10, 5)));
}

}  // namespace
}  // namespace common
}  // namespace mirafs
