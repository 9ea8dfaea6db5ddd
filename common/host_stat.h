// Facts about the host and the current process read from the operating system.
// Every fixed system path is read under the system root (default "", that is
// the real file system), so tests can point the readers at fake files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirafs {
namespace common {

struct HostStat {
  uint64_t phys_pages = 0;
  int64_t page_size = 0;
  int64_t clock_ticks = 0;
  int32_t nprocs_conf = 0;
  int32_t nprocs = 0;
};

// One stat file of the process file system.
struct ThreadStat {
  std::string name;
  uint64_t vsize_bytes = 0;
  int64_t rss_bytes = 0;
  int64_t cpu_ticks = 0;
};

struct ProcessStat {
  uint64_t vsize_bytes = 0;
  int64_t rss_bytes = 0;
  int64_t cpu_ticks = 0;
};

// Sets the folder that fixed system paths ("/proc/...", "/sys/...") are read
// under; "" (the default) reads the real ones. Thread-safe.
void SetSystemRoot(const std::filesystem::path& root);
// `absolute_path` under the current system root.
std::filesystem::path SystemPath(std::string_view absolute_path);

void GetHostStat(HostStat* stat);
// Reads "/proc/self/stat"; an unreadable or short file gives zeros.
void GetProcessStat(ProcessStat* stat);
// Reads one stat file: name (parentheses removed), fields 14+15, 23, 24 times
// the page size. Reading stops at the first token that is not a number where
// one is expected; what was not read stays zero. Sums and products saturate.
void GetThreadStat(const std::string& path, ThreadStat* stat);

// The memory limit of the control group in bytes (version 1 file first, then
// version 2), 0 when none is known.
uint64_t GetPodMemLimit();

// The kernel release (uname -r), "Unknown" when uname fails.
std::string GetKernelVersion();

}  // namespace common
}  // namespace mirafs
