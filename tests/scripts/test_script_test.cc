// The test script, run on a tree of its own whose build step does nothing:
// its exit status says whether the tests it was asked for ran and passed.
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

using mirafs::testing_support::CommandOutput;
using mirafs::testing_support::TempDir;
using mirafs::testing_support::WriteFile;

// A copy of the project's test script in `root`, beside a build script that
// builds nothing and a test tree holding one passing and one failing test.
bool MakeTree(const TempDir& root) {
  std::error_code error;
  std::filesystem::create_directories(root / "scripts", error);
  std::filesystem::create_directories(root / "build/test", error);
  std::filesystem::copy_file(MW_TEST_SCRIPT, root / "scripts/test.sh", error);
  return !error && WriteFile(root / "scripts/build.sh", "exit 0\n") &&
         WriteFile(root / "build/test/CTestTestfile.cmake",
                   "add_test(passes \"true\")\nadd_test(fails \"false\")\n");
}

// Whether ctest's run of a selection that names no test, or a failing test,
// ends the script with a non-zero status, and one of passing tests with 0.
TEST(TestScriptTest, ItsStatusSaysWhetherTheTestsAskedForRanAndPassed) {
  const struct {
    const char* what;
    std::string args;
    bool passes;
  } cases[] = {
      {"a pattern matching a passing test", "-R '^passes$'", true},
      {"a pattern matching no test", "-R no_such_test", false},
      {"a label matching no test", "-L no_such_label", false},
      {"a pattern matching a failing test", "-R '^fails$'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(MakeTree(root));
    int status = -1;
    const std::string out = CommandOutput("bash " + root.File("scripts/test.sh") + " " + c.args + " 2>&1", &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.passes) << out;
  }
}

}  // namespace
