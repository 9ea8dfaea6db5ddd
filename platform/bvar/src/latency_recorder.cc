#include "bvar/latency_recorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "bvar/detail/combiner.h"
#include "bvar/sampler.h"

namespace bvar {
namespace detail {
namespace {

constexpr int kCellSamples = 32;     // values kept per thread per second
constexpr size_t kBucketSamples = 256;  // values kept per closed second

__thread uint64_t tls_random_state = 0;

// Sums of recorded values wrap around instead of overflowing: values may come
// from outside (a reported latency), and two huge ones must not be undefined
// behaviour. A wrapped sum only makes the mean meaningless.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

uint64_t NextRandom() {
  uint64_t x = tls_random_state;
  if (x == 0) x = reinterpret_cast<uintptr_t>(&tls_random_state) * 0x9E3779B97F4A7C15ULL | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  tls_random_state = x;
  return x;
}

// One thread's record of the current interval, double-buffered by the parity
// of the interval number: the sampler reads the closed interval's half while
// the thread writes the other one. Only the owning thread writes.
struct alignas(64) RecorderCell : CellBase {
  struct Half {
    std::atomic<uint64_t> generation{0};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> sum{0};
    std::atomic<int64_t> max{0};
    std::atomic<int64_t> samples[kCellSamples];
  };
  Half halves[2];
};

struct WeightedSample {
  int64_t value;
  double weight;
};

struct Bucket {
  int64_t count = 0;
  int64_t sum = 0;
  int64_t max = std::numeric_limits<int64_t>::min();
  std::vector<WeightedSample> samples;

  bool empty() const { return count == 0; }
  void Add(int64_t n, int64_t s, int64_t m) {
    count += n;
    sum = WrappingAdd(sum, s);
    max = std::max(max, m);
  }
};

// Reads one closed half of a cell into `bucket`.
void TakeHalf(const RecorderCell::Half& half, Bucket* bucket) {
  const int64_t n = half.count.load(std::memory_order_relaxed);
  if (n <= 0) return;
  bucket->Add(n, half.sum.load(std::memory_order_relaxed), half.max.load(std::memory_order_relaxed));
  const int64_t kept = std::min<int64_t>(n, kCellSamples);
  const double weight = static_cast<double>(n) / static_cast<double>(kept);
  for (int64_t i = 0; i < kept; ++i) {
    bucket->samples.push_back({half.samples[i].load(std::memory_order_relaxed), weight});
  }
}

// Keeps at most kBucketSamples values, drawn in proportion to their weights
// (weighted reservoir sampling); the kept values share the total weight.
void Downsample(Bucket* bucket) {
  auto& samples = bucket->samples;
  if (samples.size() <= kBucketSamples) return;
  double total = 0;
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    total += samples[i].weight;
    const double u = (static_cast<double>(NextRandom() >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
    keys.emplace_back(std::log(u) / samples[i].weight, i);
  }
  std::nth_element(keys.begin(), keys.begin() + kBucketSamples, keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<WeightedSample> kept;
  kept.reserve(kBucketSamples);
  const double weight = total / static_cast<double>(kBucketSamples);
  for (size_t i = 0; i < kBucketSamples; ++i) kept.push_back({samples[keys[i].second].value, weight});
  samples.swap(kept);
}

}  // namespace

class LatencyWindow : public Sampled {
 public:
  explicit LatencyWindow(int64_t window_size)
      : window_size_(window_size < 1 ? 1 : window_size),
        combiner_([] { return new RecorderCell(); },
                  [this](CellBase* cell) { MergeExitedCell(static_cast<RecorderCell*>(cell)); }) {
    RegisterSampled(this);
  }

  ~LatencyWindow() override {
    UnregisterSampled(this);
    combiner_.Shutdown();
  }

  void Record(int64_t value) {
    auto* cell = static_cast<RecorderCell*>(combiner_.LocalCell());
    const uint64_t generation = g_sample_generation.load(std::memory_order_acquire);
    RecorderCell::Half& half = cell->halves[generation & 1];
    if (half.generation.load(std::memory_order_relaxed) != generation) {
      half.count.store(1, std::memory_order_relaxed);
      half.sum.store(value, std::memory_order_relaxed);
      half.max.store(value, std::memory_order_relaxed);
      half.samples[0].store(value, std::memory_order_relaxed);
      half.generation.store(generation, std::memory_order_release);
      return;
    }
    const int64_t n = half.count.load(std::memory_order_relaxed);
    half.count.store(n + 1, std::memory_order_relaxed);
    half.sum.store(WrappingAdd(half.sum.load(std::memory_order_relaxed), value), std::memory_order_relaxed);
    if (value > half.max.load(std::memory_order_relaxed)) half.max.store(value, std::memory_order_relaxed);
    if (n < kCellSamples) {
      half.samples[n].store(value, std::memory_order_relaxed);
    } else {
      const uint64_t slot = NextRandom() % static_cast<uint64_t>(n + 1);
      if (slot < static_cast<uint64_t>(kCellSamples)) half.samples[slot].store(value, std::memory_order_relaxed);
    }
  }

  void TakeSample(uint64_t generation) override {
    Bucket bucket;
    {
      std::lock_guard<std::mutex> lock(combiner_.mutex());
      for (CellBase* base : combiner_.cells_locked()) {
        const RecorderCell::Half& half = static_cast<RecorderCell*>(base)->halves[generation & 1];
        if (half.generation.load(std::memory_order_acquire) == generation) TakeHalf(half, &bucket);
      }
      if (!exited_.empty()) {
        bucket.Add(exited_.count, exited_.sum, exited_.max);
        bucket.samples.insert(bucket.samples.end(), exited_.samples.begin(), exited_.samples.end());
        exited_ = Bucket();
      }
      last_taken_ = generation;
    }
    Downsample(&bucket);

    std::lock_guard<std::mutex> lock(window_mu_);
    total_count_ += bucket.count;
    bool changed = !bucket.empty();
    buckets_.push_back(std::move(bucket));
    while (static_cast<int64_t>(buckets_.size()) > window_size_) {
      changed = changed || !buckets_.front().empty();
      buckets_.pop_front();
    }
    if (changed) RebuildSummary();
  }

  int64_t Mean() const {
    std::lock_guard<std::mutex> lock(window_mu_);
    return count_ > 0 ? sum_ / count_ : 0;
  }
  int64_t Max() const {
    std::lock_guard<std::mutex> lock(window_mu_);
    return count_ > 0 ? max_ : 0;
  }
  int64_t Qps() const {
    std::lock_guard<std::mutex> lock(window_mu_);
    return count_ / window_size_;
  }
  int64_t Count() const {
    std::lock_guard<std::mutex> lock(window_mu_);
    return total_count_;
  }
  int64_t window_size() const { return window_size_; }

  int64_t Percentile(double ratio) const {
    std::lock_guard<std::mutex> lock(window_mu_);
    if (sorted_.empty()) return 0;
    if (!(ratio > 0)) return sorted_.front().value;
    if (ratio >= 1) return sorted_.back().value;
    const double target = ratio * sorted_.back().weight;  // weight holds the running total here
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), target,
                               [](const WeightedSample& s, double t) { return s.weight < t; });
    if (it == sorted_.end()) return sorted_.back().value;
    return it->value;
  }

