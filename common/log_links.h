// The links the logging library keeps beside its files (<program>.INFO,
// <program>.WARNING and so on, each to the newest file of its severity),
// made when it opens a file. A copy of a program that waits for another copy
// to lead holds them back, so that they go on showing the leader's lines, and
// points them at its own files once it leads.
#pragma once

#include <filesystem>

namespace mirafs {
namespace common {

// From now on no file the logging library opens makes a link. Before logging
// starts, or any time after.
void HoldLogLinks();

// Ends HoldLogLinks (nothing when the links are not held): files opened from
// now on make their links again, and the link of each severity that this
// process writes to a file now points at that file (also the one in
// --log_link's folder). Each link is replaced in one step. Any thread.
void ReleaseLogLinks();

// Whether no process holds the leader lock at `path` (a lock file that is not
// there is held by none). Looks without taking it for longer than the look.
bool LeaderLockFree(const std::filesystem::path& path);

}  // namespace common
}  // namespace mirafs
