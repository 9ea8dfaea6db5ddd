// Log lines about one mount keeper each, which heartbeats of invented names
// can multiply: its coming, its freeze and stop (the exchanges and scripts on
// the way), its leaving the table, a scrape's failed exchange with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log_limit.h"

namespace mirafs {
namespace mountwarden {

// Every keeper of a host has its lines written: the lines name at most
// kKeeperNamesKept keepers within kKeeperNameMemory. Only a flood of invented
// names goes past that; from a name that finds no room until
// kKeeperNameMemory after the last such one, each of these lines is written
// once per kKeeperLineInterval, with the count of those held back.
// Lines about the same keepers are kept to kKeeperLinesPerInterval per
// interval (a scrape every few seconds that finds them all unreachable).
constexpr size_t kKeeperNamesKept = 64;
constexpr std::chrono::minutes kKeeperNameMemory(10);
constexpr std::chrono::seconds kKeeperLineInterval(10);
constexpr uint64_t kKeeperLinesPerInterval = 2 * kKeeperNamesKept;

// The lines about one keeper each, and the names they named.
//
// Threads: any; the names under a lock of their own, each line locks itself.
class KeeperLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeeperLines(std::function<Clock::time_point()> clock = nullptr) : clock_(std::move(clock)) {}

 private:
  // Before the lines, which are built with it.
  const std::function<Clock::time_point()> clock_;

 public:

  // Whether to write `line` about keeper `name` (empty: a line that names
  // none, judged by the flood alone).
  base::LineTicket Take(base::LimitedLine& line, const std::string& name, const char* file = __builtin_FILE(),
                        int at = __builtin_LINE()) {
    return line.Take(Flooded(name) ? 1 : kKeeperLinesPerInterval, file, at);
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
  // A scrape's exchange with each keeper.
  MW_KEEPER_LINE(metrics_send_failed, GLOG_ERROR, "Failed to send message to daemon, get metrics req: ")
  MW_KEEPER_LINE(metrics_wrong_reply, GLOG_ERROR, "Failed to get metrics response from mountkeeper: ")
#undef MW_KEEPER_LINE

 private:
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }

  // Keeps `name` among those named; true while the lines are flooded.
  bool Flooded(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Now();
    if (!name.empty()) Remember(name, now);
    return flooded_ && now - flood_seen_ < kKeeperNameMemory;
  }

  void Remember(const std::string& name, Clock::time_point now) {
    auto it = named_.find(name);
    if (it != named_.end()) {
      it->second = now;
      return;
    }
    if (named_.size() >= kKeeperNamesKept) {
      for (auto at = named_.begin(); at != named_.end();) {
        at = now - at->second >= kKeeperNameMemory ? named_.erase(at) : std::next(at);
      }
    }
    if (named_.size() < kKeeperNamesKept) {
      named_.emplace(name, now);
      return;
    }
    flooded_ = true;
    flood_seen_ = now;
  }

  std::mutex mu_;
  // The names lines named, each with the last time; at most kKeeperNamesKept.
  std::unordered_map<std::string, Clock::time_point> named_;  // guarded by mu_
  bool flooded_ = false;                                      // guarded by mu_
  Clock::time_point flood_seen_{};                            // guarded by mu_: the last name without room
};

}  // namespace mountwarden
}  // namespace mirafs
