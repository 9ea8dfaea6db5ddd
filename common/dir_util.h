// Creating and deleting directories; mounting, finding and detaching tmpfs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>
#include <string>
#include <utility>

#include "common/error.h"

namespace mirafs {
namespace common {

// Creates the directory and its missing parents. True when it exists
// afterwards or already existed (whatever its type).
bool MakeDir(const std::filesystem::path& path);

// Like MakeDir; a directory this call creates as the last component gets
// exactly `mode` (not reduced by the creation mask). An existing one is left as
// it is.
bool MakeDirWithMode(const std::filesystem::path& path, mode_t mode);

// Removes the path and everything below it, when it exists.
void DeleteDir(const std::filesystem::path& path);

// Whether the mount table (a file in the format of /proc/mounts) lists a tmpfs
// mounted exactly on the lexically normal form of `mount_point`.
// kFileOperationError (and false) when the table cannot be opened.
std::pair<Error, bool> IsTmpfsMounted(const std::filesystem::path& mount_point,
                                      const std::string& mount_table);

// Mounts a tmpfs on `mount_point` unless the table already lists one there.
// On a failed mount, `*err` (when not null) receives the errno and the result
// is Error("Mount tmpfs failed").
Error MountTmpfs(const std::filesystem::path& mount_point, const std::string& opts,
                 unsigned long flags, const std::string& mount_table, int* err);

// Detaches (MNT_DETACH) every tmpfs of the table whose mount point contains
// `filter`; an empty filter selects every tmpfs. Stops at the first failure
// with Error("Umount tmpfs mount point failed").
Error UmountTmpfsMountPoints(const std::string& filter, const std::string& mount_table);

}  // namespace common
}  // namespace mirafs
