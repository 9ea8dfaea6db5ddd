/*
 * Tests the restart diagnosis that tells an out-of-memory kill apart from any other restart.
 * ScanKernelLogForOom gets hand-built kernel-log text and a fixed clock, so each rule about dates,
 * the oom wording and the task and pid markers is checked one case at a time. getProcessRestartMsg
 * then runs fake dmesg scripts written to a temporary directory. Each script checks its own
 * arguments and signal mask, which covers reading the command output, searching PATH and a missing
 * command. The suite pins TZ to UTC before any date is formatted.
 */
#include "common/restart_diag.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

using mirafs::testing_support::LogCapture;
using mirafs::testing_support::TempDir;
using mirafs::testing_support::WriteFile;

// Kernel-log dates are local times: pin the zone so that no daylight saving
// shift falls between formatting and reading them.
class RestartDiagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // Formats t in the local zone, which the suite pinned to UTC. The default format is the one
  // dmesg -T prints, where %e pads a one-digit day with a space. Other formats produce the other
  // date shapes the cases feed to the scanner.
  static std::string Date(std::time_t t, const char* format = "%a %b %e %H:%M:%S %Y") {
    struct tm tm;
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), format, &tm);
    return buf;
  }

  // A line as "dmesg -T" prints the kernel's out-of-memory kill.
  static std::string OomLine(std::time_t t, const std::string& pid = "4242") {
    // The pid appears twice, as "Killed process N" and as "pid=N,", and the line carries
    // "task=mountkeeper,". So with a recent date it holds the oom wording, the task marker and the
    // pid marker.
    return "[" + Date(t) + "] Out of memory: Killed process " + pid +
           " (mountkeeper) total-vm:1kB, oom_memcg=/x,task=mountkeeper,pid=" + pid + ",uid=0\n";
  }
};

TEST_F(RestartDiagTest, ScanTellsOomFromDefault) {
  // A fixed clock makes the 300-second window exact: a kill dated now - 300 counts, one dated now
  // - 301 does not, and one dated after now still counts.
  const std::time_t now = 1700000000;
  // The pid marker must end in a comma, so pid 424 or 42420 does not match the digits of pid=4242.
  const std::string marks = " task=mountkeeper,pid=4242,\n";
  struct Case {
    const char* what;
    std::string log;
    unsigned long pid;
    const char* want;
  };
  // Each case pairs one log with the verdict it must give. Oom wording is matched in any letter
  // case, as "oom", "oom-killer" or "out of memory". The date must sit inside a leading bracket
  // pair in one of the calendar formats; a seconds-since-boot stamp or reversed or missing
  // brackets give "default".
  const Case cases[] = {
      {"recent kill of the pid", OomLine(now - 10), 4242, "oom"},
      {"pid prefix only", OomLine(now - 10), 424, "default"},
      {"longer pid", OomLine(now - 10), 42420, "default"},
      {"301 seconds old", OomLine(now - 301), 4242, "default"},
      {"exactly 300 seconds old", OomLine(now - 300), 4242, "oom"},
      {"dated after now", OomLine(now + 60), 4242, "oom"},
      {"upper-case OOM", "[" + Date(now - 5) + "] OOM" + marks, 4242, "oom"},
      {"oom-killer", "[" + Date(now - 5) + "] invoked oom-killer:" + marks, 4242, "oom"},
      {"out of memory", "[" + Date(now - 5) + "] Out Of Memory" + marks, 4242, "oom"},
      {"no oom word", "[" + Date(now - 5) + "] segfault" + marks, 4242, "default"},
      {"pid without comma", "[" + Date(now - 5) + "] oom task=mountkeeper,pid=4242\n", 4242, "default"},
      {"pid in another form", "[" + Date(now - 5) + "] oom Killed process 4242 task=mountkeeper,\n", 4242, "default"},
      {"no task marker", "[" + Date(now - 5) + "] oom pid=4242, task=fuse,\n", 4242, "default"},
      {"year-month-day date", "[" + Date(now - 5, "%Y-%m-%d %H:%M:%S") + "] oom" + marks, 4242, "oom"},
      {"month-first date", "[" + Date(now - 5, "%b %d %H:%M:%S %Y") + "] oom" + marks, 4242, "oom"},
      {"seconds since boot", "[12345.678901] oom" + marks, 4242, "default"},
      {"bracket order reversed", "] " + Date(now - 5) + " [ oom" + marks, 4242, "default"},
      {"no brackets", Date(now - 5) + " oom" + marks, 4242, "default"},
      {"empty log", "", 4242, "default"},
      {"last line without line end", "[" + Date(now - 5) + "] eth0 up\n[" + Date(now - 5) + "] oom" +
                                          marks.substr(0, marks.size() - 1), 4242, "oom"},
      {"match among other lines",
       "[" + Date(now - 5) + "] eth0 up\n" + OomLine(now - 10, "77") + OomLine(now - 3) + "[junk\n", 4242, "oom"},
      // A line of 4096 bytes or more is read in pieces: the markers after the
      // cut stand in a piece without a date.
      {"markers beyond the line buffer", "[" + Date(now - 5) + "] oom " + std::string(5000, 'x') + marks, 4242,
       "default"},
      {"markers inside the line buffer", "[" + Date(now - 5) + "] oom" + marks.substr(0, marks.size() - 1) +
                                             std::string(5000, 'x') + "\n", 4242, "oom"},
  };
  // c.what labels a failing case, because the table shares one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(ScanKernelLogForOom(c.log, c.pid, now), c.want) << c.what;
  }
}

