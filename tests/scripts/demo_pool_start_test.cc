// The demo's pool start script, run as the daemon runs it, with the demo
// mount keeper.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using mirafs::testing_support::CommandOutput;
using mirafs::testing_support::FileText;
using mirafs::testing_support::ProcessesWith;
using mirafs::testing_support::TempDir;

// A demo tree and the start script's command line for one slot; every demo
// mount keeper it started is ended however the test ends.
class DemoPoolStart : public testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : ProcessesWith("--socket=" + Socket())) kill(pid, SIGKILL);
  }

  std::string Socket() const { return dir_.File("work/nevo/nevo-00/socket/mountkeeper_nevo.socket"); }
  std::string PidFile() const { return dir_.File("demo/pids/nevo-00"); }

  std::string Run() {
    const std::string command = std::string("bash '") + MW_DEMO_POOL_START + "' '" + dir_.File("demo") + "' '" +
                                MW_FAKE_MOUNTKEEPER +
                                "' --mountkeeper_process_name=nevo-00 --mountkeeper_combination_name=nevo"
                                " --common_work_dir='" + dir_.File("work") + "' --common_deploy_mode=faas";
    int status = -1;
    std::string out = CommandOutput(command, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // Waits for the keeper's socket, with a bound only a fault reaches.
  bool WaitForSocket() const {
    struct stat st;
    for (int i = 0; i < 300; ++i) {
      if (lstat(Socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<pid_t> Keepers() const { return ProcessesWith("--socket=" + Socket()); }

  TempDir dir_;
};

TEST_F(DemoPoolStart, LeavesASlotWhoseKeeperStillRunsAndReplacesOneThatEnded) {
  ASSERT_TRUE(dir_.ok());
  EXPECT_THAT(Run(), testing::StartsWith("started demo pool mount keeper nevo-00 (pid "));
  ASSERT_TRUE(WaitForSocket());
  const std::vector<pid_t> first = Keepers();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(FileText(PidFile()), std::to_string(first[0]) + "\n");

  // The daemon restarted and runs the script for the slot again.
  EXPECT_EQ(Run(), "demo pool mount keeper nevo-00 already runs (pid " + std::to_string(first[0]) + ")\n");
  EXPECT_EQ(Keepers(), first);

  // Once that keeper is gone, the slot gets a new one.
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  for (int i = 0; i < 300 && !Keepers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Keepers().empty());
  EXPECT_THAT(Run(), testing::StartsWith("started demo pool mount keeper nevo-00 (pid "));
  // The old keeper's socket file is still there: wait for the new keeper
  // itself, which the script started in the background.
  std::vector<pid_t> second = Keepers();
  for (int i = 0; i < 300 && second.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second = Keepers();
  }
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
}

// A slot that cannot be placed is refused: the script says why, exits
// non-zero, and goes no further than the step that failed (no pid file, no
// keeper). Without a work folder a faulty script would place the slot at the
// file-system root, so those cases run unprivileged where the test is root.
TEST_F(DemoPoolStart, RefusesAMissingWorkFolderAndStopsAtTheFirstFailedStep) {
  ASSERT_TRUE(dir_.ok());
  const struct {
    const char* what;
    const char* work;     // the --common_work_dir value under the temp folder; nullptr: no such argument
    const char* blocker;  // a file put where the script must make a folder; nullptr: none
    const char* says;
  } cases[] = {
      {"no work folder given", nullptr, nullptr, "no --common_work_dir given"},
      {"an empty work folder", "", nullptr, "no --common_work_dir given"},
      {"the slot folder cannot be made", "work", "work/nevo", "cannot create "},
      {"the pid folder cannot be made", "work", "demo/pids", "cannot create "},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "nevo-9" + std::to_string(index++);
    std::filesystem::remove_all(dir_.File("demo"));
    std::filesystem::remove_all(dir_.File("work"));
    std::filesystem::create_directories(dir_.File("work"));
    if (c.blocker != nullptr) {
      std::filesystem::create_directories(std::filesystem::path(dir_.File(c.blocker)).parent_path());
      mirafs::testing_support::WriteFile(dir_.File(c.blocker), "not a folder\n");
    }
    std::string command;
    const bool unprivileged = c.work == nullptr || c.work[0] == '\0';
    if (unprivileged && geteuid() == 0) command = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    command += std::string("bash '") + MW_DEMO_POOL_START + "' '" + dir_.File("demo") + "' '" + MW_FAKE_MOUNTKEEPER +
               "' --mountkeeper_process_name=" + name + " --mountkeeper_combination_name=nevo";
    if (c.work != nullptr) command += std::string(" '--common_work_dir=") + (c.work[0] ? dir_.File(c.work) : "") + "'";
    command += " --common_deploy_mode=faas 2>&1";
    int status = -1;
    const std::string out = CommandOutput(command, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_THAT(out, testing::HasSubstr(c.says));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("started demo pool mount keeper")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("demo/pids/" + name)));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("work/nevo/" + name)));
  }
}

}  // namespace
