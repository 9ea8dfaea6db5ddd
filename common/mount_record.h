// Reader of the mount records that a mount keeper leaves on disk for one
// instance:
//   <dir>/conf/<name>/<name>.json     a JSON array of records (read first)
//   <dir>/conf/<name>/mounts/*.json   one record each
// A record is an object with the strings "mount_id" and "mount_info", the
// latter holding the JSON text of a mirafs.proto MountInfo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/base.h"

namespace mirafs {
namespace common {

struct ReadMountRecord {
  mirafs::proto::MountInfo mount_info;
  std::string mount_id;
};

struct ReadMountRecordsResult {
  std::vector<ReadMountRecord> records;  // in reading order, one per (mountpoint, mount_id)
  uint64_t errors = 0;                   // unlistable folders, unreadable files, rejected records
};

// Files larger than this are refused as corrupt instead of being read.
inline constexpr uint64_t kMaxMountRecordFileBytes = 64ull << 20;

// The valid records of instance `name` under `dir`. Never throws: every
// failure is counted in `errors`, raised as a pool alert ("record_scan_failed"
// or "corrupt_record") and logged at ERROR. Reads only; keeps no state.
ReadMountRecordsResult ReadMountRecords(const std::filesystem::path& dir, const std::string& name);

}  // namespace common
}  // namespace mirafs
