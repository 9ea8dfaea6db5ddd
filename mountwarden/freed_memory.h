// Handing memory that the daemon has freed back to the system.
#pragma once

namespace mirafs {
namespace mountwarden {

// Lets the allocator (jemalloc) purge freed pages from its background
// threads as they age (its dirty-page decay, 10 s by default), rather than
// only when the thread that freed them allocates again: a burst of large
// requests then leaves no resident memory behind once it is over. Does
// nothing when jemalloc is not the allocator (the sanitizer build). Logs a
// WARNING when jemalloc refuses. Idempotent; any thread.
void PurgeFreedMemoryInBackground();

}  // namespace mountwarden
}  // namespace mirafs
