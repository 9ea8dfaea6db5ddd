// Questions about the deployment a daemon of the product runs in: where a mount
// keeps persistent state and how a NAS volume name splits into the storage
// domain and the path inside the volume.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "proto/base.h"

namespace mirafs {
namespace common {

// Domain suffix of the internal NAS service (14 characters, leading ".").
inline constexpr std::string_view kKeskNasDomainSuffix = ".nas.keskfs.io";

struct NasVolumeInfo {
  std::string domain;
  std::string subpath;  // always begins with "/"
};

// <common_work_dir>/shm, reading the flag at each call.
std::filesystem::path GetPersistDir();

// The folder named by the mount's "persist_dir=" option, else GetPersistDir().
// The value (up to the next "," or the end) is returned unchanged as a path;
// an empty value gives an empty path. Callers that open it must check it.
std::filesystem::path GetPersistDir(const mirafs::proto::MountInfo& mount_info);

// Whether `host` is a storage domain of the internal NAS service: at least two
// labels before the domain suffix, no "/", no "..", no leading or trailing dot.
bool IsKeskNasDomain(std::string_view host);

// Splits "<domain>:<subpath>" (the ":" and subpath optional). A domain of the
// NAS service is found whole even when it holds a ":"; any other volume is cut
// at its first ":". kInvalidArgument (domain empty, subpath "/") for an empty
// volume or an empty host.
std::pair<Error, NasVolumeInfo> ParseNasVolumeInfo(std::string_view volume);

}  // namespace common
}  // namespace mirafs
