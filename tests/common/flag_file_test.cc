// A flag file read the way the flags library reads it, and its lines that
// cannot be applied, said.
#include "common/flag_file.h"

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

// "line:name=value" for each entry, "line:name" without a value.
std::vector<std::string> Shown(const std::vector<FlagFileEntry>& entries) {
  std::vector<std::string> out;
  for (const FlagFileEntry& e : entries) {
    out.push_back(std::to_string(e.line) + ":" + e.name + (e.value ? "=" + *e.value : ""));
  }
  return out;
}

TEST(FlagFileTest, EntriesAreTheFlagLinesForThisProgram) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"an empty file", "", {}},
      {"blank lines and comments", "\n   \n# --x=1\n  # --y=2\n", {}},
      {"one and two dashes", "--a=1\n-b=2\n", {"1:a=1", "2:b=2"}},
      {"leading whitespace, a value to the line's end", "\t  --a= x y \n", {"1:a= x y "}},
      {"no value", "--a\n--noa\n", {"1:a", "2:noa"}},
      {"an empty value and a value holding \"=\"", "--a=\n--b=c=d\n", {"1:a=", "2:b=c=d"}},
      {"line ends of every kind", "--a=1\r\n--b=2\r--c=3\n\n--d=4", {"1:a=1", "2:b=2", "3:c=3", "5:d=4"}},
      {"a section of other programs", "--a=1\nother another\n--b=2\n# x\n--c=3\n", {"1:a=1"}},
      {"a section naming this program", "other mountwarden\n--a=1\n", {"2:a=1"}},
      {"a section by glob", "mount*\n--a=1\n", {"2:a=1"}},
      {"a section by full name", "/usr/bin/mountwarden\n--a=1\n", {"2:a=1"}},
      {"two name lines make one section", "other\nmountwarden\n--a=1\n", {"3:a=1"}},
      {"a section ends at the next name line", "mountwarden\n--a=1\nother\n--b=2\n", {"2:a=1"}},
      {"a lone dash", "-\n--\n", {"1:", "2:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Shown(ReadFlagFileEntries(c.text, "/usr/bin/mountwarden", "mountwarden")), c.entries);
  }
}

// Each line not applied is said once with its file, line and reason; the
// others apply, a flag file it names included.
TEST(FlagFileTest, LinesNotAppliedAreSaidAndTheOthersApply) {
  gflags::FlagSaver saver;
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::filesystem::path nested = dir / "nested.conf";
  ASSERT_TRUE(testing_support::WriteFile(nested, "--common_uds_send_timeout_ms=oops\n--common_uds_recv_timeout_ms=77\n"));
  const std::filesystem::path file = dir / "global.conf";
  ASSERT_TRUE(testing_support::WriteFile(file, "--common_socket_poller_num=abc\n"
                                               "--no_such_flag=1\n"
                                               "--common_socket_poller_num=5\n"
                                               "--flagfile=" + nested.string() + "\n"
                                               "--common_socket_poller_num\n"
                                               "--nocommon_socket_poller_num\n"
                                               "--security_token_flag=secret_access_key=SK\n"));
  const std::string at = "Flag file \"" + file.string() + "\" line ";
  const std::string nested_at = "Flag file \"" + nested.string() + "\" line ";
  EXPECT_EQ(ApplyFlagFileLines(file),
            (std::vector<std::string>{
                at + "1: illegal value 'abc' for int32 flag 'common_socket_poller_num', ignored",
                at + "2: unknown command line flag 'no_such_flag', ignored",
                nested_at + "1: illegal value 'oops' for int32 flag 'common_uds_send_timeout_ms', ignored",
                at + "5: flag 'common_socket_poller_num' is missing its value, ignored",
                at + "6: unknown command line flag 'nocommon_socket_poller_num', ignored",
                at + "7: unknown command line flag 'security_token_flag', ignored",
            }));
  EXPECT_EQ(FLAGS_common_socket_poller_num, 5);
  EXPECT_EQ(FLAGS_common_uds_recv_timeout_ms, 77);
  // A file that cannot be read says nothing here.
  EXPECT_TRUE(ApplyFlagFileLines(dir / "missing.conf").empty());
}

}  // namespace
}  // namespace common
}  // namespace mirafs
