// bvar::LatencyRecorder: windowed latency statistics. Every thread records
// into its own cell (a few relaxed atomic stores, no lock, no allocation
// after its first sample); once per second the sampler closes the interval of
// all cells into a one-second bucket (count, sum, maximum and a weighted
// sample of the values). The statistics cover the last `window_size` closed
// seconds.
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
  // Value at `ratio` (0..1) of the window's distribution, 0 without samples.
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
