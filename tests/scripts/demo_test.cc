// The demo script, run on the tests' own build in a folder of its own: however
// it is stopped, nothing it started is left running.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/daemon_harness.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using mirafs::testing_support::FileText;
using mirafs::testing_support::ProcessesInheriting;
using mirafs::testing_support::ProcessesMentioning;
using mirafs::testing_support::ProcessesWith;
using mirafs::testing_support::TempDir;
using mirafs::testing_support::WaitFor;

// Only a fault takes this long, on a busy machine under the sanitizers too.
constexpr std::chrono::seconds kBound{120};

// How long the demo waits for a process to end on SIGTERM before it kills it.
// Only a stop that waits this out takes as long: one that waits for a process
// that has ended (a daemon not yet waited for, say) or that ignores SIGTERM.
constexpr std::chrono::seconds kDemoTermWait{30};

enum class Stop {
  kCtrlC,
  kTermToScript,
  kTermToDaemon,
  kKillDaemon,              // the daemon ends with a non-zero status
  kCtrlCWithDaemonStopped,  // the daemon, stopped (SIGSTOP), ignores SIGTERM
};

// The daemon's program, the command line's first argument.
const std::string kDaemon = std::string(MW_BUILD_DIR) + "/mountwarden/main/mountwarden";

// The processes' command lines, for failure messages.
std::string CommandLines(const std::vector<pid_t>& pids) {
  std::string lines;
  for (pid_t pid : pids) {
    std::string cmdline = FileText("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    lines += std::to_string(pid) + ": " + cmdline + "\n";
  }
  return lines;
}

// The parent of a process, from /proc/<pid>/stat (the field after the state,
// which follows the name in parentheses); -1 when it is gone.
pid_t Parent(pid_t pid) {
  const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::atol(stat.c_str() + name_end + 4));
}

