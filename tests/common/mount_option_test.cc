/*
 * Checks UpdateProtoMountOpts, which edits one key in the comma-separated opts string of a
 * proto::MountInfo. The first test runs a table of starting strings, keys and values and compares
 * the resulting string. The second shows that malformed keys leave the message untouched, whether
 * opts was unset or set, and counts the error lines each one logs.
 */
#include "common/mount_option.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace mirafs {
namespace common {
namespace {

using mirafs::testing_support::LogCapture;

// A null pointer leaves opts absent, so has_opts() can tell an unset field from an empty one.
proto::MountInfo WithOpts(const char* opts) {
  proto::MountInfo info;
  if (opts != nullptr) info.set_opts(opts);
  return info;
}

TEST(UpdateProtoMountOptsTest, SetsReplacesOrAppendsOneOption) {
  struct Case {
    const char* opts;  // nullptr: field unset
    const char* key;
    const char* value;
    const char* want;
  };
  // Matching is by whole key, so setting "y" leaves "xy" alone. Only the last matching entry is
  // rewritten: "x=1,x=2" becomes "x=1,x=3". An empty value writes the bare key. A new key is
  // appended after a comma, but a trailing comma is reused: "a=1," becomes "a=1,b". In "a=b=c",
  // everything after the first '=' is the old value.
  const Case cases[] = {
      {nullptr, "ro", "", "ro"},
      {"", "ro", "", "ro"},
      {nullptr, "size", "10", "size=10"},
      {"rw,size=10", "size", "20", "rw,size=20"},
      {"a=1,b", "b", "2", "a=1,b=2"},
      {"a=1", "a", "", "a"},
      {"rootmode=1", "ro", "", "rootmode=1,ro"},
      {"a=1,", "b", "", "a=1,b"},
      {"x=1,x=2", "x", "3", "x=1,x=3"},
      {"x,y=1,x=2,z", "x", "", "x,y=1,x,z"},
      {"xy=1,y", "y", "2", "xy=1,y=2"},
      {"y=1,xy", "y", "", "y,xy"},
      {",", "a", "1", ",a=1"},
      {"a=b=c", "a", "d", "a=d"},
      {"a=1,,b", "b", "", "a=1,,b"},
      // Keys may carry digits and underscores.
      {"rw,max_read=1", "max_read", "2", "rw,max_read=2"},
      {"rw", "user_id2", "0", "rw,user_id2=0"},
      {"v4=1", "v4", "", "v4"},
  };
  for (const auto& c : cases) {
    proto::MountInfo info = WithOpts(c.opts);
    UpdateProtoMountOpts(info, c.key, c.value);
    // Even a case that starts unset must end with opts set.
    EXPECT_TRUE(info.has_opts());
    EXPECT_EQ(info.opts(), c.want) << "opts=" << (c.opts ? c.opts : "<unset>") << " key=" << c.key
                                   << " value=" << c.value;
  }
}

TEST(UpdateProtoMountOptsTest, RefusesBadKeysWithoutChange) {
  struct Case {
    const char* key;
    bool logged;
  };
  // The empty key is refused without a log line; every other key here is refused with one.
  const Case cases[] = {
      {"", false}, {"a-b", true}, {"a=b", true}, {"a,b", true}, {"a b", true}, {"(", true}, {"a.*", true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    proto::MountInfo unset;
    UpdateProtoMountOpts(unset, c.key, "v");
    EXPECT_FALSE(unset.has_opts()) << c.key;

    proto::MountInfo info = WithOpts("rw,a=1");
    UpdateProtoMountOpts(info, c.key, "v");
    EXPECT_EQ(info.opts(), "rw,a=1") << c.key;
    const std::string line = std::string("UpdateProtoMountOpts opt_key format is invalid: ") + c.key;
    // Two lines are expected per logged key: one for the unset message and one for the set one.
    EXPECT_EQ(log.Count(line, google::GLOG_ERROR), c.logged ? 2u : 0u) << c.key;
  }

  // A key with a line break stays on one log line.
  LogCapture log;
  proto::MountInfo info = WithOpts("rw");
  UpdateProtoMountOpts(info, "a\nb", "v");
  EXPECT_EQ(info.opts(), "rw");
  // The expected text holds a backslash followed by 'n', not a real newline character.
  EXPECT_EQ(log.Count("UpdateProtoMountOpts opt_key format is invalid: a\\nb", google::GLOG_ERROR), 1u);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
