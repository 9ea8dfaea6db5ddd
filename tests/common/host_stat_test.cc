/*
 * Tests the host and process statistics readers against a fake system tree. The fixture points the
 * system root at a temporary directory, so SystemPath maps each absolute path under it, and Put
 * writes fake /proc and /sys files there before GetPodMemLimit, GetProcessStat or GetThreadStat
 * read them. TearDown clears the root again. HostStatRealTest uses no fixture, so it reads the
 * live host, this process and the kernel version that uname reports.
 */
#include "common/host_stat.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// The cgroup v1 and v2 memory limit files, which the table below reads in that order. Both are
// written through Put, so they land under the temporary root.
constexpr char kV1[] = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
constexpr char kV2[] = "/sys/fs/cgroup/memory.max";

// Points the system root at a temporary tree for the life of the fixture.
class HostStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before the root is set if the temporary directory could not be made, so no read goes
    // to a path that does not exist.
    ASSERT_TRUE(dir_.ok());
    SetSystemRoot(dir_.path());
  }
  // An empty root restores real paths for any test that runs afterwards.
  void TearDown() override { SetSystemRoot(""); }

  // Writes content where the readers will look for it: system_path under the temporary root.
  void Put(const char* system_path, const std::string& content) {
    ASSERT_TRUE(WriteFile(SystemPath(system_path), content));
  }

  TempDir dir_;
};

TEST_F(HostStatTest, SystemPathIsUnderTheRoot) {
  // With a root set, the absolute path is appended to the root directory. With an empty root it
  // comes back unchanged.
  EXPECT_EQ(SystemPath("/proc/mounts"), dir_.path().string() + "/proc/mounts");
  SetSystemRoot("");
  EXPECT_EQ(SystemPath("/proc/mounts"), "/proc/mounts");
}

