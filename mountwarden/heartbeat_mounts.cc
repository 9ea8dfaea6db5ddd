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

// Lines about mounts a heartbeat reports badly: one heartbeat may carry
// thousands, so across the process they stay a few per interval, and the
// next line written says how many were left out.
constexpr uint64_t kBadMountLinesPerInterval = 8;
constexpr std::chrono::seconds kBadMountLineInterval(10);

// The default arguments take the file and line of the caller, so each ticket names the line that
// logs rather than this helper. One static limiter serves every caller in the process, so all
// lines about bad mounts share kBadMountLinesPerInterval per kBadMountLineInterval.
base::LineTicket BadMountLine(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  static base::LimitedLine limit(google::GLOG_ERROR, "Lines about badly reported mounts ", kBadMountLineInterval,
                                 kBadMountLinesPerInterval);
  return limit.Take(0, file, line);
}

// A line about one reported mount shows two texts of the heartbeat: each
// has half the room a line gives request text.
constexpr size_t kMountTextBytes = common::kLoggedTextBytes / 2;

std::string MountText(const std::string& text) { return common::BoundedForLog(text, kMountTextBytes); }

// The volume address in double quotes (inner quotes and backslashes
// escaped), safe for one log line and cut as request text is.
std::string QuotedVip(const std::string& vip) {
  // Quoting happens before the cut, so the bound covers the added quotes and escapes as well.
  std::ostringstream os;
  os << std::quoted(vip);
  return MountText(os.str());
}

// Every address that cannot be resolved gets this result: 22 and three empty texts.
const auto kNoFilesystem = std::make_tuple(kHeartbeatInvalid, std::string(), std::string(), std::string());

// What a record holds beside its texts: the record itself, and a map node
// (key, value, links) per option.
constexpr size_t kRecordAllowance = sizeof(MountInfo);
constexpr size_t kOptionAllowance = 2 * sizeof(std::string) + 4 * sizeof(void*);
size_t MaxMountsPerKeeper() {
  // A zero or negative flag is raised to 1, so every keeper may still report one mount.
  return static_cast<size_t>(std::max<int64_t>(1, FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper));
}

size_t MaxMountRecordBytes() {
  // A negative flag counts as 0. Then only lists that take no more than the keeper already holds
  // are accepted, such as an empty list.
  return static_cast<size_t>(std::max<int64_t>(0, FLAGS_mountwarden_heartbeat_mount_records_max_bytes));
}

}  // namespace

size_t HeartBeat::ReckonMountBytes(const std::string& instance_name,
                                   const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
                                   const std::string& process_name) {
  size_t bytes = 0;
  for (const auto& mount : mounts) {
    // Options are the commas plus one, so "a=1,b=2" counts 2 and an empty option text still counts
    // 1. Because each record adds kRecordAllowance, the sum is 0 only for an empty list.
    const size_t options = static_cast<size_t>(std::count(mount.opts().begin(), mount.opts().end(), ',')) + 1;
    // Resource, access point and sub-path come from the address; the
    // options fill the option map and the two one-access-point fields.
    bytes += kRecordAllowance + instance_name.size() + process_name.size() + 3 * mount.vip().size() +
             mount.mountpoint().size() + 2 * mount.opts().size() + options * kOptionAllowance;
  }
  return bytes;
}

size_t HeartBeat::HeldBytesLocked(const std::pair<std::string, std::string>& keeper) const {
  const auto it = mount_bytes_.find(keeper);
  // A keeper with no entry counts 0.
  return it == mount_bytes_.end() ? 0 : it->second;
}

void HeartBeat::DropRecordsLocked(const std::pair<std::string, std::string>& keeper) {
  // One keeper's records may lie under several kinds, so every vector is scanned. Vectors left
  // empty stay in the map.
  for (auto& [kind, records] : mount_infos_) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const MountInfo& r) {
                                   return r.instance_name == keeper.first && r.process_name == keeper.second;
                                 }),
                  records.end());
  }
}

void HeartBeat::ForgetLocked(const std::pair<std::string, std::string>& keeper) {
  const auto it = mount_bytes_.find(keeper);
  // Records are only added with a bytes entry for their keeper, so a keeper without an entry has
  // no records and nothing needs scanning.
  if (it == mount_bytes_.end()) return;
  mount_bytes_total_ -= it->second;
  mount_bytes_.erase(it);
  DropRecordsLocked(keeper);
}

bool HeartBeat::ForgetMounts(const std::string& instance_name) {
  std::unique_lock<std::shared_mutex> lock(mount_infos_mutex_);
  // The process name is empty, so keepers that report one are never matched here.
  const std::pair<std::string, std::string> keeper(instance_name, std::string());
  if (mount_bytes_.count(keeper) == 0) return false;
  ForgetLocked(keeper);
  return true;
}

