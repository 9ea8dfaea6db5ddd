/*
 * Drives LogCleaner against real files in a temporary folder: each test makes log files with
 * chosen names, sizes and modification times, runs one pass with RotateOnce or a background thread
 * with Start and Stop, then checks which names remain and which lines LogCapture caught. LogName
 * builds names the cleaner accepts, Make and SetAge age each file back from one instant taken in
 * SetUp, and Left lists what is left at the top of the folder. The fixture sets the global
 * per-severity minimum flag to 1 before each test and restores it afterwards, since several tests
 * change it.
 */
#include "common/log_cleaner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

namespace fs = std::filesystem;
using mirafs::testing_support::LogCapture;
using mirafs::testing_support::TempDir;
using mirafs::testing_support::WriteFile;

const char kProgram[] = "mwprog";
const char kHost[] = "hosta";

std::string LogName(const std::string& severity, int seq, const std::string& host = kHost,
                    const std::string& program = kProgram) {
  char stamp[32];
  // For seq 1 the stamp is "20240101-000001" and the name ends in ".1001", so each seq gives a
  // distinct, well-formed name.
  std::snprintf(stamp, sizeof(stamp), "20240101-%06d", seq);
  return program + "." + host + ".root.log." + severity + "." + stamp + "." + std::to_string(1000 + seq);
}

class LogCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ::clock_gettime(CLOCK_REALTIME, &start_);
    // The flag is process-wide; saving it here and restoring it in TearDown keeps a test that
    // raises or clears it from changing the next test.
    saved_least_ = FLAGS_common_log_cleaner_least_file_num_per_severity;
    FLAGS_common_log_cleaner_least_file_num_per_severity = 1;
  }
  void TearDown() override { FLAGS_common_log_cleaner_least_file_num_per_severity = saved_least_; }

  LogCleaner::Options Opts() const {
    LogCleaner::Options o;
    o.hostname = kHost;
    o.program_name = kProgram;
    o.log_dirs = {tmp_.path().string()};
    return o;
  }

  // Creates `name` in the log folder with `size` bytes (sparse) last written
  // `age_s` seconds ago.
  fs::path Make(const std::string& name, int64_t age_s, off_t size = 10, const fs::path& dir = fs::path()) {
    const fs::path path = (dir.empty() ? tmp_.path() : dir) / name;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    // ftruncate leaves the file sparse, so the half-GiB files of the size test take almost no
    // disk.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    SetAge(path, age_s);
    return path;
  }

  // Ages count back from one instant taken when the test starts, so equal
  // ages give equal times.
  void SetAge(const fs::path& path, int64_t age_s) const {
    struct timespec times[2];
    // Access and modification times both get the same age; with AT_SYMLINK_NOFOLLOW an age given
    // to a link would land on the link itself.
    times[0] = start_;
    times[0].tv_sec -= age_s;
    times[1] = times[0];
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  std::set<std::string> Left() const {
    std::set<std::string> names;
    // Only the top level is listed, so files inside subfolders never show here.
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.insert(e.path().filename().string());
    return names;
  }

  TempDir tmp_;
  LogCapture log_;
  uint64_t saved_least_ = 1;
  struct timespec start_ = {0, 0};
};

TEST_F(LogCleanerTest, RecognisesOnlyThisProgramsLogsOnThisHost) {
  LogCleaner cleaner(Opts());
  struct Case {
    std::string name;
    bool want;
    int severity;
  };
  // Severities map INFO to 0 through FATAL to 3. The fifth name shows that extra dot-separated
  // words around the host still match. Each rejected name differs in one part: host, program, a
  // prefix, a missing or non-digit pid, a malformed stamp, an unknown or lower-case severity, a
  // missing dot or a suffix.
  const Case cases[] = {
      {LogName("INFO", 1), true, 0},
      {LogName("WARNING", 1), true, 1},
      {LogName("ERROR", 1), true, 2},
      {LogName("FATAL", 1), true, 3},
      {"mwprog.x.hosta.y.log.ERROR.20240101-000000.7", true, 2},
      {LogName("ERROR", 1, "hostb"), false, -1},
      {LogName("ERROR", 1, kHost, "other"), false, -1},
      {"other" + LogName("ERROR", 1), false, -1},
      {"mwprog.ERROR", false, -1},
      {"mwprog.INFO", false, -1},
      {"mwprog.hosta.root.log.ERROR.20240101-000000", false, -1},
      {"mwprog.hosta.root.log.ERROR.20240101-000000.", false, -1},
      {"mwprog.hosta.root.log.ERROR.20240101-000000.12x", false, -1},
      {"mwprog.hosta.root.log.ERROR.2024010-000000.1", false, -1},
      {"mwprog.hosta.root.log.ERROR.20240101_000000.1", false, -1},
      {"mwprog.hosta.root.log.DEBUG.20240101-000000.1", false, -1},
      {"mwprog.hosta.root.log.error.20240101-000000.1", false, -1},
      {"mwprog.hosta.root.logERROR.20240101-000000.1", false, -1},
      {"mwprog.hosta.root.log.ERROR.20240101-000000.1.gz", false, -1},
      {"", false, -1},
  };
  for (const auto& c : cases) {
    int severity = -1;
    EXPECT_EQ(cleaner.isGlogLog(c.name, &severity), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(severity, c.severity) << c.name;
    }
  }
  EXPECT_TRUE(cleaner.isGlogLog(LogName("INFO", 1), nullptr));

  // Without a host name, the files of any host count.
  LogCleaner::Options o = Opts();
  o.hostname.clear();
  LogCleaner any_host(o);
  EXPECT_TRUE(any_host.isGlogLog(LogName("ERROR", 1, "hostb"), nullptr));
}

