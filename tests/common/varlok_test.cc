/*
 * Tests that Varlok availability is settled from VARLOK_CFG at the process's first query and then
 * kept for the process's life. Each case runs in a child process, sets or clears the variable, and
 * asks both IsVarlokAvailable and VarlokIsAvailable, which must agree. The child reports its
 * verdict through its exit code.
 */
#include "common/varlok.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirafs {
namespace common {
namespace {

// Each case needs a process whose record is not built yet, so it runs in a
// freshly started copy of this program.
class VarlokTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Pass maps to status 0 and failure to 1, so ExitedWithCode(0) accepts only a passing child.
int ExitCode(bool ok) { return ok ? 0 : 1; }

// Setting the variable after the first query must not make Varlok available.
TEST_F(VarlokTest, UnsetVariableStaysUnavailableForTheProcess) {
  EXPECT_EXIT(
      {
        ::unsetenv("VARLOK_CFG");
        bool ok = !IsVarlokAvailable() && VarlokIsAvailable() == Error::kVarlokUnavailable;
        ::setenv("VARLOK_CFG", "{\"later\":1}", 1);
        ok = ok && !IsVarlokAvailable() && VarlokIsAvailable() == Error::kVarlokUnavailable;
        std::exit(ExitCode(ok));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VarlokTest, EmptyVariableIsUnavailable) {
  EXPECT_EXIT(
      {
        ::setenv("VARLOK_CFG", "", 1);
        std::exit(ExitCode(!IsVarlokAvailable() && VarlokIsAvailable() == Error::kVarlokUnavailable));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VarlokTest, TextSeenAtFirstUseIsKept) {
  EXPECT_EXIT(
      {
        ::setenv("VARLOK_CFG", "cfg", 1);
        std::vector<std::thread> readers;
        std::vector<char> seen(8, 0);
        for (size_t i = 0; i < seen.size(); ++i) {
          // Eight threads race to make the first query; each must see the configured text as
          // available.
          readers.emplace_back([&seen, i] { seen[i] = IsVarlokAvailable() ? 1 : 0; });
        }
        for (auto& t : readers) t.join();
        ::unsetenv("VARLOK_CFG");
        bool ok = IsVarlokAvailable() && VarlokIsAvailable().IsOk();
        for (char s : seen) ok = ok && s == 1;
        std::exit(ExitCode(ok));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common
}  // namespace mirafs
