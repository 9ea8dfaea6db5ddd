// The sampling clock of the windowed counters. One sampler thread, started
// when the first windowed counter is built, closes a one-second interval of
// every registered counter each second. The thread blocks every signal.
//
// Tests switch to manual sampling and close intervals themselves, so windows
// can be checked without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace bvar {
namespace detail {

// Number of the interval being recorded now; starts at 1, grows by one per tick.
extern std::atomic<uint64_t> g_sample_generation;

class Sampled {
 public:
  virtual ~Sampled() = default;
  // Closes interval `generation` (called on the sampler's tick).
  virtual void TakeSample(uint64_t generation) = 0;
};

void RegisterSampled(Sampled* sampled);
void UnregisterSampled(Sampled* sampled);

}  // namespace detail

// From this call on, the sampler thread no longer ticks by itself.
void UseManualSamplingForTest();
// Closes the current one-second interval of every windowed counter now.
void TickSamplingForTest();
// Whether the sampler thread has been started.
bool IsSamplerThreadStarted();

}  // namespace bvar