TEST_F(LogCleanerTest, AgeLimitRemovesOldFilesEvenTheLastOfASeverity) {
  const std::string old_info = LogName("INFO", 1), new_info = LogName("INFO", 2), old_error = LogName("ERROR", 3);
  Make(old_info, 7200);
  Make(new_info, 60);
  Make(old_error, 3 * 3600);
  const std::string foreign = LogName("INFO", 9, "hostb");
  Make(foreign, 7200);

  LogCleaner::Options o = Opts();
  // The default hour quota keeps all four files, the foreign one too.
  o.quota_hours = 1051200;
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left().size(), 4u);

  o.quota_hours = 1;
  // With one hour, the 7200 s INFO file and the 10800 s ERROR file go, even though that ERROR file
  // is the last of its severity: the minimum per severity does not shield files from the age
  // limit. The hostb file is not this host's and stays.
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left(), (std::set<std::string>{new_info, foreign}));
  EXPECT_EQ(log_.Count("Delete expired log \"" + (tmp_ / old_error).string() + "\", last_write_time: "), 1u);
}

TEST_F(LogCleanerTest, CountLimitTakesTheOldestOfTheLargestSeverity) {
  // Three INFO and three WARNING files; the tie goes to the lower severity.
  for (int i = 0; i < 3; ++i) {
    Make(LogName("INFO", i), 1000 - i * 100);
    Make(LogName("WARNING", i), 1050 - i * 100);
  }
  LogCleaner::Options o = Opts();
  o.quota_file_num = 4;
  // Six files against a quota of four: both severities hold three, so the tie picks INFO and its
  // oldest (1000 s) goes. Then WARNING holds more and its 1050 s file goes. The older WARNING file
  // did not go first, so the choice is by severity count before age.
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left(), (std::set<std::string>{LogName("INFO", 1), LogName("INFO", 2), LogName("WARNING", 1),
                                           LogName("WARNING", 2)}));
  const auto deletes = log_.Matching("Delete \"");
  ASSERT_EQ(deletes.size(), 2u);
  // "log num: 2" matches the number of that severity's files left after the delete.
  EXPECT_NE(deletes[0].find(LogName("INFO", 0) + "\", size: 10, last_write_time: "), std::string::npos);
  EXPECT_NE(deletes[0].find(", severity: 0, log num: 2"), std::string::npos) << deletes[0];
  EXPECT_NE(deletes[1].find(LogName("WARNING", 0)), std::string::npos);
  EXPECT_NE(deletes[1].find(", severity: 1, log num: 2"), std::string::npos) << deletes[1];
}

