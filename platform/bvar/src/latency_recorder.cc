#include "bvar/latency_recorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "bvar/detail/combiner.h"
#include "bvar/sampler.h"

namespace bvar {
namespace detail {
namespace {

// Values fall into log-linear buckets: magnitudes below 64 have a bucket
// each; above, every power of two is split into 64 buckets of equal width,
// so a bucket's middle is within 1/128 of any value in it. Negative values
// have buckets of their own, mirrored. Buckets come in pages of 64, made when
// a thread first records into one.
constexpr int kSubBits = 6;
constexpr int kPageSize = 1 << kSubBits;
constexpr int kPagesPerSign = 59;  // page 0: 0..63; page p >= 1: [2^(p+5), 2^(p+6))
constexpr int kPages = 2 * kPagesPerSign;

// Sums of recorded values wrap around instead of overflowing: values may come
// from outside (a reported latency), and two huge ones must not be undefined
// behaviour. A wrapped sum only makes the mean meaningless.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline int BucketOf(int64_t value) {
  const bool negative = value < 0;
  const uint64_t m = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int index;
  if (m < static_cast<uint64_t>(kPageSize)) {
    index = static_cast<int>(m);
  } else {
    const int e = 63 - __builtin_clzll(m);
    index = (e - kSubBits + 1) * kPageSize + static_cast<int>((m >> (e - kSubBits)) - kPageSize);
  }
  return negative ? kPagesPerSign * kPageSize + index : index;
}

// The middle of bucket `index`, within [lowest, highest].
int64_t MiddleOf(int index, int64_t lowest, int64_t highest) {
  const bool negative = index >= kPagesPerSign * kPageSize;
  const int i = negative ? index - kPagesPerSign * kPageSize : index;
  const int page = i / kPageSize;
  const int sub = i % kPageSize;
  long double middle;
  if (page == 0) {
    middle = sub;
  } else {
    const int shift = page - 1;
    const long double low = std::ldexp(static_cast<long double>(kPageSize + sub), shift);
    middle = low + (std::ldexp(1.0L, shift) - 1) / 2;
  }
  if (negative) middle = -middle;
  if (middle <= static_cast<long double>(lowest)) return lowest;
  if (middle >= static_cast<long double>(highest)) return highest;
  return static_cast<int64_t>(std::floor(middle));
}

// Buckets in the order of their values: negative pages from the largest
// magnitude down, then the others up.
template <typename Fn>
void ForEachPageInOrder(Fn&& fn) {
  for (int page = kPages - 1; page >= kPagesPerSign; --page) fn(page, true);
  for (int page = 0; page < kPagesPerSign; ++page) fn(page, false);
}

struct CellPage {
  std::atomic<uint64_t> counts[kPageSize];
};

// One thread's counts since it started recording: written only by the
// owning thread, read by the sampler. Minimum and maximum are kept per
// interval, double-buffered by the parity of the interval number so that the
// sampler reads the closed interval's while the thread writes the other.
struct alignas(64) RecorderCell : CellBase {
  struct Extremes {
    std::atomic<uint64_t> generation{0};
    std::atomic<int64_t> min{0};
    std::atomic<int64_t> max{0};
  };
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> sum{0};
  Extremes extremes[2];
  std::atomic<CellPage*> pages[kPages];

  RecorderCell() {
    for (auto& page : pages) page.store(nullptr, std::memory_order_relaxed);
  }
  ~RecorderCell() override {
    for (auto& page : pages) delete page.load(std::memory_order_relaxed);
  }
};

// Counts by bucket, in pages made on first use.
class PagedCounts {
 public:
  uint64_t* Page(int page) {
    if (!pages_[page]) pages_[page].reset(new uint64_t[kPageSize]());
    return pages_[page].get();
  }
  const uint64_t* PageIfAny(int page) const { return pages_[page].get(); }

