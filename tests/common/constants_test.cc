/*
 * Pins the shared constants: the metadata base address and the paths that callers join to it by
 * plain concatenation, the table of request stage names, the transport type names, and the forms
 * of the build stamps.
 */
#include "common/constants.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/version.h"

namespace mirafs {
namespace common {
namespace {

TEST(ConstantsTest, MetadataPathsJoinTheBaseAddressAsTheyStand) {
  // A plain HTTP URL of a fixed IPv4 address: no port, no path, no trailing slash.
  EXPECT_TRUE(std::regex_match(kEcsMetaAPIAddress, std::regex(R"(http://\d{1,3}(\.\d{1,3}){3})")))
      << kEcsMetaAPIAddress;
  EXPECT_EQ(kEcsMetaAPIAddress, "http://169.254.169.254");
  // The address and the path are joined with no separator, so the base must not end in '/' and
  // each path must begin with one; the search for "//" starts after the scheme.
  const std::string token_url = kEcsMetaAPIAddress + kEcsTokenPath;
  EXPECT_EQ(token_url.substr(kEcsMetaAPIAddress.size()), "/latest/api/token");
  EXPECT_EQ(token_url.find("//", std::string("http://").size()), std::string::npos) << token_url;
  for (const std::string* path : {&kEcsTokenPath, &kAccountIdKey, &kInstanceIdKey, &kRegionIdKey, &kEcsAssumeRolePath}) {
    EXPECT_EQ(path->front(), '/') << *path;
  }
  EXPECT_EQ(kAccountIdKey, "/latest/owner_account_id");
  EXPECT_EQ(kInstanceIdKey, "/latest/instance_id");
  EXPECT_EQ(kRegionIdKey, "/latest/region_id");
  EXPECT_EQ(kZencaStackCfgPath, "/etc/zencastack/zenca_cfg.json");
  EXPECT_EQ(kZencaStackMetadataAddrKey, "metadataAddr");
  EXPECT_EQ(kNoData, "no_data");
}

TEST(ConstantsTest, StageNamesAndTransportTypes) {
  // The table has exactly 13 entries, with StageReply at index 6.
  ASSERT_EQ(sizeof(RequestStageNames) / sizeof(RequestStageNames[0]), 13u);
  EXPECT_EQ(RequestStageNames[0], "StageInit");
  EXPECT_EQ(RequestStageNames[6], "StageReply");
  EXPECT_EQ(RequestStageNames[12], "StageCallbackOpenFileIdentity");
  EXPECT_EQ(kTransTypeVduse, "vduse");
  EXPECT_EQ(kTransTypeNativeFuse, "native_fuse");
  EXPECT_EQ(kTransTypeVhostUser, "vhost_user");
}

TEST(ConstantsTest, BuildStampsHaveTheirForms) {
  // Four dot-separated numbers, such as 1.2.3.4.
  EXPECT_TRUE(std::regex_match(kReleaseVersion, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << kReleaseVersion;
  EXPECT_TRUE(std::regex_match(kVcsVersion, std::regex("[0-9a-f]{7}"))) << kVcsVersion;
  // Weekday, day, month name, year, a 12-hour time with AM or PM, time zone.
  EXPECT_TRUE(std::regex_match(
      kBuildTime, std::regex(R"([A-Z][a-z]{2} \d{2} [A-Z][a-z]{2} \d{4} (0\d|1[0-2]):\d{2}:\d{2} (AM|PM) [A-Z+\-0-9]+)")))
      << kBuildTime;
  // The builder name only has to be non-empty; its form is not pinned.
  EXPECT_FALSE(kBuilderName.empty());
}

}  // namespace
}  // namespace common
}  // namespace mirafs
