#include "common/restart_diag.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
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

}  // namespace

std::string ScanKernelLogForOom(const std::string& kernel_log, unsigned long pid, std::time_t now) {
  const std::string pid_marker = "pid=" + std::to_string(pid) + ",";
  std::string_view rest(kernel_log);
  while (!rest.empty()) {
    size_t len = rest.find('\n');
    len = len == std::string_view::npos ? rest.size() : len + 1;
    len = std::min(len, kLinePiece);
    if (LineShowsOomKill(rest.substr(0, len), pid_marker, now)) return kOom;
    rest.remove_prefix(len);
  }
  return kDefault;
}

namespace {

std::string RunDmesgAndScan(unsigned long pid, const std::string& dmesg_path, std::time_t now) {
  CommandResult result = dmesg_path.empty() ? CommandResult{-1, std::string(), false}
                                            : RunCommand(dmesg_path, {"-T"});
  if (result.exit_code == -1) {
    LOG(ERROR) << "getProcessRestartMsg: failed to run dmesg command.";
    return kDefault;
  }
  if (result.output_truncated) {
    // The output was cut at its front: its first line is incomplete.
    const size_t first_end = result.output.find('\n');
    result.output.erase(0, first_end == std::string::npos ? result.output.size() : first_end + 1);
  }
  return ScanKernelLogForOom(result.output, pid, now);
}

}  // namespace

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
