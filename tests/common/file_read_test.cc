/*
 * Checks ReadRegularFileCapped against a table of files made in a temporary folder: one file at
 * its cap and one byte over it, an empty file, a missing name, a FIFO and a folder. For each case
 * it checks the returned flag, that a success appends to the output string rather than replacing
 * it, and that each failure's message holds the expected text.
 */
#include "common/file_read.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ReadRegularFileCappedTest, ReadsUpToTheCapAndRefusesTheRest) {
  TempDir tmp;
  const std::string big(200000, 'x');  // more than one read
  ASSERT_TRUE(WriteFile(tmp.path() / "big", big));
  ASSERT_TRUE(WriteFile(tmp.path() / "empty", ""));
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);  // would block a plain read
  ASSERT_EQ(::mkdir((tmp.path() / "dir").c_str(), 0700), 0);

  struct Case {
    const char* what;
    std::string name;
    uint64_t cap;
    bool ok;
    std::string error;  // substring
  };
  // With a cap of big.size() - 1 = 199999, the 200000-byte file is one byte too many, so the
  // message names 199999. The empty file passes with a cap of 0.
  const Case cases[] = {
      {"exactly the cap", "big", big.size(), true, ""},
      {"one byte over the cap", "big", big.size() - 1, false, "file exceeds 199999 bytes"},
      {"empty file", "empty", 0, true, ""},
      {"missing", "none", 10, false, "cannot open file: No such file or directory"},
      {"FIFO", "fifo", 10, false, "cannot read file: not a regular file"},
      {"folder", "dir", 10, false, "cannot read file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = "kept:";
    std::string error;
    EXPECT_EQ(ReadRegularFileCapped(tmp.path() / c.name, c.cap, &data, &error), c.ok) << error;
    if (c.ok) {
      // Data starts as "kept:", so a success must keep that prefix and add the file's bytes after
      // it. Only "big" and "empty" succeed, hence the two choices here.
      EXPECT_EQ(data, "kept:" + (c.name == "big" ? big : std::string()));  // appended
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace common
}  // namespace mirafs
