/*
 * Tests the program's start-up: the built binary's --version output, the order Application::Init
 * keeps between flag parsing, the caller's hook and the start of logging, its one error line for
 * stray positional arguments, prompt writing of log lines, and the common flags' declared types,
 * defaults and validators. Tests that start logging run inside a forked child through InChild,
 * because logging can start only once per process; the child sends back a failure text over a pipe
 * and the parent only checks that the text is empty. Args keeps the argument strings alive while
 * the flag library rearranges the pointer array.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/application/application.h"
#include "common/common_flags.h"
#include "common/version.h"
#include "tests/support/command_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The path is built from MW_BINARY_DIR, which the test run must set.
std::string Binary() { return std::string(std::getenv("MW_BINARY_DIR")) + "/mountwarden/main/mountwarden"; }

TEST(ApplicationBinaryTest, VersionPrintsTheBanner) {
  int status = 0;
  // 2>&1 merges stderr into the captured text, so the banner is found on either stream.
  std::string out = mirafs::testing_support::CommandOutput(Binary() + " --version 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string banner = mirafs::common::VersionText();
  EXPECT_NE(out.find(banner), std::string::npos) << out;
  // Pins the banner layout: a leading newline, then four labelled lines, each ending in a newline.
  EXPECT_EQ(banner, "\n- release version : " + mirafs::common::kReleaseVersion +
                        "\n- git commit id : " + mirafs::common::kVcsVersion + "\n- build time : " +
                        mirafs::common::kBuildTime + "\n- builder name: " + mirafs::common::kBuilderName +
                        "\n");
  // The commit id is kept in its seven-character short form.
  EXPECT_EQ(mirafs::common::kVcsVersion.size(), 7u);
}

class HookApp : public mirafs::common::Application {
 public:
  // Run does nothing, since the tests exercise only the base class's Init and Finalize.
  mirafs::Error Run() override { return mirafs::Error(); }
};

// Runs `body` in a child process, since the logging library can be started
// only once per process, and returns what the body reported (empty when every
// check held).
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    // The body runs only in the child, so flag and logging state it changes never reaches the
    // parent or the other tests.
    const std::string report = body();
    size_t done = 0;
    while (done < report.size()) {
      ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      // A failed or empty write stops sending, and the parent then sees only part of the report.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit skips the atexit handlers, the static destructors and the stdio flushing that the
    // child inherited from the parent.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child has exited; otherwise
  // the loop below would never end.
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash or a nonzero exit is appended, so the report is not empty even when the body wrote
  // nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " [child ended abnormally]";
  return report;
}

// Argument vectors built from texts that outlive the call.
struct Args {
  explicit Args(std::vector<std::string> words) : texts(std::move(words)) {
    // Each pointer points into its own string in texts, which is not resized afterwards; the
    // trailing nullptr follows the argv[argc] == NULL convention.
    for (auto& t : texts) pointers.push_back(&t[0]);
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

TEST(ApplicationTest, InitOrderHookAndBanner) {
  mirafs::testing_support::TempDir logs_dir;
  ASSERT_TRUE(logs_dir.ok());
  const std::string report = InChild([&logs_dir] {
    std::string failures;
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    mirafs::testing_support::LogCapture logs;
    // The log files go to the test's own folder.
    FLAGS_log_dir = logs_dir.path().string();
    Args args({"/some/where/app", "--common_deploy_mode=faas", "positional"});
    int calls = 0;
    HookApp app;
    mirafs::Error err = app.Init(args.argc(), args.argv(), [&] {
      ++calls;
      // Flags must already be parsed when the hook runs.
      check(FLAGS_common_deploy_mode == "faas", "flag not parsed before the hook");
      // The flag library moves the flags it consumed out of the caller's array.
      for (int i = 0; i < args.argc(); ++i) {
        check(std::string(args.argv()[i]).rfind("--", 0) != 0, "flag still in the argument array");
      }
      // Logging must not have started yet when the hook runs.
      check(!google::IsGoogleLoggingInitialized(), "logging started before the hook");
    });
    check(err.IsOk(), "Init failed");
    check(calls == 1, "hook calls: " + std::to_string(calls));
    check(google::IsGoogleLoggingInitialized(), "logging not started");
    // The usage text is the program path as passed in argv[0] followed by " [FLAGS]...".
    check(gflags::ProgramUsage() == std::string("/some/where/app [FLAGS]..."),
          std::string("usage: ") + gflags::ProgramUsage());
    check(gflags::VersionString() == mirafs::common::VersionText(), "version string");
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    check(sa.sa_handler == SIG_IGN, "SIGPIPE not ignored");
    // One positional argument yields exactly one error line.
    check(logs.Count("No extra argument is expected, ignore it", google::GLOG_ERROR) == 1,
          "positional argument line count");
    // The banner is one INFO message beginning with an empty line; the
    // logging library writes its final newline as the line end.
    const auto banner = logs.Matching("- release version : ", google::GLOG_INFO);
    check(banner.size() == 1 && banner[0] + "\n" == mirafs::common::VersionText(), "banner text");
    check(app.Finalize().IsOk(), "Finalize");
    return failures;
  });
  EXPECT_EQ(report, "");
}

TEST(ApplicationTest, ExtraArgumentLineIsLoggedOnceOrNever) {
  struct Case {
    std::vector<std::string> argv;
    size_t lines;
  };
  // Flags alone give no line; one or more positionals, mixed with flags or not, give exactly one.
  const Case cases[] = {
      {{"app"}, 0},
      {{"app", "--common_tob_mode=false", "--v=1"}, 0},
      {{"app", "one"}, 1},
      {{"app", "one", "--common_tob_mode=false", "two", "three"}, 1},
  };
  mirafs::testing_support::TempDir logs_dir;
  ASSERT_TRUE(logs_dir.ok());
  for (const auto& c : cases) {
    const std::string report = InChild([&c, &logs_dir] {
      mirafs::testing_support::LogCapture logs;
      // The log files go to the test's own folder.
      FLAGS_log_dir = logs_dir.path().string();
      Args args(c.argv);
      HookApp app;
      // The two-argument form runs the same start-up with no hook.
      mirafs::Error err = app.Init(args.argc(), args.argv());
      const size_t lines = logs.Count("No extra argument is expected, ignore it", google::GLOG_ERROR);
      std::string failures;
      if (!err.IsOk()) failures += "Init failed; ";
      if (lines != c.lines) failures += "lines: " + std::to_string(lines) + "; ";
      return failures;
    });
    // Streams the argument count so that a failing case can be told apart.
    EXPECT_EQ(report, "") << c.argv.size();
  }
}

// A line logged after start-up is in the INFO file while the process still
// runs, well before the logging library's buffering time (30 s) would pass.
TEST(ApplicationTest, LoggedLinesReachTheFileWithoutWaiting) {
  mirafs::testing_support::TempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::string dir = temp.path().string();
  const std::string report = InChild([&dir] {
    Args args({"/some/where/app", "--log_dir=" + dir});
    HookApp app;
    if (!app.Init(args.argc(), args.argv()).IsOk()) return std::string("Init failed");
    LOG(INFO) << "a quiet line that must reach the file";
    // Waits for the line with a bound far beyond any disk, far below the
    // buffering time.
    for (int i = 0; i < 200; ++i) {
      // The logging library names the INFO file link in the log folder after the program's base
      // name, here app.
      std::ifstream in(dir + "/app.INFO");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("a quiet line that must reach the file\n") != std::string::npos) return std::string();
      // 200 tries of 100 ms each bound the wait at 20 s.
      usleep(100 * 1000);
    }
    return std::string("the line is not in the INFO file after 20 s");
  });
  EXPECT_EQ(report, "");
}

TEST(CommonFlagsTest, DefaultsAndValidators) {
  gflags::CommandLineFlagInfo info;
  struct Case {
    const char* name;
    const char* type;
    const char* def;
  };
  const Case cases[] = {
      {"common_conf_dir", "string", "/opt/tmp/quarn/"},
      {"common_work_dir", "string", "/opt/tmp/quarn"},
      {"common_uds_recv_timeout_ms", "int32", "3000"},
      {"common_ecs_meta_token_ttl_s", "uint64", "300"},
      {"common_metrics_purge_metrics_timeout_ms", "uint64", "7200000"},
      {"common_metrics_prometheus_thread_num", "uint32", "1"},
      {"common_metrics_prometheus_request_timeout_ms", "uint32", "5000"},
      {"common_metrics_prometheus_max_connections", "uint32", "1024"},
      {"common_metrics_prometheus_listening_endpoint", "string", "metrics.socket"},
      {"common_tob_mode", "bool", "true"},
      {"auth_ca_bundle_path", "string", "/etc/ssl/certs/ca-certificates.crt"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info)) << c.name;
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.default_value, c.def) << c.name;
    // None of these flags has a validator.
    EXPECT_FALSE(info.has_validator_fn) << c.name;
  }
  int common = 0;
  std::vector<gflags::CommandLineFlagInfo> all;
  gflags::GetAllFlags(&all);
  for (const auto& f : all) {
    // Counts flags that begin with common_, leaving out those that begin with common_log_cleaner_.
    if (f.name.rfind("common_", 0) == 0 && f.name.rfind("common_log_cleaner_", 0) != 0) ++common;
  }
  // 39 common_ flags are counted, plus one for auth_ca_bundle_path, making 40.
  EXPECT_EQ(common + 1, 40);  // plus auth_ca_bundle_path
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("v", &info));
  EXPECT_TRUE(info.has_validator_fn);
  // A non-empty result means the flag library took the value, so v's validator accepts -3.
  EXPECT_FALSE(gflags::SetCommandLineOption("v", "-3").empty());
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("minloglevel", &info));
  EXPECT_TRUE(info.has_validator_fn);
}

}  // namespace
