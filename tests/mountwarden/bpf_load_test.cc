// The real BPF program through BCC and the kernel: compiled against the
// Debian kernel headers (linux-headers-amd64), every handler through the
// verifier, and BpfTracer's attach path up to the proxy module's tracepoint.
// Needs root and a kernel that accepts BPF programs; skips itself otherwise.
#include <unistd.h>

#include <bcc/BPF.h>
#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ferrule/kmod_info.h"
#include "mountwarden/bpf_program.h"
#include "mountwarden/bpf_tracer.h"
#include "mountwarden/host_paths.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/pelk_tree.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::TempDir;

// The newest pair of Debian header folders: <prefix>-common and <prefix>-amd64.
bool FindDebianHeaders(fs::path* common, fs::path* arch) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/src", ec)) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = "-common";
    if (name.rfind("linux-headers-", 0) != 0 || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const fs::path amd64 = "/usr/src/" + name.substr(0, name.size() - suffix.size()) + "-amd64";
    if (fs::is_directory(amd64, ec)) found.push_back(entry.path());
  }
  if (found.empty()) return false;
  std::sort(found.begin(), found.end());
  *common = found.back();
  const std::string name = common->filename().string();
  *arch = "/usr/src/" + name.substr(0, name.size() - 7) + "-amd64";
  return true;
}

// Builds at `dst` one tree of symbolic links over the sources, later sources
// over earlier ones: a name only one source has (or that is not a folder in
// several) becomes a link to the last source holding it; folders present in
// several sources are merged one level down.
void MergeTrees(const fs::path& dst, const std::vector<fs::path>& sources) {
  fs::create_directories(dst);
  std::map<std::string, std::vector<fs::path>> names;
  for (const auto& source : sources) {
    for (const auto& entry : fs::directory_iterator(source)) {
      names[entry.path().filename().string()].push_back(entry.path());
    }
  }
  for (const auto& [name, paths] : names) {
    std::vector<fs::path> folders;
    for (const auto& path : paths) {
      if (fs::is_directory(fs::symlink_status(path))) folders.push_back(path);
    }
    if (folders.size() > 1) {
      MergeTrees(dst / name, folders);
    } else {
      fs::create_symlink(paths.back(), dst / name);
    }
  }
}

// Whether the kernel accepts a trivial raw-tracepoint program; the reason
// when it does not.
bool KernelAcceptsBpf(std::string* reason) {
  ebpf::BPF bpf(0, nullptr, ebpf::bpf_module_rw_engine_enabled(), "", true);
  ebpf::StatusTuple status = bpf.init("int probe(struct bpf_raw_tracepoint_args *ctx) { return 0; }");
  if (!status.ok()) {
    *reason = "BCC cannot compile a trivial program: " + status.msg();
    return false;
  }
  int fd = -1;
  status = bpf.load_func("probe", BPF_PROG_TYPE_RAW_TRACEPOINT, fd);
  if (!status.ok()) {
    *reason = "the kernel refuses BPF programs: " + status.msg();
    return false;
  }
  return true;
}

class BpfLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    fs::path common, arch;
    ASSERT_TRUE(FindDebianHeaders(&common, &arch))
        << "no Debian kernel headers under /usr/src (scripts/deps.sh installs linux-headers-amd64)";
    ASSERT_TRUE(dir_.ok());
    MergeTrees(dir_ / "kernel", {common, arch});
    ASSERT_TRUE(fs::exists(dir_ / "kernel/include/linux/kconfig.h"));
    ::setenv("BCC_KERNEL_SOURCE", (dir_ / "kernel").c_str(), 1);
    std::string reason;
    if (!KernelAcceptsBpf(&reason)) GTEST_SKIP() << reason;
  }
  void TearDown() override {
    ::unsetenv("BCC_KERNEL_SOURCE");
    SetHostPaths(HostPaths());
  }

  gflags::FlagSaver flags_;
  TempDir dir_;
};

