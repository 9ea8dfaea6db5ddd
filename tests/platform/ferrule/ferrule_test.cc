/*
 * Checks two parts of libferrule against fixed expectations: the FUSE opcode table, whose support
 * check and name lookup must agree for every number, and KmodInfo, which scans a module tree under
 * a sysfs root for proxy modules. The fixture points that root at a temporary directory before
 * each test and back at /sys after it. Each test builds the module folders it needs with the tree
 * helpers, then calls Init, sometimes twice, and reads the lists and fields it filled.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ferrule/fuse_opcode.h"
#include "ferrule/kmod_info.h"
#include "tests/support/pelk_tree.h"
#include "tests/support/temp_dir.h"

namespace libferrule {
namespace {

using mirafs::testing_support::AddPelkModule;
using mirafs::testing_support::FakePelkModule;
using mirafs::testing_support::TempDir;
using mirafs::testing_support::WriteFile;

// Each listed opcode must report supported and map to its exact name; the set collected here lets
// the sweep below skip them.
TEST(FuseOpcodeTest, EveryProtocolOperationHasItsName) {
  const struct {
    uint32_t opcode;
    const char* name;
  } cases[] = {{1, "LOOKUP"},        {2, "FORGET"},      {3, "GETATTR"},       {4, "SETATTR"},
               {5, "READLINK"},      {6, "SYMLINK"},     {8, "MKNOD"},         {9, "MKDIR"},
               {10, "UNLINK"},       {11, "RMDIR"},      {12, "RENAME"},       {13, "LINK"},
               {14, "OPEN"},         {15, "READ"},       {16, "WRITE"},        {17, "STATFS"},
               {18, "RELEASE"},      {20, "FSYNC"},      {21, "SETXATTR"},     {22, "GETXATTR"},
               {23, "LISTXATTR"},    {24, "REMOVEXATTR"}, {25, "FLUSH"},       {26, "INIT"},
               {27, "OPENDIR"},      {28, "READDIR"},    {29, "RELEASEDIR"},   {30, "FSYNCDIR"},
               {31, "GETLK"},        {32, "SETLK"},      {33, "SETLKW"},       {34, "ACCESS"},
               {35, "CREATE"},       {36, "INTERRUPT"},  {37, "BMAP"},         {38, "DESTROY"},
               {39, "IOCTL"},        {40, "POLL"},       {41, "NOTIFY_REPLY"}, {42, "BATCH_FORGET"},
               {43, "FALLOCATE"},    {44, "READDIRPLUS"}, {45, "RENAME2"},     {46, "LSEEK"},
               {47, "COPY_FILE_RANGE"}, {48, "SETUPMAPPING"}, {49, "REMOVEMAPPING"}, {50, "SYNCFS"},
               {51, "TMPFILE"},      {52, "STATX"},      {4096, "CUSE_INIT"}};
  std::set<uint32_t> supported;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opcode);
    EXPECT_TRUE(fuse_opcode_is_supported(c.opcode));
    EXPECT_EQ(fuse_opname_of(c.opcode), c.name);
    supported.insert(c.opcode);
  }
  // Every other number of the ranges that matter has a defined, distinct text.
  std::set<std::string> names;
  // Every unlisted number below 5000 must be unsupported and named UNKNOWN_ followed by its
  // decimal value, e.g. 7 gives UNKNOWN_7.
  for (uint32_t opcode = 0; opcode < 5000; ++opcode) {
    if (supported.count(opcode) != 0) continue;
    SCOPED_TRACE(opcode);
    EXPECT_FALSE(fuse_opcode_is_supported(opcode));
    EXPECT_EQ(fuse_opname_of(opcode), "UNKNOWN_" + std::to_string(opcode));
  }
  // Large values up to the top of uint32_t must take the same fallback as the small gaps.
  for (uint32_t opcode : {1048576u, 436207616u, 0xffffffffu}) {
    EXPECT_FALSE(fuse_opcode_is_supported(opcode));
    EXPECT_EQ(fuse_opname_of(opcode), "UNKNOWN_" + std::to_string(opcode));
  }
}

class KmodInfoTest : public ::testing::Test {
 protected:
  // The module folder must exist under the temporary root, or Init would report the
  // unreadable-folder code instead of an empty list.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(sys() / "module");
    SetSysfsRoot(sys().string());
  }
  // Restores the real root so tests after this fixture do not read the temporary tree.
  void TearDown() override { SetSysfsRoot("/sys"); }
  std::filesystem::path sys() const { return dir_ / "sys"; }

  // Keeps list order, so comparisons check both which modules are listed and their newest-first
  // order.
  std::vector<std::string> Names(const KmodInfo& info) {
    std::vector<std::string> names;
    for (const auto& kmod : info.pelk_kmods) names.push_back(kmod->name);
    return names;
  }

  TempDir dir_;
};

TEST_F(KmodInfoTest, NoProxyModuleIsAnEmptyListNotAFailure) {
  std::filesystem::create_directories(sys() / "module/fuse");
  WriteFile(sys() / "module/fuse/refcnt", "4\n");
  KmodInfo info;
  EXPECT_EQ(info.Init(), 0);
  EXPECT_TRUE(info.pelk_kmods.empty());
  EXPECT_TRUE(info.fuse_kmod.loaded);
  EXPECT_EQ(info.fuse_kmod.refcnt, 4);
}

TEST_F(KmodInfoTest, UnreadableModuleFolderIsANegativeCode) {
  SetSysfsRoot((dir_ / "missing").string());
  KmodInfo info;
  EXPECT_EQ(info.Init(), -2);
  EXPECT_TRUE(info.pelk_kmods.empty());
}

// Of these folders, pelk_proxyx and other_module must not be listed at all. The module in the
// going state and the one with no refcnt file must land in unlisted_kmods instead.
TEST_F(KmodInfoTest, ListsLiveProxyModulesNewestFirstWithTheirFields) {
  AddPelkModule(sys(), {"pelk_proxy_3_5_2", 3, "3.5.2"});
  AddPelkModule(sys(), {"pelk_proxy", 1, "3.5.3", 1});
  AddPelkModule(sys(), {"pelk_proxy_3_4_0", 0, "3.4.0"});
  AddPelkModule(sys(), {"pelk_proxy_going", 1, "3.9.9", 0, "going"});
  AddPelkModule(sys(), {"pelk_proxyx", 1, "9.9.9"});    // not a proxy module's name
  AddPelkModule(sys(), {"other_module", 1, "9.9.9"});
  std::filesystem::create_directories(sys() / "module/pelk_proxy_builtin/parameters");  // no use count

  KmodInfo info;
  ASSERT_EQ(info.Init(), 0);
  // Ordered by parsed version: 3.5.3 (30503) before 3.5.2 (30502) before 3.4.0 (30400), whatever
  // the order they were added, and even with a use count of 0.
  EXPECT_EQ(Names(info), (std::vector<std::string>{"pelk_proxy", "pelk_proxy_3_5_2", "pelk_proxy_3_4_0"}));
  const PelkKmod& newest = *info.pelk_kmods[0];
  EXPECT_EQ(newest.refcnt, 1);
  EXPECT_EQ(newest.version, 30503);
  EXPECT_EQ(newest.version_str, "3_5_3");
  EXPECT_EQ(newest.exempt, 1);
  // vduse_dir lies under the same sysfs root, in class/pelk_proxy_vduse.
  EXPECT_EQ(newest.vduse_dir, (sys() / "class/pelk_proxy_vduse").string());
  EXPECT_EQ(info.pelk_kmods[1]->refcnt, 3);
  EXPECT_EQ(info.pelk_kmods[1]->exempt, 0);
  EXPECT_EQ(std::set<std::string>(info.unlisted_kmods.begin(), info.unlisted_kmods.end()),
            (std::set<std::string>{"pelk_proxy_going", "pelk_proxy_builtin"}));
  EXPECT_FALSE(info.fuse_kmod.loaded);

  // Reentrant: a second Init lists the tree as it is now, not twice.
  mirafs::testing_support::RemovePelkModule(sys(), "pelk_proxy_3_4_0");
  // Init rebuilds its lists from scratch: the removed module is gone and nothing is listed twice.
  ASSERT_EQ(info.Init(), 0);
  EXPECT_EQ(Names(info), (std::vector<std::string>{"pelk_proxy", "pelk_proxy_3_5_2"}));
}

// A dotted text of three parts gives major*10000 + minor*100 + patch, e.g. 3.5.3 gives 30503; a
// minor past 99 or too few parts give 0; a plain number is kept, clamped to INT32_MAX. version_str
// swaps dots and dashes for underscores: 3.5.3-rc1 becomes 3_5_3_rc1.
TEST_F(KmodInfoTest, VersionTexts) {
  const struct {
    const char* what;
    const char* text;
    int32_t version;
    const char* version_str;
  } cases[] = {
      {"dotted", "3.5.3", 30503, "3_5_3"},
      {"dotted with a suffix", "3.5.3-rc1", 30503, "3_5_3_rc1"},
      {"plain number", "30000", 30000, "30000"},
      {"two parts", "3.5", 0, "3_5"},
      {"minor out of range", "3.100.0", 0, "3_100_0"},
      {"words", "devel", 0, "devel"},
      {"huge plain number", "99999999999", INT32_MAX, "99999999999"},
      {"negative", "-5", 0, "_5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rewrites the same pelk_proxy folder, so exactly one module is listed per Init.
    AddPelkModule(sys(), {"pelk_proxy", 1, c.text});
    KmodInfo info;
    ASSERT_EQ(info.Init(), 0);
    ASSERT_EQ(info.pelk_kmods.size(), 1u);
    EXPECT_EQ(info.pelk_kmods[0]->version, c.version);
    EXPECT_EQ(info.pelk_kmods[0]->version_str, c.version_str);
  }
  mirafs::testing_support::RemovePelkModule(sys(), "pelk_proxy");
  // With the version file absent, both version fields keep their empty defaults.
  AddPelkModule(sys(), {"pelk_proxy_x", 1, ""});  // no version file
  KmodInfo info;
  ASSERT_EQ(info.Init(), 0);
  ASSERT_EQ(info.pelk_kmods.size(), 1u);
  EXPECT_EQ(info.pelk_kmods[0]->version, 0);
  EXPECT_EQ(info.pelk_kmods[0]->version_str, "");
}

// refcnt is the sysfs count minus the references recorded by AddOwnModuleRefs, floored at 0: 4 - 3
// = 1, then 4 - 8 floors to 0, and after adding -8 the recorded count is 0 again, so the raw 4
// shows.
TEST_F(KmodInfoTest, OwnTracerReferencesDoNotCount) {
  AddPelkModule(sys(), {"pelk_proxy_3_5_2", 4, "3.5.2"});
  AddOwnModuleRefs("pelk_proxy_3_5_2", 3);
  KmodInfo info;
  ASSERT_EQ(info.Init(), 0);
  EXPECT_EQ(info.pelk_kmods[0]->refcnt, 1);  // only our attachments kept it busy
  AddOwnModuleRefs("pelk_proxy_3_5_2", 5);   // never below 0
  ASSERT_EQ(info.Init(), 0);
  EXPECT_EQ(info.pelk_kmods[0]->refcnt, 0);
  AddOwnModuleRefs("pelk_proxy_3_5_2", -8);
  EXPECT_EQ(OwnModuleRefs("pelk_proxy_3_5_2"), 0);
  ASSERT_EQ(info.Init(), 0);
  EXPECT_EQ(info.pelk_kmods[0]->refcnt, 4);
}

// A non-numeric exempt reads as 0, a non-numeric refcnt moves the module to unlisted_kmods, and an
// oversized refcnt clamps to INT32_MAX; pelk_proxy_big, with no version, sorts after pelk_proxy.
TEST_F(KmodInfoTest, MalformedNumbersNeverThrow) {
  AddPelkModule(sys(), {"pelk_proxy", 1, "3.5.3"});
  WriteFile(sys() / "module/pelk_proxy/parameters/version_exempt", "yes\n");
  WriteFile(sys() / "module/pelk_proxy_bad/refcnt", "many\n");
  WriteFile(sys() / "module/pelk_proxy_big/refcnt", "123456789012345\n");
  KmodInfo info;
  ASSERT_EQ(info.Init(), 0);
  ASSERT_EQ(info.pelk_kmods.size(), 2u);
  EXPECT_EQ(info.pelk_kmods[0]->exempt, 0);
  EXPECT_EQ(info.pelk_kmods[1]->name, "pelk_proxy_big");
  EXPECT_EQ(info.pelk_kmods[1]->refcnt, INT32_MAX);
  EXPECT_EQ(info.unlisted_kmods, std::vector<std::string>{"pelk_proxy_bad"});
}

}  // namespace
}  // namespace libferrule
