/*
 * Tests for KmodMonitor, which reads pelk proxy modules from a fake sysfs tree and mount table
 * built in a temp directory. ParsePelkMetrics is checked alone against a table of counter texts.
 * The other tests drive the monitor's passes one at a time: RefreshKmods picks target modules,
 * then DoMetrics, DoVduseCheck and DoPelkVersionCheck act on those targets and set gauges or log
 * errors. The last tests run the same work on the monitor's own thread through Start and Stop.
 */
#include "mountwarden/kmod_monitor.h"

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mountwarden/host_paths.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/pelk_tree.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

using testing::HasSubstr;
using testing_support::AddPelkModule;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

// Each case gives a counters text, whether the parse succeeds, and the expected counters in the
// order warn_num, err_num, warn_on_num, as the first case shows with 3, 4, 5. One bad value under
// any key, even an ignored one, fails the whole text. A value past UINT64_MAX fails. A negative
// value fails, but "-0" parses as 0.
TEST(ParsePelkMetricsTest, Texts) {
  const struct {
    const char* what;
    const char* text;
    bool ok;
    PelkCounters counters;
  } cases[] = {
      {"blanks around lines, keys and values", "  warn_num: 3  \nerr_num:4\n\twarn_on_num : 5\nother:7\n", true,
       {3, 4, 5}},
      {"a line without a colon is ignored", "warn_num:1\nno colon here\nerr_num:2\n", true, {1, 2, 0}},
      {"a missing key counts 0", "warn_num:9\nwarn_on_num:8", true, {9, 0, 8}},
      {"a later line wins", "err_num:1\nerr_num:6\n", true, {0, 6, 0}},
      {"text after the digits is ignored", "warn_num:12abc\n", true, {12, 0, 0}},
      {"a plus sign", "warn_num:+7\n", true, {7, 0, 0}},
      {"keys are case-sensitive", "WARN_NUM:7\n", true, {0, 0, 0}},
      {"the largest count", "err_num:18446744073709551615\n", true, {0, UINT64_MAX, 0}},
      {"empty text", "", true, {0, 0, 0}},
      {"CRLF line ends", "warn_num:2\r\nerr_num:3\r\n", true, {2, 3, 0}},
      {"a value without digits fails the parse", "warn_num:3\nerr_num:x\n", false, {}},
      {"a bad value under an ignored key fails too", "other:\nwarn_num:3\n", false, {}},
      {"beyond 64 bits", "warn_num:18446744073709551616\n", false, {}},
      {"a negative count is refused, not wrapped", "warn_num:-1\n", false, {}},
      {"minus zero is zero", "warn_num:-0\n", true, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = KmodMonitor::ParsePelkMetrics(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, c.counters);
    }
  }
}

// The escape byte in the bad value must show in the log as the text \x1B, not as a raw control
// character.
TEST(ParsePelkMetricsTest, BadValueIsLoggedEscaped) {
  LogCapture log;
  EXPECT_FALSE(KmodMonitor::ParsePelkMetrics("warn_num:\x1b[31mred\n").has_value());
  EXPECT_EQ(log.Count("parse val failed, val: \\x1B[31mred", google::GLOG_ERROR), 1u);
}

// Returns -1 when no series exists for the tags, so a missing series cannot pass for a gauge that
// was set to 0.
double GaugeValue(const std::unique_ptr<TagMetricsPool<Gauge>>& pool, const FastTags& tags) {
  auto series = pool->GetMetrics(tags, true);
  return series ? series->GetValue() : -1;
}

// Each test gets its own temp directory holding sys/module and a mounts file with only a proc
// line. SetHostPaths points the monitor at them, and TearDown restores the default paths. The
// FlagSaver member puts back every flag a test changes.
class KmodMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(sys() / "module");
    HostPaths paths;
    paths.sys_root = sys().string();
    paths.proc_mounts = mounts().string();
    SetHostPaths(paths);
    WriteFile(mounts(), "proc /proc proc rw 0 0\n");
  }
  void TearDown() override { SetHostPaths(HostPaths()); }

  std::filesystem::path sys() const { return dir_ / "sys"; }
  std::filesystem::path mounts() const { return dir_ / "mounts"; }
  std::filesystem::path CountersFile(const std::string& name) const {
    return sys() / "module" / name / "parameters/metrics";
  }
  std::vector<std::string> TargetNames(const KmodMonitor& monitor) const {
    std::vector<std::string> names;
    for (const auto& kmod : monitor.targets()) names.push_back(kmod->name);
    return names;
  }

  gflags::FlagSaver flags_;
  TempDir dir_;
};

