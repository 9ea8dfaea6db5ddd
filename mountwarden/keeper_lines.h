// Log lines about one mount keeper each, which heartbeats of invented names
// can multiply: its coming, its freeze and stop (the exchanges and scripts on
// the way), its leaving the table, a scrape's or a check-mount request's
// failed exchange with it, a check-mount request refused for its instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/log_limit.h"

namespace mirafs {
namespace mountwarden {

// Every keeper the keeper table holds has its lines written: each kind of
// line is kept to kKeeperLinesPerInterval per kKeeperLineInterval (a scrape
// every few seconds that finds them all unreachable), whoever else comes and
// goes. Only names the table does not keep count toward a flood: more than
// kFloodNames of them within kFloodMemory (names it refused, heartbeats it
// did not take). From a name that finds no room there until kFloodMemory after
// the last such one, each line about a name the table does not hold, or about
// none, is written once per kKeeperLineInterval, with the count of those held
// back.
constexpr size_t kFloodNames = 64;
constexpr std::chrono::minutes kFloodMemory(10);
constexpr std::chrono::seconds kKeeperLineInterval(10);
constexpr uint64_t kKeeperLinesPerInterval = 128;
// The keeper table's bound when no other is given.
constexpr size_t kDefaultKeeperNames = 4096;

// Which names the lines about keepers are written for within the per-kind
// bound: those the keeper table holds, as its decisions are reported here;
// and whether the names it does not keep are a flood. Fed a clock's readings.
//
// Threads: none of its own; the caller serialises the calls.
class KeeperNames {
 public:
  using Clock = std::chrono::steady_clock;

  // `held`: the most names the table holds. A name it never reported gone
  // does not grow this past it: the name refreshed longest ago makes room.
  explicit KeeperNames(size_t held = kDefaultKeeperNames) : held_(held < 1 ? 1 : held) {}

  // The table holds `name` at `now`: it took the name, or kept a heartbeat
  // of it. Each report refreshes the name.
  void Kept(const std::string& name, Clock::time_point now) {
    refused_.erase(Hash(name));
    auto it = keepers_.find(name);
    if (it != keepers_.end()) {
      it->second = now;
      return;
    }
    if (keepers_.size() >= held_) {
      auto stalest = keepers_.begin();
      for (auto at = keepers_.begin(); at != keepers_.end(); ++at) {
        if (at->second < stalest->second) stalest = at;
      }
      keepers_.erase(stalest);
    }
    keepers_.emplace(name, now);
  }

  // The table let `name` go.
  void Left(const std::string& name) { keepers_.erase(name); }

  // The table refused `name` (it was full of live keepers), or a heartbeat
  // of it was not taken at all (a name no keeper can have).
  void Refused(std::string_view name, Clock::time_point now) {
    const size_t hash = Hash(name);
    auto it = refused_.find(hash);
    if (it != refused_.end()) {
      it->second = now;
      return;
    }
    if (refused_.size() >= kFloodNames) {
      for (auto at = refused_.begin(); at != refused_.end();) {
        at = now - at->second >= kFloodMemory ? refused_.erase(at) : std::next(at);
      }
    }
    if (refused_.size() < kFloodNames) {
      refused_.emplace(hash, now);
      return;
    }
    flooded_ = true;
    flood_seen_ = now;
  }

  // Lines of one kind about `name` (empty: a line that names none) that may
  // be written in one interval at `now`.
  uint64_t Bound(const std::string& name, Clock::time_point now) const {
    if (!name.empty() && keepers_.count(name) != 0) return kKeeperLinesPerInterval;
    return Flooded(now) ? 1 : kKeeperLinesPerInterval;
  }

  bool Flooded(Clock::time_point now) const { return flooded_ && now - flood_seen_ < kFloodMemory; }
  bool IsKeeper(const std::string& name) const { return keepers_.count(name) != 0; }
  size_t keepers() const { return keepers_.size(); }

 private:
  // Names not kept are remembered by their hash: one such name may be large.
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>()(name); }

  const size_t held_;
  // The names the table holds, each with the time it was last reported.
  std::unordered_map<std::string, Clock::time_point> keepers_;
  // Names not kept, each with the last time; at most kFloodNames.
  std::unordered_map<size_t, Clock::time_point> refused_;
  bool flooded_ = false;
  Clock::time_point flood_seen_{};  // the last name not kept that found no room
};

// The lines about one keeper each, and the keeper table's decisions they are
// judged by (see KeeperNames).
//
// Threads: any; the names under a lock of their own, each line locks itself.
class KeeperLines {
 public:
  using Clock = std::chrono::steady_clock;