std::string HeartBeat::MakeRoomLocked(const std::pair<std::string, std::string>& keeper, size_t mounts, size_t bytes,
                                      const RoomFrom& room_from, std::vector<std::string>* forgotten) {
  // The count is judged first. A list with too many mounts is refused even if room could be made.
  if (mounts > MaxMountsPerKeeper()) {
    return "too many mounts: a heartbeat may report at most " + std::to_string(MaxMountsPerKeeper());
  }
  const size_t held = HeldBytesLocked(keeper);
  const size_t limit = MaxMountRecordBytes();
  // The keeper's own bytes are part of the total, so this cannot wrap.
  const size_t others = mount_bytes_total_ - held;
  // A list that takes no more than the keeper's records do now always fits,
  // so a lowered bound never keeps a keeper from shrinking its list.
  if (bytes <= held || (bytes <= limit && others <= limit - bytes)) return std::string();
  const std::string too_large = "mount list too large: the mount records of all mountkeepers take at most " +
                                std::to_string(limit) + " bytes";
  // A list larger than the whole bound can never fit, so room_from is not called for it.
  if (bytes > limit || !room_from) return too_large;
  // Room is made only for a list that then fits: what would go is counted
  // before anything goes.
  const size_t needed = others - (limit - bytes);
  std::vector<std::pair<std::string, std::string>> givers;
  size_t freed = 0;
  // room_from is called once, under the lock. Each name is paired with an empty process name. The
  // loop stops as soon as enough has been counted, so later names are never dropped.
  for (auto& name : room_from()) {
    if (freed >= needed) break;
    std::pair<std::string, std::string> giver(std::move(name), std::string());
    // The keeper's own bytes already lie outside `others`, so naming it frees nothing more.
    const size_t giver_bytes = giver == keeper ? 0 : HeldBytesLocked(giver);
    if (giver_bytes == 0) continue;
    freed += giver_bytes;
    givers.push_back(std::move(giver));
  }
  // Nothing has been dropped yet, so a refusal leaves every keeper's records as they were.
  if (freed < needed) return too_large;
  // Givers are dropped in room_from's order, and their instance names are returned to the caller.
  for (auto& giver : givers) {
    ForgetLocked(giver);
    forgotten->push_back(std::move(giver.first));
  }
  return std::string();
}

void HeartBeat::LogRefusal(const std::string& instance_name, const std::string& process_name,
                           const std::string& why) {
  // Names are cut by MountText. The caller has already released the records' lock before this
  // runs.
  LOG_LIMITED(refusal_log_.Take()) << "Refused mount list of mountkeeper " << MountText(instance_name)
                                   << (process_name.empty() ? "" : " process " + MountText(process_name))
                                   << ": " << why;
}

std::ostream& operator<<(std::ostream& os, const MountInfo& info) {
  // Texts are written without escaping. The verbose log in UpdateMountInfo escapes the whole
  // result afterwards.
  os << "{resource_id:" << info.resource_id << ", accesspoint_id:" << info.accesspoint_id
     << ", subpath:" << info.subpath << ", target_path:" << info.target_path
     << ", mount_status:" << info.mount_status << ", one_access_point_id:" << info.one_access_point_id
     << ", one_access_point_version:" << info.one_access_point_version << ", mount_options:[";
  for (const auto& [key, value] : info.mount_options) os << "{" << key << ":" << value << "}, ";
  return os << "]}";
}