// The first Init fails with -2 and logs once, because sys/module is empty. Once a module exists,
// the period flag is used as seconds times 1000 with a floor of 1000 ms: 0, -5 and 1 all give
// 1000, and 10 gives 10000. The same monitor is re-initialised for every case.
TEST_F(KmodMonitorTest, InitClampsThePeriodAndNeedsAModule) {
  // 30503 is the expected pelk version. A module with version "3.5.2" is reported as 30502, so
  // "3.5.3" matches it.
  KmodMonitor monitor(30503);
  LogCapture log;
  EXPECT_EQ(monitor.Init(), -2);
  EXPECT_EQ(log.Count("No pelk proxy module installed", google::GLOG_ERROR), 1u);

  AddPelkModule(sys(), {"pelk_proxy", 1});
  const struct {
    int32_t flag;
    uint64_t period_ms;
  } cases[] = {{0, 1000}, {-5, 1000}, {1, 1000}, {10, 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    FLAGS_mountwarden_kmod_monitor_period_s = c.flag;
    EXPECT_EQ(monitor.Init(), 0);
    EXPECT_EQ(monitor.period_ms(), c.period_ms);
  }

  HostPaths paths = GetHostPaths();
  paths.sys_root = (dir_ / "nowhere").string();
  SetHostPaths(paths);
  EXPECT_EQ(monitor.Init(), -2);  // -ENOENT from listing the module folder
  EXPECT_EQ(log.Count("Init KmodInfo failed at startup, err: -2", google::GLOG_ERROR), 1u);
}

// The second field of AddPelkModule is the count that SetPelkRefcnt later changes. Per these
// expectations, the newest module, pelk_proxy_a at 3.5.3, is always watched even at count 0. An
// older module is watched at count 2 and dropped at count 1.
TEST_F(KmodMonitorTest, RefreshWatchesTheNewestAndOlderModulesInUse) {
  AddPelkModule(sys(), {"pelk_proxy_a", 0, "3.5.3"});
  AddPelkModule(sys(), {"pelk_proxy_b", 1, "3.5.2"});
  AddPelkModule(sys(), {"pelk_proxy_c", 2, "3.5.1"});
  KmodMonitor monitor(30503);
  monitor.RefreshKmods();
  EXPECT_EQ(TargetNames(monitor), (std::vector<std::string>{"pelk_proxy_a", "pelk_proxy_c"}));

  testing_support::SetPelkRefcnt(sys(), "pelk_proxy_b", 2);
  testing_support::SetPelkRefcnt(sys(), "pelk_proxy_c", 1);
  monitor.RefreshKmods();
  EXPECT_EQ(TargetNames(monitor), (std::vector<std::string>{"pelk_proxy_a", "pelk_proxy_b"}));

  // A failed listing keeps the previous targets; no module clears them.
  HostPaths paths = GetHostPaths();
  const std::string real_root = paths.sys_root;
  paths.sys_root = (dir_ / "nowhere").string();
  SetHostPaths(paths);
  LogCapture log;
  monitor.RefreshKmods();
  EXPECT_EQ(TargetNames(monitor), (std::vector<std::string>{"pelk_proxy_a", "pelk_proxy_b"}));
  // Counted at any severity.
  EXPECT_EQ(log.Count("RefreshKmods: Init KmodInfo failed, err: -2; keep previous targets"), 1u);
  paths.sys_root = (dir_ / "empty").string();
  std::filesystem::create_directories(dir_ / "empty/module");
  SetHostPaths(paths);
  monitor.RefreshKmods();
  // A module folder that lists cleanly but holds no module empties the targets and logs a warning.
  EXPECT_TRUE(monitor.targets().empty());
  EXPECT_EQ(log.Count("RefreshKmods: no pelk proxy module loaded", google::GLOG_WARNING), 1u);
}

TEST_F(KmodMonitorTest, CountersBecomeGauges) {
  AddPelkModule(sys(), {"pelk_proxy_gauges", 1});
  WriteFile(CountersFile("pelk_proxy_gauges"), "warn_num:3\nerr_num:4\nwarn_on_num:5\n");
  KmodMonitor monitor(30503);
  monitor.RefreshKmods();
  // DoMetrics is called directly on the first target, with no thread started.
  monitor.DoMetrics(*monitor.targets()[0]);
  const FastTags tags{{"kmod", "pelk_proxy_gauges"}};
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_warn_num, tags), 3);
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_err_num, tags), 4);
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_warn_on_num, tags), 5);

  // A bad value keeps the previous values; the next good file updates them.
  LogCapture log;
  WriteFile(CountersFile("pelk_proxy_gauges"), "warn_num:9\nerr_num:bad\n");
  monitor.DoMetrics(*monitor.targets()[0]);
  EXPECT_EQ(log.Count("parse pelk metrics failed, kmod=pelk_proxy_gauges", google::GLOG_ERROR), 1u);
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_warn_num, tags), 3);
  // This text has no err_num line, so err_num drops to 0: a missing key counts 0 and replaces the
  // old value.
  WriteFile(CountersFile("pelk_proxy_gauges"), "warn_num:10\n");
  monitor.DoMetrics(*monitor.targets()[0]);
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_warn_num, tags), 10);
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_err_num, tags), 0);

  // With metrics off nothing is set.
  FLAGS_mountwarden_enable_metrics = false;
  WriteFile(CountersFile("pelk_proxy_gauges"), "warn_num:11\n");
  monitor.DoMetrics(*monitor.targets()[0]);
  FLAGS_mountwarden_enable_metrics = true;
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_kernel_warn_num, tags), 10);
}

