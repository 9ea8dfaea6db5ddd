/*
 * Checks two parsers of the pool inventory. MatchUnitFileName splits a unit file name of the form
 * mountkeeper_<combination>-<index>_<number>.service into no match, a valid index or an invalid
 * one with an error. ParseLegacyManifest reads a JSON list of instances into entries in their
 * listed order. It rewrites each work folder to its lexical normal form and refuses the whole
 * manifest when any member breaks a rule. Each test is table driven, and SCOPED_TRACE names the
 * failing case.
 */
#include "mountwarden/pool_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirafs {
namespace mountwarden {
namespace {

// Only the index between the dash and the underscore is returned. The number after the underscore
// must be present but is not returned. The combination must equal the given one, and nothing may
// come before or after the name. The dot before service is taken literally.
TEST(PoolInventoryTest, UnitFileNames) {
  struct Case {
    const char* what;
    std::string combination;
    std::string name;
    UnitFileMatch::Kind kind;
    uint64_t index;
  };
  const Case cases[] = {
      {"plain", "nevo", "mountkeeper_nevo-12_1.service", UnitFileMatch::kIndex, 12},
      {"leading zeros", "nevo", "mountkeeper_nevo-003_0.service", UnitFileMatch::kIndex, 3},
      {"other combination", "obx", "mountkeeper_nevo-3_1.service", UnitFileMatch::kNoMatch, 0},
      {"prefix before", "nevo", "xmountkeeper_nevo-3_1.service", UnitFileMatch::kNoMatch, 0},
      {"suffix after", "nevo", "mountkeeper_nevo-3_1.service.bak", UnitFileMatch::kNoMatch, 0},
      {"no second number", "nevo", "mountkeeper_nevo-3.service", UnitFileMatch::kNoMatch, 0},
      {"empty second number", "nevo", "mountkeeper_nevo-3_.service", UnitFileMatch::kNoMatch, 0},
      {"no index", "nevo", "mountkeeper_nevo-_1.service", UnitFileMatch::kNoMatch, 0},
      {"sign", "nevo", "mountkeeper_nevo-+3_1.service", UnitFileMatch::kNoMatch, 0},
      {"dot not escaped", "nevo", "mountkeeper_nevo-3_1xservice", UnitFileMatch::kNoMatch, 0},
      {"at the cap", "nevo", "mountkeeper_nevo-4096_1.service", UnitFileMatch::kIndex, 4096},
      {"above the cap", "nevo", "mountkeeper_nevo-4097_1.service", UnitFileMatch::kInvalid, 0},
      {"huge", "nevo", "mountkeeper_nevo-100000000_1.service", UnitFileMatch::kInvalid, 0},
      {"beyond 64 bits", "nevo", "mountkeeper_nevo-18446744073709551616_1.service", UnitFileMatch::kInvalid, 0},
      {"wrap to zero", "nevo", "mountkeeper_nevo-18446744073709551615_1.service", UnitFileMatch::kInvalid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UnitFileMatch match = MatchUnitFileName(c.combination, c.name);
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.index, c.index);
    // The error text is empty exactly when the kind is not kInvalid, so a plain mismatch carries
    // no error.
    EXPECT_EQ(match.error.empty(), c.kind != UnitFileMatch::kInvalid);
  }
}

// Builds one instance object by plain concatenation, so the arguments must not need JSON escaping.
// The trailing "extra":1 member shows that unknown members are tolerated.
std::string Entry(const std::string& name, const std::string& combination, const std::string& work_dir,
                  const std::string& uds_path) {
  return R"({"process_name":")" + name + R"(","combination":")" + combination + R"(","work_dir":")" + work_dir +
         R"(","uds_path":")" + uds_path + R"(","extra":1})";
}

