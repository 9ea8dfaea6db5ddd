/*
 * Watches the loaded pelk proxy kernel modules from a background thread. Each round reloads the
 * module list, gathers the mounted device names, and then, for each watched module, publishes its
 * sysfs warn/error counters and counts vduse devices that no mount uses. The round ends by
 * comparing each module's version with the expected one. Init checks at startup that the module
 * info loads and lists at least one module. Start launches the loop once, and Stop wakes it
 * through the mutex and condition variable and then joins it. Host paths are looked up anew on
 * each read.
 */
#include "mountwarden/kmod_monitor.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <glog/logging.h>

#include "common/string_util.h"
#include "mountwarden/host_paths.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mount_table.h"
#include "mountwarden/mountwarden_flags.h"
#include "mountwarden/watched_modules.h"

namespace mirafs {
namespace mountwarden {

namespace {

namespace fs = std::filesystem;

// The casts to unsigned char are needed because std::isspace on a negative char is undefined.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A leading decimal number after an optional "+" (or "-" before zeros
// only); the rest of the text is ignored. A counter cannot be negative, so a
// minus sign before a non-zero number is refused rather than wrapped around.
bool ParseCounter(std::string_view text, uint64_t* out) {
  text = TrimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses overflow before multiplying: with value 1844674407370955161, the digit 5 gives
    // exactly UINT64_MAX, while the digit 6 fails this check.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
    ++digits;
  }
  // "-0" yields 0, "-3" and "abc" are refused, and "12kB" yields 12.
  if (digits == 0 || (negative && value != 0)) return false;
  *out = value;
  return true;
}

void SetKmodGauge(const std::unique_ptr<TagMetricsPool<Gauge>>& pool, const std::string& kmod, double value) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  // A null series drops the value silently.
  auto series = pool->GetMetrics(FastTags{{"kmod", kmod}}, true);
  if (series) series->Set(value);
}

std::string ModuleParameterPath(const std::string& name, const std::string& parameter) {
  // Rebuilt on each call, so a SetHostPaths in tests applies from the next read, e.g.
  // "/sys/module/<name>/parameters/metrics".
  return (fs::path(GetHostPaths().sys_root) / "module" / name / "parameters" / parameter).string();
}

}  // namespace

KmodMonitor::KmodMonitor(int32_t expected_version) : expected_version_(expected_version) {
  // Settles the environment's path overrides before libferrule reads sysfs.
  static_cast<void>(GetHostPaths());
}

// Joins the thread before destruction, because the loop captures this.
KmodMonitor::~KmodMonitor() { Stop(); }

int32_t KmodMonitor::Init() {
  // Clamped to at least one second, so a flag of 0 or -5 gives a period of 1000 ms.
  period_ms_ = static_cast<uint64_t>(std::max<int32_t>(1, FLAGS_mountwarden_kmod_monitor_period_s)) * 1000;
  libferrule::KmodInfo info;
  const int32_t rc = info.Init();
  // A negative code from KmodInfo is passed through; an empty module list returns -2 instead.
  if (rc < 0) {
    LOG(ERROR) << "Init KmodInfo failed at startup, err: " << rc;
    return rc;
  }
  if (info.pelk_kmods.empty()) {
    LOG(ERROR) << "No pelk proxy module installed";
    return -2;
  }
  return 0;
}

void KmodMonitor::Start() {
  bool expected = false;
  // Only the call that flips running_ from false to true starts a thread, so repeated calls do
  // nothing.
  if (!running_.compare_exchange_strong(expected, true)) return;
  if (period_ms_ == 0) period_ms_ = 1000;  // started without Init
  // Clears a stop left by an earlier Stop, so the monitor can be started again.
  stop_.store(false);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kmod_monitor");
    Loop();
  });
}

void KmodMonitor::Stop() {
  if (!running_.load()) return;
  {
    // Stored under the mutex so that WaitPeriod cannot test the predicate and then sleep past the
    // notify.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Cleared only after the join, so Start cannot launch a second thread while the first still
  // runs.
  running_.store(false);
}

void KmodMonitor::Loop() {
  if (stop_.load()) return;
  // The first round runs at once, and each later one runs after a full period unless Stop wakes
  // the wait.
  do {
    RefreshKmods();
    const std::set<std::string> in_use = DevicesInUse();
    for (const auto& kmod : targets_) {
      DoMetrics(*kmod);
      DoVduseCheck(*kmod, in_use);
    }
    DoPelkVersionCheck();
  } while (WaitPeriod());
}

bool KmodMonitor::WaitPeriod() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(period_ms_);
  cv_.wait_until(lock, deadline, [this] { return stop_.load(); });
  return !stop_.load();
}

void KmodMonitor::RefreshKmods() {
  libferrule::KmodInfo info;
  const int32_t rc = info.Init();
  if (rc < 0) {
    LOG(ERROR) << "RefreshKmods: Init KmodInfo failed, err: " << rc << "; keep previous targets";
    return;
  }
  // Cleared only after a successful Init: a failed Init keeps the old targets, while an empty list
  // leaves the round with nothing to watch.
  targets_.clear();
  if (info.pelk_kmods.empty()) {
    LOG(WARNING) << "RefreshKmods: no pelk proxy module loaded";
    return;
  }
  targets_ = WatchedModules(info.pelk_kmods);
  // emplace leaves an existing false entry unchanged, so metrics disabled for a module stay off
  // across reloads; modules seen for the first time start enabled.
  for (const auto& kmod : targets_) metrics_enabled_.emplace(kmod->name, true);
}

