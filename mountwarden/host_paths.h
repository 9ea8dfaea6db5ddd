// The fixed system paths the node watchers read. Production uses the real
// ones; tests point them into a temporary tree, in process with SetHostPaths
// or, for a whole daemon, with the environment variables MW_HOST_PROC_MOUNTS,
// MW_HOST_PROC_KALLSYMS and MW_HOST_SYS_ROOT (read once, at first use).
#pragma once

#include <string>

namespace mirafs {
namespace mountwarden {

struct HostPaths {
  std::string proc_mounts = "/proc/mounts";
  std::string proc_kallsyms = "/proc/kallsyms";
  // The sysfs root: "<sys_root>/module/<name>/..." (shared with libferrule).
  std::string sys_root = "/sys";
};

// Thread-safe; a copy of the current paths.
HostPaths GetHostPaths();
// Replaces them (tests only; the watchers read them at each use).
void SetHostPaths(const HostPaths& paths);

}  // namespace mountwarden
}  // namespace mirafs
