#include <bvar/bvar.h>
#include <butil/memory/singleton.h>
#include <dirent.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <random>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class ManualSampling : public ::testing::Environment {
 public:
  void SetUp() override { bvar::UseManualSamplingForTest(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualSampling);

// A thread that runs submitted jobs until destroyed, so a test can update
// counters from a thread that outlives them.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  // Runs `job` on the worker and waits for it; nullptr stops the worker.
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = job ? std::move(job) : std::function<void()>([this] { stop_ = true; });
    has_job_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !has_job_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      cv_.wait(lock, [this] { return has_job_; });
      job_();
      has_job_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool has_job_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(AdderTest, SumsAcrossThreadsAndKeepsExitedThreadsShare) {
  bvar::Adder<long> adder;  // NOLINT(runtime/int)
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&adder, t] {
      for (int i = 0; i < 1000; ++i) adder << (t + 1);
    });
  }
  for (auto& th : threads) th.join();  // every cell is folded on exit
  EXPECT_EQ(adder.get_value(), 1000L * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));
  adder << -36000;
  EXPECT_EQ(adder.get_value(), 0);
}

TEST(AdderTest, ReusedIdNeverSharesACellWithTheDeadAdder) {
  Worker worker;
  auto first = std::make_unique<bvar::Adder<long>>();  // NOLINT(runtime/int)
  worker.Run([&] { *first << 5; });
  EXPECT_EQ(first->get_value(), 5);
  first.reset();
  // The next adder takes the freed id; the worker's slot still names the old cell.
  bvar::Adder<long> second;  // NOLINT(runtime/int)
  worker.Run([&] { second << 7; });
  second << 1;
  EXPECT_EQ(second.get_value(), 8);
  {
    // Many adders created and destroyed while the worker keeps its cells.
    std::vector<std::unique_ptr<bvar::Adder<int>>> many;
    for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<bvar::Adder<int>>());
    worker.Run([&] {
      for (auto& a : many) *a << 2;
    });
    for (auto& a : many) EXPECT_EQ(a->get_value(), 2);
  }
  worker.Run([&] { second << 1; });
  EXPECT_EQ(second.get_value(), 9);
}

TEST(AdderTest, AdderDestroyedBeforeItsThreadsExit) {
  std::atomic<bool> release{false};
  auto adder = std::make_unique<bvar::Adder<long>>();  // NOLINT(runtime/int)
  std::atomic<int> done{0};
  std::thread th([&] {
    *adder << 3;
    done = 1;
    while (!release) std::this_thread::yield();
  });
  while (done == 0) std::this_thread::yield();
  EXPECT_EQ(adder->get_value(), 3);
  adder.reset();
  release = true;
  th.join();  // the exiting thread must not touch the freed cell
}

TEST(StatusTest, HoldsTheLastValue) {
  bvar::Status<double> status;
  EXPECT_EQ(status.get_value(), 0.0);
  status.set_value(2.5);
  EXPECT_EQ(status.get_value(), 2.5);
}

TEST(LatencyRecorderTest, WindowCoversClosedSecondsOnly) {
  bvar::LatencyRecorder recorder(3);
  EXPECT_EQ(recorder.window_size(), 3);
  recorder << 1 << 2;
  EXPECT_EQ(recorder.latency(), 0);  // the current second is not closed yet
  bvar::TickSamplingForTest();
  EXPECT_EQ(recorder.latency(), 1);  // integer mean of 1 and 2
  EXPECT_EQ(recorder.max_latency(), 2);
  EXPECT_EQ(recorder.latency_percentile(0.5), 1);
  EXPECT_EQ(recorder.latency_percentile(0.99), 2);
  EXPECT_EQ(recorder.count(), 2);
  recorder << 10;
  bvar::TickSamplingForTest();
  EXPECT_EQ(recorder.latency(), 13 / 3);
  EXPECT_EQ(recorder.max_latency(), 10);
  bvar::TickSamplingForTest();
  bvar::TickSamplingForTest();  // the second holding 1 and 2 leaves the window
  EXPECT_EQ(recorder.latency(), 10);
  EXPECT_EQ(recorder.max_latency(), 10);
  bvar::TickSamplingForTest();
  EXPECT_EQ(recorder.latency(), 0);
  EXPECT_EQ(recorder.max_latency(), 0);
  EXPECT_EQ(recorder.latency_percentile(0.99), 0);
  EXPECT_EQ(recorder.count(), 3);
}

