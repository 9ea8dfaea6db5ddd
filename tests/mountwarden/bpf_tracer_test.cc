/*
 * Unit tests for BpfTracer's user-space side. Records laid out like the kernel program's output go
 * through HandleRecord, and the tests check the captured log lines and the global histogram and
 * counter series they produce. BpfTracerTest points sysfs, the mount table and the symbol table at
 * files in a temporary folder and puts the default paths back afterwards. Sampling is ticked by
 * hand, so samples show up only after bvar::TickSamplingForTest. ReconcileTest swaps attaching for
 * a lambda, which lets the module-selection rules run without BPF; other tests cover the kallsyms
 * probe, start failures, stopping and poll-thread names.
 */
#include "mountwarden/bpf_tracer.h"

#include <bvar/sampler.h>
#include <zither/time.h>
#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/common_flags.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "mountwarden/host_paths.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/pelk_tree.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

using embedded_metrics::HistogramType;
using testing_support::AddPelkModule;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

// Builds a request-end record. It is zeroed first so the unused union bytes and padding hold
// defined values. The fixed id 9 is the "unique=9" that UnsupportedOpcodeIsReportedWithoutSamples
// expects, and init is simply start + 1, which no expected sample depends on.
bpf_data_t EndRecord(uint16_t dev, uint32_t opcode, uint64_t start, uint64_t issue, uint64_t finish, uint64_t end) {
  bpf_data_t data;
  std::memset(&data, 0, sizeof(data));
  data.type = kBpfRequestEnd;
  data.dev = dev;
  data.opcode = opcode;
  data.id = 9;
  data.u.end.start = start;
  data.u.end.init = start + 1;
  data.u.end.issue = issue;
  data.u.end.finish = finish;
  data.u.end.end = end;
  return data;
}

// Builds a hang record. `hang` is the time reported in the hang line and recorded into
// kernel_hang_s; `id` becomes the "unique" tag.
bpf_data_t HangRecord(uint16_t dev, uint32_t opcode, uint64_t id, uint64_t hang) {
  bpf_data_t data;
  std::memset(&data, 0, sizeof(data));
  data.type = kBpfRequestHang;
  data.dev = dev;
  data.opcode = opcode;
  data.id = id;
  data.u.hang.time = hang;
  return data;
}

// Copies the record to offset 4 of an 8-aligned buffer, so HandleRecord gets a pointer that is
// only 4-byte aligned. The 12 spare bytes cover that shift plus the sizeof + 4 length used in
// OddRecordsAreDroppedWithALine; a smaller `size` tests the short-record drop.
void Submit(BpfTracer* tracer, const bpf_data_t& data, int size = sizeof(bpf_data_t)) {
  // BCC hands records over at 4-byte alignment with padding after them.
  alignas(8) char buffer[sizeof(bpf_data_t) + 12] = {};
  std::memcpy(buffer + 4, &data, sizeof(data));
  HandleRecord(tracer, buffer + 4, size);
}

// The largest sample of the window of a histogram series; -1 without series.
double Max(const std::unique_ptr<TagMetricsPool<Histogram>>& pool, const FastTags& tags) {
  // The tests' expected 0 means "no sample recorded". It differs from the -1 returned here when
  // GetMetrics yields no series at all.
  auto series = pool->GetMetrics(tags, true);
  return series ? series->GetPct(HistogramType::kMax) : -1;
}

// Stands in for the clocks behind the metrics registry while it lives: the
// wall clock of the purge pass, which stands still but where the test moves
// it, and the monotonic clock of the Prometheus text cache, which moves a
// second on every reading, so every pull renders afresh (and runs the purge
// pass) however quickly the calls follow one another.
class FakeClock {
 public:
  // Installs both test hooks for the lifetime of the object; the destructor clears them in reverse
  // order.
  FakeClock() {
    zither::SetTimeSourceForTest(&Now);
    embedded_metrics::MetricsRegistry::SetMonotonicClockForTest(&Monotonic);
  }
  ~FakeClock() {
    embedded_metrics::MetricsRegistry::SetMonotonicClockForTest(nullptr);
    zither::SetTimeSourceForTest(nullptr);
  }
  // Converts milliseconds to the nanoseconds the wall clock counts in: 5 ms moves now_ns_ by
  // 5,000,000.
  void Advance(std::chrono::milliseconds by) { now_ns_ += by.count() * 1000000; }