// When the counters file is missing on the first read, an error naming the path is logged. The
// module's counters are never read again, even after the file appears and RefreshKmods picks the
// module up again. The version check for that module still runs.
TEST_F(KmodMonitorTest, MissingCountersFileStopsThatModulesCountersForGood) {
  AddPelkModule(sys(), {"pelk_proxy_nofile", 1, "3.5.2"});
  KmodMonitor monitor(30503);
  LogCapture log;
  monitor.RefreshKmods();
  const auto kmod = monitor.targets()[0];
  monitor.DoMetrics(*kmod);
  const std::string line = CountersFile("pelk_proxy_nofile").string() + " not exist, stop kmod metrics for pelk_proxy_nofile";
  EXPECT_EQ(log.Count(line, google::GLOG_ERROR), 1u);

  // The file appears later, even after the module is loaded again: still not read.
  WriteFile(CountersFile("pelk_proxy_nofile"), "warn_num:3\n");
  monitor.RefreshKmods();
  monitor.DoMetrics(*monitor.targets()[0]);
  // Still one line, so the second DoMetrics neither read the file nor logged again.
  EXPECT_EQ(log.Count(line), 1u);
  auto series = metrics_Gauge::METRICS_kernel_warn_num->GetMetrics(FastTags{{"kmod", "pelk_proxy_nofile"}}, true);
  EXPECT_EQ(series->GetValue(), 0);

  // The version check of the module goes on.
  monitor.DoPelkVersionCheck();
  EXPECT_EQ(log.Count("expect pelk version: 30503, but pelk_proxy loaded is: 30502 (kmod=pelk_proxy_nofile)"), 1u);
}

// The vduse class folder holds control, a!b, c and d. The listing skips control and turns a!b into
// a/b. Per the expectations, the mirafs mount line gives its devname value a/b, other lines give
// their first field, and the two-field line gives nothing. Only c is then unaccounted for.
TEST_F(KmodMonitorTest, LeftoverVduseDevicesAgainstTheMountTable) {
  AddPelkModule(sys(), {"pelk_proxy_vd", 1});
  const std::filesystem::path vduse = sys() / "class/pelk_proxy_vd_vduse";
  for (const char* entry : {"control", "a!b", "c", "d"}) WriteFile(vduse / entry, "");
  WriteFile(mounts(),
            "proc /proc proc rw 0 0\n"
            "mirafs /mnt/x fuse.mirafs rw,devname=a/b,dev=12 0 0\n"
            "d /mnt/y fuse.other rw 0 0\n"
            "short line\n");
  KmodMonitor monitor(30503);
  monitor.RefreshKmods();
  const auto kmod = monitor.targets()[0];
  const std::vector<std::string> listed = monitor.ListVduseDevices(*kmod);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"a/b", "c", "d"}));

  const std::set<std::string> in_use = monitor.DevicesInUse();
  EXPECT_EQ(in_use, (std::set<std::string>{"proc", "a/b", "d"}));
  LogCapture log;
  monitor.DoVduseCheck(*kmod, in_use);
  EXPECT_EQ(log.Count("there may be one remaining vduse device: c (kmod=pelk_proxy_vd)", google::GLOG_ERROR), 1u);
  // Counted without a severity filter: c is the only device reported.
  EXPECT_EQ(log.Count("there may be one remaining vduse device"), 1u);
  const FastTags tags{{"kmod", "pelk_proxy_vd"}};
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_remaining_vduse_num, tags), 1);

  std::filesystem::remove(vduse / "c");
  monitor.DoVduseCheck(*kmod, in_use);
  // Once c is removed from the folder, the remaining-device gauge falls back to 0.
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_remaining_vduse_num, tags), 0);

  // An unreadable mount table leaves every device counted as remaining.
  std::filesystem::remove(mounts());
  const std::set<std::string> none = monitor.DevicesInUse();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(log.Count("Failed to open " + mounts().string() + ", errno=2, msg=No such file or directory"), 1u);
  monitor.DoVduseCheck(*kmod, none);
  // With an empty in-use set, both a/b and d count as remaining, which gives 2.
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_remaining_vduse_num, tags), 2);

  // A vduse folder that cannot be listed is logged and counts nothing.
  std::filesystem::remove_all(vduse);
  monitor.DoVduseCheck(*kmod, none);
  EXPECT_EQ(log.Count("iterate dir " + vduse.string() + " failed, ec=2"), 1u);
  EXPECT_EQ(GaugeValue(metrics_Gauge::METRICS_remaining_vduse_num, tags), 0);
}

