// Life-cycle word of the long-lived components, changed only by
// compare-and-swap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

namespace mirafs {
namespace common {

enum State : int32_t {
  kStopped = 1,
  kRunning = 2,
  kStopping = 3,
};

enum MountStatus : int32_t {
  kStatusNormal = 0,
  kStatusMounting = 1,
  kStatusUmounting = 2,
};

std::ostream& operator<<(std::ostream& os, const State& state);
std::ostream& operator<<(std::ostream& os, const MountStatus& status);

// Switches `word` from `from` to `to`. On refusal `found` holds the value seen.
inline bool SwitchState(std::atomic<State>& word, State from, State to, State* found) {
  State expected = from;
  while (!word.compare_exchange_weak(expected, to, std::memory_order_seq_cst)) {
    if (expected != from) {
      if (found != nullptr) *found = expected;
      return false;
    }
  }
  return true;
}

}  // namespace common
}  // namespace mirafs

namespace mirafs {
namespace common {

// The start and stop discipline shared by the threaded components. Each call
// makes one switch and, when it is refused, logs the standard refusal line for
// class `cls` at object `self` with the given glog severity.
bool StartSwitch(std::atomic<State>& word, const char* cls, const void* self, int severity);
bool StopSwitch(std::atomic<State>& word, const char* cls, const void* self, int severity);
bool FinishStopSwitch(std::atomic<State>& word, const char* cls, const void* self);
void LogStarted(const char* cls, const void* self);
void LogStopped(const char* cls, const void* self);

// The start and stop of a component with one worker thread. StartWorker
// switches Stopped to Running and runs `loop` on `thread`; StopWorker switches
// Running to Stopping, wakes the worker through `cv` (under `mu`), joins it
// and switches to Stopped. Both return 0, or 1 when the state does not allow
// the switch or the thread cannot be started (logged at `severity` or ERROR).
int StartWorker(std::atomic<State>& word, const char* cls, const void* self, int severity, std::thread& thread,
                std::function<void()> loop);
int StopWorker(std::atomic<State>& word, const char* cls, const void* self, int severity, std::mutex& mu,
               std::condition_variable& cv, std::thread& thread);

}  // namespace common
}  // namespace mirafs