 private:
  static int64_t Now() { return now_ns_.load(); }
  // Adds 1000 before returning, so successive readings are 2000, 3000, and so on. Each reading is
  // a second past the previous one.
  static int64_t Monotonic() { return monotonic_ms_ += 1000; }
  // Both counters are static, so they are shared by every FakeClock and carry on from the previous
  // test instead of resetting.
  static inline std::atomic<int64_t> now_ns_{int64_t{1700000000} * 1000000000};
  static inline std::atomic<int64_t> monotonic_ms_{1000};
};

class BpfTracerTest : public ::testing::Test {
 protected:
  // Each test starts from an empty sys/module folder, a symbol table that has the module
  // raw-tracepoint symbols, and a mount table with two FUSE mounts.
  void SetUp() override {
    // Manual sampling makes histogram windows change only on TickSamplingForTest, so a test can
    // read the maximum right after submitting.
    bvar::UseManualSamplingForTest();
    ASSERT_TRUE(dir_.ok());
    // The node tags of the metrics need no metadata service.
    FLAGS_common_instance_id = "i-test";
    FLAGS_common_region_id = "test-region";
    FLAGS_common_owner_account_id = "1000";
    // The module folder exists but is empty, so listing modules works until AddPelkModule adds
    // entries.
    std::filesystem::create_directories(sys() / "module");
    HostPaths paths;
    paths.sys_root = sys().string();
    paths.proc_mounts = mounts().string();
    paths.proc_kallsyms = kallsyms().string();
    SetHostPaths(paths);
    WriteFile(kallsyms(), testing_support::KallsymsWithModuleRawTracepoints());
    // Per HangFindsTheDevicesMount, dev 12 resolves to fstag tag-a (its devname) with subtype xyz
    // (after "fuse."). Dev 1 has no devname, so it gets its source src-b and an empty subtype. The
    // malformed third line has to be skipped without breaking the lookup.
    WriteFile(mounts(),
              "mirafs /mnt/a fuse.xyz rw,devname=tag-a,dev=12 0 0\n"
              "src-b /mnt/b fuse rw,dev=1 0 0\n"
              "bad line\n");
  }
  void TearDown() override { SetHostPaths(HostPaths()); }

  std::filesystem::path sys() const { return dir_ / "sys"; }
  std::filesystem::path mounts() const { return dir_ / "mounts"; }
  std::filesystem::path kallsyms() const { return dir_ / "kallsyms"; }

  // Puts back every gflag a test changes, such as FLAGS_mountwarden_enable_metrics or the metrics
  // time-outs.
  gflags::FlagSaver flags_;
  TempDir dir_;
};

TEST(BpfRecordTest, LayoutMatchesTheKernelSide) {
  // Pins the record size and the offset of the last end-record field. A change on either side of
  // the user-space/kernel boundary then fails to compile instead of misreading fields.
  static_assert(sizeof(bpf_data_t) == 272);
  static_assert(offsetof(bpf_data_t, u.end.end) == 48);
  // The program text must define the same name length the user-space record uses for the vduse
  // arm.
  EXPECT_EQ(BPF_PROGRAM.find("#define VDUSE_NAME_MAX 256") != std::string::npos, true);
  for (const char* handler : {"int on_fuse_request_end(", "int on_fuse_request_hang(", "int on_vduse_msg_timeout(",
                              "BPF_PERF_OUTPUT(events);", "bpf_probe_read_kernel_str"}) {
    EXPECT_THAT(BPF_PROGRAM, testing::HasSubstr(handler));
  }
}

TEST_F(BpfTracerTest, RequestEndGivesFourLatencySamples) {
  const struct {
    const char* what;
    uint64_t start, issue, finish, end;
    // Per the complete case, total is sched + complete (500 + 200 = 700) and leaves out the
    // daemon's 3000. "finish before issue" gives no daemon sample, and its total is 500 + 3500 =
    // 4000.
    int64_t total, sched, daemon, complete;  // 0: no sample
  } cases[] = {
      {"complete request", 1000, 1500, 4500, 4700, 700, 500, 3000, 200},
      {"start unset", 0, 1500, 4500, 4700, 0, 0, 3000, 200},
      {"end unset (aborted)", 1000, 1500, 4500, 0, 0, 500, 3000, 0},
      {"finish before issue", 1000, 1500, 1200, 4700, 4000, 500, 0, 3500},
      {"all unset", 0, 0, 0, 0, 0, 0, 0, 0},
      {"a difference beyond 63 bits", 1, UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 0, 0, 0},
  };
  // The second argument is the reconcile interval in seconds (3600 is called hour-long below). The
  // third is the mount-cache lifetime, which 0 turns off (see MountCacheAndItsLifetime).
  BpfTracer tracer("bpf-tracer", 30, 300);
  uint16_t dev = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own dev, so its series holds only its own sample and the window maximum
    // cannot come from an earlier case.
    ++dev;
    Submit(&tracer, EndRecord(dev, 15, c.start, c.issue, c.finish, c.end));
    bvar::TickSamplingForTest();
    // Opcode 15 is reported with method READ, as the tags here and in HangFindsTheDevicesMount
    // show.
    const FastTags tags{{"dev", std::to_string(dev)}, {"method", "READ"}};
    EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_latency_ns, tags), c.total);
    EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_latency_sched_ns, tags), c.sched);
    EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_latency_daemon_ns, tags), c.daemon);
    EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_latency_complete_ns, tags), c.complete);
  }
}

