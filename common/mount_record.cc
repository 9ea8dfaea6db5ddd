/*
 * Reads the mount records of one instance from dir/conf/<name>: the aggregate file <name>.json,
 * which holds an array of records, and every .json file under its mounts directory, each holding
 * one record. RecordScan first gathers the file list and then reads each file in turn, checking
 * the identity of every record. It drops a repeated (mountpoint, mount_id) pair and counts each
 * failure in result_.errors, with a pool alert and an ERROR log. ReadMountRecords wraps the scan
 * and turns an exception that escapes it into a result with a single error.
 */
#include "common/mount_record.h"

#include <exception>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "common/file_read.h"
#include "common/json.h"
#include "common/name_check.h"
#include "common/pool_alert.h"
#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

namespace fs = std::filesystem;

const char kAlertScanFailed[] = "record_scan_failed";
const char kAlertCorrupt[] = "corrupt_record";

// The quoted form of a path, safe for one log line.
std::string LogPath(const fs::path& path) { return EscapeForLog(SlowPatter(path)); }

// An error never stops the scan: it is counted and the scan moves on to the next file or record.
class RecordScan {
 public:
  RecordScan(const fs::path& dir, const std::string& name)
      : name_(name), base_(dir / "conf" / name), aggregate_(base_ / (name + ".json")) {}

  ReadMountRecordsResult Run() {
    // The name is checked before it is used in any path; an invalid name gives one error and no
    // records.
    if (!IsValidInstanceName(name_)) {
      ScanFailed("invalid instance name: " + name_);
      return std::move(result_);
    }
    std::vector<fs::path> files;
    // An entry of any kind counts, a dangling link included (it then fails
    // to open); only an entry that is absent or cannot be examined is skipped.
    std::error_code ec;
    const fs::file_status aggregate = fs::symlink_status(aggregate_, ec);
    // The aggregate goes into the list first, so its records win over an identical record in a
    // per-mount file.
    if (!ec && aggregate.type() != fs::file_type::not_found) files.push_back(aggregate_);
    ListMounts(&files);
    for (const auto& file : files) ReadFile(file);
    return std::move(result_);
  }

 private:
  void ListMounts(std::vector<fs::path>* files) {
    const fs::path mounts = base_ / "mounts";
    std::error_code ec;
    const fs::file_status status = fs::status(mounts, ec);
    // This is tested before ec, so an absent mounts directory yields no files and no error.
    if (status.type() == fs::file_type::not_found) return;
    if (ec) {
      ScanFailed(ec.message());
      return;
    }
    fs::directory_iterator it(mounts, ec);
    if (ec) {
      ScanFailed(ec.message());
      return;
    }
    // A listing error is reported once, after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      // Entries of any type are kept, in directory order: "a.json" is kept, while "b.txt" and
      // "c.json.bak" are skipped.
      if (entry.has_stem() && entry.extension() == ".json") files->push_back(entry);
    }
    if (ec) ScanFailed(ec.message());
  }

  void ScanFailed(const std::string& error) {
    ++result_.errors;
    RecordPoolAlert(kAlertScanFailed);
    LOG(ERROR) << "pool_alert=record_scan_failed directory=" << LogPath(base_) << " error=" << EscapeForLog(error);
  }

  void Corrupt(const fs::path& file, const std::string& error) {
    ++result_.errors;
    RecordPoolAlert(kAlertCorrupt);
    LOG(ERROR) << "pool_alert=corrupt_record path=" << LogPath(file) << " error=" << EscapeForLog(error);
  }

  void ReadFile(const fs::path& file) {
    const bool is_aggregate = file == aggregate_;
    try {
      std::string data;
      std::string error;
      // A failed capped read counts the file as corrupt, with the reader's error text.
      if (!ReadRegularFileCapped(file, kMaxMountRecordFileBytes, &data, &error)) {
        Corrupt(file, error);
        return;
      }
      // An empty aggregate means no records. An empty per-mount file goes on to the parser, which
      // throws, so it counts as corrupt.
      if (is_aggregate && data.empty()) return;
      // The first JSON value of the file; whatever follows it is not examined.
      std::istringstream in(data);
      // Releases this copy of the file so that only the stream's copy is held while parsing.
      std::string().swap(data);
      nlohmann::json value;
      in >> value;
      if (!is_aggregate) {
        CheckRecord(file, value);
        return;
      }
      if (!value.is_array()) {
        Corrupt(file, "aggregate must be an array");
        return;
      }
      // Each element is checked on its own: a bad element costs one error and the remaining
      // elements are still read.
      for (const auto& element : value) CheckRecord(file, element);
    } catch (const std::exception& e) {
      Corrupt(file, e.what());
    }
  }

  void CheckRecord(const fs::path& file, const nlohmann::json& record) {
    std::string mount_id;
    std::string mount_info_text;
    try {
      // A missing key or a non-string value throws and costs one error.
      mount_id = record.at("mount_id").get<std::string>();
      mount_info_text = record.at("mount_info").get<std::string>();
    } catch (const std::exception& e) {
      Corrupt(file, e.what());
      return;
    }
    mirafs::proto::MountInfo info;
    const bool parsed = JsonStringToMessage(mount_info_text, &info, JsonSource::kFile).IsOk();
    // A record needs parsable info whose instance name equals the scanned name, a vip, a non-empty
    // mountpoint and a non-empty mount_id.
    if (!parsed || !info.has_instance_name() || !info.has_vip() || !info.has_mountpoint() ||
        info.mountpoint().empty() || info.instance_name() != name_ || mount_id.empty()) {
      Corrupt(file, "invalid mount identity");
      return;
    }
    // The same mountpoint with the same id is dropped without an error; the same mountpoint with
    // another id is kept as a separate record.
    if (!seen_.emplace(info.mountpoint(), mount_id).second) return;
    result_.records.push_back(ReadMountRecord{std::move(info), std::move(mount_id)});
  }

  const std::string name_;
  const fs::path base_;
  const fs::path aggregate_;
  std::set<std::pair<std::string, std::string>> seen_;
  ReadMountRecordsResult result_;
};

}  // namespace

ReadMountRecordsResult ReadMountRecords(const std::filesystem::path& dir, const std::string& name) {
  try {
    return RecordScan(dir, name).Run();
  } catch (const std::exception& e) {
    // Only running out of memory gets here; report it as a failed scan.
    LOG(ERROR) << "pool_alert=record_scan_failed directory=" << LogPath(dir / "conf" / name)
               << " error=" << EscapeForLog(e.what());
    RecordPoolAlert(kAlertScanFailed);
    // Records gathered before the exception are discarded; the result holds only the single error.
    ReadMountRecordsResult failed;
    failed.errors = 1;
    return failed;
  }
}

}  // namespace common
}  // namespace mirafs
