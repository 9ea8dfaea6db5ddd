// RuntimeMonitor: measures the total size of the regular files under the
// product's log directory (common_log_dir, every sub-folder included; a link
// to a file counts with its target's size, a linked folder is not entered)
// at once and then every common_runtime_monitor_check_interval_ms, and
// publishes it as the gauge mirafs_log_size. It takes no action at any size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/state.h"

namespace mirafs {
namespace mountwarden {

// The byte total of the regular files under `dir`; false (with `*error`
// set to the log line) when the folder cannot be opened or walked.
bool SumRegularFileSizes(const std::string& dir, uint64_t* total, std::string* error);

// Threads: Start and Stop run on the owner's thread (start-up and shutdown);
// the measurements run on the runtime-monitor thread, under mutex_.
class RuntimeMonitor {
 public:
  // Reads the interval flag once (a non-positive interval counts as 1000 ms,
  // so the loop never runs without pause); the folder is read at each pass.
  RuntimeMonitor();
  ~RuntimeMonitor();
  RuntimeMonitor(const RuntimeMonitor&) = delete;
  RuntimeMonitor& operator=(const RuntimeMonitor&) = delete;

  // 0 when started; 1 when the state was not Stopped.
  int Start();
  // 0 when stopped; 1 when a state switch was refused.
  int Stop();
  // One measurement.
  void CalLogAllFileSize();
  // The last total in bytes (0 before the first successful measurement).
  uint64_t GetLogAllFileSize() const { return last_total_.load(); }
  int64_t check_interval_ms() const { return check_interval_ms_; }

 private:
  void RunLoop();

  std::atomic<common::State> state_{common::kStopped};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::atomic<uint64_t> last_total_{0};
  const int64_t check_interval_ms_;
};

}  // namespace mountwarden
}  // namespace mirafs
