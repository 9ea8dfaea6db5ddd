// The daemon pool of pool mode: a fixed set of mount keepers per combination
// (managed slots) plus the ones inherited from before pool mode (legacy
// slots), the routes that say which slot serves which mountpoint, and the four
// pool requests (acquire, lookup, release, state).
//
// Files: daemon_pool.cc holds slots, discovery and the shrink plan;
// daemon_pool_routes.cc routes, the record scan, reconciliation and pool
// heartbeats; daemon_pool_requests.cc the four requests.
//
// Threads: Discover runs on the main thread before requests are served; the
// record scan, the shrink plan and legacy retirement run on the pool thread;
// Handle and Heartbeat run on the socket's poller threads, several at once.
// One reader-writer lock guards everything but the configuration, which is
// fixed at construction. The lock is never held across a file read, a script
// or a socket exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log_limit.h"
#include "mountwarden/keeper_lines.h"
#include "mountwarden/pool_config.h"
#include "proto/base.h"

namespace mirafs {
namespace mountwarden {

class DaemonPool {
 public:
  using Clock = std::chrono::steady_clock;

  // One mount keeper of the pool. Copies handed out are snapshots.
  struct Slot {
    std::string name;         // "nevo-03" for a managed slot; the manifest's process_name for a legacy one
    std::string combination;  // "nevo" or "obx"
    std::filesystem::path work_dir;
    std::string uds_path;
    bool legacy = false;
    bool excluded = false;         // surplus: takes no new mountpoints, stopped once empty
    uint64_t generation = 0;       // highest generation accepted from heartbeats
    int32_t pid = 0;               // from the last accepted heartbeat
    bool running = false;          // the last accepted heartbeat reported kRunning
    Clock::time_point last_heartbeat{};
    uint64_t leases = 0;           // routes this slot owns
    uint64_t record_errors = 0;    // unreadable mount records at the last scan

    uint64_t load() const { return leases + record_errors; }
  };

  struct Route {
    std::string owner;       // slot name
    std::string mount_id;    // empty until a record supplies one
    std::string client_key;  // combination, NUL, client id; empty without a client
    bool unusable = false;   // two claims disagreed; answered 600 for good
  };

  // `heartbeat_timeout` is the age from which a heartbeat is stale.
  DaemonPool(PoolConfigs configs, std::chrono::seconds heartbeat_timeout);
  DaemonPool(const DaemonPool&) = delete;
  DaemonPool& operator=(const DaemonPool&) = delete;

  // Bounds on the text of pool requests, so the routes and affinities they
  // build stay bounded.
  static constexpr size_t kMaxMountpointBytes = 4096;
  static constexpr size_t kMaxClientIdBytes = 256;
  // An absolute path without NUL of at most kMaxMountpointBytes.
  static bool IsValidMountpoint(const std::string& mountpoint);

  // "<combination>-<index>", the index padded to two digits.
  static std::string SlotName(const std::string& combination, uint64_t index);

  // Adds the slot unless one of that name exists; a managed slot also joins
  // its combination's ring.
  void Register(Slot slot);
  // Copies of every slot, in name order.
  std::vector<Slot> Slots() const;
  // Registers the managed slots (configured counts, raised by unit files in
  // <conf_dir>/svc) and the legacy slots of <conf_dir>/conf/legacy_bootstrap.json.
  // False on an invalid inventory (logged "pool_alert=invalid_inventory
  // error=...") or a legacy entry of an unconfigured combination or taken name.
  bool Discover(const std::filesystem::path& work_dir, const std::filesystem::path& conf_dir);
  // Marks the surplus managed slots of each combination excluded: the least
  // loaded first, ties by name descending.
  void PlanResize();
  // The combination's per-daemon memory cap; 0 for none or no configuration.
  uint64_t DaemonMemoryMaxBytes(const std::string& combination) const;
  // Running, a pid of at least 1, and a heartbeat younger than the time-out.
  bool Healthy(const Slot& slot, Clock::time_point now) const;

  // Reads every slot's mount records (no lock held while reading) and merges
  // them into the routes.
  void ScanRecords();
  // Ends the first reconciliation: acquires are served from now on.
  void FinishReconcile();
  // A pool daemon's heartbeat: OK, EFENCED (older generation) or
  // INVALIDARGUMENT (no such slot, wrong combination, pid, or generation kind).
  proto::StatusCode Heartbeat(const proto::MountKeeperHeartbeatReq& request, Clock::time_point now);
  // The idle legacy slots waiting for retirement; empties the waiting set.
  std::vector<Slot> TakeLegacyCleanup();
  // Removes a legacy slot without leases; other names are ignored.
  void RetireLegacy(const std::string& name);

