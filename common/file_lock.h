// The single-instance lock: an exclusive flock on a lock file, held for as
// long as the returned descriptor stays open.
#pragma once

#include <cstdint>
#include <filesystem>

namespace mirafs {
namespace common {

// One attempt to lock `path` (created with mode 0644 when missing). Results:
//   > 0   the descriptor (close-on-exec, never 0, 1 or 2) of the locked file;
//   0     the file was locked but the path vanished meanwhile: try again;
//   -11   `wait` is false and the lock is held elsewhere;
//   -17   the path now names another file than the locked one: try again;
//   other minus the errno of the failed open, flock, reopen or fstat.
// Only the returned descriptor stays open. Standard descriptors that are
// closed are opened on /dev/null first.
int OpenOrCreateWithFileLock(const std::filesystem::path& path, bool wait);

// Repeats attempts until the lock is held, `limit_ms` passes (-110), or a hard
// failure occurs (returned unchanged). A negative limit waits without end.
int OpenOrCreateWithFileLockWithTimeout(const std::filesystem::path& path, int64_t limit_ms);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so no
// later open lands there. False when one could not be opened.
bool EnsureStandardDescriptors();

// Returns `fd` when it is above 2 (or negative); otherwise moves it to a new
// close-on-exec descriptor above 2, closes the old one and returns the new
// one (-1 with errno on failure). Keeps a descriptor opened while a standard
// descriptor was closed from being taken for standard input, output or error.
int MoveAboveStandardDescriptors(int fd);

}  // namespace common
}  // namespace mirafs
