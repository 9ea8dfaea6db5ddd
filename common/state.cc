/*
 * Implements the start and stop helpers built on the life-cycle word, plus stream names for State
 * and MountStatus. Each helper moves the shared atomic word by one compare-and-swap through
 * SwitchState and logs a refusal in one standard line. A worker goes Stopped to Running in
 * StartWorker, then Running to Stopping, wake, join and Stopping to Stopped in StopWorker, so a
 * start or stop racing on the same word is refused instead of creating or joining a thread twice.
 */
#include "common/state.h"

#include <system_error>

#include <glog/logging.h>

namespace mirafs {
namespace common {

std::ostream& operator<<(std::ostream& os, const State& state) {
  switch (state) {
    case kStopped:
      return os << "kStopped";
    case kRunning:
      return os << "kRunning";
    case kStopping:
      return os << "kStopping";
  }
  // Reached for a value outside the enum, such as one stored from a raw integer.
  return os << "kUnknown";
}

std::ostream& operator<<(std::ostream& os, const MountStatus& status) {
  switch (status) {
    case kStatusNormal:
      return os << "kStatusNormal";
    case kStatusMounting:
      return os << "kStatusMounting";
    case kStatusUmounting:
      return os << "kStatusUmounting";
  }
  return os << "kUnknown";
}

bool StartSwitch(std::atomic<State>& word, const char* cls, const void* self, int severity) {
  // Only a placeholder: SwitchState overwrites it on refusal, the only case in which it is logged.
  State found = kStopped;
  if (SwitchState(word, kStopped, kRunning, &found)) return true;
  LOG_AT_LEVEL(severity) << "Failed to start " << cls << "@" << self
                         << ", due to being unable to switch state from Stopped to Running, state: "
                         << found;
  return false;
}

bool StopSwitch(std::atomic<State>& word, const char* cls, const void* self, int severity) {
  State found = kRunning;
  if (SwitchState(word, kRunning, kStopping, &found)) return true;
  LOG_AT_LEVEL(severity) << "Failed to stop " << cls << "@" << self
                         << ", due to being unable to switch state from Running to Stopping, state: "
                         << found;
  return false;
}

bool FinishStopSwitch(std::atomic<State>& word, const char* cls, const void* self) {
  State found = kStopping;
  if (SwitchState(word, kStopping, kStopped, &found)) return true;
  LOG(ERROR) << "Failed to stop " << cls << "@" << self
             << ", due to being unable to switch state from Stopping to Stopped, state: " << found;
  return false;
}

void LogStarted(const char* cls, const void* self) { LOG(INFO) << "Succeed to start " << cls << "@" << self; }

void LogStopped(const char* cls, const void* self) { LOG(INFO) << "Succeed to stop " << cls << "@" << self; }

int StartWorker(std::atomic<State>& word, const char* cls, const void* self, int severity, std::thread& thread,
                std::function<void()> loop) {
  if (!StartSwitch(word, cls, self, severity)) return 1;
  try {
    thread = std::thread(std::move(loop));
  } catch (const std::system_error& e) {
    LOG(ERROR) << "Failed to start " << cls << "@" << self << ", error: " << e.what();
    // The thread never ran, so the word goes straight back to Stopped and a later start can try
    // again.
    word.store(kStopped);
    return 1;
  }
  LogStarted(cls, self);
  return 0;
}

int StopWorker(std::atomic<State>& word, const char* cls, const void* self, int severity, std::mutex& mu,
               std::condition_variable& cv, std::thread& thread) {
  if (!StopSwitch(word, cls, self, severity)) return 1;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Notifying while holding the mutex means a worker that checks the word under `mu` is either
    // already waiting or will see Stopping, so the wake cannot be lost.
    cv.notify_all();
  }
  if (thread.joinable()) thread.join();
  // Runs only after the join, so the word reads Stopped once the worker has exited; a start during
  // the stop is refused because the word still reads Stopping.
  if (!FinishStopSwitch(word, cls, self)) return 1;
  LogStopped(cls, self);
  return 0;
}

}  // namespace common
}  // namespace mirafs
