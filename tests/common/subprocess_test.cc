/*
 * Exercises RunCommand, which captures a child's merged output and exit status, RunCommandToLog,
 * which appends a child's output to a log file and can end the child by time limit or cancel, and
 * CutLogToLastLines, which trims a log to its last lines. Each test starts real processes, mostly
 * bash -c scripts, and checks the result fields exit_code, output, output_truncated, timed_out and
 * cancelled. Process state is read back from /proc: open descriptors, signal masks, process groups
 * and whether a process still exists. The permission cases fork a child that switches to another
 * user and group before calling the code under test.
 */
#include "common/subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

const char kBash[] = "/bin/bash";

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// time-limit test relies on when the pid file was never written.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the script through bash -c, so the exit code and the output are those of bash.
CommandResult Bash(const std::string& script) { return RunCommand(kBash, {"-c", script}); }

// A child killed by a signal reports 128 plus the signal number, as a shell does: SIGKILL 9 gives
// 137, SIGTERM 15 gives 143 and SIGSEGV 11 gives 139. None of these scripts print, so the output
// stays empty and untruncated.
TEST(RunCommandTest, ExitCodes) {
  struct Case {
    const char* script;
    int exit_code;
  };
  const Case cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 137},
      {"kill -TERM $$", 143},
      {"kill -SEGV $$", 139},
  };
  for (const auto& c : cases) {
    CommandResult r = Bash(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.output, "") << c.script;
    EXPECT_FALSE(r.output_truncated) << c.script;
  }
}

// A program that cannot be started gives exit code -1 and the error text as output, in place of an
// exit status. The bare name true fails because the path is used exactly as given. A script
// without execute bits and a directory both fail with Permission denied.
TEST(RunCommandTest, SpawnFailuresGiveMinusOneAndTheErrorText) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteFile(dir / "not_exec.sh", "#!/bin/bash\necho hi\n"));
  ASSERT_EQ(chmod((dir / "not_exec.sh").c_str(), 0644), 0);
  struct Case {
    std::string path;
    const char* output;
  };
  const Case cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {"true", "No such file or directory"},  // no PATH search
      {(dir / "not_exec.sh").string(), "Permission denied"},
      {dir.path().string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    CommandResult r = RunCommand(c.path, {});
    EXPECT_EQ(r.exit_code, -1) << c.path;
    EXPECT_EQ(r.output, c.output) << c.path;
    EXPECT_FALSE(r.output_truncated) << c.path;
  }
}

TEST(RunCommandTest, ArgumentsReachTheProgramUnchanged) {
  // echo joins its arguments with single spaces, so the trailing empty argument shows as a space
  // before the newline. $(id), the semicolon and the quotes stay literal, which shows no shell
  // parses the arguments on the way.
  CommandResult r = RunCommand("/bin/echo", {"a b", "$(id)", ";", "'q'", "\"", ""});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "a b $(id) ; 'q' \" \n");

  // Argument zero is the path as given.
  r = RunCommand("/bin/cat", {"/proc/self/cmdline"});
  // /proc/self/cmdline holds each argument followed by a NUL: the 8 bytes of /bin/cat, a NUL, the
  // 18 bytes of the path and a NUL, 28 bytes in all.
  EXPECT_EQ(r.output, std::string("/bin/cat\0/proc/self/cmdline\0", 28));
}

// Standard output and standard error feed one pipe, so the lines keep the order in which the
// script wrote them, and a last piece without a newline is kept.
TEST(RunCommandTest, OutputAndErrorShareOnePipeInOrder) {
  CommandResult r = Bash("echo out1; echo err1 >&2; echo out2; printf 'tail' >&2");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "out1\nerr1\nout2\ntail");
}

