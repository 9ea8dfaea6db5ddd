// The heartbeat's mount records: what each mount keeper's heartbeat reported,
// resolved into file system, access point and sub-path.
#include <algorithm>
#include <chrono>
#include <iomanip>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <tuple>

#include <glog/logging.h>

#include "common/deploy_util.h"
#include "common/log_mask.h"
#include "common/string_util.h"
#include "mountwarden/heartbeat.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace mountwarden {

namespace {

// The volume address in double quotes (inner quotes and backslashes
// escaped), safe for one log line.
std::string QuotedVip(const std::string& vip) {
  std::ostringstream os;
  os << std::quoted(vip);
  return common::EscapeForLog(os.str());
}

const auto kNoFilesystem = std::make_tuple(kHeartbeatInvalid, std::string(), std::string(), std::string());

// What a record holds beside its texts: the record itself, and a map node
// (key, value, links) per option.
constexpr size_t kRecordAllowance = sizeof(MountInfo);
constexpr size_t kOptionAllowance = 2 * sizeof(std::string) + 4 * sizeof(void*);
// A refused mount list is logged at most this often.
constexpr std::chrono::seconds kRefusalLogInterval(10);

size_t MaxMountsPerKeeper() {
  return static_cast<size_t>(std::max<int64_t>(1, FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper));
}

size_t MaxMountRecordBytes() {
  return static_cast<size_t>(std::max<int64_t>(0, FLAGS_mountwarden_heartbeat_mount_records_max_bytes));
}

}  // namespace

size_t HeartBeat::ReckonMountBytes(const std::string& instance_name,
                                   const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
                                   const std::string& process_name) {
  size_t bytes = 0;
  for (const auto& mount : mounts) {
    const size_t options = static_cast<size_t>(std::count(mount.opts().begin(), mount.opts().end(), ',')) + 1;
    // Resource, access point and sub-path come from the address; the
    // options fill the option map and the two one-access-point fields.
    bytes += kRecordAllowance + instance_name.size() + process_name.size() + 3 * mount.vip().size() +
             mount.mountpoint().size() + 2 * mount.opts().size() + options * kOptionAllowance;
  }
  return bytes;
}

bool HeartBeat::RecordsFit(const std::pair<std::string, std::string>& keeper, size_t bytes) const {
  const auto it = mount_bytes_.find(keeper);
  const size_t now = it == mount_bytes_.end() ? 0 : it->second;
  // A list that takes no more than the keeper's records do now always fits,
  // so a lowered bound never keeps a keeper from shrinking its list.
  if (bytes <= now) return true;
  const size_t limit = MaxMountRecordBytes();
  const size_t others = mount_bytes_total_ - now;
  return bytes <= limit && others <= limit - bytes;
}

void HeartBeat::DropRecordsLocked(const std::pair<std::string, std::string>& keeper) {
  for (auto& [kind, records] : mount_infos_) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const MountInfo& r) {
                                   return r.instance_name == keeper.first && r.process_name == keeper.second;
                                 }),
                  records.end());
  }
}

bool HeartBeat::MountRecordsFit(const std::string& instance_name, const std::string& process_name, size_t bytes) {
  std::shared_lock<std::shared_mutex> lock(mount_infos_mutex_);
  return RecordsFit({instance_name, process_name}, bytes);
}

bool HeartBeat::ForgetMounts(const std::string& instance_name) {
  std::unique_lock<std::shared_mutex> lock(mount_infos_mutex_);
  const auto it = mount_bytes_.find({instance_name, std::string()});
  if (it == mount_bytes_.end()) return false;
  mount_bytes_total_ -= it->second;
  mount_bytes_.erase(it);
  DropRecordsLocked({instance_name, std::string()});
  return true;
}