TEST_F(BpfLoadTest, EveryHandlerPassesTheVerifier) {
  ebpf::BPF bpf(0, nullptr, ebpf::bpf_module_rw_engine_enabled(), "", true);
  ebpf::StatusTuple status = bpf.init(BPF_PROGRAM, {}, {});
  ASSERT_TRUE(status.ok()) << status.msg();
  for (const char* handler : {"on_fuse_request_end", "on_fuse_request_hang", "on_vduse_msg_timeout"}) {
    SCOPED_TRACE(handler);
    int fd = -1;
    status = bpf.load_func(handler, BPF_PROG_TYPE_RAW_TRACEPOINT, fd);
    EXPECT_TRUE(status.ok()) << status.msg();
    EXPECT_GE(fd, 0);
  }
  status = bpf.open_perf_buffer("events", &HandleRecord, nullptr, nullptr, 8);
  EXPECT_TRUE(status.ok()) << status.msg();
}

// No proxy module is loaded on this host: the program compiles and loads,
// and attaching to the module's tracepoint fails for want of it.
TEST_F(BpfLoadTest, AttachWithoutTheModulesTracepointFails) {
  const fs::path sys = dir_ / "sys";
  testing_support::AddPelkModule(sys, {"pelk_proxy_load", 1, "3.5.3"});
  testing_support::WriteFile(dir_ / "kallsyms", testing_support::KallsymsWithModuleRawTracepoints());
  HostPaths paths;
  paths.sys_root = sys.string();
  paths.proc_kallsyms = (dir_ / "kallsyms").string();
  paths.proc_mounts = (dir_ / "mounts").string();
  SetHostPaths(paths);
  FLAGS_mountwarden_enable_kernel_metrics = true;

  auto failed = metrics_Counter::METRICS_bpf_failed_count->GetMetrics(FastTags(), true);
  const double failed_before = failed->GetValue();
  LogCapture log;
  BpfTracer tracer("bpf-tracer", 3600, 300);
  EXPECT_EQ(tracer.DoInit(), 0);
  EXPECT_TRUE(tracer.TracedModules().empty());
  EXPECT_EQ(log.Count("Failed to init bpf for kmod="), 0u) << "the program did not compile";
  const auto lines = log.Matching("Failed to attach fuse_request_hang_3_5_3: ", google::GLOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("No such file or directory"));
  EXPECT_EQ(log.Count("Reconcile: attach failed for kmod=pelk_proxy_load, err=-22", google::GLOG_ERROR), 1u);
  EXPECT_EQ(failed->GetValue(), failed_before);  // the start itself succeeded
  EXPECT_EQ(libferrule::OwnModuleRefs("pelk_proxy_load"), 0);

  // The next reconcile tries again.
  tracer.Reconcile();
  EXPECT_EQ(log.Count("Reconcile: attach failed for kmod=pelk_proxy_load, err=-22"), 2u);
  tracer.Stop();
}

// Only where a proxy module is really loaded: attach to its tracepoints and
// read what arrives.
TEST_F(BpfLoadTest, TracesALoadedProxyModule) {
  libferrule::KmodInfo info;
  if (info.Init() != 0 || info.pelk_kmods.empty()) GTEST_SKIP() << "no pelk proxy module is loaded on this host";
  bool opened = false;
  if (!KernelSupportsModuleRawTracepoint("/proc/kallsyms", &opened)) {
    GTEST_SKIP() << "the kernel cannot trace raw tracepoints of modules";
  }
  FLAGS_mountwarden_enable_kernel_metrics = true;
  LogCapture log;
  BpfTracer tracer("bpf-tracer", 3600, 300);
  ASSERT_EQ(tracer.DoInit(), 0);
  const std::string& name = info.pelk_kmods[0]->name;
  EXPECT_EQ(log.Count("Attached bpf tracer for kmod=" + name), 1u);
  const auto traced = tracer.TracedModules();
  EXPECT_NE(std::find(traced.begin(), traced.end(), name), traced.end());
  // Whatever FUSE traffic the host has arrives as records within a few polls.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(log.Count("date type is"), 0u);
  tracer.Stop();
  EXPECT_EQ(log.Count("Detached bpf tracer for kmod=" + name), 1u);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