// Output past 65536 bytes keeps only the last 65536. If the kept part begins with UTF-8
// continuation bytes, these are dropped as well, so the result can be shorter than the limit.
TEST(RunCommandTest, KeepsTheLastBytesAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string script;
    size_t size;
    bool truncated;
    std::string head;
  };
  // One byte over means 65537 bytes: the leading b is cut, and what remains starts with a. In the
  // character case, 21846 times 3 is 65538 bytes, 2 over the limit, and dropping the lone
  // continuation byte leaves 65535.
  const Case cases[] = {
      {"exactly the limit", "head -c 65536 /dev/zero | tr '\\0' a", 65536, false, "a"},
      {"one byte over", "printf b; head -c 65536 /dev/zero | tr '\\0' a", 65536, true, "a"},
      // 21846 three-byte characters: the cut falls after the first two bytes
      // of the first one, whose last byte is dropped as well.
      {"cut inside a character",
       "for i in $(seq 21846); do printf '\\xe2\\x82\\xac'; done", 65535, true, "\xe2\x82\xac"},
      {"large output", "head -c 5000000 /dev/zero | tr '\\0' x; printf END", 65536, true, "x"},
  };
  for (const auto& c : cases) {
    CommandResult r = Bash(c.script);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.output.size(), c.size) << c.name;
    EXPECT_EQ(r.output_truncated, c.truncated) << c.name;
    EXPECT_EQ(r.output.compare(0, c.head.size(), c.head), 0) << c.name;
  }
  // The large run again, this time to check its end. 5000000 x's plus END make 5000003 bytes, and
  // the last four kept bytes must be xEND.
  CommandResult r = Bash("head -c 5000000 /dev/zero | tr '\\0' x; printf END");
  EXPECT_EQ(r.output.substr(r.output.size() - 4), "xEND");

  // Only continuation bytes left after the cut: nothing remains.
  r = Bash("printf '\\xc3'; head -c 65536 /dev/zero | tr '\\0' '\\200'");
  // One lead byte 0xc3 is followed by 65536 bytes of octal 200 (0x80). The kept window is then
  // nothing but continuation bytes, so all of it is dropped, and the run still counts as
  // truncated.
  EXPECT_TRUE(r.output_truncated);
  EXPECT_EQ(r.output, "");
}

// The child must see no descriptor above 2. The test's own non-close-on-exec descriptor and the
// numbers 3 to 9 must all be absent from /proc/$$/fd, so any leaked: line would push the line
// count above three.
TEST(RunCommandTest, ChildStandardDescriptorsAndNoLeaks) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  // $$ is the pid of bash itself, so these paths name the child's descriptors and not the test's.
  const std::string check =
      "for fd in " + std::to_string(leaked) + " 3 4 5 6 7 8 9; do "
      "  [ -e /proc/$$/fd/$fd ] && echo leaked:$fd; done; "
      "readlink /proc/$$/fd/0; readlink /proc/$$/fd/1; readlink /proc/$$/fd/2";
  CommandResult r = Bash(check);
  // Closed only after the run, so that it stays open while the child starts.
  close(leaked);
  ASSERT_EQ(r.exit_code, 0);
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.output;
  // A zeroed buffer and a size one short keep the result NUL-terminated, since readlink does not
  // add a terminator.
  char stdin_target[256] = {};
  ASSERT_GT(readlink("/proc/self/fd/0", stdin_target, sizeof(stdin_target) - 1), 0);
  EXPECT_EQ(lines[0], stdin_target);  // standard input is inherited
  // readlink shows a pipe as pipe:[inode], so the child's standard output must be a pipe.
  EXPECT_EQ(lines[1].rfind("pipe:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1], lines[2]);  // output and error share the pipe
}

// The parent ignores SIGPIPE and SIGHUP, and the running thread blocks five signals. The child,
// cat reading its own /proc/self/status, must still start with an empty blocked mask and with no
// ignored signal it could use.
TEST(RunCommandTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  struct sigaction old_pipe;
  struct sigaction old_hup;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);

  // Assigned inside the thread and read only after join, so no lock is needed.
  CommandResult r;
  // Run from a thread that blocks what the daemon's threads block.
  std::thread runner([&r] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    r = RunCommand("/bin/cat", {"/proc/self/status"});
  });
  runner.join();
  // Restores the old dispositions so the ignores do not carry into later tests.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);

  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.output;
  // glibc's spawn leaves its two internal signals (32 and 33, below SIGRTMIN)
  // ignored; every signal a program can use is at its default action.
  const size_t ign = r.output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The SigIgn value is 16 hex digits that follow the 8-character label. Bit n-1 of it stands for
  // signal n.
  const uint64_t ignored = std::stoull(r.output.substr(ign + 8, 16), nullptr, 16);
  // 0x180000000 sets bits 31 and 32, which are signals 32 and 33. Any other ignored signal fails
  // the check.
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << r.output.substr(ign, 24);

  // A child that writes into a closed pipe dies of SIGPIPE.
  r = Bash("yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}");
  // 141 is 128 plus SIGPIPE 13: yes dies of SIGPIPE once head exits, which could not happen if the
  // child had inherited the parent's ignore.
  EXPECT_EQ(r.output, "141\n");
}

