/*
 * Keeps one process-wide set of host paths, seeded on first use from environment overrides and
 * replaceable with SetHostPaths. The sysfs root is held by libferrule rather than in the stored
 * struct, so both reading and writing it go through that library. Every access to the stored
 * struct happens under paths_mutex.
 */
#include "mountwarden/host_paths.h"

#include <cstdlib>
#include <mutex>

#include "ferrule/kmod_info.h"

namespace mirafs {
namespace mountwarden {

namespace {

std::mutex paths_mutex;

void OverrideFromEnv(const char* name, std::string* path) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so "MW_HOST_PROC_MOUNTS=" keeps the default path.
  if (value != nullptr && value[0] != '\0') *path = value;
}

HostPaths FromEnvironment() {
  HostPaths paths;
  OverrideFromEnv("MW_HOST_PROC_MOUNTS", &paths.proc_mounts);
  OverrideFromEnv("MW_HOST_PROC_KALLSYMS", &paths.proc_kallsyms);
  std::string sys_root;
  OverrideFromEnv("MW_HOST_SYS_ROOT", &sys_root);
  // Without an override, libferrule keeps whatever root it already has.
  if (!sys_root.empty()) libferrule::SetSysfsRoot(sys_root);
  return paths;
}

HostPaths& Paths() {  // guarded by paths_mutex (sys_root lives in libferrule)
  // Initialised once, on the first call; both callers hold paths_mutex while calling.
  static HostPaths paths = FromEnvironment();
  return paths;
}

}  // namespace

HostPaths GetHostPaths() {
  HostPaths copy;
  {
    std::lock_guard<std::mutex> lock(paths_mutex);
    copy = Paths();
  }
  // Taken from libferrule after the lock is released, which overrides whatever sys_root the stored
  // copy holds.
  copy.sys_root = libferrule::SysfsRoot();
  return copy;
}

void SetHostPaths(const HostPaths& paths) {
  {
    std::lock_guard<std::mutex> lock(paths_mutex);
    Paths() = paths;
  }
  libferrule::SetSysfsRoot(paths.sys_root);
}

}  // namespace mountwarden
}  // namespace mirafs
