#include "common/log_links.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <glog/logging.h>

namespace mirafs {
namespace common {

namespace {

std::mutex links_mutex;
bool links_held = false;  // guarded by links_mutex

// The name the logging library gives its files and links: the program's
// name without its folder, as the C library keeps it.
std::string ProgramName() { return program_invocation_short_name; }

// Points `link` at `target` in one step: a new link beside it takes its
// name. False when it could not.
bool PointLink(const std::filesystem::path& link, const std::string& target) {
  const std::filesystem::path temporary =
      link.parent_path() / ("." + link.filename().string() + ".new." + std::to_string(getpid()));
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return false;
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The log files this process has open now, the newest of each severity in
// each folder: "<program>.<host>.<user>.log.<SEVERITY>.<time>.<pid>".
std::map<std::pair<std::filesystem::path, int>, std::string> OpenLogFiles(const std::string& program) {
  std::map<std::pair<std::filesystem::path, int>, std::string> files;
  const std::string pid = "." + std::to_string(getpid());
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code read_error;
    const std::filesystem::path path = std::filesystem::read_symlink(it->path(), read_error);
    if (read_error || !path.is_absolute()) continue;
    const std::string name = path.filename().string();
    if (name.rfind(program + ".", 0) != 0 || name.size() <= pid.size() ||
        name.compare(name.size() - pid.size(), pid.size(), pid) != 0) {
      continue;
    }
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
      if (name.find(std::string(".log.") + google::GetLogSeverityName(severity) + ".") == std::string::npos) continue;
      std::string& newest = files[{path.parent_path(), severity}];
      if (name > newest) newest = name;
    }
  }
  return files;
}

}  // namespace

void HoldLogLinks() {
  std::lock_guard<std::mutex> lock(links_mutex);
  for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) google::SetLogSymlink(severity, "");
  links_held = true;
}

void ReleaseLogLinks() {
  std::lock_guard<std::mutex> lock(links_mutex);
  if (!links_held) return;
  links_held = false;
  const std::string program = ProgramName();
  // Files opened from here on make their own links; the files open already
  // are looked for after, so none is missed.
  for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogSymlink(severity, program.c_str());
  }
  const std::string extra_folder = FLAGS_log_link;
  for (const auto& [where, name] : OpenLogFiles(program)) {
    const std::string link = program + "." + google::GetLogSeverityName(where.second);
    // Relative, as the library makes them: the folder may move.
    if (!PointLink(where.first / link, name)) {
      PLOG(WARNING) << "Failed to point log link " << (where.first / link) << " at " << name;
    }
    if (!extra_folder.empty() && !PointLink(std::filesystem::path(extra_folder) / link, (where.first / name).string())) {
      PLOG(WARNING) << "Failed to point log link " << (std::filesystem::path(extra_folder) / link) << " at "
                    << (where.first / name);
    }
  }
}

bool LeaderLockFree(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace common
}  // namespace mirafs