// Eight runs go at once. Each prints its own index 200 times and exits with that index, so a
// result holding another run's lines or exit code would show outputs crossing between runs.
TEST(RunCommandTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 8;
  // Sized up front, so each thread writes only its own element and the vector never reallocates.
  std::vector<CommandResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &results] {
      results[i] = Bash("for n in $(seq 200); do echo " + std::to_string(i) + "; done; exit " +
                        std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i].exit_code, i);
    std::string expected;
    for (int n = 0; n < 200; ++n) expected += std::to_string(i) + "\n";
    EXPECT_EQ(results[i].output, expected);
  }
}

// Both streams go to the log, so the result's output is empty. A second run appends after the
// first instead of replacing it.
TEST(RunCommandToLogTest, AppendsOutputThroughADescriptor) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path log = dir / "start_mountkeeper.log";
  ASSERT_TRUE(WriteFile(log, "old\n"));
  CommandResult r = RunCommandToLog(kBash, {"-c", "echo out; echo err >&2; exit 4"}, log);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.output, "");
  r = RunCommandToLog(kBash, {"-c", "echo again"}, log);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(log), "old\nout\nerr\nagain\n");

  // A missing log is created with mode 0644.
  const mode_t old_mask = umask(022);
  // The umask is pinned at 022 around the run, so the mode of the created file does not depend on
  // the test's environment.
  r = RunCommandToLog("/bin/echo", {"new"}, dir / "fresh.log");
  umask(old_mask);
  EXPECT_EQ(ReadFile(dir / "fresh.log"), "new\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "fresh.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A log that cannot be opened gives -1 and an error text prefixed with open log.
  r = RunCommandToLog("/bin/echo", {"x"}, dir / "no/such/dir.log");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "open log: No such file or directory");

  // When the log opens but the program cannot be spawned, the bare error text comes back without
  // the open log prefix, just as from RunCommand.
  r = RunCommandToLog((dir / "missing").string(), {}, log);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "No such file or directory");
}

// A symbolic link at the log path makes the open fail with the loop error instead of writing
// through the link, and the target's content stays unchanged.
TEST(RunCommandToLogTest, SymbolicLinkAtTheLogIsRefused) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteFile(dir / "target", "kept\n"));
  fs::create_symlink(dir / "target", dir / "script.log");
  CommandResult r = RunCommandToLog(kBash, {"-c", "echo planted"}, dir / "script.log");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "open log: Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir / "target"), "kept\n");

  // The cut neither reads the target nor replaces the link.
  std::string detail;
  // A cut to zero lines through the same link also fails at its open. The link stays in place, and
  // no _tmp file is created beside it.
  EXPECT_EQ(CutLogToLastLines(dir / "script.log", 0, &detail), Error::kFileOperationError);
  EXPECT_EQ(detail, "open: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(dir / "script.log"));
  EXPECT_FALSE(fs::exists(dir / "script.log_tmp"));
}

