// Costs of the node watchers: the tracer's hot path (HandleRecord on a
// request-end record: four histogram samples under the device and method
// tags) against four bare samples on held series, and the runtime monitor's
// walk over 10,000 files against `du -sb` on the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mountwarden/bpf_tracer.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/runtime_monitor.h"

// Declared here so `posix_spawn` can hand `du` this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using mirafs::FastTags;
using mirafs::mountwarden::bpf_data_t;

// The memset zeroes every field that is not set below, including the unused parts of the union.
// The timestamps rise from start to end, so each stage interval is positive.
bpf_data_t RequestEnd() {
  bpf_data_t data;
  std::memset(&data, 0, sizeof(data));
  data.type = mirafs::mountwarden::kBpfRequestEnd;
  data.dev = 42;
  data.opcode = 15;  // READ
  data.id = 7;
  data.u.end.start = 1000;
  data.u.end.init = 1100;
  data.u.end.issue = 1500;
  data.u.end.finish = 4500;
  data.u.end.end = 4700;
  return data;
}

// The four series are looked up once, before the loop. The loop therefore times only the four
// `Set` calls, without the tag lookup that `HandleRecord` pays.
void BM_FourBareHistogramSamples(benchmark::State& state) {
  namespace h = mirafs::mountwarden::metrics_Histogram;
  const FastTags tags{{"dev", "42"}, {"method", "READ"}};
  auto total = h::METRICS_kernel_latency_ns->GetMetrics(tags, true);
  auto sched = h::METRICS_kernel_latency_sched_ns->GetMetrics(tags, true);
  auto daemon = h::METRICS_kernel_latency_daemon_ns->GetMetrics(tags, true);
  auto complete = h::METRICS_kernel_latency_complete_ns->GetMetrics(tags, true);
  for (auto _ : state) {
    total->Set(700);
    sched->Set(500);
    daemon->Set(3000);
    complete->Set(200);
  }
}
BENCHMARK(BM_FourBareHistogramSamples);

// One tracer and one record are reused for every iteration. Each iteration feeds the same
// request-end record in again.
void BM_HandleRecordRequestEnd(benchmark::State& state) {
  mirafs::mountwarden::BpfTracer tracer("bpf-tracer", 30, 300);
  bpf_data_t data = RequestEnd();
  for (auto _ : state) {
    mirafs::mountwarden::HandleRecord(&tracer, &data, sizeof(data));
    // Forces pending writes to memory so the compiler cannot drop or merge the work done across
    // iterations.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HandleRecordRequestEnd);

// 100 folders of 100 files each, made once per process.
const fs::path& Tree() {
  // A function-local static, so the tree is built once per process, by whichever benchmark or
  // caller reaches it first.
  static const fs::path root = [] {
    // `mkdtemp` replaces the `XXXXXX` in this buffer in place, so the buffer must be writable.
    char pattern[] = "/tmp/mwbenchXXXXXX";
    const fs::path made = ::mkdtemp(pattern);
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = made / ("d" + std::to_string(d));
      fs::create_directories(dir);
      // Each file holds the nine bytes of "log line\n", so the 10,000 files sum to 90,000 bytes.
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".log")) << "log line\n";
    }
    return made;
  }();
  return root;
}

struct TreeCleanup {
  ~TreeCleanup() {
    std::error_code ec;
    // `remove_all` is given an error code, so a failed removal does not throw out of a destructor.
    if (!Tree().empty()) fs::remove_all(Tree(), ec);
  }
};

void BM_RuntimeMonitorWalk10kFiles(benchmark::State& state) {
  const std::string dir = Tree().string();
  for (auto _ : state) {
    uint64_t total = 0;
    std::string error;
    // A failed walk marks the run as errored with the walker's message, instead of timing a
    // partial sum.
    if (!mirafs::mountwarden::SumRegularFileSizes(dir, &total, &error)) state.SkipWithError(error.c_str());
    // Keeps the computed total from being optimised away.
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_RuntimeMonitorWalk10kFiles)->Unit(benchmark::kMillisecond);

void BM_DuSb10kFiles(benchmark::State& state) {
  const std::string dir = Tree().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // `du` writes its summary to stdout; sending it to /dev/null keeps the benchmark output to
  // results. The action list is built once and reused by every spawn.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const char* argv[] = {"/usr/bin/du", "-sb", dir.c_str(), nullptr};
    pid_t pid = -1;
    // After `SkipWithError` the loop must be left; `break` stops further spawns.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run du");
      break;
    }
    int status = 0;
    // Waiting makes each iteration include the whole `du` run and reaps the child.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_DuSb10kFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Declared first, so the tree is removed when `main` returns, after `Shutdown`.
  TreeCleanup cleanup;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