TEST(PoolInventoryTest, LegacyManifestReadsEntriesInOrder) {
  const LegacyManifest manifest = ParseLegacyManifest(
      R"({"instances":[)" + Entry("old-a", "nevo", "/srv/a", "/srv/a/a.socket") + "," +
      Entry("old_b", "obx", "/srv/b", "/run/b.socket") + "]}");
  ASSERT_TRUE(manifest.ok) << manifest.error;
  ASSERT_EQ(manifest.entries.size(), 2u);
  EXPECT_EQ(manifest.entries[0].process_name, "old-a");
  EXPECT_EQ(manifest.entries[0].combination, "nevo");
  EXPECT_EQ(manifest.entries[0].work_dir, "/srv/a");
  EXPECT_EQ(manifest.entries[0].uds_path, "/srv/a/a.socket");
  EXPECT_EQ(manifest.entries[1].process_name, "old_b");
  // An empty instance list is still a valid manifest.
  EXPECT_TRUE(ParseLegacyManifest(R"({"instances":[]})").ok);
}

// Work folders written by hand keep working in their lexical normal form.
TEST(PoolInventoryTest, LegacyWorkDirIsReadInItsNormalForm) {
  struct Case {
    const char* what;
    std::string work_dir;
    std::string normal;
  };
  // Trailing slashes are dropped, and repeated slashes and "." parts collapse, while the root
  // stays "/". A ".." part is refused instead; see the refusal cases.
  const Case cases[] = {
      {"normal already", "/srv/a", "/srv/a"},
      {"trailing slash", "/srv/a/", "/srv/a"},
      {"several trailing slashes", "/srv/a//", "/srv/a"},
      {"double slash and dot", "/srv//./a", "/srv/a"},
      {"root", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LegacyManifest manifest =
        ParseLegacyManifest("{\"instances\":[" + Entry("old-a", "nevo", c.work_dir, "/srv/a/a.socket") + "]}");
    ASSERT_TRUE(manifest.ok) << manifest.error;
    ASSERT_EQ(manifest.entries.size(), 1u);
    EXPECT_EQ(manifest.entries[0].work_dir, c.normal);
  }
}

TEST(PoolInventoryTest, LegacyManifestRefusals) {
  struct Case {
    const char* what;
    std::string text;
    std::string error_part;
  };
  // Each refusal's error must contain error_part. The empty part in the entry-not-an-object case
  // matches any error, so that case only checks that parsing fails.
  const Case cases[] = {
      {"not json", "instances", "parse error"},
      {"not an object", "[1]", "not a JSON object"},
      {"no instances", "{}", "instances"},
      {"instances not a list", R"({"instances":{}})", "not a list"},
      {"entry not an object", R"({"instances":[1]})", ""},
      {"member missing", R"({"instances":[{"process_name":"a","combination":"nevo","work_dir":"/a"}]})", "uds_path"},
      {"member a number", R"({"instances":[{"process_name":"a","combination":"nevo","work_dir":"/a","uds_path":5}]})",
       "string"},
      {"name with slash", "{\"instances\":[" + Entry("../x", "nevo", "/a", "/a/s") + "]}", "process_name"},
      {"dot dot name", "{\"instances\":[" + Entry("..", "nevo", "/a", "/a/s") + "]}", "process_name"},
      {"long name", "{\"instances\":[" + Entry(std::string(65, 'a'), "nevo", "/a", "/a/s") + "]}", "process_name"},
      {"combination with blank", "{\"instances\":[" + Entry("a", "ne vo", "/a", "/a/s") + "]}", "combination"},
      {"relative work dir", "{\"instances\":[" + Entry("a", "nevo", "a/b", "/a/s") + "]}", "work_dir"},
      {"work dir with dot dot", "{\"instances\":[" + Entry("a", "nevo", "/a/../b", "/a/s") + "]}", "work_dir"},
      {"work dir ending in dot dot", "{\"instances\":[" + Entry("a", "nevo", "/a/b/..", "/a/s") + "]}", "work_dir"},
      {"socket with double slash", "{\"instances\":[" + Entry("a", "nevo", "/a", "/a//s") + "]}", "uds_path"},
      {"empty socket", "{\"instances\":[" + Entry("a", "nevo", "/a", "") + "]}", "uds_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LegacyManifest manifest = ParseLegacyManifest(c.text);
    EXPECT_FALSE(manifest.ok);
    // A refused manifest carries no entries at all.
    EXPECT_TRUE(manifest.entries.empty());
    EXPECT_THAT(manifest.error, testing::HasSubstr(c.error_part));
  }
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