  // `held`: the keeper table's bound.
  explicit KeeperLines(std::function<Clock::time_point()> clock = nullptr, size_t held = kDefaultKeeperNames)
      : clock_(std::move(clock)), names_(held) {}

 private:
  // Before the lines, which are built with it.
  const std::function<Clock::time_point()> clock_;

 public:
  // The keeper table's decisions (see KeeperNames).
  void Kept(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.Kept(name, Now());
  }
  void Left(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.Left(name);
  }
  void Refused(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.Refused(name, Now());
  }

  // Whether to write `line` about keeper `name` (empty: a line that names
  // none, judged by the flood alone).
  base::LineTicket Take(base::LimitedLine& line, const std::string& name, const char* file = __builtin_FILE(),
                        int at = __builtin_LINE()) {
    uint64_t bound = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bound = names_.Bound(name, Now());
    }
    return line.Take(bound, file, at);
  }

#define MW_KEEPER_LINE(member, severity, lead) \
  base::LimitedLine member{google::severity, lead, kKeeperLineInterval, kKeeperLinesPerInterval, clock_};
  // Heartbeats and the cleaning pass.
  MW_KEEPER_LINE(new_keeper, GLOG_INFO, "Received heartbeat from new mountkeeper: ")
  MW_KEEPER_LINE(clean_memory, GLOG_INFO, "Succeed to clean memory for ")
  MW_KEEPER_LINE(freeze_failed, GLOG_ERROR, "Failed to set daemon state to frozen, combo_name: ")
  MW_KEEPER_LINE(gone_stop_failed, GLOG_ERROR, "Need ignore! Failed to stop mountkeeper service, combo_name: ")
  MW_KEEPER_LINE(frozen_stopped, GLOG_INFO, "Frozen and stop mountkeeper service success, combo_name: ")
  MW_KEEPER_LINE(stop_failed, GLOG_ERROR, "Failed to stop mountkeeper service, combo_name: ")
  MW_KEEPER_LINE(thawed, GLOG_WARNING, "Set daemon state back to running success, combo_name: ")
  MW_KEEPER_LINE(thaw_refused, GLOG_WARNING, "StopMountkeeper failed, but mountkeeper already stopped, combo_name: ")
  MW_KEEPER_LINE(thaw_failed, GLOG_ERROR, "Failed to set daemon state to running, combo_name: ")
  // Set-state exchanges with a keeper named by its heartbeats.
  MW_KEEPER_LINE(set_state_send_failed, GLOG_ERROR, "Failed to send set state request to mountkeeper, instance_name: ")
  MW_KEEPER_LINE(set_state_malformed, GLOG_ERROR, "operation=set_mountkeeper_state reason=malformed_response ")
  MW_KEEPER_LINE(set_state_refused, GLOG_ERROR, "Failed to set mountkeeper state, instance_name: ")
  // The stop script, and the cut of the script logs after each run.
  MW_KEEPER_LINE(script_stopped, GLOG_INFO, "Succeed to stop mountkeeper service, combo_name: ")
  MW_KEEPER_LINE(script_stop_failed, GLOG_ERROR, "Failed to execute stop mountkeeper command, command: ")
  MW_KEEPER_LINE(log_cut, GLOG_INFO, "Succeed to execute shell command: ")
  MW_KEEPER_LINE(log_cut_failed, GLOG_ERROR, "Failed to execute shell command: ")
  // A check-mount request's listing of each keeper.
  MW_KEEPER_LINE(list_send_failed, GLOG_ERROR, "Failed to send message to daemon, list req: ")
  MW_KEEPER_LINE(list_wrong_reply, GLOG_ERROR, "Failed to get list mountpoint response from mountkeeper: ")
  MW_KEEPER_LINE(list_failed, GLOG_ERROR, "list mountpoint failed, instance ")
  // Its refusal, about the instance it was asked for: a second instance
  // refused within ten seconds is named too.
  MW_KEEPER_LINE(check_refused, GLOG_ERROR, "check mount req failed, instance ")
  // A scrape's exchange with each keeper.
  MW_KEEPER_LINE(metrics_send_failed, GLOG_ERROR, "Failed to send message to daemon, get metrics req: ")
  MW_KEEPER_LINE(metrics_wrong_reply, GLOG_ERROR, "Failed to get metrics response from mountkeeper: ")
  MW_KEEPER_LINE(metrics_missed_deadline, GLOG_WARNING,
                 "Mountkeeper missed the scrape deadline, left out of this scrape: ")
#undef MW_KEEPER_LINE

 private:
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }

  std::mutex mu_;
  KeeperNames names_;  // guarded by mu_
};

}  // namespace mountwarden
}  // namespace mirafs
