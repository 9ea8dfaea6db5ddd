// The monitor's tables of mount keepers, in process: their bound, and what a
// new name does at that bound.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"

namespace mirafs {
namespace mountwarden {
namespace {

using testing_support::ReadFile;

class KeeperTablesTest : public testing_support::MonitorTreeTest {};

TEST_F(KeeperTablesTest, TableBoundIsAtLeastOne) {
  const struct {
    const char* what;
    int64_t flag;
    size_t bound;
  } cases[] = {
      {"default", 4096, 4096}, {"eight", 8, 8}, {"one", 1, 1}, {"zero", 0, 1}, {"negative", -5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FLAGS_mountwarden_mountkeeper_table_max_names = c.flag;
    EXPECT_EQ(MountWarden::Opts().mountkeeper_table_max_names, c.bound);
  }
}

proto::UDSMessage Restart(const std::string& name, uint32_t pid) {
  proto::UDSMessage m;
  m.set_message_type(proto::REPORTMOUNTKEEPEREVENTREQ);
  auto* body = m.mutable_report_mountkeeper_event_req();
  body->set_event(proto::RESTART);
  body->set_instance_name(name);
  body->set_mountkeeper_pid(pid);
  return m;
}

// A restart event examines the pid that the previous event of its name
// recorded, through the kernel log ("dmesg"); the first event of a name has
// none to examine. At its bound the table forgets the name updated least
// recently, so new names are still recorded.
TEST_F(KeeperTablesTest, FullRestartTableForgetsTheNameUpdatedLeastRecently) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 2;
  FLAGS_mountwarden_enable_metrics = false;
  // A dmesg that only notes that it ran.
  const std::filesystem::path bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path runs = dir_.path() / "dmesg_runs";
  testing_support::WriteFile(bin / "dmesg", "#!/bin/bash\necho run >> '" + runs.string() + "'\n");
  ASSERT_EQ(::chmod((bin / "dmesg").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);
  const auto dmesg_runs = [&] {
    const std::string text = ReadFile(runs);
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
  };

  testing_support::LogCapture log;
  MountWarden monitor{MountWarden::Opts()};
  const struct {
    const char* what;
    std::string name;
    size_t runs_after;  // dmesg runs so far
  } cases[] = {
      {"first name", "r0", 0},
      {"second name", "r1", 0},
      {"a third name forgets r0", "r2", 0},
      {"the third name was recorded", "r2", 1},
      {"so was the second", "r1", 2},
      {"r0 was forgotten; it now forgets r2, updated least recently", "r0", 2},
      {"r1 is still there", "r1", 3},
      {"r2 was forgotten; it now forgets r0", "r2", 3},
      {"r2 was recorded again", "r2", 4},
  };
  uint32_t pid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(monitor.ProcessReportMountKeeperEventRequest(Restart(c.name, ++pid)).find("Success"),
              std::string::npos);
    EXPECT_EQ(dmesg_runs(), c.runs_after);
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // The forgetting is logged at most every ten seconds, with a count.
  EXPECT_GE(log.Count("Forgot the restarted pid of mountkeeper r0 to make room for mountkeeper r2: the restart "
                      "table is full (2 names); 1 names forgotten since the last line"),
            1u);
  EXPECT_LE(log.Count("Forgot the restarted pid of mountkeeper"), 3u);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
