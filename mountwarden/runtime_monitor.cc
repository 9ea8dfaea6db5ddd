/*
 * Measures the total size of the regular files under the log directory on a worker thread and
 * keeps the last value. Start hands RunLoop to common::StartWorker; RunLoop takes one measurement,
 * then waits on cv_ until the interval ends or the state leaves running, and Stop goes through
 * common::StopWorker with the same mutex_ and cv_. Each measurement walks the folder recursively
 * through SumRegularFileSizes, which uses IsRegularEntry to decide which entries count. A
 * successful total goes into last_total_, and also into the gauge when metrics are enabled.
 */
#include "mountwarden/runtime_monitor.h"

#include <chrono>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/flag_util.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace mountwarden {

namespace {

namespace fs = std::filesystem;

constexpr char kClassName[] = "RuntimeMonitor";
constexpr int64_t kFallbackIntervalMs = 1000;

// With what = "Failed to open log directory ", dir "/x" and ENOENT, this gives: Failed to open log
// directory "/x", error: 2 "No such file or directory".
std::string WalkError(const char* what, const std::string& dir, const std::error_code& ec) {
  std::ostringstream line;
  line << what << std::quoted(dir) << ", error: " << ec.value() << " " << std::quoted(ec.message());
  return line.str();
}

// Whether the entry is a regular file: by the type the walk reported, or,
// when it reported none or a link, by the type of what the path leads to.
bool IsRegularEntry(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status does not follow a link, so a plain regular file is settled here without a
  // second lookup.
  const fs::file_status own = entry.symlink_status(ec);
  if (!ec && fs::is_regular_file(own)) return true;
  // A directory, fifo, socket or device is rejected without following anything.
  if (!ec && own.type() != fs::file_type::symlink && own.type() != fs::file_type::unknown &&
      own.type() != fs::file_type::none) {
    return false;
  }
  // Only links and entries of unknown type get here; status follows the link, so a broken link
  // sets ec and counts as not regular.
  const fs::file_status target = entry.status(ec);
  return !ec && fs::is_regular_file(target);
}

}  // namespace

bool SumRegularFileSizes(const std::string& dir, uint64_t* total, std::string* error) {
  std::error_code ec;
  // No options: a linked folder is listed but not entered, and an unreadable
  // folder is an error.
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) {
    *error = WalkError("Failed to open log directory ", dir, ec);
    return false;
  }
  uint64_t sum = 0;
  // A failure while stepping is stored in ec and checked after the loop, so a walk that stops
  // partway fails as a whole.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (IsRegularEntry(*it)) {
      std::error_code size_ec;
      const uintmax_t size = it->file_size(size_ec);
      // A file that cannot be sized, such as one deleted after it was listed, is skipped rather
      // than failing the walk.
      if (!size_ec) sum += size;
    }
  }
  // On failure *total is left untouched, so the caller keeps its previous value.
  if (ec) {
    *error = WalkError("Failed to recursively traverse directory ", dir, ec);
    return false;
  }
  *total = sum;
  return true;
}

RuntimeMonitor::RuntimeMonitor()
    : check_interval_ms_(FLAGS_common_runtime_monitor_check_interval_ms > 0
                             ? FLAGS_common_runtime_monitor_check_interval_ms
                             : kFallbackIntervalMs) {}

RuntimeMonitor::~RuntimeMonitor() {
  // Stop is called only from the running state, so destroying a monitor that was never started
  // does not touch the worker.
  if (state_.load() == common::kRunning) Stop();
}

int RuntimeMonitor::Start() {
  return common::StartWorker(state_, kClassName, this, google::GLOG_WARNING, thread_, [this] { RunLoop(); });
}

int RuntimeMonitor::Stop() {
  return common::StopWorker(state_, kClassName, this, google::GLOG_WARNING, mutex_, cv_, thread_);
}

void RuntimeMonitor::RunLoop() {
  LOG(INFO) << kClassName << "@" << this << ", " << "RunLoop" << " started, interval: " << check_interval_ms_
            << "ms";
  // The measurement runs with mutex_ held, and the timed wait releases it; Stop can therefore only
  // wake the loop between passes.
  std::unique_lock<std::mutex> lock(mutex_);
  while (state_.load() == common::kRunning) {
    CalLogAllFileSize();
    // With the default interval the deadline is now + 1000 ms, and the wall clock measures the
    // pause.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(check_interval_ms_);
    // The predicate ends the pause early once the state leaves running, and the outer loop then
    // exits without another measurement.
    cv_.wait_until(lock, deadline, [this] { return state_.load() != common::kRunning; });
  }
  LOG(INFO) << kClassName << "@" << this << ", " << "RunLoop" << " stopped, interval: " << check_interval_ms_
            << "ms";
}

void RuntimeMonitor::CalLogAllFileSize() {
  uint64_t total = 0;
  std::string error;
  // A set-flag request may change the folder at any time: read it locked.
  if (!SumRegularFileSizes(common::GetStringFlag("common_log_dir"), &total, &error)) {
    LOG(ERROR) << error;
    return;
  }
  // Reached only on success; after a failed walk GetLogAllFileSize keeps returning the last good
  // total.
  last_total_.store(total);
  if (!FLAGS_mountwarden_enable_metrics) return;
  // When no series comes back, the measurement still counts and only the gauge update is skipped.
  auto series = metrics_Gauge::METRICS_mirafs_log_size->GetMetrics(FastTags(), true);
  if (series) series->Set(static_cast<double>(total));
}

}  // namespace mountwarden
}  // namespace mirafs