// Values can come from outside (a reported latency): extreme ones are kept
// as they are and their sums wrap instead of overflowing.
TEST(LatencyRecorderTest, ExtremeValuesDoNotOverflow) {
  bvar::LatencyRecorder recorder(2);
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  recorder << max << max << min << -1;
  std::thread other([&] { recorder << max; });
  other.join();  // its cell is folded in at exit
  bvar::TickSamplingForTest();
  recorder << max;
  bvar::TickSamplingForTest();
  EXPECT_EQ(recorder.count(), 6);
  EXPECT_EQ(recorder.max_latency(), max);
  EXPECT_EQ(recorder.latency_percentile(0.01), min);
  EXPECT_EQ(recorder.latency_percentile(0.99), max);
  recorder.latency();  // a meaningless mean, but a defined one
}

TEST(LatencyRecorderTest, NonPositiveWindowIsOneSecond) {
  for (int64_t w : {0, -5}) {
    bvar::LatencyRecorder recorder(w);
    EXPECT_EQ(recorder.window_size(), 1);
    recorder << 4;
    bvar::TickSamplingForTest();
    EXPECT_EQ(recorder.max_latency(), 4);
    bvar::TickSamplingForTest();
    EXPECT_EQ(recorder.max_latency(), 0);
  }
}

TEST(LatencyRecorderTest, PercentilesWeighThreadsByTheirCounts) {
  bvar::LatencyRecorder recorder(10);
  // One busy thread of fast requests, one thread with a few slow ones: each
  // thread keeps only a sample of its values, weighted by its count.
  std::thread fast([&] {
    for (int i = 0; i < 1000; ++i) recorder << 10;
  });
  std::thread slow([&] {
    for (int i = 0; i < 40; ++i) recorder << 1000;
  });
  fast.join();
  slow.join();  // exited threads' records still reach the next closed second
  bvar::TickSamplingForTest();
  EXPECT_EQ(recorder.count(), 1040);
  EXPECT_EQ(recorder.latency(), (1000 * 10 + 40 * 1000) / 1040);
  EXPECT_EQ(recorder.max_latency(), 1000);
  EXPECT_EQ(recorder.latency_percentile(0.5), 10);
  EXPECT_EQ(recorder.latency_percentile(0.9), 10);
  EXPECT_EQ(recorder.latency_percentile(0.99), 1000);
}

// The value of rank ceil(ratio * n) of `values`.
int64_t ExactPercentile(std::vector<int64_t> values, double ratio) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(ratio * static_cast<double>(values.size())));
  rank = std::min(std::max<size_t>(rank, 1), values.size());
  return values[rank - 1];
}