 private:
  // Under the combiner's mutex: keeps what an exiting thread recorded and
  // the sampler has not taken yet.
  void MergeExitedCell(RecorderCell* cell) {
    for (const RecorderCell::Half& half : cell->halves) {
      if (half.generation.load(std::memory_order_acquire) > last_taken_) TakeHalf(half, &exited_);
    }
  }

  // Under window_mu_: the window's totals and its samples sorted by value,
  // each carrying the running total of the weights.
  void RebuildSummary() {
    count_ = 0;
    sum_ = 0;
    max_ = std::numeric_limits<int64_t>::min();
    sorted_.clear();
    for (const Bucket& b : buckets_) {
      if (b.empty()) continue;
      count_ += b.count;
      sum_ = WrappingAdd(sum_, b.sum);
      max_ = std::max(max_, b.max);
      sorted_.insert(sorted_.end(), b.samples.begin(), b.samples.end());
    }
    std::sort(sorted_.begin(), sorted_.end(),
              [](const WeightedSample& a, const WeightedSample& b) { return a.value < b.value; });
    double running = 0;
    for (WeightedSample& s : sorted_) {
      running += s.weight;
      s.weight = running;
    }
  }

  const int64_t window_size_;
  CombinerBase combiner_;
  Bucket exited_;            // guarded by the combiner's mutex
  uint64_t last_taken_ = 0;  // guarded by the combiner's mutex

  mutable std::mutex window_mu_;
  std::deque<Bucket> buckets_;
  int64_t total_count_ = 0;
  int64_t count_ = 0;
  int64_t sum_ = 0;
  int64_t max_ = 0;
  std::vector<WeightedSample> sorted_;
};

}  // namespace detail

LatencyRecorder::LatencyRecorder(int64_t window_size) : window_(new detail::LatencyWindow(window_size)) {}
LatencyRecorder::~LatencyRecorder() = default;

LatencyRecorder& LatencyRecorder::operator<<(int64_t latency) {
  window_->Record(latency);
  return *this;
}

int64_t LatencyRecorder::latency() const { return window_->Mean(); }
int64_t LatencyRecorder::max_latency() const { return window_->Max(); }
int64_t LatencyRecorder::latency_percentile(double ratio) const { return window_->Percentile(ratio); }
int64_t LatencyRecorder::qps() const { return window_->Qps(); }
int64_t LatencyRecorder::count() const { return window_->Count(); }
int64_t LatencyRecorder::window_size() const { return window_->window_size(); }

}  // namespace bvar
