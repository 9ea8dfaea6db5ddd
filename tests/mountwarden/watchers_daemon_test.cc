// The node watchers inside the real daemon: fabricated sysfs, kernel symbol
// table and mount table through the MW_HOST_* variables, the scrape over the
// metrics socket, the stop-tracer request and a prompt shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/pelk_tree.h"

namespace mirafs {
namespace {

using testing_support::DaemonHarness;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Counts the matches of `what` in `text`, restarting each search one character past the last
// match, so overlapping matches all count: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// curl's stderr is merged into the result, so a failed scrape returns curl's message rather than
// an empty body, and --max-time keeps a daemon that never answers from hanging the test.
std::string Scrape(const std::filesystem::path& socket) {
  return testing_support::CommandOutput("curl -s --max-time 10 --unix-socket '" + socket.string() +
                                        "' http://localhost/metrics 2>&1");
}

// Requests for the control socket. kSuccess is compared whole against the reply, so any change in
// field order or spacing fails the check.
const char kStopTracer[] = R"({"messageType":"REPORTSTOPKMODTRACER"})";
const char kSuccess[] = R"({"messageType":"UDSRESP","resp":{"status":{"code":"OK","message":"Success"}}})";
const char kVersion[] = R"({"messageType":"GETVERSIONREQ"})";

class WatchersDaemonTest : public ::testing::Test {
 protected:
  // Before each daemon start: a sys/module directory with no modules in it, a mount table holding
  // only proc, a symbol table that has the module raw tracepoint symbols, and a 1000-byte file
  // under log/app.
  void SetUp() override {
    std::filesystem::create_directories(host() / "sys/module");
    WriteFile(host() / "mounts", "proc /proc proc rw 0 0\n");
    WriteFile(host() / "kallsyms", testing_support::KallsymsWithModuleRawTracepoints());
    WriteFile(d_.root() / "log/app/old.log", std::string(1000, 'x'));
  }

