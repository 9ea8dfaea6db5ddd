// Daemon pool: routes, the record scan, reconciliation, pool heartbeats and
// legacy retirement.
#include <mutex>

#include <glog/logging.h>

#include "common/log_mask.h"
#include "common/mount_record.h"
#include "common/name_check.h"
#include "common/pool_alert.h"
#include "common/string_util.h"
#include "mountwarden/daemon_pool.h"

namespace mirafs {
namespace mountwarden {

// A route is counted in four places, the route map, its owner's mountpoint set, the owner's leases
// and the client's route count, which Release undoes together.
void DaemonPool::AddRoute(const std::string& mountpoint, Slot* owner, const std::string& mount_id,
                          const std::string& client_key) {
  routes_.emplace(mountpoint, Route{owner->name, mount_id, client_key, false});
  slot_routes_[owner->name].insert(mountpoint);
  ++owner->leases;
  if (!client_key.empty()) ++client_route_counts_[client_key];
}

void DaemonPool::MergeRoute(const std::string& mountpoint, const std::string& owner, const std::string& mount_id,
                            const std::string& client_key) {
  // A mountpoint released during the window stays out even if its record is still on disk.
  if (released_mountpoints_.count(mountpoint) != 0) return;
  auto it = routes_.find(mountpoint);
  if (it == routes_.end()) {
    Slot* slot = FindSlot(owner);
    // A record whose owner is no longer a slot is dropped.
    if (slot != nullptr) AddRoute(mountpoint, slot, mount_id, client_key);
    return;
  }
  Route& route = it->second;
  if (route.owner == owner) {
    // Same owner: nothing to do when the new mount id is empty or already known, and an unknown
    // one is filled in.
    if (mount_id.empty() || mount_id == route.mount_id) return;
    if (route.mount_id.empty()) {
      route.mount_id = mount_id;
      return;
    }
  }
  // Any other case, another owner or two different mount ids, marks the route unusable; lookups
  // and releases then give EBADDATA, and its lease is kept.
  route.unusable = true;
  common::RecordPoolAlert("route_conflict");
  LOG_LIMITED(route_conflict_log_.Take()) << "pool_alert=route_conflict mountpoint=" << common::BoundedForLog(mountpoint) << " owner=" << owner;
}

void DaemonPool::ScanRecords() {
  // Records are read without the lock, one slot at a time, so disk reads never block requests; the
  // slot is found again under the lock since it may have been retired meanwhile.
  for (const Slot& snapshot : Slots()) {
    common::ReadMountRecordsResult records = common::ReadMountRecords(snapshot.work_dir, snapshot.combination);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    Slot* slot = FindSlot(snapshot.name);
    if (slot == nullptr) continue;
    // A non-zero count keeps an excluded slot from being shrunk.
    slot->record_errors = records.errors;
    for (const auto& record : records.records) {
      MergeRoute(record.mount_info.mountpoint(), snapshot.name, record.mount_id, std::string());
    }
  }
}

void DaemonPool::FinishReconcile() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  reconciled_ = true;
  // Release records mountpoints only before this point, so the set is no longer needed.
  released_mountpoints_.clear();
  for (const auto& entry : slots_) {
    const Slot& slot = entry.second;
    // Legacy slots already idle are queued now; busy ones are queued by Release when their load
    // reaches zero.
    if (slot.legacy && slot.load() == 0) legacy_cleanup_.insert(slot.name);
  }
}

proto::StatusCode DaemonPool::Heartbeat(const proto::MountKeeperHeartbeatReq& request, Clock::time_point now) {
  const std::string& process_name = request.process_name();
  // Names are checked before any lookup: they come from outside and reach
  // log lines.
  const bool valid_names =
      common::IsValidInstanceName(process_name) && common::IsValidInstanceName(request.instance_name());
  std::unique_lock<std::shared_mutex> lock(mutex_);
  Slot* slot = valid_names ? FindSlot(process_name) : nullptr;
  // Rejects unknown or mismatched names, non-positive pids, and a generation of 0 from a pool slot
  // or a non-zero one from a legacy slot.
  if (slot == nullptr || slot->combination != request.instance_name() || request.pid() < 1 ||
      (!slot->legacy && request.generation() == 0) || (slot->legacy && request.generation() != 0)) {
    LOG_LIMITED(unregistered_log_.Take()) << "pool_alert=unregistered_heartbeat process_name=" << common::BoundedForLog(process_name);
    return proto::INVALIDARGUMENT;
  }
  // A lower generation is an older incarnation: a slot at 5 fences a heartbeat carrying 4, while
  // equal or higher is accepted and recorded.
  if (request.generation() < slot->generation) {
    common::RecordPoolAlert("stale_generation");
    LOG_LIMITED(stale_generation_log_.Take()) << "pool_alert=stale_generation process_name=" << slot->name;
    return proto::EFENCED;
  }
  slot->generation = request.generation();
  slot->pid = request.pid();
  slot->last_heartbeat = now;
  slot->running = request.daemon_state() == proto::kRunning;
  // Routes are compared only once reconciled and with the daemon running.
  if (!reconciled_ || !slot->running) return proto::OK;

  std::unordered_set<std::string> reported;
  for (const auto& mount : request.mount_info()) {
    if (mount.instance_name() == slot->combination && !mount.mountpoint().empty()) reported.insert(mount.mountpoint());
  }
  static const std::unordered_set<std::string> kNone;
  auto owned = slot_routes_.find(slot->name);
  const std::unordered_set<std::string>& expected = owned == slot_routes_.end() ? kNone : owned->second;
  // A set comparison, e.g. expected {/a,/b} against reported {/a} differs by size; a mismatch only
  // raises an alert.
  bool same = expected.size() == reported.size();
  for (auto it = reported.begin(); same && it != reported.end(); ++it) same = expected.count(*it) != 0;
  if (!same) {
    common::RecordPoolAlert("heartbeat_route_mismatch");
    LOG_LIMITED(route_mismatch_log_.Take())
        << "pool_alert=heartbeat_route_mismatch process_name=" << slot->name << " expected_mounts=" << expected.size()
        << " reported_mounts=" << reported.size();
  }
  return proto::OK;
}

std::vector<DaemonPool::Slot> DaemonPool::TakeLegacyCleanup() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  std::vector<Slot> out;
  for (const auto& name : legacy_cleanup_) {
    const Slot* slot = FindSlot(name);
    // Slots that gained load since being queued are dropped; the set is cleared either way, and
    // copies are returned so scripts can run without the lock.
    if (slot != nullptr && slot->load() == 0) out.push_back(*slot);
  }
  legacy_cleanup_.clear();
  return out;
}

void DaemonPool::RetireLegacy(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = slots_.find(name);
  // Rechecked under the lock because the stop script ran without it.
  if (it == slots_.end() || !it->second.legacy || it->second.leases != 0) return;
  slots_.erase(it);
  slot_routes_.erase(name);
}

}  // namespace mountwarden
}  // namespace mirafs