  // Answers one pool request; the reply's type is the request's plus one
  // (UDSRESP with 601 for any other type). A mountpoint that is not valid
  // (IsValidMountpoint) or a client id over kMaxClientIdBytes is answered
  // 601 and changes nothing.
  proto::UDSMessage Handle(const proto::UDSMessage& message, Clock::time_point now);

  bool reconciled() const;

 private:
  // Caller holds mutex_ for writing.
  void MergeRoute(const std::string& mountpoint, const std::string& owner, const std::string& mount_id,
                  const std::string& client_key);
  // Caller holds mutex_ for writing.
  void AddRoute(const std::string& mountpoint, Slot* owner, const std::string& mount_id,
                const std::string& client_key);
  // Caller holds mutex_ for writing.
  proto::AcquireDaemonRsp Acquire(const proto::AcquireDaemonReq& request, Clock::time_point now);
  // Caller holds mutex_. Sets `*slot_out` whenever a route was found.
  proto::StatusCode Lookup(const std::string& combination, const std::string& mountpoint, const Slot** slot_out,
                           Clock::time_point now) const;
  // Caller holds mutex_ for writing.
  proto::ReleaseDaemonRsp Release(const proto::ReleaseDaemonReq& request);
  // Caller holds mutex_.
  proto::PoolStateRsp State(Clock::time_point now) const;
  // Caller holds mutex_ for writing. Chooses a slot for a new mountpoint;
  // null when none is eligible. `*by_affinity` tells whether the remembered
  // slot was taken.
  Slot* ChooseSlot(const std::string& combination, const std::string& client_id, const std::string& client_key,
                   Clock::time_point now, bool* by_affinity);
  // Caller holds mutex_.
  Slot* FindSlot(const std::string& name);
  const Slot* FindSlot(const std::string& name) const;
  void RegisterManaged(const std::string& combination, uint64_t count, const std::filesystem::path& work_dir);
  bool RegisterLegacy(const std::filesystem::path& conf_dir);

  mutable std::shared_mutex mutex_;
  std::map<std::string, Slot> slots_;                                // guarded by mutex_
  std::map<std::string, std::vector<std::string>> slot_names_;       // guarded by mutex_; the rings
  std::unordered_map<std::string, size_t> ring_positions_;           // guarded by mutex_; slot name to ring index
  std::unordered_map<std::string, Route> routes_;                    // guarded by mutex_
  std::unordered_map<std::string, std::unordered_set<std::string>> slot_routes_;  // guarded by mutex_; owner to mountpoints
  std::unordered_set<std::string> released_mountpoints_;             // guarded by mutex_
  std::set<std::string> legacy_cleanup_;                             // guarded by mutex_
  std::unordered_map<std::string, std::string> affinity_;            // guarded by mutex_; client key to slot name
  std::unordered_map<std::string, uint64_t> client_route_counts_;    // guarded by mutex_
  bool reconciled_ = false;                                          // guarded by mutex_
  const PoolConfigs configs_;
  const std::chrono::seconds heartbeat_timeout_;
  // Alert lines that heartbeats and acquires sent flat out would multiply:
  // each kind is kept to the bound of the lines about one keeper each
  // (keeper_lines.h), the rest counted.
#define MW_POOL_ALERT_LINE(member, lead) \
  base::LimitedLine member{google::GLOG_ERROR, lead, kKeeperLineInterval, kKeeperLinesPerInterval};
  MW_POOL_ALERT_LINE(unregistered_log_, "pool_alert=unregistered_heartbeat ")
  MW_POOL_ALERT_LINE(stale_generation_log_, "pool_alert=stale_generation ")
  MW_POOL_ALERT_LINE(route_mismatch_log_, "pool_alert=heartbeat_route_mismatch ")
  MW_POOL_ALERT_LINE(route_conflict_log_, "pool_alert=route_conflict ")
  MW_POOL_ALERT_LINE(no_healthy_slot_log_, "pool_alert=no_healthy_slot ")
  MW_POOL_ALERT_LINE(soft_limit_log_, "pool_alert=soft_limit ")
#undef MW_POOL_ALERT_LINE
};

}  // namespace mountwarden
}  // namespace mirafs