// The tracer keeps the latency series it records into; one the registry
// purged for inactivity is registered again by the next record.
TEST_F(BpfTracerTest, PurgedLatencySeriesAreRegisteredAgain) {
  auto& registry = embedded_metrics::MetricsRegistry::GetGlobalRegistry();
  // The purge follows the test's clock, not the machine's speed.
  FakeClock clock;
  // Stops any registry left running so that the flag values below take effect when
  // StartMonitorMetrics starts it again.
  registry.Stop();
  FLAGS_common_metrics_mode = 2;
  // A 1 ms purge time-out means the 5 ms advance below is enough for an idle series to be purged.
  // A cache time-out of 0, with the fake monotonic clock, makes every pull render again.
  FLAGS_common_metrics_purge_metrics_timeout_ms = 1;
  FLAGS_common_metrics_prometheus_cache_timeout_ms = 0;
  ASSERT_TRUE(StartMonitorMetrics("host-1", "6.1.0", "default"));

  BpfTracer tracer("bpf-tracer", 30, 300);
  const FastTags tags{{"dev", "300"}, {"method", "READ"}};
  Submit(&tracer, EndRecord(300, 15, 1000, 1500, 4500, 4700));
  auto first = metrics_Histogram::METRICS_kernel_latency_sched_ns->GetMetrics(tags, true);
  ASSERT_TRUE(first);
  // The first pass marks the idle series, the next one past the time-out purges it.
  registry.PullAllMetrics(embedded_metrics::MetricsFormat::kPrometheus);
  clock.Advance(std::chrono::milliseconds(5));
  registry.PullAllMetrics(embedded_metrics::MetricsFormat::kPrometheus);
  // valid() is false once the registry has purged the series. The test's handle keeps the object
  // alive, but the registry no longer lists it.
  ASSERT_FALSE(first->valid()) << "the idle series was not purged";
  // Drops the test's handle to the purged series before the next record is submitted.
  first.reset();

  // Issue moves to 1600, so the new sched sample is 1600 - 1000 = 600. The 600 max below therefore
  // proves this record reached the newly registered series.
  Submit(&tracer, EndRecord(300, 15, 1000, 1600, 4500, 4700));
  bvar::TickSamplingForTest();
  auto second = metrics_Histogram::METRICS_kernel_latency_sched_ns->GetMetrics(tags, true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->valid());
  EXPECT_EQ(second->GetPct(HistogramType::kMax), 600);
  const std::string text = registry.PullAllMetrics(embedded_metrics::MetricsFormat::kPrometheus);
  EXPECT_THAT(text, testing::HasSubstr("kernel_latency_sched_ns_max{"));
  // Stops the registry before FakeClock's destructor clears the clock hooks, so no pass runs on a
  // cleared clock.
  registry.Stop();
}

TEST_F(BpfTracerTest, UnsupportedOpcodeIsReportedWithoutSamples) {
  BpfTracer tracer("bpf-tracer", 30, 300);
  LogCapture log;
  // Opcode 7 is outside the supported set and is reported as UNKNOWN_7. The hang record's opcode
  // 19 is reported as UNKNOWN_19, with dev 1's fstag.
  Submit(&tracer, EndRecord(5, 7, 1000, 1500, 4500, 4700));
  Submit(&tracer, HangRecord(1, 19, 9, 30));
  bvar::TickSamplingForTest();
  EXPECT_EQ(log.Count("kernel metrics: dev=5, unique=9, opcode=UNKNOWN_7 overflow.", google::GLOG_ERROR), 1u);
  EXPECT_EQ(log.Count("kernel metrics: dev=1, fstag=src-b, unique=9, opcode=UNKNOWN_19 overflow.",
                      google::GLOG_ERROR),
            1u);
  // An unsupported opcode does not also produce a hang line.
  EXPECT_EQ(log.Count("kernel one request hang"), 0u);
  // 0 here means the series holds no sample, as for the unset cases of
  // RequestEndGivesFourLatencySamples.
  EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_latency_ns, FastTags{{"dev", "5"}, {"method", "UNKNOWN_7"}}), 0);
}