TEST_F(LogCleanerTest, NeverTakesASeverityBelowTheMinimum) {
  Make(LogName("INFO", 1), 300);
  Make(LogName("INFO", 2), 200);
  Make(LogName("ERROR", 3), 900);
  LogCleaner::Options o = Opts();
  o.quota_file_num = 1;
  // INFO holds two, so its 300 s file goes. The one INFO and one ERROR left are each at the
  // minimum of 1, so the pass stops above the quota.
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left(), (std::set<std::string>{LogName("INFO", 2), LogName("ERROR", 3)}));
  // 1024 is the default size quota; total_size 20 is the two 10-byte files left.
  EXPECT_EQ(log_.Count("No file can be deleted, quota_size_mib: 1024, quota_file_num: 1, total_size: 20, file_num: 2",
                       google::GLOG_WARNING),
            1u);

  // The minimum is read at each deletion: raising it keeps more files.
  Make(LogName("INFO", 4), 100);
  Make(LogName("INFO", 5), 50);
  FLAGS_common_log_cleaner_least_file_num_per_severity = 2;
  // INFO holds three (200, 100, 50 s) and the minimum is 2, so only the 200 s file goes. ERROR,
  // below the minimum, stays.
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left(), (std::set<std::string>{LogName("INFO", 4), LogName("INFO", 5), LogName("ERROR", 3)}));
  FLAGS_common_log_cleaner_least_file_num_per_severity = 0;
  // With no minimum, files go until the quota of one is met.
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left().size(), 1u);
}

TEST_F(LogCleanerTest, SizeLimitCountsWholeMebibytes) {
  // With the default limit of 1024 MiB, 1025 MiB less one byte stays.
  const off_t limit = 1025ll << 20;
  Make(LogName("INFO", 1), 300, limit / 2);
  Make(LogName("INFO", 2), 200, limit / 2 - 1);
  // The sizes add up to 1025 MiB less one byte, which counts as 1024 whole MiB, not above the
  // limit, so both stay.
  LogCleaner(Opts()).RotateOnce();
  EXPECT_EQ(Left().size(), 2u);

  Make(LogName("INFO", 2), 200, limit / 2);
  // Make truncates the file again to the larger size, giving exactly 1025 MiB, so the older INFO
  // file (300 s) goes.
  LogCleaner(Opts()).RotateOnce();
  EXPECT_EQ(Left(), std::set<std::string>{LogName("INFO", 2)});
}

TEST_F(LogCleanerTest, AmongEqualTimesTheSmallerFileIsOlder) {
  Make(LogName("WARNING", 3), 100, 3 << 20);
  Make(LogName("WARNING", 4), 100, 2 << 20);
  Make(LogName("WARNING", 5), 100, 1 << 20);
  LogCleaner::Options o = Opts();
  o.quota_size_mb = 3;
  // 6 MiB against 3: the 1 MiB file goes first, leaving 5, then the 2 MiB file, leaving 3, which
  // is within the quota.
  LogCleaner(o).RotateOnce();
  EXPECT_EQ(Left(), std::set<std::string>{LogName("WARNING", 3)});
}

TEST_F(LogCleanerTest, TouchesNothingOutsideItsFolder) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  const fs::path target = Make(LogName("INFO", 1), 7200, 10, outside.path());
  const fs::path nested = Make(LogName("INFO", 2), 7200, 10, tmp_ / "sub");
  fs::create_symlink(target, tmp_ / LogName("INFO", 3));
  fs::create_symlink(tmp_ / "missing", tmp_ / LogName("INFO", 4));
  fs::create_symlink(tmp_ / "sub", tmp_ / LogName("INFO", 5));
  fs::create_directories(tmp_ / LogName("INFO", 6));
  SetAge(tmp_ / LogName("INFO", 6), 7200);
  fs::create_symlink(LogName("INFO", 7), tmp_ / "mwprog.INFO");
  Make(LogName("INFO", 7), 60);

  LogCleaner::Options o = Opts();
  o.quota_hours = 1;
  // The INFO_3 link was made just now, so only its target's time can make it old. A dangling link,
  // a link to a folder, a folder with a log name, a file in a subfolder and the current-log link
  // all stay.
  LogCleaner(o).RotateOnce();
  // The link to an old log file goes, what it points to stays.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(nested));
  // symlink_status looks at the link itself, so a link that is gone reads as absent even though
  // its target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / LogName("INFO", 3))));
  EXPECT_EQ(Left(), (std::set<std::string>{"sub", LogName("INFO", 4), LogName("INFO", 5), LogName("INFO", 6),
                                           "mwprog.INFO", LogName("INFO", 7)}));
}

TEST_F(LogCleanerTest, MissingFolderIsLoggedNotFatal) {
  LogCleaner::Options o = Opts();
  o.log_dirs = {(tmp_ / "missing").string(), tmp_.path().string()};
  o.quota_hours = 1;
  Make(LogName("INFO", 1), 7200);
  // The folder that cannot be opened does not stop the pass; the old file in the second folder is
  // still removed.
  LogCleaner(o).RotateOnce();
  EXPECT_TRUE(Left().empty());
  // The first failure of the process is logged, then every tenth.
  EXPECT_EQ(log_.Count("Failed to open log directory " + (tmp_ / "missing").string() +
                           ", error: 2 \"No such file or directory\"",
                       google::GLOG_ERROR),
            1u);
}

