// Daemon pool: slots, discovery at start-up, the shrink plan and the health rule.
#include "mountwarden/daemon_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <glog/logging.h>

#include "common/file_read.h"
#include "common/string_util.h"
#include "mountwarden/pool_inventory.h"

namespace mirafs {
namespace mountwarden {

namespace fs = std::filesystem;

DaemonPool::DaemonPool(PoolConfigs configs, std::chrono::seconds heartbeat_timeout)
    : configs_(std::move(configs)), heartbeat_timeout_(heartbeat_timeout) {}

std::string DaemonPool::SlotName(const std::string& combination, uint64_t index) {
  char digits[32];
  // The index is zero-padded to at least two digits and never cut: index 3 gives "nevo-03", index
  // 123 gives "nevo-123".
  std::snprintf(digits, sizeof(digits), "%02llu", static_cast<unsigned long long>(index));  // NOLINT(runtime/int)
  return combination + "-" + digits;
}

void DaemonPool::Register(Slot slot) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // The first slot registered under a name wins, and a later one of the same name is dropped
  // whole.
  if (slots_.count(slot.name) != 0) return;
  if (!slot.legacy) {
    // Only managed slots join a ring. The position is the ring's size before the push, so
    // ring_positions_[name] is the slot's index in slot_names_[combination]. Legacy slots have
    // neither a ring nor a position.
    auto& ring = slot_names_[slot.combination];
    ring_positions_[slot.name] = ring.size();
    ring.push_back(slot.name);
  }
  std::string name = slot.name;
  slots_.emplace(std::move(name), std::move(slot));
}

std::vector<DaemonPool::Slot> DaemonPool::Slots() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<Slot> out;
  out.reserve(slots_.size());
  // slots_ is ordered by name, so the copies come out in name order. They are taken under the
  // shared lock, and later changes do not reach them.
  for (const auto& entry : slots_) out.push_back(entry.second);
  return out;
}

bool DaemonPool::reconciled() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return reconciled_;
}

DaemonPool::Slot* DaemonPool::FindSlot(const std::string& name) {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

const DaemonPool::Slot* DaemonPool::FindSlot(const std::string& name) const {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

uint64_t DaemonPool::DaemonMemoryMaxBytes(const std::string& combination) const {
  auto it = configs_.find(combination);
  // An unconfigured combination answers 0, the same as having no cap.
  return it == configs_.end() ? 0 : it->second.daemon_memory_max_bytes;
}

bool DaemonPool::Healthy(const Slot& slot, Clock::time_point now) const {
  // A pid below 1 covers the default 0 of a slot that never had a heartbeat accepted.
  if (!slot.running || slot.pid < 1) return false;
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot.last_heartbeat);
  // Strictly younger: with a 10 s time-out, a heartbeat 9.9 s old is healthy and one exactly 10 s
  // old is stale.
  return age < std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeat_timeout_);
}

// Managed slots <combination>-00 .. <count - 1>, each under
// <work_dir>/<combination>/<name>.
void DaemonPool::RegisterManaged(const std::string& combination, uint64_t count, const fs::path& work_dir) {
  for (uint64_t index = 0; index < count; ++index) {
    Slot slot;
    slot.name = SlotName(combination, index);
    slot.combination = combination;
    // For work_dir /w, combination "nevo" and index 3, the slot lives in /w/nevo/nevo-03, with its
    // socket at /w/nevo/nevo-03/socket/mountkeeper_nevo.socket.
    slot.work_dir = work_dir / combination / slot.name;
    slot.uds_path = (slot.work_dir / "socket" / ("mountkeeper_" + combination + ".socket")).string();
    Register(std::move(slot));
  }
}

