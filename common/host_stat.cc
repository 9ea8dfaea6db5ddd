/*
 * Reads host and process figures from the operating system: sysconf and sysinfo counts, a process
 * stat file, the control group's memory limit and the kernel release. Fixed paths go through
 * SystemPath, which prefixes them with the root that SetSystemRoot sets, both under one mutex, so
 * the root may be changed from another thread. GetProcessStat reuses GetThreadStat on the
 * process's own stat file.
 */
#include "common/host_stat.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

// Never destroyed: the metrics report thread reads system files until the
// registry stops it at exit, after the statics made later than the registry
// would have been destroyed.
std::mutex& RootMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::filesystem::path& Root() {
  static std::filesystem::path* const root = new std::filesystem::path;
  return *root;
}

int64_t PageSize() {
  // Queried once and kept for every later pages-to-bytes conversion.
  static const int64_t page_size = sysconf(_SC_PAGESIZE);
  return page_size;
}

// The first line of a file without its line end; empty when the file cannot
// be read or is empty.
std::string FirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return std::string();
  return line;
}

// The C library's unsigned conversion of the whole text.
bool ToUnsigned(const std::string& text, uint64_t* value) {
  // errno is cleared first because strtoull sets it only on failure, such as an out-of-range
  // value; the whole text must be consumed, so "" or "12 " fail.
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = parsed;
  return true;
}

}  // namespace

void SetSystemRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(RootMutex());
  Root() = root;
}

std::filesystem::path SystemPath(std::string_view absolute_path) {
  std::lock_guard<std::mutex> lock(RootMutex());
  if (Root().empty()) return std::filesystem::path(absolute_path);
  // Joined as strings rather than with path's operator/, which would drop the root for an absolute
  // right side: root "/tmp/r" and "/proc/self/stat" give "/tmp/r/proc/self/stat".
  return std::filesystem::path(Root().native() + std::string(absolute_path));
}

void GetHostStat(HostStat* stat) {
  stat->phys_pages = static_cast<uint64_t>(get_phys_pages());
  stat->page_size = sysconf(_SC_PAGESIZE);
  stat->clock_ticks = sysconf(_SC_CLK_TCK);
  stat->nprocs_conf = get_nprocs_conf();
  stat->nprocs = get_nprocs();
}

void GetThreadStat(const std::string& path, ThreadStat* stat) {
  *stat = ThreadStat();
  int64_t utime = 0;
  int64_t stime = 0;
  uint64_t vsize = 0;
  int64_t rss_pages = 0;
  std::string name_token;
  {
    std::ifstream in(path);
    std::string token;
    // Tokens are split on whitespace up to field 24; a field that fails to parse stops the loop,
    // so it and every later field stay zero.
    for (int field = 1; field <= 24 && (in >> token); ++field) {
      bool ok = true;
      switch (field) {
        case 2: name_token = token; break;
        case 14: { auto r = ParseInt64(token); ok = r.first.IsOk(); utime = r.second; break; }
        case 15: { auto r = ParseInt64(token); ok = r.first.IsOk(); stime = r.second; break; }
        case 23: { auto r = ParseUint64(token); ok = r.first.IsOk(); vsize = r.second; break; }
        case 24: { auto r = ParseInt64(token); ok = r.first.IsOk(); rss_pages = r.second; break; }
        default: break;
      }
      if (!ok) break;
    }
  }
  std::string name = name_token;
  // Field 2 holds the name in parentheses: "(worker)" becomes "worker"; when stripping leaves
  // nothing, as for "()", the raw token is kept.
  if (!name.empty() && name.front() == '(') name.erase(0, 1);
  if (!name.empty() && name.back() == ')') name.pop_back();
  stat->name = name.empty() ? name_token : name;

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t rss = 0;
  // Ten pages at 4096 bytes give 40960; on overflow the result saturates toward the sign of
  // rss_pages.
  if (__builtin_mul_overflow(rss_pages, PageSize(), &rss)) rss = rss_pages < 0 ? kMin : kMax;
  int64_t ticks = 0;
  // An addition overflows only when both sides share a sign, so utime's sign picks the bound.
  if (__builtin_add_overflow(utime, stime, &ticks)) ticks = utime < 0 ? kMin : kMax;
  stat->vsize_bytes = vsize;
  stat->rss_bytes = rss;
  stat->cpu_ticks = ticks;
}

void GetProcessStat(ProcessStat* stat) {
  *stat = ProcessStat();
  ThreadStat thread;
  GetThreadStat(SystemPath("/proc/self/stat").string(), &thread);
  stat->vsize_bytes = thread.vsize_bytes;
  stat->rss_bytes = thread.rss_bytes;
  stat->cpu_ticks = thread.cpu_ticks;
}

uint64_t GetPodMemLimit() {
  std::string v1 = FirstLine(SystemPath("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  // A version 1 limit that is "max", 0 or unparsable falls through to the version 2 file, where
  // "max" means no limit and gives 0.
  if (!v1.empty() && v1 != "max") {
    uint64_t value = 0;
    if (ToUnsigned(v1, &value) && value != 0) return value;
  }
  std::string v2 = FirstLine(SystemPath("/sys/fs/cgroup/memory.max"));
  if (v2.empty() || v2 == "max") return 0;
  uint64_t value = 0;
  if (!ToUnsigned(v2, &value)) return 0;
  return value;
}

std::string GetKernelVersion() {
  struct utsname name;
  if (uname(&name) != 0) return "Unknown";
  return std::string(name.release);
}

}  // namespace common
}  // namespace mirafs