// Polls `done` for up to 30 seconds.
template <typename F>
bool WaitFor(F done) {
  // 3000 polls of 10 ms make the 30 seconds; the last check after the loop catches a change in the
  // final sleep.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(LogCleanerTest, ThreadFollowsTheStateDiscipline) {
  LogCleaner::Options o = Opts();
  o.quota_hours = 1;
  o.interval_seconds = 1;
  LogCleaner cleaner(o);
  std::ostringstream addr;
  // The log lines name the cleaner by this pointer text, so the expected strings are built from
  // it.
  addr << static_cast<const void*>(&cleaner);

  // Stopping a cleaner that was never started fails with 1 and a warning naming state kStopped.
  EXPECT_EQ(cleaner.Stop(), 1);
  EXPECT_EQ(log_.Count("Failed to stop LogCleaner@" + addr.str() +
                           ", due to being unable to switch state from Running to Stopping, state: kStopped",
                       google::GLOG_WARNING),
            1u);

  const fs::path first = Make(LogName("INFO", 1), 7200);
  EXPECT_EQ(cleaner.Start(), 0);
  EXPECT_EQ(log_.Count("Succeed to start LogCleaner@" + addr.str()), 1u);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(first); }));
  // A second Start while running fails with 1, and the state stays kRunning.
  EXPECT_EQ(cleaner.Start(), 1);
  EXPECT_EQ(log_.Count("Failed to start LogCleaner@" + addr.str() +
                           ", due to being unable to switch state from Stopped to Running, state: kRunning",
                       google::GLOG_WARNING),
            1u);
  // Later passes follow the interval.
  const fs::path second = Make(LogName("INFO", 2), 7200);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(second); }));

  EXPECT_EQ(cleaner.Stop(), 0);
  EXPECT_EQ(log_.Count("Succeed to stop LogCleaner@" + addr.str()), 1u);
  EXPECT_EQ(log_.Count("LogCleaner@" + addr.str() + ", cleanLoop stopped."), 1u);
  // Counted once: only the first Start has run so far.
  EXPECT_EQ(log_.Count("Begin to start log cleaner, program name: mwprog, host: hosta, log dirs: [ " +
                       tmp_.path().string() + " ]"),
            1u);

  // A stopped cleaner starts again with a fresh thread.
  const fs::path third = Make(LogName("INFO", 3), 7200);
  EXPECT_EQ(cleaner.Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(third); }));
  EXPECT_EQ(cleaner.Stop(), 0);
  // After a successful Stop, a second Stop fails like the first one at the start.
  EXPECT_EQ(cleaner.Stop(), 1);
}

TEST_F(LogCleanerTest, StopEndsALongOrZeroWait) {
  // A zero wait, an hour and the largest value: Stop must end the thread promptly whichever wait
  // it is in.
  for (uint64_t interval : {uint64_t{0}, uint64_t{3600}, ~uint64_t{0}}) {
    LogCleaner::Options o = Opts();
    o.interval_seconds = interval;
    LogCleaner cleaner(o);
    ASSERT_EQ(cleaner.Start(), 0);
    // Waiting for the start line makes Stop meet a thread that is already running.
    EXPECT_TRUE(WaitFor([&] { return log_.Count("Begin to start log cleaner") > 0; }));
    EXPECT_EQ(cleaner.Stop(), 0) << interval;
    // Clearing lets the next round's wait see only its own start line.
    log_.Clear();
  }
  // Destroying a running cleaner stops its thread.
  LogCleaner running(Opts());
  // Left running on purpose: the end of scope destroys it while its thread runs.
  ASSERT_EQ(running.Start(), 0);
}

TEST(LogCleanerFlagsTest, Defaults) {
  // A plain TEST without the fixture, so the flags read here still hold their defaults.
  EXPECT_EQ(FLAGS_common_log_cleaner_interval_seconds, 60u);
  EXPECT_EQ(FLAGS_common_log_cleaner_quota_file_num, 1000u);
  EXPECT_EQ(FLAGS_common_log_cleaner_quota_size_mb, 1024u);
  EXPECT_EQ(FLAGS_common_log_cleaner_quota_hours, 1051200u);
  EXPECT_EQ(FLAGS_common_log_cleaner_least_file_num_per_severity, 1u);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