// Percentiles come from every sample, not a sample of them: p50, p99 and
// p999 stay within 1% of the exact values whatever the arrival pattern.
TEST(LatencyRecorderTest, PercentilesWithinOnePercentOfExact) {
  using Draw = std::function<int64_t(std::mt19937_64&, int)>;
  struct Case {
    const char* what;
    int threads;
    int per_thread;
    int trials;
    Draw draw;
  };
  const Case cases[] = {
      // One thread's burst with a 2% slow tail: the case of a tracer's poll
      // thread, where sampling missed the tail at p99.
      {"burst with a slow tail", 1, 1000, 20,
       [](std::mt19937_64& rng, int i) -> int64_t {
         return i % 50 == 7 ? 50000 + static_cast<int64_t>(rng() % 5000) : 100 + static_cast<int64_t>(rng() % 60);
       }},
      {"steady log-normal streams", 4, 20000, 1,
       [](std::mt19937_64& rng, int) -> int64_t {
         std::lognormal_distribution<double> d(6.0, 1.5);
         return static_cast<int64_t>(d(rng));
       }},
      {"uniform over nine decades", 2, 10000, 1,
       [](std::mt19937_64& rng, int) -> int64_t { return 1 + static_cast<int64_t>(rng() % 1000000000); }},
      {"small integers", 3, 3000, 1,
       [](std::mt19937_64& rng, int) -> int64_t { return static_cast<int64_t>(rng() % 64); }},
  };
  for (const auto& c : cases) {
    for (int trial = 0; trial < c.trials; ++trial) {
      SCOPED_TRACE(std::string(c.what) + ", trial " + std::to_string(trial));
      bvar::LatencyRecorder recorder(10);
      std::vector<std::vector<int64_t>> drawn(c.threads);
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          std::mt19937_64 rng(1000 * trial + t);
          for (int i = 0; i < c.per_thread; ++i) {
            const int64_t v = c.draw(rng, i);
            drawn[t].push_back(v);
            recorder << v;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      bvar::TickSamplingForTest();
      std::vector<int64_t> all;
      for (const auto& values : drawn) all.insert(all.end(), values.begin(), values.end());
      for (double ratio : {0.5, 0.99, 0.999}) {
        const double exact = static_cast<double>(ExactPercentile(all, ratio));
        const double got = static_cast<double>(recorder.latency_percentile(ratio));
        EXPECT_LE(std::abs(got - exact), 0.01 * exact) << "ratio " << ratio << ": " << got << " vs " << exact;
      }
      EXPECT_EQ(recorder.count(), static_cast<int64_t>(all.size()));
    }
  }
}

// Only the window's seconds count: percentiles follow the samples that are
// still in it, from threads that keep running across ticks.
TEST(LatencyRecorderTest, PercentilesFollowTheWindow) {
  bvar::LatencyRecorder recorder(2);
  std::deque<std::vector<int64_t>> seconds;
  Worker worker;
  std::mt19937_64 rng(7);
  for (int second = 0; second < 6; ++second) {
    std::vector<int64_t> values;
    const int64_t base = second % 2 == 0 ? 1000 : 100000;
    for (int i = 0; i < 500; ++i) values.push_back(base + static_cast<int64_t>(rng() % 1000));
    worker.Run([&] {
      for (int64_t v : values) recorder << v;
    });
    bvar::TickSamplingForTest();
    seconds.push_back(values);
    if (seconds.size() > 2) seconds.pop_front();
    std::vector<int64_t> window;
    for (const auto& s : seconds) window.insert(window.end(), s.begin(), s.end());
    for (double ratio : {0.25, 0.5, 0.99}) {
      const double exact = static_cast<double>(ExactPercentile(window, ratio));
      EXPECT_LE(std::abs(static_cast<double>(recorder.latency_percentile(ratio)) - exact), 0.01 * exact)
          << "second " << second << ", ratio " << ratio;
    }
  }
}

TEST(LatencyRecorderTest, ManySecondsStayBoundedAndOrdered) {
  bvar::LatencyRecorder recorder(30);
  for (int second = 0; second < 40; ++second) {
    for (int i = 1; i <= 2000; ++i) recorder << i;
    bvar::TickSamplingForTest();
  }
  EXPECT_EQ(recorder.count(), 80000);
  EXPECT_EQ(recorder.max_latency(), 2000);
  EXPECT_EQ(recorder.latency(), 1000);
  const int64_t p50 = recorder.latency_percentile(0.5);
  const int64_t p99 = recorder.latency_percentile(0.99);
  EXPECT_GT(p50, 700);
  EXPECT_LT(p50, 1300);
  EXPECT_GE(p99, p50);
  EXPECT_GT(p99, 1700);
  EXPECT_EQ(recorder.qps(), 2000);
}

std::string ThreadStatus(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return "";
  std::string status;
  while (dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream in("/proc/self/task/" + tid + "/status");
    std::stringstream ss;
    ss << in.rdbuf();
    status = ss.str();
    break;
  }
  closedir(dir);
  return status;
}

TEST(SamplerTest, ThreadBlocksEverySignal) {
  bvar::LatencyRecorder recorder(1);  // makes sure the sampler thread exists
  ASSERT_TRUE(bvar::IsSamplerThreadStarted());
  const std::string status = ThreadStatus("bvar_sampler");
  ASSERT_FALSE(status.empty());
  const size_t pos = status.find("SigBlk:");
  ASSERT_NE(pos, std::string::npos);
  const unsigned long long blocked = std::stoull(status.substr(pos + 7), nullptr, 16);  // NOLINT(runtime/int)
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD}) {
    EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "signal " << sig;
  }
}

TEST(BvarFlagsTest, CommandLinesPassingThemStillParse) {
  for (const char* name : {"bvar_dump", "bvar_dump_interval", "bvar_latency_p1", "bvar_latency_p2",
                           "bvar_latency_p3", "save_series"}) {
    gflags::CommandLineFlagInfo info;
    EXPECT_TRUE(gflags::GetCommandLineFlagInfo(name, &info)) << name;
  }
  std::vector<std::string> args = {"prog", "--bvar_dump=true", "--bvar_dump_interval=5", "--bvar_latency_p1=50",
                                   "--save_series=false"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  char** argvp = argv.data();
  gflags::ParseCommandLineFlags(&argc, &argvp, true);
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(gflags::GetCommandLineFlagInfoOrDie("bvar_dump_interval").current_value, "5");
  EXPECT_EQ(gflags::GetCommandLineFlagInfoOrDie("save_series").current_value, "false");
}

struct Counted {
  Counted() { ++constructed; }
  static std::atomic<int> constructed;
};
std::atomic<int> Counted::constructed{0};

TEST(LeakySingletonTest, OneInstanceForAllThreads) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = butil::GetLeakySingleton<Counted>(); });
  for (auto& t : threads) t.join();
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(Counted::constructed.load(), 1);
}

}  // namespace