  std::filesystem::path host() const { return d_.root() / "host"; }
  // These variables send the daemon's reads of sysfs, the mount table and the kernel symbol table
  // to the fabricated files under host().
  std::vector<std::string> Env() const {
    return {"MW_HOST_SYS_ROOT=" + (host() / "sys").string(), "MW_HOST_PROC_MOUNTS=" + (host() / "mounts").string(),
            "MW_HOST_PROC_KALLSYMS=" + (host() / "kallsyms").string()};
  }
  bool Start(const std::vector<std::string>& extra = {}) {
    // A cache timeout of 0 makes each scrape reflect current values. The 1 s kmod period and the
    // 200 ms runtime check are short enough for the waits in these tests to span several passes.
    std::vector<std::string> flags = {"--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0",
                                      "--mountwarden_kmod_monitor_period_s=1",
                                      "--common_runtime_monitor_check_interval_ms=200"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    // False if either the start or the wait for readiness fails; callers print d_.Log() to show
    // why.
    return d_.Start(flags, Env()) && d_.WaitReady();
  }
  std::filesystem::path MetricsSocket() const { return d_.work() / "socket/metrics.socket"; }
  // Stops the daemon with SIGTERM: no watcher wait (a 30 s reconcile, a
  // period) holds the exit up.
  void StopPromptly() {
    d_.Signal(SIGTERM);
    EXPECT_EQ(d_.WaitExit(std::chrono::seconds(10)), 0) << d_.Log();
  }

  DaemonHarness d_;
};

TEST_F(WatchersDaemonTest, HostWithoutProxyModulesKeepsServing) {
  ASSERT_TRUE(Start()) << d_.Log();
  ASSERT_TRUE(d_.WaitLog("Reconcile: no pelk proxy module loaded")) << d_.Log();
  std::string body;
  EXPECT_TRUE(WaitFor([&] {
    body = Scrape(MetricsSocket());
    return body.find("quarn_mountwarden_mirafs_log_size{") != std::string::npos;
  })) << body;
  // 1.5 s covers at least one more kmod period and several runtime checks. The counts of exactly
  // one below therefore show that each message is not repeated on later passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string log = d_.Log();
  EXPECT_EQ(Count(log, "No pelk proxy module installed"), 1u);
  EXPECT_EQ(Count(log, "Init kmod_monitor_ failed -2"), 1u);
  EXPECT_EQ(Count(log, "Succeed to start bpf tracer."), 1u);
  EXPECT_EQ(Count(log, "Reconcile: no pelk proxy module loaded"), 1u);  // the next one is 30 s away
  EXPECT_EQ(Count(log, "RefreshKmods"), 0u);                            // no watcher thread
  EXPECT_NE(d_.Request(kVersion).find(R"("code":"OK")"), std::string::npos);
  StopPromptly();
}

TEST_F(WatchersDaemonTest, KernelGaugesAndLogSizeInTheScrape) {
  // The module's version 2.99.99 appears in the log as 29999, below the expected 30503, so tracing
  // is skipped. The vduse directory holds a control entry and a leftover one, and only leftover is
  // reported as a remaining device.
  testing_support::AddPelkModule(host() / "sys", {"pelk_proxy", 1, "2.99.99"});
  WriteFile(host() / "sys/module/pelk_proxy/parameters/metrics", "warn_num:3\nerr_num:4\nwarn_on_num:5\n");
  WriteFile(host() / "sys/class/pelk_proxy_vduse/control", "");
  WriteFile(host() / "sys/class/pelk_proxy_vduse/leftover", "");
  ASSERT_TRUE(Start()) << d_.Log();

  std::string body;
  const std::vector<std::string> wanted = {
      "quarn_mountwarden_kernel_warn_num{", "quarn_mountwarden_kernel_err_num{",
      "quarn_mountwarden_kernel_warn_on_num{", "quarn_mountwarden_remaining_vduse_num{",
      "quarn_mountwarden_kernel_wrong_mod_version{", "quarn_mountwarden_mirafs_log_size{"};
  EXPECT_TRUE(WaitFor([&] {
    body = Scrape(MetricsSocket());
    for (const auto& w : wanted) {
      if (body.find(w) == std::string::npos) return false;
    }
    return true;
  })) << body;
  // Only warn_num was given the value 3 in the metrics file, so this finds that gauge's line with
  // the kmod label last.
  EXPECT_NE(body.find(",kmod=\"pelk_proxy\"} 3\n"), std::string::npos) << body;
  for (const char* line : {"kernel_err_num{", "kernel_warn_on_num{", "remaining_vduse_num{"}) {
    const size_t at = body.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    // The gauge's first line, from its name up to the newline, must itself carry the kmod label.
    const std::string rest = body.substr(at, body.find('\n', at) - at);
    EXPECT_NE(rest.find("kmod=\"pelk_proxy\""), std::string::npos) << rest;
  }
  // The scrape stays valid text exposition.
  WriteFile(d_.root() / "scrape.txt", body);
  const std::string lint =
      testing_support::CommandOutput("promtool check metrics < '" + (d_.root() / "scrape.txt").string() + "' 2>&1");
  EXPECT_EQ(lint.find("error while linting"), std::string::npos) << lint << "\n" << body;
  EXPECT_NE(d_.Log().find("there may be one remaining vduse device: leftover (kmod=pelk_proxy)"), std::string::npos);
  EXPECT_NE(d_.Log().find("skip tracing, pelk module pelk_proxy version=29999 is too old"), std::string::npos);

  // The stop-tracer request takes both watchers down; the daemon keeps serving.
  EXPECT_EQ(d_.Request(kStopTracer), kSuccess);
  ASSERT_TRUE(d_.WaitLog("Succeed to deallocate bpf tracer.")) << d_.Log();
  // Counted after the tracer is deallocated. 2.5 s spans more than two 1 s periods, so an
  // unchanged count shows the version check no longer runs.
  const size_t passes = Count(d_.Log(), "expect pelk version: 30503, but pelk_proxy loaded is: 29999");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Count(d_.Log(), "expect pelk version: 30503, but pelk_proxy loaded is: 29999"), passes);
  // A second stop on watchers already down still answers success, and each of the two requests
  // logs its own line.
  EXPECT_EQ(d_.Request(kStopTracer), kSuccess);
  EXPECT_EQ(Count(d_.Log(), "INFO: stop kmod tracer"), 2u);
  EXPECT_NE(d_.Request(kVersion).find(R"("code":"OK")"), std::string::npos);
  StopPromptly();
}

TEST_F(WatchersDaemonTest, KernelWithoutModuleRawTracepointsCountsAFailedStart) {
  // The symbol table lacks the module raw tracepoint symbols, so the tracer fails to start once
  // and the failure gauge reads 1.
  WriteFile(host() / "kallsyms", testing_support::Kallsyms({"bpf_event_notify", "bpf_get_raw_tracepoin"}));
  ASSERT_TRUE(Start()) << d_.Log();
  std::string body;
  EXPECT_TRUE(WaitFor([&] {
    body = Scrape(MetricsSocket());
    return body.find("quarn_mountwarden_bpf_failed_count{") != std::string::npos;
  })) << body;
  const size_t at = body.find("quarn_mountwarden_bpf_failed_count{");
  // The gauge's first line, cut at its newline, must end in a value of 1.
  EXPECT_NE(body.substr(at, body.find('\n', at) - at).find("} 1"), std::string::npos) << body;
  EXPECT_EQ(Count(d_.Log(), "current kernel does not support module raw tracepoint"), 1u);
  EXPECT_EQ(Count(d_.Log(), "Failed to start bpf tracer. err: -38"), 1u);
  StopPromptly();
}

TEST_F(WatchersDaemonTest, RealHostPathsStartAndStop) {
  // Env() is not passed here, so the daemon reads the real host's sysfs, mount table and symbol
  // table. The test checks only that it serves and stops cleanly.
  ASSERT_TRUE(d_.Start({"--mountwarden_kmod_monitor_period_s=1"}) && d_.WaitReady()) << d_.Log();
  EXPECT_NE(d_.Request(kVersion).find(R"("code":"OK")"), std::string::npos);
  StopPromptly();
  EXPECT_NE(d_.Log().find("Succeed to deallocate bpf tracer."), std::string::npos);
  EXPECT_NE(d_.Log().find("Succeed to stop RuntimeMonitor@"), std::string::npos);
}

}  // namespace
}  // namespace mirafs
