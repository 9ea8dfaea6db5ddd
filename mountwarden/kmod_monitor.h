// KmodMonitor: watches the kernel proxy modules from a thread of its own.
// Each pass refreshes the list of watched modules, publishes their warning
// and error counters as gauges, reports vduse devices that no mount uses and
// checks each module's version against the expected one. It only observes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ferrule/kmod_info.h"

namespace mirafs {
namespace mountwarden {

// warn_num, err_num, warn_on_num.
using PelkCounters = std::tuple<uint64_t, uint64_t, uint64_t>;

// Threads: Init, Start and Stop run on the owner's thread (start-up, a
// control-socket thread or the destroying thread); everything else runs on
// the watcher thread "kmod_monitor". targets_ and metrics_enabled_ belong to
// the watcher thread alone.
class KmodMonitor {
 public:
  explicit KmodMonitor(int32_t expected_version);
  ~KmodMonitor();
  KmodMonitor(const KmodMonitor&) = delete;
  KmodMonitor& operator=(const KmodMonitor&) = delete;

  // Reads the period flag (below 1 s counts as 1 s) and checks that a proxy
  // module is loaded: 0; the negative code of KmodInfo::Init; -2 when none is.
  int32_t Init();
  // Starts the watcher thread unless it runs already.
  void Start();
  // Stops and joins the watcher thread if it runs; a wait in progress ends
  // at once.
  void Stop();

  // The counters text of a proxy module: "key:value" lines, blanks around
  // lines, keys and values ignored; "warn_num", "err_num" and "warn_on_num"
  // are read (a missing one counts 0, a later line wins), other keys are
  // ignored. A value is a decimal number, possibly followed by other text;
  // one without digits, with a minus sign or beyond 64 bits under any key
  // fails the whole parse (empty result, logged).
  static std::optional<PelkCounters> ParsePelkMetrics(const std::string& text);

  // One pass of the watcher, in the order Loop runs them.
  void RefreshKmods();
  void DoMetrics(const libferrule::PelkKmod& kmod);
  std::vector<std::string> ListVduseDevices(const libferrule::PelkKmod& kmod);
  void DoVduseCheck(const libferrule::PelkKmod& kmod, const std::set<std::string>& in_use);
  void DoPelkVersionCheck();
  // The device names of the mount table (devname= or the source).
  std::set<std::string> DevicesInUse();

  uint64_t period_ms() const { return period_ms_; }
  bool running() const { return running_.load(); }
  // Watcher thread only (or while it does not run).
  const std::vector<std::shared_ptr<libferrule::PelkKmod>>& targets() const { return targets_; }

 private:
  void Loop();
  // Waits one period; false when stopped.
  bool WaitPeriod();

  uint64_t period_ms_ = 0;
  std::vector<std::shared_ptr<libferrule::PelkKmod>> targets_;
  std::unordered_map<std::string, bool> metrics_enabled_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;  // orders stop_ with the watcher's wait
  std::condition_variable cv_;
  const int32_t expected_version_;
};

}  // namespace mountwarden
}  // namespace mirafs