TEST_F(BpfTracerTest, HangFindsTheDevicesMount) {
  BpfTracer tracer("bpf-tracer", 30, 300);
  LogCapture log;
  // Opcode 16 is reported as WRITE; dev 1 maps to src-b through the mount table written in SetUp.
  Submit(&tracer, HangRecord(1, 16, 77, 30));
  Submit(&tracer, HangRecord(12, 15, 78, 45));
  Submit(&tracer, HangRecord(13, 15, 79, UINT64_MAX));  // no mount; a time beyond 63 bits is capped
  bvar::TickSamplingForTest();
  EXPECT_EQ(log.Count("kernel one request hang, dev=1, fstag=src-b, subtype=, unique=77, opcode=WRITE, hang time=30",
                      google::GLOG_WARNING),
            1u);
  EXPECT_EQ(log.Count("kernel one request hang, dev=12, fstag=tag-a, subtype=xyz, unique=78, opcode=READ, "
                      "hang time=45"),
            1u);
  EXPECT_EQ(log.Count("kernel one request hang, dev=13, fstag=, subtype=, unique=79"), 1u);
  EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_hang_s,
                FastTags{{"dev", "1"}, {"fstag", "src-b"}, {"subtype", ""}, {"unique", "77"}, {"method", "WRITE"}}),
            30);
  EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_hang_s,
                FastTags{{"dev", "12"}, {"fstag", "tag-a"}, {"subtype", "xyz"}, {"unique", "78"}, {"method", "READ"}}),
            45);
  // The hang time UINT64_MAX is recorded as INT64_MAX.
  EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_hang_s,
                FastTags{{"dev", "13"}, {"fstag", ""}, {"subtype", ""}, {"unique", "79"}, {"method", "READ"}}),
            static_cast<double>(INT64_MAX));
}

TEST_F(BpfTracerTest, CredentialsInDeviceNamesAreMaskedInLinesAndTags) {
  // Replaces the mount table with one whose source holds credential values, so masking can be
  // checked in the hang, overflow and time-out paths.
  WriteFile(mounts(), "Access_Key_Id=AK1&security_token=ST2 /mnt/f fuse rw,dev=14 0 0\n");
  BpfTracer tracer("bpf-tracer", 30, 300);
  LogCapture log;
  Submit(&tracer, HangRecord(14, 16, 80, 30));
  // Opcode 19 goes through the overflow error line, which also carries the fstag and must mask it
  // as well.
  Submit(&tracer, HangRecord(14, 19, 81, 30));  // an opcode out of range is logged too
  bpf_data_t timeout;
  std::memset(&timeout, 0, sizeof(timeout));
  timeout.type = kBpfMsgTimeout;
  std::strcpy(timeout.u.name, "secret_access_key = SK3");
  Submit(&tracer, timeout);
  bvar::TickSamplingForTest();
  const struct {
    const char* what;
    std::string line;
    google::LogSeverity severity;
  } lines[] = {
      {"hang", "kernel one request hang, dev=14, fstag=Access_Key_Id=***&security_token=***, subtype=, unique=80",
       google::GLOG_WARNING},
      {"opcode out of range", "kernel metrics: dev=14, fstag=Access_Key_Id=***&security_token=***, unique=81",
       google::GLOG_ERROR},
      {"vduse time-out", "kernel msg timeout, name=secret_access_key = ***", google::GLOG_WARNING},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log.Count(c.line, c.severity), 1u);
  }
  // Checked across all captured lines, so a secret leaking into any line, at any severity, fails
  // the test.
  for (const char* secret : {"AK1", "ST2", "SK3"}) EXPECT_EQ(log.Count(secret), 0u) << secret;
  EXPECT_EQ(Max(metrics_Histogram::METRICS_kernel_hang_s, FastTags{{"dev", "14"},
                                                                    {"fstag", "Access_Key_Id=***&security_token=***"},
                                                                    {"subtype", ""},
                                                                    {"unique", "80"},
                                                                    {"method", "WRITE"}}),
            30);
  auto counted = metrics_Counter::METRICS_kernel_msg_timeout_count->GetMetrics(
      FastTags{{"fstag", "secret_access_key = ***"}}, true);
  // Exactly 1, not before + 1: no other test in this file counts under this masked fstag.
  EXPECT_EQ(counted->GetValue(), 1);
}

