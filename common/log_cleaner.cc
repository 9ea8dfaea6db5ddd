/*
 * Keeps this program's glog files within age, size and count quotas. Each pass lists one
 * directory, keeps only regular files whose names match the glog pattern for this program and
 * host, groups them by severity newest first, and deletes files older than the age limit. It then
 * deletes the oldest file from the largest group until the total size and count fit the quotas.
 * Start runs these passes in a worker thread every interval until Stop, and RotateOnce runs one
 * pass over every directory on the calling thread.
 */
#include "common/log_cleaner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <string_view>
#include <system_error>
#include <tuple>

#include <glog/logging.h>

#include "common/string_util.h"

DEFINE_uint64(common_log_cleaner_interval_seconds, 60, "Log cleaner interval in second");
DEFINE_uint64(common_log_cleaner_quota_file_num, 1000,
              "Remove oldest log files when they exceed so many files, default 1000");
DEFINE_uint64(common_log_cleaner_quota_size_mb, 1024,
              "Remove oldest log files when they exceed so many megabytes, default 1GB");
DEFINE_uint64(common_log_cleaner_quota_hours, 1051200,
              "Remove log files older than so many hours, default 120 years");
DEFINE_uint64(common_log_cleaner_least_file_num_per_severity, 1,
              "Retain at least so many files per severity, default 1");

