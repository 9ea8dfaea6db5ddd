// Keeps the logging library's log folders within an age, a total-size and a
// file-count limit. Only the log files that this program wrote on this host
// are considered ("<program>.<host>.<user>.log.<SEVERITY>.<date>-<time>.<pid>"),
// only directly inside each folder. Files older than the age limit go first;
// then, while the folder is over the size or count limit, the oldest file of
// the severity with the most files, never bringing a severity below
// common_log_cleaner_least_file_num_per_severity files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "common/error.h"
#include "common/state.h"
#include "common/time_util.h"

DECLARE_uint64(common_log_cleaner_interval_seconds);
DECLARE_uint64(common_log_cleaner_quota_file_num);
DECLARE_uint64(common_log_cleaner_quota_size_mb);
DECLARE_uint64(common_log_cleaner_quota_hours);
DECLARE_uint64(common_log_cleaner_least_file_num_per_severity);

namespace mirafs {
namespace common {

class LogCleaner {
 public:
  struct Options {
    uint64_t interval_seconds = 60;
    uint64_t quota_hours = 1051200;
    uint64_t quota_size_mb = 1024;
    uint64_t quota_file_num = 1000;
    uint64_t least_file_num_per_severity = 1;
    std::string hostname;                // empty: files of any host count
    std::string program_name;            // empty: the program's short name
    std::vector<std::string> log_dirs;   // empty: the logging library's folders
  };

  // One log file: last write time, size in bytes, full path.
  struct Entry {
    TimePoint last_write;
    uint64_t size = 0;
    std::string path;
  };
  // Severity number (0 INFO, 1 WARNING, 2 ERROR, 3 FATAL) to its files,
  // newest first.
  using EntryMap = std::map<int, std::vector<Entry>>;

  // Limits from the common_log_cleaner_ flags as they are now, and this host's name.
  LogCleaner();
  explicit LogCleaner(Options options);
  ~LogCleaner();

  LogCleaner(const LogCleaner&) = delete;
  LogCleaner& operator=(const LogCleaner&) = delete;

  // 0 on success, 1 when the state switch is refused.
  int Start();
  int Stop();

  // One pass over every log folder in the caller's thread.
  void RotateOnce();

  // Whether `name` (a bare file name) is a log file of this program on this
  // host; `severity` (may be null) receives its severity number.
  bool isGlogLog(const std::string& name, int* severity) const;

 private:
  void cleanLoop();
  void cleanLogDir(const std::string& dir);
  EntryMap getDirEntryMap(const std::string& dir);
  void cleanExpiredLogs(EntryMap& entries);
  std::pair<Error, Entry> deleteOneLog(EntryMap& entries);
  std::vector<std::string> logDirs() const;

  std::atomic<State> state_{kStopped};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  uint64_t interval_seconds_;
  uint64_t quota_hours_;
  uint64_t quota_size_mb_;
  uint64_t quota_file_num_;
  // The minimum as it was when the cleaner was built; each deletion reads the
  // flag's current value instead.
  [[maybe_unused]] uint64_t least_file_num_per_severity_;
  char hostname_[64];
  std::string program_name_;
  std::vector<std::string> log_dirs_;
};

}  // namespace common
}  // namespace mirafs