// One run of the demo script in a session of its own, as a terminal runs its
// foreground job; whatever it left is ended when the run goes away.
class DemoRun {
 public:
  // `hold`: a FIFO at which the daemon's process waits between its fork and
  // its exec; `hold_fork`: one at which the script waits right after that
  // fork, before it notes the daemon's pid (empty: none).
  DemoRun(const TempDir& dir, bool pool, const std::string& hold = "", const std::string& hold_fork = "")
      : demo_(dir.File("demo")), out_(dir.File("out")) {
    setenv("MW_DEMO_BUILD", MW_BUILD_DIR, 1);
    setenv("MW_DEMO_DIR", demo_.c_str(), 1);
    SetOrUnset("MW_DEMO_HOLD_EXEC", hold);
    SetOrUnset("MW_DEMO_HOLD_FORK", hold_fork);
    script_ = fork();
    if (script_ == 0) {
      setsid();
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      if (pool) {
        execl("/bin/bash", "bash", MW_DEMO_SCRIPT, "--pool", static_cast<char*>(nullptr));
      } else {
        execl("/bin/bash", "bash", MW_DEMO_SCRIPT, static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }

  ~DemoRun() {
    if (script_ > 0 && !ended_) {
      kill(-script_, SIGKILL);
      waitpid(script_, nullptr, 0);
    }
    for (pid_t pid : Left()) kill(pid, SIGKILL);
  }

  bool started() const { return script_ > 0; }
  std::string Output() const { return FileText(out_); }
  // The demo's pid files: one per demo mount keeper it started.
  size_t PidFiles() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(demo_ + "/pids", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  std::vector<pid_t> Keepers() const { return ProcessesWith("--monitor=" + demo_ + "/work/socket/mountwarden.socket"); }
  // The daemon: the script's child running the daemon's program. A process
  // the daemon starts has its command line until it runs its own program,
  // and a start script it runs has the same --common_conf_dir.
  std::vector<pid_t> Daemon() const {
    std::vector<pid_t> daemon = ProcessesWith("--common_conf_dir=" + demo_ + "/conf");
    daemon.erase(std::remove_if(daemon.begin(), daemon.end(),
                                [this](pid_t pid) {
                                  const std::string cmdline = FileText("/proc/" + std::to_string(pid) + "/cmdline");
                                  return cmdline.substr(0, cmdline.find('\0')) != kDaemon || Parent(pid) != script_;
                                }),
                 daemon.end());
    return daemon;
  }
  bool ControlSocketThere() const { return std::filesystem::exists(demo_ + "/work/socket/mountwarden.socket"); }
  // Every live process whose command line names the demo's folder, and
  // every one the script started however indirectly, even one not yet
  // running its program (each inherits the script's environment).
  std::vector<pid_t> Left() const {
    std::vector<pid_t> left = ProcessesMentioning(demo_);
    for (pid_t pid : ProcessesInheriting("MW_DEMO_DIR=" + demo_)) {
      if (std::find(left.begin(), left.end(), pid) == left.end()) left.push_back(pid);
    }
    return left;
  }
  pid_t script() const { return script_; }

  // Waits for the script to end; its wait status, or -1 when it did not end.
  int WaitForEnd() {
    int status = -1;
    ended_ = WaitFor([&] { return waitpid(script_, &status, WNOHANG) == script_; }, kBound);
    return ended_ ? status : -1;
  }

 private:
  static void SetOrUnset(const char* name, const std::string& value) {
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }

  std::string demo_;
  std::string out_;
  pid_t script_ = -1;
  bool ended_ = false;
};

// When the demo is stopped.
enum class When {
  kRunning,     // every demo mount keeper has started
  kStartUp,     // as soon as the daemon's control socket is there
  kBeforeExec,  // the daemon's process forked and held before it runs the daemon
  kJustForked,  // as kBeforeExec, and the script held before it notes the daemon's pid
};

struct StopCase {
  const char* what;
  bool pool;
  size_t keepers;  // demo mount keepers the demo runs
  When when;
  Stop stop;
};

// Runs the demo, stops it as the case says, and checks that the demo ended
// and left nothing running.
void ExpectStopLeavesNothing(const StopCase* begin, const StopCase* end) {
  for (const StopCase* it = begin; it != end; ++it) {
    const StopCase& c = *it;
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const bool before_exec = c.when == When::kBeforeExec || c.when == When::kJustForked;
    const std::string hold = before_exec ? dir.File("hold") : std::string();
    const std::string hold_fork = c.when == When::kJustForked ? dir.File("hold_fork") : std::string();
    for (const std::string& fifo : {hold, hold_fork}) ASSERT_TRUE(fifo.empty() || mkfifo(fifo.c_str(), 0600) == 0);
    DemoRun run(dir, c.pool, hold, hold_fork);
    ASSERT_TRUE(run.started());

    switch (c.when) {
      case When::kStartUp:
        // The daemon serves its control socket while its start-up goes on,
        // and the script is about to start (or the daemon starting) the
        // keepers.
        ASSERT_TRUE(WaitFor([&] { return run.ControlSocketThere(); }, kBound)) << run.Output();
        break;
      case When::kRunning:
        // Running: the script has said how to stop it, and every demo mount
        // keeper has started.
        ASSERT_TRUE(WaitFor([&] { return run.Output().find("Press Ctrl-C to stop.") != std::string::npos; }, kBound))
            << run.Output();
        ASSERT_TRUE(WaitFor([&] { return run.PidFiles() == c.keepers; }, kBound)) << run.Output();
        ASSERT_TRUE(WaitFor([&] { return run.Keepers().size() == c.keepers; }, kBound))
            << CommandLines(run.Keepers()) << run.Output();
        break;
      case When::kBeforeExec:
        // Held until the test lets it go, which it never does: only the
        // stop can end it.
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(hold + ".held"); }, kBound)) << run.Output();
        break;
      case When::kJustForked:
        // Neither is ever let go: the stop finds the daemon's process, which
        // carries none of the demo's marks, as the script's last job.
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(hold + ".held"); }, kBound)) << run.Output();
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(hold_fork + ".held"); }, kBound)) << run.Output();
        break;
    }
    const std::vector<pid_t> daemon = run.Daemon();
    // Before its exec the daemon's process still runs the script's program.
    ASSERT_EQ(daemon.size(), before_exec ? 0u : 1u) << run.Output();
    if (c.stop == Stop::kTermToDaemon || c.stop == Stop::kKillDaemon || c.stop == Stop::kCtrlCWithDaemonStopped) {
      ASSERT_EQ(daemon.size(), 1u) << "a stop through the daemon needs one";
    }

    const auto stopped_at = std::chrono::steady_clock::now();
    switch (c.stop) {
      case Stop::kCtrlC:  // the terminal signals its whole foreground job
        ASSERT_EQ(kill(-run.script(), SIGINT), 0);
        break;
      case Stop::kTermToScript:
        ASSERT_EQ(kill(run.script(), SIGTERM), 0);
        break;
      case Stop::kTermToDaemon:
        ASSERT_EQ(kill(daemon[0], SIGTERM), 0);
        break;
      case Stop::kKillDaemon:
        ASSERT_EQ(kill(daemon[0], SIGKILL), 0);
        break;
      case Stop::kCtrlCWithDaemonStopped:
        ASSERT_EQ(kill(daemon[0], SIGSTOP), 0);
        ASSERT_EQ(kill(-run.script(), SIGINT), 0);
        break;
    }
    const int status = run.WaitForEnd();
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << run.Output();
    if (c.stop == Stop::kKillDaemon) {
      EXPECT_NE(WEXITSTATUS(status), 0) << "the daemon's failure shows in the demo's status\n" << run.Output();
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << run.Output();
    }
    // Every process but a stopped daemon ends on SIGTERM: waiting out the
    // demo's time for that is a fault.
    if (c.stop != Stop::kCtrlCWithDaemonStopped) {
      EXPECT_LT(took, kDemoTermWait) << "the stop took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                     << " ms\n"
                                     << run.Output();
    }
    EXPECT_THAT(run.Output(), testing::HasSubstr("demo stopped: mountwarden and its demo mount keepers have ended"));
    const std::vector<pid_t> left = run.Left();
    EXPECT_TRUE(left.empty()) << CommandLines(left) << run.Output();
  }
}