namespace mirafs {
namespace common {

namespace {

const char kClassName[] = "LogCleaner";

// Limits that keep the deadline and the age threshold inside the range of a
// signed 64-bit nanosecond count.
constexpr uint64_t kMaxIntervalSeconds = 1ull << 31;
constexpr uint64_t kMaxQuotaHours = 2562047;

// An empty text is refused, so a name ending in a bare dot has no process id.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches the end of a log file name against
//   \.log\.(INFO|WARNING|ERROR|FATAL)\.[0-9]{8}-[0-9]{6}\.[0-9]+$
// and yields the severity word, or an empty view when it does not match.
std::string_view GlogSeverityWord(std::string_view name) {
  // Parses from the right: for "a.log.WARNING.12345678-654321.99" the last dot leaves "99" as the
  // pid, the 15 characters before it are the stamp, and the head "a.log.WARNING" ends with
  // ".log.WARNING", so "WARNING" is returned.
  const size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || !AllDigits(name.substr(pid_dot + 1))) return {};
  // "DDDDDDDD-DDDDDD" and the dot before it.
  if (pid_dot < 16) return {};
  // The pid_dot < 16 check above keeps pid_dot - 16 from wrapping around, since the dot before the
  // stamp must exist.
  const std::string_view stamp = name.substr(pid_dot - 15, 15);
  if (name[pid_dot - 16] != '.' || stamp[8] != '-' || !AllDigits(stamp.substr(0, 8)) ||
      !AllDigits(stamp.substr(9))) {
    return {};
  }
  const std::string_view head = name.substr(0, pid_dot - 16);
  for (std::string_view word : {"INFO", "WARNING", "ERROR", "FATAL"}) {
    const std::string marker = ".log." + std::string(word);
    if (head.size() >= marker.size() && head.substr(head.size() - marker.size()) == marker) return word;
  }
  return {};
}

// "<errno> "<text>"" as the failure lines print a system error.
std::string ErrnoText(int err) { return SlowPatter(err, " ", std::quoted(std::strerror(err))); }

// The path is quoted first, then escaped, so control characters in a file name cannot break the
// log line.
std::string QuotedPath(const std::string& path) { return EscapeForLog(SlowPatter(std::quoted(path))); }

// A failed unlink is only logged; callers still drop the entry from their lists and counts.
void RemoveLog(const LogCleaner::Entry& entry) {
  // unlink removes a link itself, never what it points to.
  if (::unlink(entry.path.c_str()) != 0) {
    const int err = errno;
    LOG(WARNING) << "Failed to remove " << QuotedPath(entry.path) << ", error: " << ErrnoText(err);
  }
}

LogCleaner::Options OptionsFromFlags() {
  LogCleaner::Options options;
  options.interval_seconds = FLAGS_common_log_cleaner_interval_seconds;
  options.quota_hours = FLAGS_common_log_cleaner_quota_hours;
  options.quota_size_mb = FLAGS_common_log_cleaner_quota_size_mb;
  options.quota_file_num = FLAGS_common_log_cleaner_quota_file_num;
  options.least_file_num_per_severity = FLAGS_common_log_cleaner_least_file_num_per_severity;
  // gethostname need not terminate a truncated name, so the last byte is forced to zero. If the
  // call fails, the hostname stays empty and isGlogLog skips the host check.
  char host[64] = {0};
  if (::gethostname(host, sizeof(host)) == 0) {
    host[sizeof(host) - 1] = '\0';
    options.hostname = host;
  }
  return options;
}

}  // namespace

LogCleaner::LogCleaner() : LogCleaner(OptionsFromFlags()) {}

LogCleaner::LogCleaner(Options options)
    : interval_seconds_(options.interval_seconds),
      quota_hours_(options.quota_hours),
      quota_size_mb_(options.quota_size_mb),
      quota_file_num_(options.quota_file_num),
      least_file_num_per_severity_(options.least_file_num_per_severity),
      program_name_(options.program_name.empty() ? program_invocation_short_name : options.program_name),
      log_dirs_(std::move(options.log_dirs)) {
  std::memset(hostname_, 0, sizeof(hostname_));
  // The buffer is zeroed first and at most sizeof(hostname_) - 1 characters are copied, so the
  // name always ends with a terminator even when it is truncated.
  options.hostname.copy(hostname_, sizeof(hostname_) - 1);
}

LogCleaner::~LogCleaner() {
  // A running worker is stopped before the join, or the join would wait on a loop that never ends.
  if (state_.load() == kRunning) Stop();
  if (thread_.joinable()) thread_.join();
}

int LogCleaner::Start() {
  // The worker thread's body is cleanLoop.
  return StartWorker(state_, kClassName, this, google::GLOG_WARNING, thread_, [this] { cleanLoop(); });
}

int LogCleaner::Stop() {
  return StopWorker(state_, kClassName, this, google::GLOG_WARNING, mutex_, cv_, thread_);
}

void LogCleaner::RotateOnce() {
  LOG(INFO) << kClassName << "@" << this << " start rotating logs";
  for (const auto& dir : logDirs()) cleanLogDir(dir);
}

std::vector<std::string> LogCleaner::logDirs() const {
  // Configured directories take precedence; otherwise glog's own logging directories are used.
  if (!log_dirs_.empty()) return log_dirs_;
  return google::GetLoggingDirectories();
}

void LogCleaner::cleanLoop() {
  // The list is read once for the thread's lifetime, unlike RotateOnce, which reads it again on
  // each call.
  const std::vector<std::string> dirs = logDirs();
  LOG(INFO) << "Begin to start log cleaner, program name: " << program_name_ << ", host: " << hostname_
            << ", log dirs: [ " << StrJoin(dirs, ", ") << " ]";
  // A pass per second at most, so a zero interval cannot spin.
  const auto interval =
      std::chrono::seconds(std::clamp<uint64_t>(interval_seconds_, 1, kMaxIntervalSeconds));
  // The lock is held during the passes and is released only inside the wait, where a notify on cv_
  // can end the sleep early.
  std::unique_lock<std::mutex> lock(mutex_);
  while (state_.load() == kRunning) {
    for (const auto& dir : dirs) cleanLogDir(dir);
    // Checks again after the pass so that a stop requested during the pass does not cost a full
    // interval of waiting.
    if (state_.load() != kRunning) break;
    cv_.wait_until(lock, std::chrono::system_clock::now() + interval);
  }
  LOG(INFO) << kClassName << "@" << this << ", " << "cleanLoop" << " stopped.";
}

bool LogCleaner::isGlogLog(const std::string& name, int* severity) const {
  // The name must start with the program name and contain the hostname somewhere. The severity
  // number comes from the word's first letter: INFO 0, WARNING 1, ERROR 2, FATAL 3.
  if (!StartsWith(name, program_name_)) return false;
  if (hostname_[0] != '\0' && name.find(hostname_) == std::string::npos) return false;
  const std::string_view word = GlogSeverityWord(name);
  if (word.empty()) return false;
  if (severity != nullptr) {
    switch (word.front()) {
      case 'E':
        *severity = 2;
        break;
      case 'F':
        *severity = 3;
        break;
      case 'W':
        *severity = 1;
        break;
      default:
        *severity = 0;
    }
  }
  return true;
}

LogCleaner::EntryMap LogCleaner::getDirEntryMap(const std::string& dir) {
  EntryMap entries;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    const int err = errno;
    LOG_EVERY_N(ERROR, 10) << "Failed to open log directory " << dir << ", error: " << ErrnoText(err);
    return entries;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first tells the two
    // apart.
    errno = 0;
    const struct dirent* ent = ::readdir(handle);
    if (ent == nullptr) {
      const int err = errno;
      if (err != 0) {
        LOG(ERROR) << "Failed to recursively traverse directory " << dir << ", error: " << ErrnoText(err);
        ::closedir(handle);
        // On a read error the whole listing is dropped, so cleanLogDir deletes nothing in that
        // directory this pass.
        return EntryMap();
      }
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    int severity = 0;
    // The name is checked first: a folder full of other programs' files
    // costs no stat call per file. stat follows links: a link to a regular
    // file counts, a dangling one does not.
    if (!isGlogLog(name, &severity)) {
      VLOG(30) << "Skip entry not glog: " << EscapeForLog(name);
      continue;
    }
    // Avoids a double slash when the directory already ends with '/'.
    const std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      VLOG(30) << "Skip entry not a regular file: " << EscapeForLog(name);
      continue;
    }
    Entry entry;
    // The full-precision mtime is kept so that files written within the same second still order
    // correctly.
    entry.last_write = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.path = path;
    VLOG(30) << "Found glog file: " << QuotedPath(name) << ", last_write: " << TimePoint2String(entry.last_write)
             << ", size: " << entry.size;
    entries[severity].push_back(std::move(entry));
  }
  ::closedir(handle);
  for (auto& [severity, files] : entries) {
    // Sorts newest first, so back() is the oldest entry. Among equal times the smaller size and
    // then the smaller path sort last, which makes the order fully determined.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.last_write, a.size, a.path) > std::tie(b.last_write, b.size, b.path);
    });
  }
  return entries;
}