HeartBeat::MountListOutcome HeartBeat::UpdateMountInfo(
    const std::string& instance_name, const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
    const std::string& process_name, const RoomFrom& room_from) {
  const std::pair<std::string, std::string> keeper(instance_name, process_name);
  // The list is reckoned before the lock is taken, so reports and other keepers are not held up by
  // the counting.
  const size_t bytes = ReckonMountBytes(instance_name, mounts, process_name);
  MountListOutcome outcome;
  std::unique_lock<std::shared_mutex> lock(mount_infos_mutex_);
  outcome.refusal = MakeRoomLocked(keeper, static_cast<size_t>(mounts.size()), bytes, room_from, &outcome.forgotten);
  if (!outcome.refusal.empty()) {
    // The lock is released before the refusal is logged, so logging does not block other threads.
    lock.unlock();
    LogRefusal(instance_name, process_name, outcome.refusal);
    return outcome;
  }
  // The old records and bytes go first, then the whole list's reckoning is recorded. That figure
  // includes mounts that are later skipped or fail to resolve. An empty list leaves the keeper
  // with no entry at all.
  ForgetLocked(keeper);
  if (bytes > 0) {
    mount_bytes_[keeper] = bytes;
    mount_bytes_total_ += bytes;
  }
  for (const auto& mount : mounts) {
    // Records are filed under the mount's own instance name (its kind), not under the keeper. The
    // body uses that kind to pick the Product.
    auto [code, resource, accesspoint, subpath] = GetFilesystemInfo(mount.instance_name(), mount.vip());
    if (code == kHeartbeatSkipped) {
      VLOG(20) << "Ignore mount in heartbeat, instance_name: " << common::EscapeForLog(mount.instance_name())
               << ", vip: " << common::EscapeForLog(mount.vip());
      continue;
    }
    if (code != 0) {
      LOG_LIMITED(BadMountLine()) << "Failed to get filesystem info, instance_name: "
                                  << MountText(mount.instance_name()) << ", vip: " << MountText(mount.vip())
                                  << ", ret: " << code;
      continue;
    }
    MountInfo record;
    record.instance_name = instance_name;
    record.process_name = process_name;
    record.resource_id = std::move(resource);
    record.accesspoint_id = std::move(accesspoint);
    record.subpath = std::move(subpath);
    record.target_path = mount.mountpoint();
    // The one-access-point fields come from the raw option text. Only the option map is built from
    // the UTF-8-cleaned text.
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
  return outcome;
}

std::tuple<int, std::string, std::string, std::string> HeartBeat::GetFilesystemInfo(const std::string& kind,
                                                                                   const std::string& vip) {
  // Pelmo addresses of obx mounts are left out at verbose level only, because 38 makes the caller
  // skip them without an error line.
  if (kind == "obx" && common::StartsWith(vip, "/pelmo/")) {
    VLOG(20) << "Skip Pelmo vip in heartbeat, vip: " << QuotedVip(vip);
    return {kHeartbeatSkipped, std::string(), std::string(), std::string()};
  }
  std::string host, path;
  // nas addresses go through ParseNasVolumeInfo. Other kinds take "host" or "host:path", and an
  // address with two or more colons is refused.
  if (kind == "nas") {
    auto parsed = common::ParseNasVolumeInfo(vip);
    if (!parsed.first.IsOk()) {
      LOG_LIMITED(BadMountLine()) << "Invalid volume info: " << QuotedVip(vip)
                                  << ", instance_name: " << MountText(kind);
      return kNoFilesystem;
    }
    host = std::move(parsed.second.domain);
    path = std::move(parsed.second.subpath);
  } else {
    const auto pieces = common::Split(vip, ':');
    if (pieces.empty() || pieces.size() >= 3) {
      LOG_LIMITED(BadMountLine()) << "Invalid volume info: " << QuotedVip(vip)
                                  << ", instance_name: " << MountText(kind);
      return kNoFilesystem;
    }
    host = pieces[0];
    if (pieces.size() == 2) path = pieces[1];
  }

  std::string resource, accesspoint;
  if (kind == "obx") {
    // For obx the host itself is the resource, and there is no access point.
    resource = host;
  } else if (kind == "nas" && common::IsKeskNasDomain(host)) {
    // The resource is the host without the domain suffix; the access point is the full host.
    resource = host.substr(0, host.size() - common::kKeskNasDomainSuffix.size());
    accesspoint = host;
  } else {
    // The host must have exactly seven dot labels. The first label is the access point, and the
    // second, prefixed by the kind, is the resource. Example: nevo with host "ap1.fs9.a.b.c.d.e"
    // gives resource "nevo-fs9" and access point "ap1". A nas host outside the kesk domain reaches
    // this branch and is refused as an unknown instance.
    const auto labels = common::Split(host, '.');
    if (labels.size() != 7) {
      LOG_LIMITED(BadMountLine()) << "Can't get resource_id or accesspoint_id from vip " << QuotedVip(vip)
                 << ", instance_name: " << MountText(kind);
      return kNoFilesystem;
    }
    if (kind == "nevo") {
      resource = "nevo-" + labels[1];
    } else if (kind == "dovan") {
      resource = "dovan-" + labels[1];
    } else {
      LOG_LIMITED(BadMountLine()) << "Unknown instance name: " << MountText(kind)
                                  << ", vip: " << QuotedVip(vip);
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
  // Pieces without '=' are ignored. When a key repeats, the last value wins:
  // "one_access_point_id=x,one_access_point_id=y" gives "y".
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
  // A piece without '=' becomes a key with an empty value, and a repeated key keeps its last
  // value. Credential keys get "***" instead of their values. `out` is added to, not cleared.
  for (const auto& piece : common::Split(opts, ',')) {
    const size_t eq = piece.find('=');
    const std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    out[key] = common::IsCredentialOptionKey(key) ? std::string("***") : value;
  }
}

}  // namespace mountwarden
}  // namespace mirafs