 private:
  std::unique_ptr<uint64_t[]> pages_[kPages];
};

struct Second {
  int64_t count = 0;
  int64_t sum = 0;
  int64_t min = 0;
  int64_t max = 0;
  std::vector<std::pair<uint16_t, uint64_t>> buckets;  // bucket, samples
};

struct PendingExtremes {
  bool any = false;
  int64_t min = 0;
  int64_t max = 0;
  void Add(int64_t lo, int64_t hi) {
    min = any ? std::min(min, lo) : lo;
    max = any ? std::max(max, hi) : hi;
    any = true;
  }
};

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
    const int bucket = BucketOf(value);
    std::atomic<CellPage*>& slot = cell->pages[bucket / kPageSize];
    CellPage* page = slot.load(std::memory_order_relaxed);
    if (__builtin_expect(page == nullptr, 0)) {
      page = new CellPage();
      slot.store(page, std::memory_order_release);
    }
    std::atomic<uint64_t>& counter = page->counts[bucket % kPageSize];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    cell->count.store(cell->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    cell->sum.store(WrappingAdd(cell->sum.load(std::memory_order_relaxed), value), std::memory_order_relaxed);

    const uint64_t generation = g_sample_generation.load(std::memory_order_acquire);
    RecorderCell::Extremes& x = cell->extremes[generation & 1];
    if (x.generation.load(std::memory_order_relaxed) != generation) {
      x.min.store(value, std::memory_order_relaxed);
      x.max.store(value, std::memory_order_relaxed);
      x.generation.store(generation, std::memory_order_release);
      return;
    }
    if (value < x.min.load(std::memory_order_relaxed)) x.min.store(value, std::memory_order_relaxed);
    if (value > x.max.load(std::memory_order_relaxed)) x.max.store(value, std::memory_order_relaxed);
  }