std::string HeartBeat::MountListRefusal(const std::string& instance_name,
                                        const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
                                        const std::string& process_name) {
  std::string why;
  if (static_cast<size_t>(mounts.size()) > MaxMountsPerKeeper()) {
    why = "too many mounts: a heartbeat may report at most " + std::to_string(MaxMountsPerKeeper());
  } else {
    const size_t bytes = ReckonMountBytes(instance_name, mounts, process_name);
    std::shared_lock<std::shared_mutex> lock(mount_infos_mutex_);
    if (!RecordsFit({instance_name, process_name}, bytes)) {
      why = "mount list too large: the mount records of all mountkeepers take at most " +
            std::to_string(MaxMountRecordBytes()) + " bytes";
    }
  }
  if (!why.empty()) LogRefusal(instance_name, process_name, why);
  return why;
}

void HeartBeat::LogRefusal(const std::string& instance_name, const std::string& process_name,
                           const std::string& why) {
  std::lock_guard<std::mutex> lock(refusal_log_mutex_);
  ++refusals_unlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (refusal_logged_ != std::chrono::steady_clock::time_point() && now - refusal_logged_ < kRefusalLogInterval) {
    return;
  }
  LOG(ERROR) << "Refused mount list of mountkeeper " << common::EscapeForLog(instance_name)
             << (process_name.empty() ? "" : " process " + common::EscapeForLog(process_name)) << ": " << why
             << "; " << refusals_unlogged_ << " such heartbeats refused since the last line";
  refusal_logged_ = now;
  refusals_unlogged_ = 0;
}

std::ostream& operator<<(std::ostream& os, const MountInfo& info) {
  os << "{resource_id:" << info.resource_id << ", accesspoint_id:" << info.accesspoint_id
     << ", subpath:" << info.subpath << ", target_path:" << info.target_path
     << ", mount_status:" << info.mount_status << ", one_access_point_id:" << info.one_access_point_id
     << ", one_access_point_version:" << info.one_access_point_version << ", mount_options:[";
  for (const auto& [key, value] : info.mount_options) os << "{" << key << ":" << value << "}, ";
  return os << "]}";
}

void HeartBeat::UpdateMountInfo(const std::string& instance_name,
                                const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
                                const std::string& process_name) {
  const std::pair<std::string, std::string> keeper(instance_name, process_name);
  const size_t bytes = ReckonMountBytes(instance_name, mounts, process_name);
  std::unique_lock<std::shared_mutex> lock(mount_infos_mutex_);
  // Checked again here: another keeper's records may have grown since the
  // caller's check.
  if (static_cast<size_t>(mounts.size()) > MaxMountsPerKeeper() || !RecordsFit(keeper, bytes)) {
    lock.unlock();
    LogRefusal(instance_name, process_name, "mount records over their bounds, kept as they were");
    return;
  }
  auto& held = mount_bytes_[keeper];
  mount_bytes_total_ = mount_bytes_total_ - held + bytes;
  held = bytes;
  if (bytes == 0) mount_bytes_.erase(keeper);
  DropRecordsLocked(keeper);
  for (const auto& mount : mounts) {
    auto [code, resource, accesspoint, subpath] = GetFilesystemInfo(mount.instance_name(), mount.vip());
    if (code == kHeartbeatSkipped) {
      VLOG(20) << "Ignore mount in heartbeat, instance_name: " << common::EscapeForLog(mount.instance_name())
               << ", vip: " << common::EscapeForLog(mount.vip());
      continue;
    }
    if (code != 0) {
      LOG(ERROR) << "Failed to get filesystem info, instance_name: " << common::EscapeForLog(mount.instance_name())
                 << ", vip: " << common::EscapeForLog(mount.vip()) << ", ret: " << code;
      continue;
    }
    MountInfo record;
    record.instance_name = instance_name;
    record.process_name = process_name;
    record.resource_id = std::move(resource);
    record.accesspoint_id = std::move(accesspoint);
    record.subpath = std::move(subpath);
    record.target_path = mount.mountpoint();
    std::tie(record.one_access_point_id, record.one_access_point_version) = GetOneAccessPointInfo(mount.opts());
    // Option keys are made valid UTF-8 before they are sorted, so that the
    // report's object keys stay sorted and distinct.
    GetComplianceOpts(ReplaceInvalidUtf8(mount.opts()), record.mount_options);
    auto& entry = mount_infos_[mount.instance_name()];
    entry.push_back(record);
    if (VLOG_IS_ON(20)) {
      std::ostringstream shown;
      shown << record;
      VLOG(20) << "update mountinfo, instance: " << common::EscapeForLog(mount.instance_name())
               << ", mount_info: " << common::EscapeForLog(shown.str());
    }
  }
}