std::set<std::string> KmodMonitor::DevicesInUse() {
  std::set<std::string> names;
  const std::string path = GetHostPaths().proc_mounts;
  std::ifstream in(path);
  if (!in) {
    // Saved before logging, which may change errno.
    const int err = errno;
    LOG(ERROR) << "Failed to open " << path << ", errno=" << err << ", msg=" << std::strerror(err);
    return names;
  }
  std::string line;
  MountFields mount;
  while (std::getline(in, line)) {
    // Lines that SplitMountLine rejects are skipped.
    if (SplitMountLine(line, &mount)) names.emplace(MountDeviceName(mount));
  }
  return names;
}

void KmodMonitor::DoMetrics(const libferrule::PelkKmod& kmod) {
  auto enabled = metrics_enabled_.find(kmod.name);
  if (enabled != metrics_enabled_.end() && !enabled->second) return;
  const std::string path = ModuleParameterPath(kmod.name, "metrics");
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // Only a definite "does not exist" disables metrics; an error from exists falls through to the
  // open and is retried next round.
  if (!ec && !exists) {
    LOG(ERROR) << path << " not exist, stop kmod metrics for " << kmod.name;
    metrics_enabled_[kmod.name] = false;
    return;
  }
  std::ifstream in(path);
  if (!in) {
    LOG(ERROR) << "open " << path << " failed, error: " << errno;
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto counters = ParsePelkMetrics(text.str());
  // On a parse failure the gauges keep their previous values.
  if (!counters) {
    LOG(ERROR) << "parse pelk metrics failed, kmod=" << kmod.name;
    return;
  }
  SetKmodGauge(metrics_Gauge::METRICS_kernel_warn_num, kmod.name, static_cast<double>(std::get<0>(*counters)));
  SetKmodGauge(metrics_Gauge::METRICS_kernel_err_num, kmod.name, static_cast<double>(std::get<1>(*counters)));
  SetKmodGauge(metrics_Gauge::METRICS_kernel_warn_on_num, kmod.name, static_cast<double>(std::get<2>(*counters)));
}

// Reads "key: value" lines and skips blank lines and lines without a colon. Any value that fails
// ParseCounter, even under an unknown key, fails the whole text. Missing keys stay 0 and a
// repeated key keeps its last value, so "warn_num: 3\nerr_num: 1" yields {3, 1, 0}.
std::optional<PelkCounters> KmodMonitor::ParsePelkMetrics(const std::string& text) {
  uint64_t warn_num = 0, err_num = 0, warn_on_num = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, eol));
    // A final line with no newline is still read.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    uint64_t number = 0;
    if (!ParseCounter(value, &number)) {
      LOG(ERROR) << "parse val failed, val: " << common::EscapeForLog(value);
      return std::nullopt;
    }
    if (key == "warn_num") {
      warn_num = number;
    } else if (key == "err_num") {
      err_num = number;
    } else if (key == "warn_on_num") {
      warn_on_num = number;
    }
  }
  return PelkCounters{warn_num, err_num, warn_on_num};
}

std::vector<std::string> KmodMonitor::ListVduseDevices(const libferrule::PelkKmod& kmod) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(kmod.vduse_dir, fs::directory_options::skip_permission_denied, ec);
  // An error from opening or advancing the directory ends the listing, and whatever was gathered
  // so far is returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "control") continue;
    // Maps '!' in entry names to '/', so "x!y" is compared as "x/y" against the mounted device
    // names.
    std::replace(name.begin(), name.end(), '!', '/');
    names.push_back(std::move(name));
  }
  if (ec) {
    LOG(ERROR) << "iterate dir " << kmod.vduse_dir << " failed, ec=" << ec.value() << ", msg=" << ec.message();
  }
  return names;
}

void KmodMonitor::DoVduseCheck(const libferrule::PelkKmod& kmod, const std::set<std::string>& in_use) {
  int64_t count = 0;
  for (const std::string& device : ListVduseDevices(kmod)) {
    if (in_use.count(device) != 0) continue;
    LOG(ERROR) << "there may be one remaining vduse device: " << common::EscapeForLog(device)
               << " (kmod=" << kmod.name << ")";
    ++count;
  }
  // Set every round, including to zero, so the gauge tracks the latest count.
  SetKmodGauge(metrics_Gauge::METRICS_remaining_vduse_num, kmod.name, static_cast<double>(count));
}

void KmodMonitor::DoPelkVersionCheck() {
  for (const auto& kmod : targets_) {
    // Modules marked exempt, and modules with the expected version, are skipped.
    if (kmod->exempt != 0 || kmod->version == expected_version_) continue;
    LOG(ERROR) << "expect pelk version: " << expected_version_ << ", but pelk_proxy loaded is: " << kmod->version
               << " (kmod=" << kmod->name << ")";
    if (FLAGS_mountwarden_enable_metrics && FLAGS_mountwarden_kmod_monitor_enable_version_check) {
      // Uses no kmod tag, so one series stands for a mismatch in any module.
      auto series = metrics_Gauge::METRICS_kernel_wrong_mod_version->GetMetrics(FastTags(), true);
      if (series) series->Set(1.0);
    }
  }
}

}  // namespace mountwarden
}  // namespace mirafs