void LogCleaner::cleanExpiredLogs(EntryMap& entries) {
  const TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // With quota_hours 24, files last written more than 24 hours ago are removed. The clamp keeps
  // now minus the limit from overflowing the nanosecond count.
  const TimePoint threshold = now - std::chrono::hours(std::min(quota_hours_, kMaxQuotaHours));
  for (auto& [severity, files] : entries) {
    // Since each list is sorted newest first, expired files sit at the back and the loop stops at
    // the first file that is new enough.
    while (!files.empty() && files.back().last_write < threshold) {
      const Entry& oldest = files.back();
      LOG(INFO) << "Delete expired log " << QuotedPath(oldest.path)
                << ", last_write_time: " << TimePoint2String(oldest.last_write);
      RemoveLog(oldest);
      files.pop_back();
    }
  }
}

std::pair<Error, LogCleaner::Entry> LogCleaner::deleteOneLog(EntryMap& entries) {
  // A group is eligible only while it holds more files than this flag's value, so each severity
  // keeps at least that many files.
  const uint64_t least = FLAGS_common_log_cleaner_least_file_num_per_severity;
  std::vector<Entry>* chosen = nullptr;
  int chosen_severity = 0;
  for (auto& [severity, files] : entries) {
    // The strict > means ties go to the group visited first. For INFO 5, WARNING 5 and ERROR 1
    // with a floor of 1, the first of INFO and WARNING in iteration order loses its oldest file.
    if (files.size() > least && (chosen == nullptr || files.size() > chosen->size())) {
      chosen = &files;
      chosen_severity = severity;
    }
  }
  if (chosen == nullptr) return {Error("No log file to delete"), Entry()};
  Entry oldest = std::move(chosen->back());
  chosen->pop_back();
  LOG(INFO) << "Delete " << QuotedPath(oldest.path) << ", size: " << oldest.size
            << ", last_write_time: " << TimePoint2String(oldest.last_write) << ", severity: " << chosen_severity
            << ", log num: " << chosen->size();
  RemoveLog(oldest);
  // The removed entry is returned so the caller can subtract its size from the running total.
  return {Error(), std::move(oldest)};
}

void LogCleaner::cleanLogDir(const std::string& dir) {
  EntryMap entries = getDirEntryMap(dir);
  // An empty map means the directory could not be read or had no matching files.
  if (entries.empty()) return;
  cleanExpiredLogs(entries);
  uint64_t total = 0;
  uint64_t count = 0;
  for (const auto& [severity, files] : entries) {
    for (const auto& entry : files) total += entry.size;
    count += files.size();
  }
  // The total is compared in whole MiB. Total 1073741824 + 1048575 bytes shifts to 1024, which is
  // not above a 1024 quota, so nothing more is deleted.
  while ((total >> 20) > quota_size_mb_ || count > quota_file_num_) {
    auto [error, entry] = deleteOneLog(entries);
    // Every group is down to its floor; the quotas stay exceeded until the next pass.
    if (!error.IsOk()) {
      LOG(WARNING) << "No file can be deleted, quota_size_mib: " << quota_size_mb_
                   << ", quota_file_num: " << quota_file_num_ << ", total_size: " << total
                   << ", file_num: " << count;
      return;
    }
    --count;
    total -= entry.size;
  }
}

}  // namespace common
}  // namespace mirafs