class FakeDmesgTest : public RestartDiagTest {
 protected:
  // Every fake command is written under tmp_, so a directory that failed to be made stops the test
  // here.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // A stand-in for dmesg that prints a kill of pid 4242 dated `age` seconds
  // ago when called with -T and when it starts with no blocked signal.
  std::string MakeDmesg(const std::string& dir_name, int age, int filler_lines = 0) {
    // Each fake gets its own subdirectory, so "recent" and "old" can coexist and a PATH entry can
    // point at one of them.
    const auto path = tmp_ / dir_name / "dmesg";
    // The script exits 1 on any arguments other than exactly -T, or on a non-zero SigBlk mask, so
    // a wrong call or an inherited blocked signal shows up as "default". Otherwise it prints a
    // line an hour old, then the kill dated age seconds back, then filler_lines lines dated now
    // that hold no oom wording or markers.
    const std::string script =
        "#!/bin/bash\n"
        "[ \"$*\" = \"-T\" ] || exit 1\n"
        // Read with builtins only: bash blocks SIGCHLD while it runs a child.
        "while read -r key value; do [ \"$key\" = SigBlk: ] && blocked=$value; done < /proc/self/status\n"
        "[ \"$blocked\" = 0000000000000000 ] || exit 1\n"
        "echo \"[$(date -d @$(( $(date +%s) - 3600 )) '+%a %b %e %H:%M:%S %Y')] old line\"\n"
        "echo \"[$(date -d @$(( $(date +%s) - " +
        std::to_string(age) +
        " )) '+%a %b %e %H:%M:%S %Y')] Out of memory: Killed process 4242 task=mountkeeper,pid=4242,uid=0\"\n"
        // Later kernel messages, such as the task dump of a further kill.
        "now=\"[$(date '+%a %b %e %H:%M:%S %Y')]\"\n"
        "for ((i = 0; i < " +
        std::to_string(filler_lines) +
        "; i++)); do printf '%s [%7d] 1000 %8d 123456 7890 0 0 0 0 some-task-name\\n' \"$now\" $i $i; done\n";
    // A failed write is reported but the path is still returned, so the calling test fails on its
    // own expectation.
    EXPECT_TRUE(WriteFile(path, script));
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  TempDir tmp_;
};

TEST_F(FakeDmesgTest, ReadsTheCommandOutput) {
  // 10 seconds lies inside the 300-second window and 1200 seconds lies outside it. The same recent
  // output gives "default" for pid 4243, whose marker never appears.
  const std::string recent = MakeDmesg("recent", 10);
  const std::string old = MakeDmesg("old", 1200);
  EXPECT_EQ(getProcessRestartMsg(4242, recent), "oom");
  EXPECT_EQ(getProcessRestartMsg(4243, recent), "default");
  EXPECT_EQ(getProcessRestartMsg(4242, old), "default");
}

// The whole kernel log is read, however much follows the kill.
TEST_F(FakeDmesgTest, KillFollowedByALongLogIsFound) {
  // 4000 filler lines follow the kill line, so the output is far larger than the few lines before
  // it.
  const std::string dmesg = MakeDmesg("long", 10, 4000);
  EXPECT_EQ(getProcessRestartMsg(4242, dmesg), "oom");
  // The filler lines alone never make an oom verdict.
  EXPECT_EQ(getProcessRestartMsg(4243, dmesg), "default");
}

TEST_F(FakeDmesgTest, ChildStartsWithNoBlockedSignal) {
  const std::string recent = MakeDmesg("recent", 10);
  // SIGTERM, SIGUSR1 and SIGHUP are blocked in this thread only. The fake prints the kill only if
  // its own mask is empty, so "oom" shows that the child started with no blocked signal. The mask
  // is restored before the expectation, so a failure cannot leave these signals blocked for later
  // tests.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  const std::string result = getProcessRestartMsg(4242, recent);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_EQ(result, "oom");
}

TEST_F(FakeDmesgTest, FindsDmesgAlongPath) {
  MakeDmesg("bin", 10);
  // An unset PATH is saved as empty and restored as empty.
  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  // A relative entry is never searched; the absolute one after it is.
  ::setenv("PATH", ("relative/bin:" + (tmp_ / "bin").string() + ":" + saved_path).c_str(), 1);
  // With no command path given, dmesg is looked up along PATH.
  const std::string result = getProcessRestartMsg(4242);
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(result, "oom");
}

TEST_F(FakeDmesgTest, MissingCommandLogsAndGivesDefault) {
  // The capture counts from here on; a count of 1 and then 2 shows one ERROR line per failed run.
  LogCapture log;
  EXPECT_EQ(getProcessRestartMsg(4242, (tmp_ / "no-such-dmesg").string()), "default");
  EXPECT_EQ(log.Count("getProcessRestartMsg: failed to run dmesg command.", google::GLOG_ERROR), 1u);

  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  ::setenv("PATH", (tmp_ / "empty").string().c_str(), 1);
  // tmp_/empty never receives a dmesg, so the PATH search finds nothing and gives "default" with a
  // second error line.
  const std::string result = getProcessRestartMsg(4242);
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(result, "default");
  EXPECT_EQ(log.Count("getProcessRestartMsg: failed to run dmesg command.", google::GLOG_ERROR), 2u);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