// Whether process `pid` is gone (or a zombie nobody will wait for).
bool ProcessGone(pid_t pid) {
  // Reads /proc/<pid>/stat, the kernel's one-line status for that process.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file means the pid no longer exists.
  if (!std::getline(stat, line)) return true;
  // The state letter comes two characters after the last ), because the name in parentheses may
  // itself hold spaces or parentheses. For "123 (sleep) Z" the ) is at index 10 and the state Z at
  // index 12.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 10 ms, up to 500 times or about five seconds, and then returns the last answer.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 500 && !ProcessGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ProcessGone(pid);
}

// What a hanging script does with SIGTERM.
enum class OnTerm {
  kEnds,              // the script and its child end
  kIgnored,           // both ignore it
  kChildIgnores,      // the script ends; its child stays, left behind in the group
};

// A script that starts a long sleep in its own process group, records the
// sleep's pid, and waits for it.
std::vector<std::string> HangingScript(const fs::path& pid_file, OnTerm on_term) {
  // With trap '' TERM set before the &, the sleep inherits the ignored SIGTERM across exec.
  std::string script;
  switch (on_term) {
    case OnTerm::kEnds: script = "sleep 1000 & "; break;
    case OnTerm::kIgnored: script = "trap '' TERM; sleep 1000 & "; break;
    case OnTerm::kChildIgnores: script = "(trap '' TERM; exec sleep 1000) & "; break;
  }
  // $! is the pid of the last background job. In the kChildIgnores case, exec turns that subshell
  // into the sleep, so the recorded pid is always the sleep's own.
  script += "echo $! > '" + pid_file.string() + "'; wait; wait";
  return {"-c", script};
}

