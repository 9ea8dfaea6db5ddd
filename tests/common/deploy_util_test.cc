/*
 * Checks how the persist folder is derived and how NAS volume strings are read. Without mount info
 * the persist folder is the shm folder under the work-dir flag. With mount info, a persist_dir=
 * option in the opts string is returned exactly as written. The file also checks IsKeskNasDomain
 * against a fixed suffix, and how ParseNasVolumeInfo splits a volume string into domain and
 * subpath, with kInvalidArgument when the domain is empty.
 */
#include "common/deploy_util.h"

#include <string>

#include <gtest/gtest.h>

#include "common/common_flags.h"

namespace mirafs {
namespace common {
namespace {

// Fixture that points FLAGS_common_work_dir at a known folder for each test and restores the
// previous value afterwards, so expected paths can be written literally and no other test sees the
// change.
class PersistDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = FLAGS_common_work_dir;
    FLAGS_common_work_dir = "/opt/tmp/quarn/";
  }
  void TearDown() override { FLAGS_common_work_dir = saved_; }

 private:
  std::string saved_;
};

TEST_F(PersistDirTest, DefaultFolderFollowsTheWorkDir) {
  EXPECT_EQ(GetPersistDir(), std::filesystem::path("/opt/tmp/quarn/shm"));
  // The flag is read on every call, not cached, so changing it between calls changes the result.
  FLAGS_common_work_dir = "/w";
  EXPECT_EQ(GetPersistDir(), std::filesystem::path("/w/shm"));
}

TEST_F(PersistDirTest, MountOptionValueIsReturnedUnchanged) {
  struct Case {
    const char* opts;  // nullptr: field unset
    const char* want;
  };
  // Unset opts, or opts without persist_dir, fall back to the default. An empty value after
  // persist_dir= gives an empty path, not the default. Relative values and .. segments come back
  // without normalisation.
  const Case cases[] = {
      {nullptr, "/opt/tmp/quarn/shm"},
      {"ro,size=1", "/opt/tmp/quarn/shm"},
      {"persist_dir=/opt/tmp/quarn/shm/p,ro", "/opt/tmp/quarn/shm/p"},
      {"rw,persist_dir=/opt/tmp/quarn/shm/a/b", "/opt/tmp/quarn/shm/a/b"},
      {"xpersist_dir=/a", "/a"},
      {"persist_dir=/opt/tmp/quarn/shm/a/../b", "/opt/tmp/quarn/shm/a/../b"},
      {"ro,persist_dir=", ""},
      {"persist_dir=,ro", ""},
      // The value replaces the persist folder; it is not joined to it.
      {"persist_dir=/data/p,ro", "/data/p"},
      {"persist_dir=p1", "p1"},
      {"persist_dir=../x", "../x"},
  };
  for (const auto& c : cases) {
    proto::MountInfo info;
    // Leaving opts unset, rather than setting it to an empty string, covers the case of a field
    // that is missing.
    if (c.opts != nullptr) info.set_opts(c.opts);
    EXPECT_EQ(GetPersistDir(info), std::filesystem::path(c.want)) << (c.opts ? c.opts : "<unset>");
  }
}

// A std::string copy of the suffix constant, so cases can build host names with operator+.
const std::string kSuffix(kKeskNasDomainSuffix);

TEST(NasVolumeTest, SuffixIsFourteenCharactersWithLeadingDot) {
  EXPECT_EQ(kKeskNasDomainSuffix.size(), 14u);
  EXPECT_EQ(kKeskNasDomainSuffix.front(), '.');
}

TEST(NasVolumeTest, KeskNasDomainNeedsTwoLabelsBeforeTheSuffix) {
  struct Case {
    std::string host;
    bool want;
  };
  // A host needs at least two non-empty labels before the suffix and must end exactly with it. "a"
  // + suffix has one label and fails; "a.b" + suffix passes; a trailing dot or any extra character
  // after the suffix fails.
  const Case cases[] = {
      {"", false},
      {kSuffix, false},
      {kSuffix.substr(1), false},
      {"a" + kSuffix, false},
      {"a.b" + kSuffix, true},
      {"x1.y-2.z" + kSuffix, true},
      {"a..b" + kSuffix, false},
      {".a.b" + kSuffix, false},
      {"a.b" + kSuffix + ".", false},
      {"a/b.c" + kSuffix, false},
      {"a.b" + kSuffix + "x", false},
      {"a.b.example.com", false},
      {"a:b.c" + kSuffix, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKeskNasDomain(c.host), c.want) << c.host;
}

TEST(NasVolumeTest, ParsesDomainAndSubpath) {
  const std::string nas = "a.b" + kSuffix;
  struct Case {
    std::string volume;
    bool ok;
    std::string domain;
    std::string subpath;
  };
  // A subpath without a leading slash gets one, and an empty or missing subpath becomes "/". The
  // cases show that when the text up to the last colon is itself a NAS domain, as with "a:b.c" +
  // suffix, all of it becomes the domain. Otherwise the split is at the first colon, so "a:x" +
  // suffix + ":/p" gives domain "a".
  const Case cases[] = {
      {nas + ":/a/b", true, nas, "/a/b"},
      {nas + ":a/b", true, nas, "/a/b"},
      {nas + ":", true, nas, "/"},
      {nas, true, nas, "/"},
      {nas + "://x//", true, nas, "//x//"},
      {nas + ":/p:q", true, nas, "/p:q"},
      {"host:/x", true, "host", "/x"},
      {"host", true, "host", "/"},
      {"host:", true, "host", "/"},
      {"host:x/../y", true, "host", "/x/../y"},
      {"a:b.c" + kSuffix + ":/p", true, "a:b.c" + kSuffix, "/p"},
      // A suffix that does not end the domain, or a single label, is no NAS domain.
      {"a" + kSuffix + ":/p", true, "a" + kSuffix, "/p"},
      {"a:x" + kSuffix + ":/p", true, "a", "/x" + kSuffix + ":/p"},
      {nas + "x:/p", true, nas + "x", "/p"},
      {"", false, "", "/"},
      {":/x", false, "", "/"},
      {":", false, "", "/"},
  };
  for (const auto& c : cases) {
    // The info is checked even on failure: a failed parse is expected to carry an empty domain and
    // the default "/" subpath.
    const auto [error, info] = ParseNasVolumeInfo(c.volume);
    EXPECT_EQ(error.IsOk(), c.ok) << c.volume;
    if (!c.ok) {
      EXPECT_EQ(error, Error::kInvalidArgument) << c.volume;
    }
    EXPECT_EQ(info.domain, c.domain) << c.volume;
    EXPECT_EQ(info.subpath, c.subpath) << c.volume;
  }
}

}  // namespace
}  // namespace common
}  // namespace mirafs
