// Daemon pool: the four pool requests (acquire, lookup, release, state).
#include <mutex>

#include <glog/logging.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "common/pool_alert.h"
#include "mountwarden/daemon_pool.h"

namespace mirafs {
namespace mountwarden {

namespace {

// The message is the code's enum name, e.g. "INVALIDARGUMENT" for that code.
void SetStatus(proto::Status* status, proto::StatusCode code) {
  status->set_code(code);
  status->set_message(proto::StatusCode_Name(code));
}

// A NUL separator keeps pairs apart: ("ab","c") and ("a","bc") give different keys as long as the
// combination holds no NUL.
std::string ClientKey(const std::string& combination, const std::string& client_id) {
  std::string key;
  key.reserve(combination.size() + 1 + client_id.size());
  key.append(combination);
  key.push_back('\0');
  key.append(client_id);
  return key;
}

// The five per-state counts of the pool-state document.
struct StateCounts {
  uint64_t busy = 0, dead = 0, destroy = 0, idle = 0, provisioning = 0;

  nlohmann::json ToJson() const {
    return nlohmann::json{{"busy", busy}, {"dead", dead}, {"destroy", destroy}, {"idle", idle},
                          {"provisioning", provisioning}};
  }
};

}  // namespace

// Acquire and release change routes, leases and affinity, so they take the lock exclusively;
// lookup and state only read and share it.
proto::UDSMessage DaemonPool::Handle(const proto::UDSMessage& message, Clock::time_point now) {
  proto::UDSMessage reply;
  switch (message.message_type()) {
    case proto::ACQUIREDAEMONREQ: {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      reply.set_message_type(proto::ACQUIREDAEMONRSP);
      *reply.mutable_acquire_daemon_rsp() = Acquire(message.acquire_daemon_req(), now);
      break;
    }
    case proto::GETDAEMONFROMMPREQ: {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      const auto& request = message.get_daemon_from_mp_req();
      reply.set_message_type(proto::GETDAEMONFROMMPRSP);
      auto* rsp = reply.mutable_get_daemon_from_mp_rsp();
      const Slot* slot = nullptr;
      const proto::StatusCode code = Lookup(request.instance_name(), request.mountpoint(), &slot, now);
      SetStatus(rsp->mutable_status(), code);
      // slot is read only on OK, where Lookup has set it to the route's owner.
      if (code == proto::OK) rsp->set_uds_path(slot->uds_path);
      break;
    }
    case proto::RELEASEDAEMONREQ: {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      reply.set_message_type(proto::RELEASEDAEMONRSP);
      *reply.mutable_release_daemon_rsp() = Release(message.release_daemon_req());
      break;
    }
    case proto::GETPOOLSTATEREQ: {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      reply.set_message_type(proto::GETPOOLSTATERSP);
      *reply.mutable_pool_state_rsp() = State(now);
      break;
    }
    default:
      // Unknown message types get a generic reply carrying INVALIDARGUMENT.
      reply.set_message_type(proto::UDSRESP);
      SetStatus(reply.mutable_resp()->mutable_status(), proto::INVALIDARGUMENT);
      break;
  }
  return reply;
}

// Accepts only non-empty absolute paths within kMaxMountpointBytes with no embedded NUL.
bool DaemonPool::IsValidMountpoint(const std::string& mountpoint) {
  return !mountpoint.empty() && mountpoint.size() <= kMaxMountpointBytes && mountpoint.front() == '/' &&
         mountpoint.find('\0') == std::string::npos;
}

proto::StatusCode DaemonPool::Lookup(const std::string& combination, const std::string& mountpoint,
                                     const Slot** slot_out, Clock::time_point now) const {
  // Checks run in this order: unknown combination or bad path, no route, foreign owner,
  // conflicting route, unhealthy owner.
  if (configs_.count(combination) == 0 || !IsValidMountpoint(mountpoint)) return proto::INVALIDARGUMENT;
  auto it = routes_.find(mountpoint);
  // Before reconciliation a missing route may still come from the second scan, so the caller gets
  // ETIMEOUT to retry rather than ENORECORD.
  if (it == routes_.end()) return reconciled_ ? proto::ENORECORD : proto::ETIMEOUT;
  const Slot* owner = FindSlot(it->second.owner);
  *slot_out = owner;
  // *slot_out is set even on this failure; callers read it only on OK.
  if (owner == nullptr || owner->combination != combination) return proto::INVALIDARGUMENT;
  if (it->second.unusable) return proto::EBADDATA;
  if (!Healthy(*owner, now)) return proto::ETIMEOUT;
  return proto::OK;
}

// A client's remembered slot wins whatever its load if it is healthy and not excluded; otherwise a
// walk over the combination's ring picks a healthy, non-excluded slot.
DaemonPool::Slot* DaemonPool::ChooseSlot(const std::string& combination, const std::string& client_id,
                                         const std::string& client_key, Clock::time_point now, bool* by_affinity) {
  *by_affinity = false;
  const std::vector<std::string>& ring = slot_names_[combination];
  const size_t n = ring.size();
  auto remembered = client_id.empty() ? affinity_.end() : affinity_.find(client_key);
  size_t start = 0;
  if (remembered != affinity_.end()) {
    Slot* slot = FindSlot(remembered->second);
    if (slot != nullptr && !slot->excluded && Healthy(*slot, now)) {
      *by_affinity = true;
      return slot;
    }
    auto position = ring_positions_.find(remembered->second);
    // The walk starts just past the remembered slot; a slot no longer on the ring, or an empty
    // ring, starts at 0.
    start = position == ring_positions_.end() || n == 0 ? 0 : (position->second + 1) % n;
  } else if (!client_id.empty() && n != 0) {
    // The same id always gets the same start while new ids spread over the ring: with 4 slots and
    // a hash of 10, the walk visits positions 2, 3, 0, 1.
    start = static_cast<size_t>(XXH64(client_id.data(), client_id.size(), 0) % n);
  }
  const uint64_t soft_limit = configs_.at(combination).affinity_soft_limit;
  Slot* least = nullptr;
  for (size_t step = 0; step < n; ++step) {
    Slot* slot = FindSlot(ring[(start + step) % n]);
    if (slot == nullptr || slot->excluded || !Healthy(*slot, now)) continue;
    if (least == nullptr || slot->load() < least->load()) least = slot;
    // With a client id the first slot under the soft limit wins (limit 3, loads 3 then 2 pick the
    // second); otherwise the least loaded, first in walk order on ties, or null if none is usable.
    if (!client_id.empty() && slot->load() < soft_limit) return slot;
  }
  return least;
}

proto::AcquireDaemonRsp DaemonPool::Acquire(const proto::AcquireDaemonReq& request, Clock::time_point now) {
  proto::AcquireDaemonRsp rsp;
  const std::string& combination = request.instance_name();
  const std::string& client_id = request.client_id();
  if (client_id.size() > kMaxClientIdBytes) {
    SetStatus(rsp.mutable_status(), proto::INVALIDARGUMENT);
    return rsp;
  }
  const Slot* routed = nullptr;
  proto::StatusCode code = Lookup(combination, request.mountpoint(), &routed, now);
  // Before reconciliation no acquire succeeds, not even for an existing route: everything but a
  // malformed request becomes ETIMEOUT.
  if (!reconciled_ && code != proto::INVALIDARGUMENT) code = proto::ETIMEOUT;
  // Only a missing route leads to a new placement; an existing route returns its owner, or its
  // error is reported.
  if (code != proto::ENORECORD) {
    SetStatus(rsp.mutable_status(), code);
    if (code == proto::OK) {
      rsp.set_pid(routed->pid);
      rsp.set_uds_path(routed->uds_path);
    }
    return rsp;
  }
  // An empty client id means no affinity and no per-client route count.
  const std::string client_key = client_id.empty() ? std::string() : ClientKey(combination, client_id);
  bool by_affinity = false;
  Slot* slot = ChooseSlot(combination, client_id, client_key, now, &by_affinity);
  if (slot == nullptr) {
    common::RecordPoolAlert("no_healthy_slot");
    LOG_LIMITED(no_healthy_slot_log_.Take()) << "pool_alert=no_healthy_slot combination=" << combination;
    SetStatus(rsp.mutable_status(), proto::ETIMEOUT);
    return rsp;
  }
  // emplace keeps an entry that already exists, so only a client with none has the chosen slot
  // remembered.
  if (!client_id.empty()) affinity_.emplace(client_key, slot->name);
  // load() is read before the new route is added, so this fires when the walk found no slot under
  // the limit and fell back to the least loaded one.
  if (!by_affinity && !client_id.empty() && slot->load() >= configs_.at(combination).affinity_soft_limit) {
    common::RecordPoolAlert("soft_limit");
    LOG_LIMITED(soft_limit_log_.Take()) << "pool_alert=soft_limit process_name=" << slot->name;
  }
  // released_mountpoints_ is empty once reconciled and the route is known to be missing, so
  // MergeRoute always adds the route, lease and client count here.
  MergeRoute(request.mountpoint(), slot->name, std::string(), client_key);
  SetStatus(rsp.mutable_status(), proto::OK);
  rsp.set_pid(slot->pid);
  rsp.set_uds_path(slot->uds_path);
  return rsp;
}

proto::ReleaseDaemonRsp DaemonPool::Release(const proto::ReleaseDaemonReq& request) {
  proto::ReleaseDaemonRsp rsp;
  const std::string& combination = request.instance_name();
  const std::string& mountpoint = request.mountpoint();
  if (configs_.count(combination) == 0 || !IsValidMountpoint(mountpoint) || request.uds_path().empty()) {
    SetStatus(rsp.mutable_status(), proto::INVALIDARGUMENT);
    return rsp;
  }
  auto it = routes_.find(mountpoint);
  if (it == routes_.end()) {
    // After reconciliation releasing an unknown mountpoint succeeds, so a repeated release is
    // harmless; before it, the route may still appear and the caller retries.
    SetStatus(rsp.mutable_status(), reconciled_ ? proto::OK : proto::ETIMEOUT);
    return rsp;
  }
  Slot* owner = FindSlot(it->second.owner);
  // The caller must name the route's combination and its owner's socket path.
  if (owner == nullptr || owner->combination != combination || owner->uds_path != request.uds_path()) {
    SetStatus(rsp.mutable_status(), proto::INVALIDARGUMENT);
    return rsp;
  }
  // A conflicting route keeps its lease; it cannot be released here.
  if (it->second.unusable) {
    SetStatus(rsp.mutable_status(), proto::EBADDATA);
    return rsp;
  }
  // Moved out before erase destroys the route.
  const std::string client_key = std::move(it->second.client_key);
  routes_.erase(it);
  --owner->leases;
  auto owned = slot_routes_.find(owner->name);
  if (owned != slot_routes_.end()) owned->second.erase(mountpoint);
  if (!client_key.empty()) {
    auto count = client_route_counts_.find(client_key);
    // When a client's last route goes its affinity goes too, so its next acquire starts again from
    // its hash.
    if (count != client_route_counts_.end() && --count->second == 0) {
      client_route_counts_.erase(count);
      affinity_.erase(client_key);
    }
  }
  // Remembered so the second scan does not bring the route back from a record still on disk.
  if (!reconciled_) released_mountpoints_.insert(mountpoint);
  // A legacy slot left with no load is queued for the next pass's cleanup.
  if (owner->legacy && owner->load() == 0) legacy_cleanup_.insert(owner->name);
  SetStatus(rsp.mutable_status(), proto::OK);
  return rsp;
}

proto::PoolStateRsp DaemonPool::State(Clock::time_point now) const {
  // Both named combinations always appear, even with no slots; others appear only when a slot has
  // them.
  std::map<std::string, StateCounts> by_combination{{"nevo", {}}, {"obx", {}}};
  StateCounts total;
  bool all_healthy = true;
  for (const auto& entry : slots_) {
    const Slot& slot = entry.second;
    StateCounts& mine = by_combination[slot.combination];
    // The member pointer picks the counter: destroy for legacy or excluded, then dead for
    // unhealthy, busy for any load, else idle; an unhealthy excluded slot counts as destroy.
    uint64_t StateCounts::*state = &StateCounts::idle;
    if (slot.legacy || slot.excluded) {
      state = &StateCounts::destroy;
    } else if (!Healthy(slot, now)) {
      state = &StateCounts::dead;
      // Only active slots can clear all_healthy; legacy and excluded ones never do.
      all_healthy = false;
    } else if (slot.load() != 0) {
      state = &StateCounts::busy;
    }
    ++(total.*state);
    ++(mine.*state);
  }
  nlohmann::json document = total.ToJson();
  nlohmann::json combos = nlohmann::json::object();
  for (const auto& entry : by_combination) combos[entry.first] = entry.second.ToJson();
  document["by_combination"] = std::move(combos);

  proto::PoolStateRsp rsp;
  SetStatus(rsp.mutable_status(), proto::OK);
  // ready reports whether FinishReconcile has run.
  rsp.set_ready(reconciled_);
  rsp.set_all_healthy(all_healthy);
  rsp.set_instance_state_json(document.dump());
  return rsp;
}

}  // namespace mountwarden
}  // namespace mirafs