TEST_F(BpfTracerTest, MountCacheAndItsLifetime) {
  BpfTracer cached("bpf-tracer", 30, 300);
  // A lifetime of 0 makes this tracer read the mount table again on lookups.
  BpfTracer uncached("bpf-tracer", 30, 0);
  using Source = std::pair<std::string, std::string>;
  EXPECT_EQ(cached.FindMountSource(12), Source("tag-a", "xyz"));
  EXPECT_EQ(cached.FindMountSource(40), Source("", ""));  // no mount: cached as well
  EXPECT_EQ(uncached.FindMountSource(12), Source("tag-a", "xyz"));

  WriteFile(mounts(), "other /mnt/c fuse.new rw,devname=tag-c,dev=12 0 0\nx /mnt/d fuse.d rw,dev=40 0 0\n");
  // After the table is rewritten, the cached tracer still answers from the old one. That includes
  // dev 40's miss, although dev 40 now has a mount.
  EXPECT_EQ(cached.FindMountSource(12), Source("tag-a", "xyz"));
  EXPECT_EQ(cached.FindMountSource(40), Source("", ""));
  // Lets the clock move on before the uncached tracer reads again, so its earlier reading cannot
  // still count as current.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(uncached.FindMountSource(12), Source("tag-c", "new"));

  // An unreadable table is logged and not cached.
  std::filesystem::remove(mounts());
  LogCapture log;
  // The cached tracer answers without opening the now-missing file, so no "can not open" line
  // appears.
  EXPECT_EQ(cached.FindMountSource(12), Source("tag-a", "xyz"));
  EXPECT_EQ(log.Count("can not open"), 0u);
  // The uncached tracer fails to open the table, logs one error and returns empty fields.
  EXPECT_EQ(uncached.FindMountSource(41), Source("", ""));
  EXPECT_EQ(log.Count("can not open " + mounts().string(), google::GLOG_ERROR), 1u);
  WriteFile(mounts(), "y /mnt/e fuse.e rw,devname=tag-e,dev=41 0 0\n");
  // Once the file is back, dev 41 resolves; the failed read left nothing behind that hides it.
  EXPECT_EQ(uncached.FindMountSource(41), Source("tag-e", "e"));
}

TEST_F(BpfTracerTest, MsgTimeoutCountsTheDeviceName) {
  BpfTracer tracer("bpf-tracer", 30, 300);
  bpf_data_t data;
  std::memset(&data, 0, sizeof(data));
  data.type = kBpfMsgTimeout;
  std::strcpy(data.u.name, "vduse-7");
  auto series = metrics_Counter::METRICS_kernel_msg_timeout_count->GetMetrics(FastTags{{"fstag", "vduse-7"}}, true);
  // The series is global and may already hold counts from other tests, so only the increase is
  // checked.
  const double before = series->GetValue();
  LogCapture log;
  Submit(&tracer, data);
  EXPECT_EQ(log.Count("kernel msg timeout, name=vduse-7", google::GLOG_WARNING), 1u);
  EXPECT_EQ(series->GetValue(), before + 1);

  // A name that fills the arm without a terminator is read up to its end.
  std::memset(data.u.name, 'n', sizeof(data.u.name));
  Submit(&tracer, data);
  // The whole name arm, kVduseNameMax characters, is expected in the line; the reader stops at the
  // arm's end.
  EXPECT_EQ(log.Count("kernel msg timeout, name=" + std::string(kVduseNameMax, 'n')), 1u);
}

TEST_F(BpfTracerTest, OddRecordsAreDroppedWithALine) {
  BpfTracer tracer("bpf-tracer", 30, 300);
  LogCapture log;
  bpf_data_t data = HangRecord(3, 4, 1, 1);
  // Type 9 is neither of the three record kinds, so the record is logged with its dev and opcode
  // and then dropped.
  data.type = 9;
  Submit(&tracer, data);
  EXPECT_EQ(log.Count("date type is 9, dev=3, opcode=4", google::GLOG_ERROR), 1u);
  // 100 bytes is shorter than the record, so it is dropped before any field is read.
  Submit(&tracer, HangRecord(1, 16, 5, 5), 100);
  EXPECT_EQ(log.Count("drop short bpf record, size=100", google::GLOG_ERROR), 1u);
  // A null pointer with a full size must produce no hang line.
  HandleRecord(&tracer, nullptr, sizeof(bpf_data_t));
  EXPECT_EQ(log.Count("kernel one request hang"), 0u);
  // A longer record (perf padding) is read as usual.
  Submit(&tracer, HangRecord(1, 16, 6, 5), sizeof(bpf_data_t) + 4);
  EXPECT_EQ(log.Count("kernel one request hang, dev=1"), 1u);
}