std::tuple<int, std::string, std::string, std::string> HeartBeat::GetFilesystemInfo(const std::string& kind,
                                                                                   const std::string& vip) {
  if (kind == "obx" && common::StartsWith(vip, "/pelmo/")) {
    VLOG(20) << "Skip Pelmo vip in heartbeat, vip: " << QuotedVip(vip);
    return {kHeartbeatSkipped, std::string(), std::string(), std::string()};
  }
  std::string host, path;
  if (kind == "nas") {
    auto parsed = common::ParseNasVolumeInfo(vip);
    if (!parsed.first.IsOk()) {
      LOG(ERROR) << "Invalid volume info: " << QuotedVip(vip) << ", instance_name: " << common::EscapeForLog(kind);
      return kNoFilesystem;
    }
    host = std::move(parsed.second.domain);
    path = std::move(parsed.second.subpath);
  } else {
    const auto pieces = common::Split(vip, ':');
    if (pieces.empty() || pieces.size() >= 3) {
      LOG(ERROR) << "Invalid volume info: " << QuotedVip(vip) << ", instance_name: " << common::EscapeForLog(kind);
      return kNoFilesystem;
    }
    host = pieces[0];
    if (pieces.size() == 2) path = pieces[1];
  }

  std::string resource, accesspoint;
  if (kind == "obx") {
    resource = host;
  } else if (kind == "nas" && common::IsKeskNasDomain(host)) {
    resource = host.substr(0, host.size() - common::kKeskNasDomainSuffix.size());
    accesspoint = host;
  } else {
    const auto labels = common::Split(host, '.');
    if (labels.size() != 7) {
      LOG(ERROR) << "Can't get resource_id or accesspoint_id from vip " << QuotedVip(vip)
                 << ", instance_name: " << common::EscapeForLog(kind);
      return kNoFilesystem;
    }
    if (kind == "nevo") {
      resource = "nevo-" + labels[1];
    } else if (kind == "dovan") {
      resource = "dovan-" + labels[1];
    } else {
      LOG(ERROR) << "Unknown instance name: " << common::EscapeForLog(kind) << ", vip: " << QuotedVip(vip);
      return kNoFilesystem;
    }
    accesspoint = labels[0];
  }
  VLOG(20) << "get filesystem info from vip, instance: " << common::EscapeForLog(kind) << ", vip: " << QuotedVip(vip)
           << ", resource_id: " << common::EscapeForLog(resource)
           << ", accesspoint_id: " << common::EscapeForLog(accesspoint)
           << ", subpath: " << common::EscapeForLog(path);
  return {0, resource, accesspoint, path};
}

std::pair<std::string, std::string> HeartBeat::GetOneAccessPointInfo(const std::string& opts) {
  std::string id, version;
  for (const auto& piece : common::Split(opts, ',')) {
    const size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string::npos) continue;
    const std::string key = piece.substr(0, eq);
    if (key == "one_access_point_id") id = piece.substr(eq + 1);
    if (key == "one_access_point_version") version = piece.substr(eq + 1);
  }
  return {id, version};
}

void HeartBeat::GetComplianceOpts(const std::string& opts, std::map<std::string, std::string>& out) {
  for (const auto& piece : common::Split(opts, ',')) {
    const size_t eq = piece.find('=');
    const std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    out[key] = common::IsCredentialOptionKey(key) ? std::string("***") : value;
  }
}

}  // namespace mountwarden
}  // namespace mirafs