// The legacy manifest, when there is one. Throws on an unreadable or invalid
// manifest; false for an entry of an unconfigured combination or a taken name.
bool DaemonPool::RegisterLegacy(const fs::path& conf_dir) {
  const fs::path manifest_path = conf_dir / "conf" / "legacy_bootstrap.json";
  // A missing manifest is success with no legacy slots.
  if (!fs::exists(manifest_path)) return true;
  std::string text;
  std::string error;
  // A read failure throws, and Discover catches it, logs the invalid inventory and returns false.
  if (!common::ReadRegularFileCapped(manifest_path, kMaxLegacyManifestBytes, &text, &error)) {
    throw std::runtime_error("legacy manifest " + manifest_path.string() + ": " + error);
  }
  LegacyManifest manifest = ParseLegacyManifest(text);
  if (!manifest.ok) throw std::runtime_error("legacy manifest " + manifest_path.string() + ": " + manifest.error);
  for (auto& entry : manifest.entries) {
    Slot slot;
    slot.name = std::move(entry.process_name);
    slot.combination = std::move(entry.combination);
    slot.work_dir = entry.work_dir;
    slot.uds_path = std::move(entry.uds_path);
    slot.legacy = true;
    // Returning here leaves the earlier entries registered; the remaining entries are not read.
    if (configs_.count(slot.combination) == 0) return false;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      // Register would skip a taken name silently, so this check is what turns a collision into
      // false. Managed slots are already registered by now, so a legacy name like "nevo-00"
      // collides.
      if (slots_.count(slot.name) != 0) return false;
    }
    Register(std::move(slot));
  }
  return true;
}

bool DaemonPool::Discover(const fs::path& work_dir, const fs::path& conf_dir) {
  try {
    const fs::path svc = conf_dir / "svc";
    // Only these two combinations get managed slots; any other configured combination gets none.
    for (const std::string combination : {"nevo", "obx"}) {
      auto config = configs_.find(combination);
      // Unit files can only raise the configured count. A unit file with index 5 makes wanted at
      // least 6, even when the configuration asks for 2.
      uint64_t wanted = config == configs_.end() ? 0 : config->second.process_count;
      if (fs::exists(svc)) {
        for (const auto& entry : fs::directory_iterator(svc)) {
          const UnitFileMatch match = MatchUnitFileName(combination, entry.path().filename().string());
          // One unit file name that does not parse aborts the whole discovery through the catch
          // below.
          if (match.kind == UnitFileMatch::kInvalid) throw std::runtime_error(match.error);
          if (match.kind == UnitFileMatch::kIndex) wanted = std::max(wanted, match.index + 1);
        }
      }
      RegisterManaged(combination, wanted, work_dir);
    }
    return RegisterLegacy(conf_dir);
  } catch (const std::exception& e) {
    LOG(ERROR) << "pool_alert=invalid_inventory error=" << common::EscapeForLog(e.what());
    return false;
  }
}

void DaemonPool::PlanResize() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Legacy slots are in no ring, so they are never marked excluded.
  for (const auto& ring : slot_names_) {
    auto config = configs_.find(ring.first);
    const uint64_t wanted = config == configs_.end() ? 0 : config->second.process_count;
    std::vector<Slot*> members;
    members.reserve(ring.second.size());
    for (const auto& name : ring.second) {
      Slot* slot = FindSlot(name);
      if (slot == nullptr) continue;
      // Every plan first clears the marks, so a slot excluded earlier becomes eligible again once
      // counts rise or loads shift.
      slot->excluded = false;
      members.push_back(slot);
    }
    std::sort(members.begin(), members.end(), [](const Slot* a, const Slot* b) {
      if (a->load() != b->load()) return a->load() < b->load();
      // Example: wanted 2 with nevo-00 at load 1 and nevo-01 and nevo-02 at load 0. The order is
      // nevo-02, nevo-01, nevo-00, so only nevo-02 is excluded.
      return a->name > b->name;
    });
    // An unconfigured combination wants 0, so every slot in its ring is excluded.
    if (members.size() <= wanted) continue;
    const size_t surplus = members.size() - static_cast<size_t>(wanted);
    for (size_t i = 0; i < surplus; ++i) members[i]->excluded = true;
  }
}

}  // namespace mountwarden
}  // namespace mirafs