// For each way SIGTERM is handled, checks the exit code and the timed_out and cancelled flags. It
// also checks that the recorded sleep is gone afterwards, which shows the signal reached the whole
// group and not only bash.
TEST(RunCommandToLogTest, TimeLimitAndCancelEndTheWholeProcessGroup) {
  struct Case {
    const char* what;
    bool time_limit;
    OnTerm on_term;
    int exit_code;
    bool timed_out;
    bool cancelled;
  };
  // 137 is death by SIGKILL and 143 death by SIGTERM. The time limit is expected to end the run
  // with SIGKILL, even though this script would die of SIGTERM.
  const Case cases[] = {
      {"time limit", true, OnTerm::kEnds, 137, true, false},
      {"cancel, ended by SIGTERM", false, OnTerm::kEnds, 143, false, true},
      {"cancel, SIGTERM ignored, SIGKILL after the grace", false, OnTerm::kIgnored, 137, false, true},
      // The script ends at once; what it left behind goes with the group
      // without waiting for the grace.
      {"cancel, the script ends and leaves a child that ignores SIGTERM", false, OnTerm::kChildIgnores, 143, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A loaded machine may not let the script start its child within a short
    // time limit: the limit is doubled until the child was up when it struck.
    for (std::chrono::milliseconds limit(1500);; limit *= 2) {
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      CommandCanceller canceller;
      CommandLimits limits;
      limits.canceller = &canceller;
      // Only the kIgnored case gets a short 200 ms grace. The others get 60 s, so a run that
      // waited out the grace before killing the leftover child would take a minute.
      limits.term_grace = c.on_term == OnTerm::kIgnored ? std::chrono::milliseconds(200) : std::chrono::seconds(60);
      if (c.time_limit) limits.time_limit = limit;
      std::thread cancel;
      // Without a time limit, a second thread ends the run with a cancel.
      if (!c.time_limit) {
        cancel = std::thread([&] {
          // Cancelled once the script is up and waiting.
          for (int i = 0; i < 6000 && !fs::exists(dir / "sleep.pid"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // The loop above waits up to 60 s for the pid file. The extra 50 ms lets the script get
          // past the echo and reach wait before the cancel.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          canceller.Cancel();
        });
      }
      CommandResult r = RunCommandToLog(kBash, HangingScript(dir / "sleep.pid", c.on_term), dir / "log", limits);
      if (cancel.joinable()) cancel.join();
      // A missing or empty pid file gives 0 through atoi.
      const pid_t sleeper = std::atoi(ReadFile(dir / "sleep.pid").c_str());
      // Only time-limit cases retry. If the limit struck before the sleep's pid was written, the
      // loop starts over with a doubled limit: the runs at 1.5, 3, 6, 12, 24 and 48 s may be
      // retried, and the 96 s run is checked as it ends.
      if (sleeper <= 0 && c.time_limit && limit < std::chrono::seconds(60)) continue;
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.timed_out, c.timed_out);
      EXPECT_EQ(r.cancelled, c.cancelled);
      ASSERT_GT(sleeper, 0);
      const bool gone = WaitGone(sleeper);
      EXPECT_TRUE(gone) << "the script's own child outlived it";
      // Kills a surviving sleep so it does not outlast the test.
      if (!gone) kill(sleeper, SIGKILL);
      break;
    }
  }
}

// Only a limited run gets a process group of its own; an unlimited one stays
// in the caller's.
TEST(RunCommandToLogTest, OnlyALimitedRunLeadsItsOwnProcessGroup) {
  // One canceller serves the case table and is never cancelled, so only its presence matters.
  CommandCanceller canceller;
  struct Case {
    const char* what;
    CommandLimits limits;
    bool own_group;
  };
  CommandLimits timed;
  timed.time_limit = std::chrono::seconds(60);
  CommandLimits cancellable;
  cancellable.canceller = &canceller;
  const Case cases[] = {
      {"no limits", CommandLimits{}, false},
      {"time limit", timed, true},
      {"canceller", cancellable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Field 5 of /proc/<pid>/stat is the process group (bash's name holds no
    // space).
    CommandResult r = RunCommandToLog(kBash, {"-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"}, dir / "log", c.limits);
    ASSERT_EQ(r.exit_code, 0);
    // The log holds the group and then the pid. They are equal only when bash leads a group of its
    // own; otherwise the group is the test's own.
    std::istringstream out(ReadFile(dir / "log"));
    pid_t group = 0;
    pid_t pid = 0;
    ASSERT_TRUE(out >> group >> pid) << ReadFile(dir / "log");
    EXPECT_EQ(group == pid, c.own_group);
    EXPECT_EQ(group == getpgrp(), !c.own_group);
  }
}

// A canceller that was already cancelled before the call stops the run before the log is even
// opened: the result is -1 with cancelled set, and no log file exists.
TEST(RunCommandToLogTest, NothingStartsAfterACancel) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  CommandCanceller canceller;
  canceller.Cancel();
  CommandLimits limits;
  limits.canceller = &canceller;
  CommandResult r = RunCommandToLog(kBash, {"-c", "echo ran"}, dir / "log", limits);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(fs::exists(dir / "log"));

  // A run that ends in time is untouched by its limits.
  CommandCanceller idle;
  // A fresh, idle canceller and a 60 s limit on a quick script leave exit code 5 with both flags
  // false.
  limits.canceller = &idle;
  limits.time_limit = std::chrono::seconds(60);
  r = RunCommandToLog(kBash, {"-c", "echo ran; exit 5"}, dir / "log", limits);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(ReadFile(dir / "log"), "ran\n");
}

// Each content is cut in place and compared with what tail -n gives for the same file, so the cut
// must count lines exactly as tail does. A final piece without a newline counts as a line, blank
// lines count too, and zero keeps nothing.
TEST(CutLogTest, MatchesTailAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string many;
  // 20000 lines, each with 0 to 36 x's followed by its index, give a file of mixed line lengths,
  // which is cut to its last 10000 lines.
  for (int i = 0; i < 20000; ++i) many += std::string(i % 37, 'x') + std::to_string(i) + "\n";
  struct Case {
    std::string content;
    size_t lines;
  };
  const Case cases[] = {
      {"", 3},
      {"a\nb\nc\n", 3},
      {"a\nb\nc\nd\n", 3},
      {"a\nb\nc\nd", 3},
      {"a\n\n\nb\n", 2},
      {"\n\n\n\n", 2},
      {"no line end", 1},
      {"a\nb\n", 0},
      {many, 10000},
      {many + "partial", 10000},
  };
  const fs::path log = dir / "stop_mountkeeper.log";
  const fs::path expected = dir / "expected";
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(log, c.content));
    // tail's output is appended to the freshly emptied expected file, and tail must succeed before
    // the comparison means anything.
    ASSERT_TRUE(WriteFile(expected, ""));
    // The command the in-process cut stands for.
    ASSERT_EQ(RunCommandToLog("/usr/bin/tail", {"-n", std::to_string(c.lines), log.string()},
                              expected)
                  .exit_code,
              0);
    std::string detail;
    EXPECT_TRUE(CutLogToLastLines(log, c.lines, &detail).IsOk()) << detail;
    EXPECT_EQ(ReadFile(log), ReadFile(expected)) << c.content.substr(0, 64);
    // The cut's temporary file, named as the log path plus _tmp, must not remain after a success.
    EXPECT_FALSE(fs::exists(log.string() + "_tmp"));
  }
}

// Asking for as many lines as the file holds leaves it alone: the inode is unchanged, so no new
// file replaced it.
TEST(CutLogTest, ShortLogIsLeftInPlaceAndMissingLogIsAnError) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path log = dir / "start_mountkeeper.log";
  ASSERT_TRUE(WriteFile(log, "a\nb\n"));
  struct stat before;
  ASSERT_EQ(stat(log.c_str(), &before), 0);
  EXPECT_TRUE(CutLogToLastLines(log, 2).IsOk());
  struct stat after;
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  std::string detail;
  // A missing log is an error that names the failed open. Neither the log nor its temporary file
  // is created.
  EXPECT_EQ(CutLogToLastLines(dir / "missing.log", 10, &detail), Error::kFileOperationError);
  EXPECT_EQ(detail, "open: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "missing.log"));
  EXPECT_FALSE(fs::exists(dir / "missing.log_tmp"));
}

// CI runs as root, where permissions are not enforced: the failures are made
// in a child process that gave up root first.
TEST(CutLogTest, PermissionFailuresWithoutRoot) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The directory and the log can be read by anyone but written only by their owner. The other
  // user can therefore neither create the _tmp file beside the log nor open the log for writing.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const fs::path log = dir / "start_mountkeeper.log";
  ASSERT_TRUE(WriteFile(log, "1\n2\n3\n"));
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set first, because once the uid is dropped setgid would no longer be allowed.
    // Each _exit code from 10 to 13 names the step that failed, and the parent checks for 0.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    std::string detail;
    if (CutLogToLastLines(log, 1, &detail) != Error::kFileOperationError) _exit(11);
    // The detail names the temporary path, which shows the cut failed while creating the _tmp file
    // and not while reading the log.
    if (detail != "open " + log.string() + "_tmp: Permission denied") _exit(12);
    CommandResult r = RunCommandToLog("/bin/echo", {"x"}, log);
    if (r.exit_code != -1 || r.output != "open log: Permission denied") _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log stays byte for byte as written, and no _tmp file is left.
  EXPECT_EQ(ReadFile(log), "1\n2\n3\n");
  EXPECT_FALSE(fs::exists(log.string() + "_tmp"));
}

}  // namespace
}  // namespace common
}  // namespace mirafs