TEST_F(BpfTracerTest, MetricsOffDropsEveryRecordSilently) {
  BpfTracer tracer("bpf-tracer", 30, 300);
  // The flag is cleared after construction, so HandleRecord has to look at it for each record and
  // not only at start.
  FLAGS_mountwarden_enable_metrics = false;
  LogCapture log;
  Submit(&tracer, HangRecord(1, 16, 501, 30));
  bpf_data_t data = HangRecord(1, 16, 1, 1);
  data.type = kBpfMsgTimeout;
  Submit(&tracer, data);
  data.type = 9;
  Submit(&tracer, data);
  // Nothing at all is logged, not even the line for the unknown type 9 that
  // OddRecordsAreDroppedWithALine expects.
  EXPECT_TRUE(log.Lines().empty());
}

// From these cases, support means some line contains bpf_get_raw_tracepoint as a substring,
// wherever it sits on the line. Names cut short, split over lines or in another case do not count.
// bpf_event_notify alone is not enough.
TEST(KernelProbeTest, SymbolTables) {
  TempDir dir;
  const struct {
    const char* what;
    std::string text;
    bool supported;
  } cases[] = {
      {"lookup and module hook", testing_support::KallsymsWithModuleRawTracepoints(), true},
      {"the lookup alone, as current kernels list it",
       testing_support::Kallsyms({"__pfx_bpf_get_raw_tracepoint", "bpf_get_raw_tracepoint"}), true},
      {"a line that contains the lookup's name", testing_support::Kallsyms({"bpf_get_raw_tracepoint_module"}), true},
      {"a line of a module that contains it", "ffff t bpf_get_raw_tracepoint\t[other]\n", true},
      {"the name as the whole line", "bpf_get_raw_tracepoint", true},
      {"module hook only", testing_support::Kallsyms({"bpf_event_notify", "bpf_event_notify.llvm.42"}), false},
      {"the name cut short or split over lines",
       testing_support::Kallsyms({"bpf_get_raw_tracepoin", "bpf_get_raw_\ntracepoint", "BPF_GET_RAW_TRACEPOINT"}), false},
      {"empty table", "", false},
      {"lines without fields", "garbage\n\n  \nffff T\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "kallsyms", c.text);
    bool opened = false;
    EXPECT_EQ(KernelSupportsModuleRawTracepoint((dir / "kallsyms").string(), &opened), c.supported);
    // `opened` reports that the file was read, whatever the answer. Only the missing file below
    // leaves it false.
    EXPECT_TRUE(opened);
  }
  bool opened = true;
  EXPECT_FALSE(KernelSupportsModuleRawTracepoint((dir / "missing").string(), &opened));
  EXPECT_FALSE(opened);
}

TEST_F(BpfTracerTest, KernelWithoutModuleRawTracepointsCountsOneFailedStart) {
  const struct {
    const char* what;
    bool table;
    size_t open_errors;
  } cases[] = {{"table without the raw-tracepoint lookup", true, 0}, {"unreadable table", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so the unreadable case really has no table; the other case writes one without
    // the lookup symbol.
    std::filesystem::remove(kallsyms());
    if (c.table) WriteFile(kallsyms(), testing_support::Kallsyms({"bpf_event_notify", "bpf_get_raw_tracepoin"}));
    auto failed = metrics_Counter::METRICS_bpf_failed_count->GetMetrics(FastTags(), true);
    const double before = failed->GetValue();
    LogCapture log;
    {
      BpfTracer tracer("bpf-tracer", 3600, 300);
      // Init starts the tracer in the background, so the loop waits up to 6000 × 5 ms = 30 s for
      // the failure line.
      tracer.Init();
      for (int i = 0; i < 6000 && log.Count("Failed to start bpf tracer.") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      tracer.Stop();
      // A second Stop must be harmless: the deallocation line is still expected exactly once.
      tracer.Stop();
    }
    EXPECT_EQ(log.Count("can not open " + kallsyms().string(), google::GLOG_ERROR), c.open_errors);
    EXPECT_EQ(log.Count("current kernel does not support module raw tracepoint", google::GLOG_ERROR), 1u);
    EXPECT_EQ(log.Count("Failed to start bpf tracer. err: -38", google::GLOG_ERROR), 1u);
    EXPECT_EQ(log.Count("Succeed to deallocate bpf tracer.", google::GLOG_INFO), 1u);
    // Each failed start adds exactly one to the failure counter.
    EXPECT_EQ(failed->GetValue(), before + 1);
  }
}

TEST_F(BpfTracerTest, StoppedBeforeItsStartTracesNothing) {
  BpfTracer tracer("bpf-tracer", 30, 300);
  // Stopping before DoInit means the later start only logs that it is already stopped and returns
  // 0.
  tracer.Stop();
  LogCapture log;
  EXPECT_EQ(tracer.DoInit(), 0);
  EXPECT_EQ(log.Count("Succeed to initialize bpf tracer, already stopped", google::GLOG_WARNING), 1u);
}

// Reconcile with attaching replaced: the rules of which modules are traced.
class ReconcileTest : public BpfTracerTest {
 protected:
  void SetUp() override {
    BpfTracerTest::SetUp();
    // Records every attach attempt by module name. It fails with -22 for names in failing_;
    // otherwise it hands back an instance carrying the module and its version, so Reconcile sees a
    // successful attach.
    tracer_.SetAttachForTest([this](const std::shared_ptr<libferrule::PelkKmod>& kmod,
                                    std::unique_ptr<TracerInstance>* out) {
      attempts_.push_back(kmod->name);
      if (failing_.count(kmod->name) != 0) return -22;
      *out = std::make_unique<TracerInstance>();
      (*out)->kmod = kmod;
      (*out)->version_str = kmod->version_str;
      return 0;
    });
  }
  // Compared as a set, since these tests do not depend on the order of TracedModules.
  std::set<std::string> Traced() const {
    const auto names = tracer_.TracedModules();
    return std::set<std::string>(names.begin(), names.end());
  }

  BpfTracer tracer_{"bpf-tracer", 30, 300};
  std::vector<std::string> attempts_;
  std::set<std::string> failing_;
};

// The newest module, a (3.5.3), is traced with refcnt 1. The older b with refcnt 1 is skipped as
// idle, and the older c with refcnt 3 is traced.
TEST_F(ReconcileTest, NewestAlwaysOlderOnlyWhileInUse) {
  AddPelkModule(sys(), {"pelk_proxy_a", 1, "3.5.3"});
  AddPelkModule(sys(), {"pelk_proxy_b", 1, "3.5.2"});
  AddPelkModule(sys(), {"pelk_proxy_c", 3, "3.5.1"});
  LogCapture log;
  tracer_.Reconcile();
  EXPECT_EQ(Traced(), (std::set<std::string>{"pelk_proxy_a", "pelk_proxy_c"}));
  EXPECT_EQ(log.Count("Reconcile: skip idle older pelk module pelk_proxy_b (refcnt=1)", google::GLOG_INFO), 1u);

  // A traced module keeps its tracer; B rises to 2 and is attached, C drops to 1 and is detached.
  testing_support::SetPelkRefcnt(sys(), "pelk_proxy_b", 2);
  testing_support::SetPelkRefcnt(sys(), "pelk_proxy_c", 1);
  attempts_.clear();
  tracer_.Reconcile();
  EXPECT_EQ(Traced(), (std::set<std::string>{"pelk_proxy_a", "pelk_proxy_b"}));
  // Only b is attempted: a already has a tracer, and Reconcile keeps it rather than attaching
  // again.
  EXPECT_EQ(attempts_, std::vector<std::string>{"pelk_proxy_b"});
  EXPECT_EQ(log.Count("Detached bpf tracer for kmod=pelk_proxy_c", google::GLOG_INFO), 1u);
  EXPECT_EQ(log.Count("Reconcile: skip idle older pelk module pelk_proxy_c (refcnt=1)"), 1u);

  // No module at all: every tracer goes.
  testing_support::RemovePelkModule(sys(), "pelk_proxy_a");
  testing_support::RemovePelkModule(sys(), "pelk_proxy_b");
  testing_support::RemovePelkModule(sys(), "pelk_proxy_c");
  tracer_.Reconcile();
  EXPECT_TRUE(Traced().empty());
  EXPECT_EQ(log.Count("Reconcile: no pelk proxy module loaded", google::GLOG_WARNING), 1u);

  // A failed listing keeps the tracers as they are.
  AddPelkModule(sys(), {"pelk_proxy_a", 1, "3.5.3"});
  // This call attaches a again before the listing is made to fail, so there is a tracer to keep.
  tracer_.Reconcile();
  HostPaths paths = GetHostPaths();
  paths.sys_root = (dir_ / "nowhere").string();
  SetHostPaths(paths);
  tracer_.Reconcile();
  EXPECT_EQ(Traced(), std::set<std::string>{"pelk_proxy_a"});
  // Pointing sys_root at a missing folder makes KmodInfo's init fail. Reconcile then keeps a
  // traced rather than treating the host as having no modules.
  EXPECT_EQ(log.Count("Reconcile: Init KmodInfo failed, err: -2; keep current tracers", google::GLOG_ERROR), 1u);
}

TEST_F(ReconcileTest, FailedAttachIsRetriedAtEveryReconcile) {
  AddPelkModule(sys(), {"pelk_proxy_a", 1, "3.5.3"});
  failing_.insert("pelk_proxy_a");
  LogCapture log;
  tracer_.Reconcile();
  // A failed attach leaves no tracer, so each reconcile tries again: two calls give two attempts
  // and two error lines.
  tracer_.Reconcile();
  EXPECT_TRUE(Traced().empty());
  EXPECT_EQ(attempts_.size(), 2u);
  EXPECT_EQ(log.Count("Reconcile: attach failed for kmod=pelk_proxy_a, err=-22", google::GLOG_ERROR), 2u);
  failing_.clear();
  tracer_.Reconcile();
  EXPECT_EQ(Traced(), std::set<std::string>{"pelk_proxy_a"});
}

TEST_F(BpfTracerTest, TooOldModulesAreSkippedAtEveryReconcile) {
  AddPelkModule(sys(), {"pelk_proxy_old", 1, "2.99.99"});
  LogCapture log;
  // A one-second reconcile interval, so the loop waits (up to 60 s) for at least two reconciles to
  // skip the module.
  BpfTracer tracer("bpf-tracer", 1, 300);
  tracer.Init();
  for (int i = 0; i < 6000 && log.Count("is too old") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tracer.Stop();
  // Rejecting the module does not fail the start, which is logged once as successful.
  EXPECT_EQ(log.Count("Succeed to start bpf tracer.", google::GLOG_INFO), 1u);
  // Version 2.99.99 appears in the line as 29999.
  EXPECT_GE(log.Count("skip tracing, pelk module pelk_proxy_old version=29999 is too old", google::GLOG_WARNING), 2u);
  EXPECT_GE(log.Count("Reconcile: attach failed for kmod=pelk_proxy_old, err=-38", google::GLOG_ERROR), 2u);
  EXPECT_TRUE(tracer.TracedModules().empty());
}

TEST_F(BpfTracerTest, StopEndsTheReconcileWaitAtOnce) {
  AddPelkModule(sys(), {"pelk_proxy_old", 1, "2.99.99"});
  LogCapture log;
  // With an hour-long interval, only one reconcile can run before Stop.
  BpfTracer tracer("bpf-tracer", 3600, 300);
  tracer.Init();
  for (int i = 0; i < 6000 && log.Count("is too old") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tracer.Stop();  // an hour-long wait: the test would time out if it were kept
  tracer.Stop();
  // Exactly one "too old" line shows that no second reconcile ran after the wait was cut short.
  EXPECT_EQ(log.Count("is too old"), 1u);
}

TEST(TracerInstanceTest, GivesBackItsModuleReferences) {
  auto instance = std::make_unique<TracerInstance>();
  instance->kmod = std::make_shared<libferrule::PelkKmod>();
  instance->kmod->name = "pelk_proxy_refs";
  instance->own_refs = 3;
  // Registers the same three references the instance claims to own, so its destruction can give
  // them back to 0.
  libferrule::AddOwnModuleRefs("pelk_proxy_refs", 3);
  instance.reset();
  EXPECT_EQ(libferrule::OwnModuleRefs("pelk_proxy_refs"), 0);
}

// Names are "bpf-tr-" plus the version, cut to 15 characters, the most a Linux thread name holds
// besides its terminator: "bpf-tr-3_5_3_rc1" loses its last character.
TEST(PollThreadNameTest, CutToFifteenCharacters) {
  EXPECT_EQ(PollThreadName("3_5_3"), "bpf-tr-3_5_3");
  EXPECT_EQ(PollThreadName("3_5_3_rc1"), "bpf-tr-3_5_3_rc");
  EXPECT_EQ(PollThreadName("3_5_3_rc1").size(), 15u);
  EXPECT_EQ(PollThreadName("30503_long_suffix").size(), 15u);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