TEST_F(HostStatTest, PodMemLimitTable) {
  struct Case {
    const char* name;
    std::optional<std::string> v1;
    std::optional<std::string> v2;
    uint64_t limit;
  };
  // If the v1 value is missing, empty, zero, max, not a number, or too large for 64 bits, the
  // reader falls through to v2. The v2 value gives 0 in the same cases, and 0 means no limit was
  // found. A trailing newline is optional and leading blanks are skipped. The large v1 value for
  // no limit is returned as read.
  const Case cases[] = {
      {"v1 number", "1073741824\n", "2048\n", 1073741824},
      {"v1 zero falls to v2", "0\n", "2048\n", 2048},
      {"v1 max falls to v2", "max\n", "4096", 4096},
      {"v2 max", "max\n", "max\n", 0},
      {"v1 missing", std::nullopt, "536870912\n", 536870912},
      {"v1 empty", "", "77", 77},
      {"v1 junk falls to v2", "12abc\n", "99\n", 99},
      {"v2 junk", std::nullopt, "12abc\n", 0},
      {"v2 overflow", std::nullopt, "18446744073709551616\n", 0},
      {"v1 overflow falls to v2", "99999999999999999999\n", "5", 5},
      {"v2 zero", std::nullopt, "0\n", 0},
      {"v1 unlimited as read", "9223372036854771712\n", std::nullopt, 9223372036854771712ULL},
      {"v1 leading blanks", "  123\n", std::nullopt, 123},
      {"nothing at all", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the limit files left by the previous case. The error_code overload keeps the first
    // pass, when nothing exists yet, from throwing.
    std::filesystem::remove_all(dir_.path() / "sys", ec);
    if (c.v1) Put(kV1, *c.v1);
    if (c.v2) Put(kV2, *c.v2);
    EXPECT_EQ(GetPodMemLimit(), c.limit) << c.name;
  }
}

TEST_F(HostStatTest, ProcessStatFromFakeFile) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  // Fields are split on blanks. utime 150 plus stime 50 gives cpu_ticks 200. vsize is already in
  // bytes, while rss 2560 is a page count that gets multiplied by the page size.
  Put("/proc/self/stat",
      "4242 (mountwarden) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 9 0 "
      "1234 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
  ProcessStat stat;
  GetProcessStat(&stat);
  EXPECT_EQ(stat.vsize_bytes, 104857600u);
  EXPECT_EQ(stat.rss_bytes, 2560 * page);
  EXPECT_EQ(stat.cpu_ticks, 200);

  ThreadStat thread;
  // Read as a thread's stat, the same file gives the name without its parentheses.
  GetThreadStat(SystemPath("/proc/self/stat").string(), &thread);
  EXPECT_EQ(thread.name, "mountwarden");
}

TEST_F(HostStatTest, ThreadStatEdgeCases) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  const auto file = dir_.path() / "stat";
  ThreadStat stat;

  // A name with a blank is two tokens: every later field moves one place.
  // Meant: utime 7, stime 3, vsize 11, rss 12.
  ASSERT_TRUE(WriteFile(file, "1 (a b) S 1 1 1 0 -1 0 0 0 0 0 7 3 0 0 0 0 0 0 0 11 12\n"));
  // The shift puts 0 and 7 at the utime and stime positions, 0 at vsize and 11 at rss, which is
  // why the test expects these values.
  GetThreadStat(file.string(), &stat);
  EXPECT_EQ(stat.name, "a");
  EXPECT_EQ(stat.cpu_ticks, 0 + 7);
  EXPECT_EQ(stat.vsize_bytes, 0u);
  EXPECT_EQ(stat.rss_bytes, 11 * page);

  // A short file: what was not read stays zero.
  ASSERT_TRUE(WriteFile(file, "1 (x) S 1 1 1 0 -1 0 0 0 0 0 5\n"));
  // The previous call left rss at 11 pages, so the zeros here show that the stat is reset before
  // each read.
  GetThreadStat(file.string(), &stat);
  EXPECT_EQ(stat.name, "x");
  EXPECT_EQ(stat.cpu_ticks, 5);
  EXPECT_EQ(stat.vsize_bytes, 0u);
  EXPECT_EQ(stat.rss_bytes, 0);

  // A field that is not a number stops the reading there.
  ASSERT_TRUE(WriteFile(file, "1 (y) S 1 1 1 0 -1 0 0 0 0 0 5 oops 0 0 0 0 0 0 0 0 9 9\n"));
  // utime 5 is kept. Reading stops at oops, so stime and every later field stay unread.
  GetThreadStat(file.string(), &stat);
  EXPECT_EQ(stat.cpu_ticks, 5);
  EXPECT_EQ(stat.vsize_bytes, 0u);

  // Huge values saturate instead of overflowing.
  ASSERT_TRUE(WriteFile(file,
                        "1 () S 1 1 1 0 -1 0 0 0 0 0 9223372036854775807 9 0 0 0 0 0 0 0 "
                        "1 9223372036854775807\n"));
  // cpu_ticks (max plus 9) and rss (max times the page size) both clamp at the int64 maximum. A
  // name made of just two parentheses is kept as it stands.
  GetThreadStat(file.string(), &stat);
  EXPECT_EQ(stat.name, "()");
  EXPECT_EQ(stat.cpu_ticks, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(stat.rss_bytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(stat.vsize_bytes, 1u);
}

// The fixture's tree is empty, so there is no /proc/self/stat, and the fields set beforehand come
// back as zero.
TEST_F(HostStatTest, MissingStatFileGivesZeros) {
  ProcessStat stat;
  stat.vsize_bytes = 1;
  stat.rss_bytes = 2;
  stat.cpu_ticks = 3;
  GetProcessStat(&stat);
  EXPECT_EQ(stat.vsize_bytes, 0u);
  EXPECT_EQ(stat.rss_bytes, 0);
  EXPECT_EQ(stat.cpu_ticks, 0);
}

TEST(HostStatRealTest, ReadsThisHostAndProcess) {
  HostStat host;
  GetHostStat(&host);
  EXPECT_GT(host.phys_pages, 0u);
  EXPECT_EQ(host.page_size, sysconf(_SC_PAGESIZE));
  EXPECT_GT(host.clock_ticks, 0);
  EXPECT_EQ(host.nprocs_conf, get_nprocs_conf());
  EXPECT_GE(host.nprocs_conf, host.nprocs);
  EXPECT_GT(host.nprocs, 0);

  ProcessStat process;
  GetProcessStat(&process);
  EXPECT_GT(process.vsize_bytes, 0u);
  EXPECT_GT(process.rss_bytes, 0);

  CommandResult uname = RunCommand("/bin/uname", {"-r"});
  ASSERT_EQ(uname.exit_code, 0);
  // The kernel version has no trailing newline, but uname's output ends with one.
  EXPECT_EQ(GetKernelVersion() + "\n", uname.output);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
