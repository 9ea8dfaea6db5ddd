/*
 * Wraps directory creation and removal in std::filesystem calls that log instead of throwing.
 * tmpfs is handled through a mount table: IsTmpfsMounted and UmountTmpfsMountPoints read a file in
 * the /proc/mounts format line by line through MountFields. MountTmpfs consults IsTmpfsMounted
 * before it calls mount(2). Both directory makers share CreateDirectories, which counts a path
 * that exists afterwards as success, even when another process created it.
 */
#include "common/dir_util.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <glog/logging.h>


namespace mirafs {
namespace common {

namespace fs = std::filesystem;

namespace {

// The first three whitespace-separated words of a mount-table line.
bool MountFields(const std::string& line, std::string* source, std::string* target,
                 std::string* type) {
  // Extra fields of the line are ignored. A line with fewer than three words makes this false, and
  // the callers skip it.
  std::istringstream in(line);
  return static_cast<bool>(in >> *source >> *target >> *type);
}

bool CreateDirectories(const fs::path& path, const mode_t* mode) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (fs::exists(status)) {
    LOG(INFO) << "Path is exists, path: " << path;
    return true;
  }
  bool created = false;
  if (mode == nullptr) {
    created = fs::create_directories(path, ec);
  } else {
    // Normalizing first lets a trailing slash work: "a/b/" keeps an empty filename, so the leaf
    // becomes "a/b" and its parent "a".
    fs::path leaf = path.lexically_normal();
    if (!leaf.has_filename()) leaf = leaf.parent_path();
    fs::path parent = leaf.parent_path();
    // The parents get the default mode, reduced by the creation mask; only the leaf gets `mode`.
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (!ec) {
      if (::mkdir(leaf.c_str(), *mode) == 0) {
        created = true;
        // mkdir applies the process's creation mask, so chmod sets the exact mode afterwards. If
        // chmod fails, the call reports failure although the directory was made.
        if (::chmod(leaf.c_str(), *mode) != 0) ec = std::error_code(errno, std::generic_category());
      } else {
        ec = std::error_code(errno, std::generic_category());
      }
    }
  }
  if (!created || ec) {
    // Another process may have created it meanwhile; what matters is that it
    // is there now.
    std::error_code again;
    // create_directories returns false without an error when the path already existed, which
    // counts as success here only for a directory.
    if (!ec && fs::is_directory(path, again)) {
      LOG(INFO) << "Path is exists, path: " << path;
      return true;
    }
    if (ec.value() == EEXIST && fs::is_directory(path, again)) {
      LOG(INFO) << "Path is exists, path: " << path;
      return true;
    }
    LOG(ERROR) << "Failed to create directory: " << path << ", error: " << ec.message();
    return false;
  }
  LOG(INFO) << "Succeed to create directory: " << path;
  return true;
}

}  // namespace

bool MakeDir(const fs::path& path) { return CreateDirectories(path, nullptr); }

bool MakeDirWithMode(const fs::path& path, mode_t mode) { return CreateDirectories(path, &mode); }

void DeleteDir(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // Returns early when nothing is there: either the status says not_found or the lookup raised no
  // error. A lookup error with an unknown type falls through, is logged below, and removal is
  // still tried.
  if (!fs::exists(status) && (status.type() == fs::file_type::not_found || !ec)) {
    LOG(INFO) << "Path is empty or not exists, path: " << path;
    return;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LOG(ERROR) << "DeleteDir unexpected error: " << ec.message();
  }
  std::error_code remove_ec;
  fs::remove_all(path, remove_ec);
  if (remove_ec) {
    LOG(ERROR) << "Failed to delete directory: " << path << ", error: " << remove_ec.message();
  }
}

std::pair<Error, bool> IsTmpfsMounted(const fs::path& mount_point, const std::string& mount_table) {
  std::ifstream in(mount_table);
  if (!in.is_open()) {
    LOG(ERROR) << "IsTmpfsMounted" << " Failed to open " << mount_table << ": "
               << std::strerror(errno);
    return {Error::kFileOperationError, false};
  }
  // Only the given path is normalized; the table's text is compared as it stands. For example,
  // "/mnt/./a/../b" is looked for as "/mnt/b".
  const std::string target = mount_point.lexically_normal().string();
  std::string line;
  while (std::getline(in, line)) {
    std::string source, point, type;
    if (!MountFields(line, &source, &point, &type)) continue;
    if (type == "tmpfs" && point == target) return {Error(), true};
  }
  return {Error(), false};
}

Error MountTmpfs(const fs::path& mount_point, const std::string& opts, unsigned long flags,
                 const std::string& mount_table, int* err) {
  // Cleared first, so *err stays 0 unless mount itself failed, and that includes the case where
  // the table cannot be read.
  if (err != nullptr) *err = 0;
  auto [error, mounted] = IsTmpfsMounted(mount_point, mount_table);
  if (!error.IsOk()) return error;
  if (mounted) {
    LOG(INFO) << "MountTmpfs" << " tmpfs is already mounted on mountpoint: " << mount_point;
    return Error();
  }
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", flags, opts.c_str()) != 0) {
    // Copied at once, because the logging below may change errno.
    int mount_errno = errno;
    if (err != nullptr) *err = mount_errno;
    LOG(ERROR) << "Failed to mount tmpfs, mountpoint: " << mount_point << " flag: " << flags
               << " opts: " << opts << " errno: " << mount_errno
               << " err: " << std::strerror(mount_errno);
    return Error("Mount tmpfs failed");
  }
  LOG(INFO) << "MountTmpfs" << " Succeed to mount tmpfs on mountpoint: " << mount_point;
  return Error();
}

Error UmountTmpfsMountPoints(const std::string& filter, const std::string& mount_table) {
  std::ifstream in(mount_table);
  if (!in.is_open()) {
    LOG(ERROR) << "Failed to open " << mount_table << ": " << std::strerror(errno);
    return Error::kFileOperationError;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::string source, point, type;
    if (!MountFields(line, &source, &point, &type)) continue;
    if (type != "tmpfs") continue;
    // A substring match: filter "shm" selects "/dev/shm" as well as "/x/shm/1". Mount points
    // detached before a failure stay detached.
    if (!filter.empty() && point.find(filter) == std::string::npos) continue;
    if (::umount2(point.c_str(), MNT_DETACH) != 0) {
      LOG(ERROR) << "Failed to umount tmpfs mount point: " << point
                 << ", error: " << std::strerror(errno);
      return Error("Umount tmpfs mount point failed");
    }
  }
  return Error();
}

}  // namespace common
}  // namespace mirafs