// Each case reloads a module named pelk_proxy at a given version and exempt setting. With the
// check flag clear, a wrong version is still logged, but the wrong-version gauge stays 0. An
// exempt module gives neither a message nor the gauge, even at 1.0.0.
TEST_F(KmodMonitorTest, VersionCheckAndItsFlag) {
  const struct {
    const char* what;
    const char* version;
    int exempt;
    bool check_flag;
    bool message;
    bool gauge;
  } cases[] = {
      {"expected version", "3.5.3", 0, true, false, false},
      {"other version", "3.5.2", 0, true, true, true},
      {"check flag clear: message only", "3.5.2", 0, false, true, false},
      {"exempt module", "1.0.0", 1, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddPelkModule(sys(), {"pelk_proxy", 1, c.version, c.exempt});
    // The cases with exempt 0 run with no version_exempt file at all.
    if (c.exempt == 0) std::filesystem::remove(sys() / "module/pelk_proxy/parameters/version_exempt");
    FLAGS_mountwarden_kmod_monitor_enable_version_check = c.check_flag;
    auto gauge = metrics_Gauge::METRICS_kernel_wrong_mod_version->GetMetrics(FastTags(), true);
    // The gauge carries no tags, so its series is shared by every case. It is reset so that each
    // case sees only its own check.
    gauge->Set(0);
    KmodMonitor monitor(30503);
    monitor.RefreshKmods();
    LogCapture log;
    monitor.DoPelkVersionCheck();
    EXPECT_EQ(log.Count("expect pelk version: 30503, but pelk_proxy loaded is: "), c.message ? 1u : 0u);
    EXPECT_EQ(gauge->GetValue(), c.gauge ? 1 : 0);
  }
}

// The module is at 3.5.2, so each pass logs one "expect pelk version" line, and the test uses that
// line to tell that a pass has finished. The wait loops poll every 10 ms, 6000 times at most,
// which is about 60 seconds.
TEST_F(KmodMonitorTest, WatcherPassesAndStopsAtOnce) {
  AddPelkModule(sys(), {"pelk_proxy_loop", 1, "3.5.2"});
  WriteFile(CountersFile("pelk_proxy_loop"), "warn_num:21\n");
  FLAGS_mountwarden_kmod_monitor_period_s = 3600;  // only the first pass runs before the stop
  KmodMonitor monitor(30503);
  ASSERT_EQ(monitor.Init(), 0);
  LogCapture log;
  monitor.Start();
  monitor.Start();  // already running: nothing more
  EXPECT_TRUE(monitor.running());
  auto series = metrics_Gauge::METRICS_kernel_warn_num->GetMetrics(FastTags{{"kmod", "pelk_proxy_loop"}}, true);
  for (int i = 0; i < 6000 && log.Count("expect pelk version") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first pass read the counters file as well as checking the version.
  EXPECT_EQ(series->GetValue(), 21);
  // Stop leaves the hour-long wait at once (the test would time out otherwise).
  monitor.Stop();
  EXPECT_FALSE(monitor.running());
  // A second Stop on a stopped monitor must be harmless.
  monitor.Stop();
  // Exactly one pass ran before the stop, because the next one would come an hour later.
  EXPECT_EQ(log.Count("expect pelk version"), 1u);

  // A restart runs a new pass.
  monitor.Start();
  for (int i = 0; i < 6000 && log.Count("expect pelk version") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.Count("expect pelk version"), 2u);
}

// Stop and the destructor run on a monitor that never had Init or Start called, and neither should
// wait on a thread.
TEST_F(KmodMonitorTest, DestroyingANeverStartedMonitorDoesNothing) {
  KmodMonitor monitor(30503);
  monitor.Stop();
  EXPECT_FALSE(monitor.running());
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
