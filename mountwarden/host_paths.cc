#include "mountwarden/host_paths.h"

#include <mutex>

#include "ferrule/kmod_info.h"

namespace mirafs {
namespace mountwarden {

namespace {

std::mutex paths_mutex;
HostPaths& Paths() {  // guarded by paths_mutex (sys_root lives in libferrule)
  static HostPaths paths;
  return paths;
}

}  // namespace

HostPaths GetHostPaths() {
  HostPaths copy;
  {
    std::lock_guard<std::mutex> lock(paths_mutex);
    copy = Paths();
  }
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