  void TakeSample(uint64_t generation) override {
    Second second;
    PendingExtremes extremes;
    {
      std::lock_guard<std::mutex> lock(combiner_.mutex());
      const auto& cells = combiner_.cells_locked();
      int64_t count = exited_count_;
      int64_t sum = exited_sum_;
      for (CellBase* base : cells) {
        const auto* cell = static_cast<const RecorderCell*>(base);
        count += cell->count.load(std::memory_order_relaxed);
        sum = WrappingAdd(sum, cell->sum.load(std::memory_order_relaxed));
        const RecorderCell::Extremes& x = cell->extremes[generation & 1];
        if (x.generation.load(std::memory_order_acquire) == generation) {
          extremes.Add(x.min.load(std::memory_order_relaxed), x.max.load(std::memory_order_relaxed));
        }
      }
      if (exited_extremes_.any) extremes.Add(exited_extremes_.min, exited_extremes_.max);
      exited_extremes_ = PendingExtremes();
      last_taken_ = generation;
      // Nothing recorded since the last interval leaves the buckets as they
      // were taken, so an idle recorder's pages are not looked at. (A sample
      // whose count is not yet seen has its bucket taken with the count.)
      const bool recorded = count != taken_count_;
      second.count = count - taken_count_;
      second.sum = WrappingSub(sum, taken_sum_);
      taken_count_ = count;
      taken_sum_ = sum;
      // The interval's samples by bucket: what every thread has counted so
      // far, less what earlier intervals took.
      for (int page = 0; recorded && page < kPages; ++page) {
        uint64_t now[kPageSize] = {};
        bool any = false;
        if (const uint64_t* exited = exited_counts_.PageIfAny(page)) {
          for (int i = 0; i < kPageSize; ++i) now[i] = exited[i];
          any = true;
        }
        for (CellBase* base : cells) {
          const CellPage* cell_page =
              static_cast<const RecorderCell*>(base)->pages[page].load(std::memory_order_acquire);
          if (cell_page == nullptr) continue;
          for (int i = 0; i < kPageSize; ++i) now[i] += cell_page->counts[i].load(std::memory_order_relaxed);
          any = true;
        }
        if (!any) continue;
        uint64_t* taken = taken_counts_.Page(page);
        for (int i = 0; i < kPageSize; ++i) {
          if (now[i] == taken[i]) continue;
          second.buckets.emplace_back(static_cast<uint16_t>(page * kPageSize + i), now[i] - taken[i]);
          taken[i] = now[i];
        }
      }
    }
    if (extremes.any) {
      second.min = extremes.min;
      second.max = extremes.max;
    }

    std::lock_guard<std::mutex> lock(window_mu_);
    total_count_ += second.count;
    AddToWindow(second, 1);
    seconds_.push_back(std::move(second));
    while (static_cast<int64_t>(seconds_.size()) > window_size_) {
      AddToWindow(seconds_.front(), -1);
      seconds_.pop_front();
    }
    RebuildTotals();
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

  // The value of rank ceil(ratio * n) among the window's n samples (the
  // smallest at ratio 0), as the middle of its bucket within the window's
  // smallest and largest value.
  int64_t Percentile(double ratio) const {
    std::lock_guard<std::mutex> lock(window_mu_);
    if (window_samples_ == 0) return 0;
    if (!(ratio > 0)) return min_;
    if (ratio >= 1) return max_;
    uint64_t rank = static_cast<uint64_t>(std::ceil(ratio * static_cast<double>(window_samples_)));
    rank = std::min<uint64_t>(std::max<uint64_t>(rank, 1), window_samples_);
    if (rank == 1) return min_;
    if (rank == window_samples_) return max_;
    uint64_t seen = 0;
    int found = -1;
    ForEachPageInOrder([&](int page, bool descending) {
      if (found >= 0) return;
      const uint64_t* counts = window_counts_.PageIfAny(page);
      if (counts == nullptr) return;
      for (int k = 0; k < kPageSize && found < 0; ++k) {
        const int i = descending ? kPageSize - 1 - k : k;
        seen += counts[i];
        if (seen >= rank) found = page * kPageSize + i;
      }
    });
    if (found < 0) return max_;
    return MiddleOf(found, min_, max_);
  }

 private:
  // Under the combiner's mutex: keeps what an exiting thread recorded.
  void MergeExitedCell(RecorderCell* cell) {
    exited_count_ += cell->count.load(std::memory_order_relaxed);
    exited_sum_ = WrappingAdd(exited_sum_, cell->sum.load(std::memory_order_relaxed));
    for (int page = 0; page < kPages; ++page) {
      const CellPage* cell_page = cell->pages[page].load(std::memory_order_acquire);
      if (cell_page == nullptr) continue;
      uint64_t* exited = exited_counts_.Page(page);
      for (int i = 0; i < kPageSize; ++i) exited[i] += cell_page->counts[i].load(std::memory_order_relaxed);
    }
    for (const RecorderCell::Extremes& x : cell->extremes) {
      if (x.generation.load(std::memory_order_acquire) > last_taken_) {
        exited_extremes_.Add(x.min.load(std::memory_order_relaxed), x.max.load(std::memory_order_relaxed));
      }
    }
  }

  // Under window_mu_: adds (sign 1) or removes (sign -1) a second's samples.
  void AddToWindow(const Second& second, int sign) {
    for (const auto& bucket : second.buckets) {
      uint64_t& count = window_counts_.Page(bucket.first / kPageSize)[bucket.first % kPageSize];
      if (sign > 0) {
        count += bucket.second;
        window_samples_ += bucket.second;
      } else {
        count -= bucket.second;
        window_samples_ -= bucket.second;
      }
    }
  }

  // Under window_mu_.
  void RebuildTotals() {
    count_ = 0;
    sum_ = 0;
    bool any = false;
    for (const Second& s : seconds_) {
      if (s.count <= 0) continue;
      count_ += s.count;
      sum_ = WrappingAdd(sum_, s.sum);
      min_ = any ? std::min(min_, s.min) : s.min;
      max_ = any ? std::max(max_, s.max) : s.max;
      any = true;
    }
    if (!any) min_ = max_ = 0;
  }

  const int64_t window_size_;
  CombinerBase combiner_;
  // Guarded by the combiner's mutex.
  int64_t exited_count_ = 0;
  int64_t exited_sum_ = 0;
  PagedCounts exited_counts_;
  PendingExtremes exited_extremes_;
  uint64_t last_taken_ = 0;
  int64_t taken_count_ = 0;
  int64_t taken_sum_ = 0;
  PagedCounts taken_counts_;

  mutable std::mutex window_mu_;
  std::deque<Second> seconds_;       // guarded by window_mu_
  PagedCounts window_counts_;        // guarded by window_mu_
  uint64_t window_samples_ = 0;      // guarded by window_mu_
  int64_t total_count_ = 0;          // guarded by window_mu_
  int64_t count_ = 0;                // guarded by window_mu_
  int64_t sum_ = 0;                  // guarded by window_mu_
  int64_t min_ = 0;                  // guarded by window_mu_
  int64_t max_ = 0;                  // guarded by window_mu_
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
