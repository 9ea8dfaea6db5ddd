/*
 * Runs tables of names through IsValidInstanceName and IsValidDeployMode. Instance names of 1 to
 * 64 characters pass when they start with a letter or digit and continue with letters, digits,
 * '.', '_' or '-'. Slashes, spaces, control bytes and non-ASCII bytes are refused. Deploy modes
 * accept a leading underscore or hyphen but refuse dots.
 */
#include "common/name_check.h"

#include <string>

#include <gtest/gtest.h>

namespace mirafs {
namespace common {
namespace {

TEST(NameCheckTest, InstanceNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"nevo", true},
      {"a", true},
      {"9fs_1.a-b", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"..", false},
      {".", false},
      {".hidden", false},
      {"-x", false},
      {"_x", false},
      {"a/b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"a\n", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidInstanceName(c.name), c.valid) << c.name;
  }
}

TEST(NameCheckTest, DeployModes) {
  struct Case {
    std::string mode;
    bool valid;
  };
  const Case cases[] = {
      {"faas", true}, {"dunmo", true}, {"_x-1", true}, {"", false},
      {"a.b", false}, {"a/b", false},  {"a b", false}, {std::string("a\0", 2), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidDeployMode(c.mode), c.valid) << c.mode;
  }
}

}  // namespace
}  // namespace common
}  // namespace mirafs
