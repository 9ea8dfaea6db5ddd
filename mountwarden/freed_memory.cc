/*
 * Turns on jemalloc's background purge threads once per process through mallctl, found at run time
 * with dlsym; without jemalloc it does nothing, and a refusal is only logged.
 */
#include "mountwarden/freed_memory.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include <glog/logging.h>

namespace mirafs {
namespace mountwarden {

void PurgeFreedMemoryInBackground() {
  static std::once_flag once;
  // call_once makes repeat calls from any thread no-ops.
  std::call_once(once, [] {
    // Looked up rather than linked: only the executable links jemalloc.
    using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
    const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    if (mallctl == nullptr) return;
    bool on = true;
    const int err = mallctl("background_thread", nullptr, nullptr, &on, sizeof(on));
    if (err != 0) LOG(WARNING) << "Freed memory is purged only by the threads that allocate: " << std::strerror(err);
  });
}

}  // namespace mountwarden
}  // namespace mirafs
