#include "common/restart_diag.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "common/string_util.h"
#include "common/subprocess.h"

namespace mirafs {
namespace common {

namespace {

const char kDefault[] = "default";
const char kOom[] = "oom";
// Longest line piece read at once, as a 4096-byte line buffer holds it.
constexpr size_t kLinePiece = 4095;
constexpr double kRecentSeconds = 300.0;

// Whether the line mentions an out-of-memory kill, whatever the letter case:
// "oom", "out of memory", "killed process" or "oom-killer".
bool MentionsOomKill(std::string_view line) {
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"oom", "out of memory", "killed process"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The calendar time of the bracketed local date at the start of `text`, or 0.
std::time_t ParseKernelDate(const std::string& text) {
  static const char* const kFormats[] = {"%a %b %d %H:%M:%S %Y", "%b %d %H:%M:%S %Y", "%Y-%m-%d %H:%M:%S"};
  for (const char* format : kFormats) {
    struct tm tm;
    std::memset(&tm, 0, sizeof(tm));
    if (::strptime(text.c_str(), format, &tm) != nullptr) return std::mktime(&tm);
  }
  return 0;
}

bool LineShowsOomKill(std::string_view line, const std::string& pid_marker, std::time_t now) {
  const size_t open = line.find('[');
  const size_t close = line.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  const std::time_t when = ParseKernelDate(std::string(line.substr(open + 1, close - open - 1)));
  if (when == 0) return false;
  if (std::difftime(now, when) > kRecentSeconds) return false;
  if (!MentionsOomKill(line)) return false;
  if (line.find(pid_marker) == std::string_view::npos) return false;
  return line.find("task=mountkeeper,") != std::string_view::npos;
}

// Cuts the kernel log into the pieces a 4096-byte line buffer reads (a line
// of 4096 bytes or more arrives as several pieces) and tests each, as the
// text arrives.
class KernelLogScan {
 public:
  KernelLogScan(unsigned long pid, std::time_t now) : pid_marker_("pid=" + std::to_string(pid) + ","), now_(now) {}

  // Scans the complete pieces of `data` and what came before it; true once
  // a piece shows the kill.
  bool Feed(std::string_view data) {
    carry_.append(data.data(), data.size());
    size_t start = 0;
    while (!found_) {
      const std::string_view rest(carry_.data() + start, carry_.size() - start);
      size_t len = rest.substr(0, kLinePiece).find('\n');
      if (len == std::string_view::npos) {
        if (rest.size() < kLinePiece) break;  // wait for the rest of the line
        len = kLinePiece;
      } else {
        ++len;
      }
      found_ = LineShowsOomKill(rest.substr(0, len), pid_marker_, now_);
      start += len;
    }
    carry_.erase(0, start);
    return found_;
  }

  // Scans the last line when it has no line end.
  bool Finish() {
    if (!found_ && !carry_.empty()) found_ = LineShowsOomKill(carry_, pid_marker_, now_);
    carry_.clear();
    return found_;
  }

 private:
  const std::string pid_marker_;
  const std::time_t now_;
  std::string carry_;
  bool found_ = false;
};

// The first absolute PATH entry holding an executable "dmesg"; the default
// search path of the shell when PATH is unset.
std::string FindDmesg() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  for (const auto& dir : Split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/dmesg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

std::string LogFailedAndDefault() {
  LOG(ERROR) << "getProcessRestartMsg: failed to run dmesg command.";
  return kDefault;
}

// Scans what the runner kept of the output: its last part only.
std::string ScanKeptOutput(CommandResult result, unsigned long pid, std::time_t now) {
  if (result.output_truncated) {
    // The output was cut at its front: its first line is incomplete.
    const size_t first_end = result.output.find('\n');
    result.output.erase(0, first_end == std::string::npos ? result.output.size() : first_end + 1);
  }
  return ScanKernelLogForOom(result.output, pid, now);
}

// Runs dmesg with its output in an anonymous in-memory file, so the whole
// kernel log is scanned however long it is. Falls back to the runner's kept
// output when no such file can be made.
std::string RunDmesgAndScan(unsigned long pid, const std::string& dmesg_path, std::time_t now) {
  if (dmesg_path.empty()) return LogFailedAndDefault();
  const int fd = ::memfd_create("dmesg", MFD_CLOEXEC);
  if (fd < 0) {
    CommandResult result = RunCommand(dmesg_path, {"-T"});
    if (result.exit_code == -1) return LogFailedAndDefault();
    return ScanKeptOutput(std::move(result), pid, now);
  }
  const CommandResult result = RunCommandToDescriptor(dmesg_path, {"-T"}, fd);
  if (result.exit_code == -1) {
    ::close(fd);
    return LogFailedAndDefault();
  }
  KernelLogScan scan(pid, now);
  bool found = false;
  char buffer[64 * 1024];
  off_t offset = 0;
  while (!found) {
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += n;
    found = scan.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  return found || scan.Finish() ? kOom : kDefault;
}

}  // namespace

std::string ScanKernelLogForOom(const std::string& kernel_log, unsigned long pid, std::time_t now) {
  KernelLogScan scan(pid, now);
  return scan.Feed(kernel_log) || scan.Finish() ? kOom : kDefault;
}

std::string getProcessRestartMsg(unsigned long pid) {
  const std::time_t now = std::time(nullptr);
  return RunDmesgAndScan(pid, FindDmesg(), now);
}

std::string getProcessRestartMsg(unsigned long pid, const std::string& dmesg_path) {
  const std::time_t now = std::time(nullptr);
  return RunDmesgAndScan(pid, dmesg_path, now);
}

}  // namespace common
}  // namespace mirafs