TEST(DemoScript, LeavesNothingRunningHoweverItIsStopped) {
  const StopCase cases[] = {
      {"Ctrl-C", false, 1, When::kRunning, Stop::kCtrlC},
      {"Ctrl-C during start-up", false, 1, When::kStartUp, Stop::kCtrlC},
      {"SIGTERM to the script, pool mode", true, 4, When::kRunning, Stop::kTermToScript},
      {"SIGTERM to the script during start-up, pool mode", true, 4, When::kStartUp, Stop::kTermToScript},
      {"SIGTERM to the daemon", false, 1, When::kRunning, Stop::kTermToDaemon},
      {"SIGTERM to the daemon, pool mode", true, 4, When::kRunning, Stop::kTermToDaemon},
      // The daemon's process carries none of the demo's marks before its
      // exec: the stop finds it as the script's child.
      {"Ctrl-C while the daemon is between fork and exec", false, 0, When::kBeforeExec, Stop::kCtrlC},
      {"SIGTERM to the script while the daemon is between fork and exec, pool mode", true, 0, When::kBeforeExec,
       Stop::kTermToScript},
      // Nor has the script noted its pid yet.
      {"Ctrl-C right after the daemon's process was forked", false, 0, When::kJustForked, Stop::kCtrlC},
      {"SIGTERM to the script right after the daemon's process was forked", false, 0, When::kJustForked,
       Stop::kTermToScript},
  };
  ExpectStopLeavesNothing(std::begin(cases), std::end(cases));
}

// A daemon that fails or hangs ends the demo just as well.
TEST(DemoScript, LeavesNothingRunningWhenTheDaemonFailsOrHangs) {
  const StopCase cases[] = {
      {"the daemon killed (SIGKILL)", false, 1, When::kRunning, Stop::kKillDaemon},
      {"the daemon killed (SIGKILL), pool mode", true, 4, When::kRunning, Stop::kKillDaemon},
      {"Ctrl-C while the daemon ignores SIGTERM (stopped)", false, 1, When::kRunning, Stop::kCtrlCWithDaemonStopped},
  };
  ExpectStopLeavesNothing(std::begin(cases), std::end(cases));
}

}  // namespace
