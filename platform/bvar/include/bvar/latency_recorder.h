// bvar::LatencyRecorder: windowed latency statistics. Every thread counts
// into its own cell: a log-linear histogram of every value (buckets 1/64 of a
// power of two wide, exact below 64), a count, a sum and the interval's
// extremes; a few relaxed atomic stores, no lock, an allocation only the first
// time a thread's value falls into a new power of two. Once per second the
// sampler closes the interval of all cells into a one-second histogram. The
// statistics cover the last `window_size` closed seconds; no sample is lost,
// and percentiles are within 1% of the exact value.
//
// Threads: operator<< from any number of threads at once; the readers from
// any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace bvar {
namespace detail {
class LatencyWindow;
}  // namespace detail

class LatencyRecorder {
 public:
  // A window of 0 or fewer seconds is taken as one second.
  explicit LatencyRecorder(int64_t window_size);
  ~LatencyRecorder();
  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  LatencyRecorder& operator<<(int64_t latency);

  // Mean of the window's samples (integer division), 0 without samples.
  int64_t latency() const;
  // Largest sample of the window, 0 without samples.
  int64_t max_latency() const;
  // Value of rank ceil(ratio * n) of the window's n samples (the smallest at
  // 0, the largest at 1), within 1% of it; 0 without samples.
  int64_t latency_percentile(double ratio) const;
  // Samples in the window per second.
  int64_t qps() const;
  // Samples recorded and closed since creation.
  int64_t count() const;
  int64_t window_size() const;

 private:
  std::unique_ptr<detail::LatencyWindow> window_;
};

}  // namespace bvar
