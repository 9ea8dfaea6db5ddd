/*
 * Runs one BPF tracer per watched proxy module and turns its kernel events into metrics and logs.
 * A reconcile thread checks kernel support once, then, on a fixed interval, compares the loaded
 * modules with `tracers_`: it detaches modules no longer wanted and attaches new ones. Each
 * attachment owns a compiled BPF program, its perf buffer and a poll thread, and pins the module
 * once per attached tracepoint. Records polled on that thread reach `HandleRecord` with the tracer
 * as cookie and are split by type into latency histograms, hang samples and time-out counters.
 * `tracers_` is touched only by the reconcile thread, or by `Stop` once that thread is joined.
 */
#include "mountwarden/bpf_tracer.h"

#include <pthread.h>

#include <bcc/BPF.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>

#include <glog/logging.h>

#include "common/log_mask.h"
#include "common/string_util.h"
#include "ferrule/fuse_opcode.h"
#include "mountwarden/host_paths.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mount_table.h"
#include "mountwarden/mountwarden_flags.h"
#include "mountwarden/watched_modules.h"

namespace mirafs {
namespace mountwarden {

namespace {

// Negated Linux errno values (ENOSYS, EINVAL), returned the way kernel calls return errors.
constexpr int32_t kErrNoSys = -38;
constexpr int32_t kErrInval = -22;
constexpr int32_t kOldestTracedVersion = 30000;
constexpr int kPerfBufferPages = 8;
constexpr int kPollTimeoutMs = 100;
// Linux caps a thread name at 16 bytes including the terminator, and pthread_setname_np refuses a
// longer one.
constexpr size_t kThreadNameMax = 15;

}  // namespace

// "bpf-tr-" takes 7 of the 15 characters, so only the first 8 of the version text survive; "30105"
// gives "bpf-tr-30105".
std::string PollThreadName(const std::string& version_str) {
  return ("bpf-tr-" + version_str).substr(0, kThreadNameMax);
}

namespace {

// later - earlier when both are set and in order, else nothing: an aborted
// request leaves stamps unset, and a sample from them would be meaningless.
bool Elapsed(uint64_t earlier, uint64_t later, int64_t* out) {
  // The last test keeps the cast below from going negative. Example: earlier=100, later=250 gives
  // 150; earlier=0 or later=90 gives nothing.
  if (earlier == 0 || later == 0 || later < earlier || later - earlier > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = static_cast<int64_t>(later - earlier);
  return true;
}

// The pool overload builds the series from tags on every call, which suits rare events such as
// hangs.
void RecordSample(const std::unique_ptr<TagMetricsPool<Histogram>>& pool, const FastTags& tags, int64_t value) {
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = pool->GetMetrics(tags, true);
  if (series) series->Set(value);
}

// The cached-series overload takes a possibly null series and costs only the flag check.
void RecordSample(const std::shared_ptr<Histogram>& series, int64_t value) {
  if (FLAGS_mountwarden_enable_metrics && series) series->Set(value);
}

// The four latency series of one (device, opcode) pair.
struct LatencySeries {
  std::shared_ptr<Histogram> total, sched, daemon, complete;

  // All four must be present and still registered; a single purged series makes the whole entry be
  // looked up again.
  bool usable() const {
    return total && total->valid() && sched && sched->valid() && daemon && daemon->valid() && complete &&
           complete->valid();
  }
};

// Request-end records arrive for every FUSE request: each poll thread keeps
// the series it recorded into, so the hot path neither builds tags nor looks
// the pools up. A series the registry purged reads as invalid and is looked
// up again (which registers it anew).
constexpr size_t kMaxCachedLatencyPairs = 4096;

// Keys pack the device into bits 32..47 and the opcode into the low 32 bits, e.g. dev=5, opcode=3
// gives 0x500000003. The map is thread_local, so poll threads share no lock. The returned
// reference lasts only until the next call on the same thread, since that call may clear the map.
const LatencySeries& CachedLatencySeries(uint16_t dev, uint32_t opcode) {
  thread_local std::unordered_map<uint64_t, LatencySeries> cache;
  const uint64_t key = (static_cast<uint64_t>(dev) << 32) | opcode;
  auto it = cache.find(key);
  if (it != cache.end() && it->second.usable()) return it->second;
  // A full cache is dropped whole rather than evicted entry by entry; only a new key triggers it,
  // while a stale known key reuses its slot.
  if (it == cache.end() && cache.size() >= kMaxCachedLatencyPairs) cache.clear();
  const FastTags tags{{"dev", std::to_string(dev)}, {"method", libferrule::fuse_opname_of(opcode)}};
  LatencySeries& series = cache[key];
  series.total = metrics_Histogram::METRICS_kernel_latency_ns->GetMetrics(tags, true);
  series.sched = metrics_Histogram::METRICS_kernel_latency_sched_ns->GetMetrics(tags, true);
  series.daemon = metrics_Histogram::METRICS_kernel_latency_daemon_ns->GetMetrics(tags, true);
  series.complete = metrics_Histogram::METRICS_kernel_latency_complete_ns->GetMetrics(tags, true);
  return series;
}

// errno is passed in because it was captured right after the failing call; any later library call
// could overwrite it.
std::string StatusText(const ebpf::StatusTuple& status, int err) {
  std::string text = status.msg();
  if (err != 0) text += std::string(" (") + std::strerror(err) + ")";
  return text;
}

}  // namespace

TracerInstance::TracerInstance() = default;

// The poll thread must end before `bpf` is reset, since it polls the perf buffer that `bpf` owns.
// The pins counted in `own_refs` are then handed back, which also covers an attach that failed
// partway.
TracerInstance::~TracerInstance() {
  if (thread.joinable()) {
    stop.store(true);
    thread.join();
  }
  bpf.reset();
  if (own_refs > 0 && kmod) libferrule::AddOwnModuleRefs(kmod->name, -own_refs);
}

// A plain substring scan of the symbol table. `opened` lets the caller tell an unreadable file
// from a kernel without the symbol, though both return false.
bool KernelSupportsModuleRawTracepoint(const std::string& kallsyms_path, bool* opened) {
  std::ifstream in(kallsyms_path);
  *opened = static_cast<bool>(in);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("bpf_get_raw_tracepoint") != std::string::npos) return true;
  }
  return false;
}

BpfTracer::BpfTracer(std::string /*name*/, uint64_t reconcile_interval_s, uint64_t cache_ttl_s)
    : reconcile_interval_s_(std::max<uint64_t>(1, reconcile_interval_s)),  // a zero interval would spin
      cache_ttl_s_(cache_ttl_s) {
  // Settles the environment's path overrides before libferrule reads sysfs.
  static_cast<void>(GetHostPaths());
}

// Stop joins every thread before the members go away, so no callback can still reach this object.
BpfTracer::~BpfTracer() {
  Stop();
  LOG(INFO) << "Succeed to deallocate bpf tracer.";
}

void BpfTracer::Init() {
  // A second call while the thread runs is a no-op.
  if (reconcile_thread_.joinable()) return;
  reconcile_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "bpf-tr-recon");
    const int32_t rc = DoInit();
    if (rc == 0) {
      LOG(INFO) << "Succeed to start bpf tracer.";
      ReconcileLoop();
      return;
    }
    // Only a failed start is counted; later reconcile failures are just logged.
    LOG(ERROR) << "Failed to start bpf tracer. err: " << rc;
    if (FLAGS_mountwarden_enable_metrics) {
      auto series = metrics_Counter::METRICS_bpf_failed_count->GetMetrics(FastTags(), true);
      if (series) series->Increment();
    }
  });
}

void BpfTracer::Stop() {
  {
    // Setting the flag under the mutex makes sure the reconcile thread is either before its
    // predicate check or already waiting, so the notify below cannot be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  cv_.notify_all();
  if (reconcile_thread_.joinable()) reconcile_thread_.join();
  // Runs after the join so no Reconcile can change `tracers_` at the same time.
  DetachAll();
}

int32_t BpfTracer::DoInit() {
  // A stop before the thread got here counts as a clean start; ReconcileLoop then exits at once.
  if (stop_.load()) {
    LOG(WARNING) << "Succeed to initialize bpf tracer, already stopped";
    return 0;
  }
  const std::string kallsyms = GetHostPaths().proc_kallsyms;
  bool opened = false;
  const bool supported = KernelSupportsModuleRawTracepoint(kallsyms, &opened);
  if (!opened) LOG(ERROR) << "can not open " << kallsyms;
  if (!supported) {
    LOG(ERROR) << "current kernel does not support module raw tracepoint";
    return kErrNoSys;
  }
  // The first pass runs at once; ReconcileLoop waits a full interval before the next one.
  Reconcile();
  return 0;
}

void BpfTracer::ReconcileLoop() {
  while (!stop_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(reconcile_interval_s_);
      // Wakes early only on Stop; the predicate also guards against spurious wake-ups.
      cv_.wait_until(lock, deadline, [this] { return stop_.load(); });
      if (stop_.load()) return;
    }
    Reconcile();
  }
}

void BpfTracer::Reconcile() {
  libferrule::KmodInfo info;
  const int32_t rc = info.Init();
  // A failed module listing leaves the traced set as it is instead of tearing it down.
  if (rc < 0) {
    LOG(ERROR) << "Reconcile: Init KmodInfo failed, err: " << rc << "; keep current tracers";
    return;
  }
  if (info.pelk_kmods.empty()) {
    LOG(WARNING) << "Reconcile: no pelk proxy module loaded";
    DetachAll();
    return;
  }
  PelkKmods idle;
  std::unordered_map<std::string, std::shared_ptr<libferrule::PelkKmod>> wanted;
  for (const auto& kmod : WatchedModules(info.pelk_kmods, &idle)) wanted.emplace(kmod->name, kmod);
  for (const auto& kmod : idle) {
    LOG(INFO) << "Reconcile: skip idle older pelk module " << kmod->name << " (refcnt=" << kmod->refcnt << ")";
  }
  std::vector<std::string> unwanted;
  for (const auto& [name, instance] : tracers_) {
    if (wanted.count(name) == 0) unwanted.push_back(name);
  }
  // Detaches first so that dropped modules lose their pins before new ones are taken.
  for (const std::string& name : unwanted) DetachByName(name);

  for (const auto& [name, kmod] : wanted) {
    // A module already traced under the same name is kept untouched, not re-attached.
    if (tracers_.count(name) != 0) continue;
    if (stop_.load()) return;  // a stop during a long reconcile ends it early
    std::unique_ptr<TracerInstance> instance;
    const int32_t attached = attach_for_test_ ? attach_for_test_(kmod, &instance) : AttachOne(kmod, &instance);
    // A failed module is not stored, so the next pass tries it again.
    if (attached < 0 || !instance) {
      LOG(ERROR) << "Reconcile: attach failed for kmod=" << name << ", err=" << attached;
      continue;
    }
    tracers_.emplace(name, std::move(instance));
  }
}

int32_t BpfTracer::AttachOne(const std::shared_ptr<libferrule::PelkKmod>& kmod,
                             std::unique_ptr<TracerInstance>* out) {
  // Cleared first so every failure return leaves the caller with no instance.
  out->reset();
  if (kmod->version < kOldestTracedVersion) {
    LOG(WARNING) << "skip tracing, pelk module " << kmod->name << " version=" << kmod->version << " is too old";
    return kErrNoSys;
  }
  auto instance = std::make_unique<TracerInstance>();
  instance->kmod = kmod;
  instance->version_str = kmod->version_str;
  instance->bpf = std::make_unique<ebpf::BPF>(0, nullptr, ebpf::bpf_module_rw_engine_enabled(), "", true);
  ebpf::StatusTuple status = instance->bpf->init(BPF_PROGRAM, {}, {});
  if (!status.ok()) {
    LOG(ERROR) << "Failed to init bpf for kmod=" << kmod->name << ": " << status.msg();
    return kErrInval;
  }
  // One attachment; true when it holds. Each pins the module once.
  auto attach = [&](const std::string& prefix, const std::string& function) {
    const std::string tracepoint = prefix + instance->version_str;
    errno = 0;
    ebpf::StatusTuple attached = instance->bpf->attach_raw_tracepoint(tracepoint, function);
    // errno is saved before logging can change it.
    const int err = errno;
    if (!attached.ok()) {
      LOG(ERROR) << "Failed to attach " << tracepoint << ": " << StatusText(attached, err);
      return false;
    }
    ++instance->own_refs;
    libferrule::AddOwnModuleRefs(kmod->name, 1);
    return true;
  };
  // The hang tracepoint is required, the request-end one only when kernel metrics are on, and the
  // time-out one is optional.
  if (!attach("fuse_request_hang_", "on_fuse_request_hang")) return kErrInval;
  if (FLAGS_mountwarden_enable_kernel_metrics && !attach("fuse_request_end_", "on_fuse_request_end")) {
    return kErrInval;
  }
  attach("vduse_msg_timeout_", "on_vduse_msg_timeout");  // traced without time-outs when it fails

  // `this` becomes the cookie that HandleRecord casts back to the tracer.
  status = instance->bpf->open_perf_buffer("events", &HandleRecord, nullptr, this, kPerfBufferPages);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to open perf_buffer for kmod=" << kmod->name << ": " << status.msg();
    return kErrInval;
  }
  // A raw pointer is safe because moving the unique_ptr into `tracers_` keeps the object where it
  // is, and DetachOne or the destructor joins this thread before freeing it.
  TracerInstance* raw = instance.get();
  instance->thread = std::thread([this, raw] {
    pthread_setname_np(pthread_self(), PollThreadName(raw->version_str).c_str());
    TracerLoop(raw);
  });
  LOG(INFO) << "Attached bpf tracer for kmod=" << kmod->name << " (version_str=" << kmod->version_str
            << ", refcnt=" << kmod->refcnt << ")";
  *out = std::move(instance);
  return 0;
}

// The instance is destroyed when this returns; its destructor then releases the BPF program and
// the module pins.
void BpfTracer::DetachOne(std::unique_ptr<TracerInstance> instance) {
  if (!instance) return;
  instance->stop.store(true);
  if (instance->thread.joinable()) instance->thread.join();
  LOG(INFO) << "Detached bpf tracer for kmod=" << (instance->kmod ? instance->kmod->name : std::string());
}

void BpfTracer::DetachByName(const std::string& name) {
  auto it = tracers_.find(name);
  if (it == tracers_.end()) return;
  std::unique_ptr<TracerInstance> instance = std::move(it->second);
  DetachOne(std::move(instance));
  tracers_.erase(it);
}

void BpfTracer::DetachAll() {
  // Names are copied first because DetachByName erases from `tracers_` while the loop would still
  // be walking it.
  std::vector<std::string> names;
  for (const auto& entry : tracers_) names.push_back(entry.first);
  for (const std::string& name : names) DetachByName(name);
}

std::vector<std::string> BpfTracer::TracedModules() const {
  std::vector<std::string> names;
  for (const auto& entry : tracers_) names.push_back(entry.first);
  return names;
}

void BpfTracer::TracerLoop(TracerInstance* instance) {
  const std::string& name = instance->kmod->name;
  ebpf::BPFPerfBuffer* buffer = instance->bpf ? instance->bpf->get_perf_buffer("events") : nullptr;
  if (buffer == nullptr) {
    LOG(ERROR) << "get_perf_buffer failed, kmod=" << name;
    return;
  }
  while (!instance->stop.load()) buffer->poll(kPollTimeoutMs);
  LOG(WARNING) << "exit tracer loop, kmod=" << name;
}

void HandleRecord(void* cookie, void* raw, int size) {
  // With metrics off every record is dropped here, hang and time-out logs included.
  if (!FLAGS_mountwarden_enable_metrics) return;
  if (cookie == nullptr || raw == nullptr || size < static_cast<int>(sizeof(bpf_data_t))) {
    LOG_EVERY_N(ERROR, 1000) << "drop short bpf record, size=" << size;
    return;
  }
  auto* tracer = static_cast<BpfTracer*>(cookie);
  // Perf records are only 4-byte aligned: read a copy.
  bpf_data_t data;
  // The copy covers all 272 bytes, so a union member read later is always inside the buffer.
  std::memcpy(&data, raw, sizeof(data));
  switch (data.type) {
    case kBpfMsgTimeout:
      tracer->HandleMsgTimeout(&data);
      break;
    case kBpfRequestHang:
      tracer->HandleReqHang(&data);
      break;
    case kBpfRequestEnd:
      tracer->HandleReqEnd(&data);
      break;
    default:
      LOG(ERROR) << "date type is " << data.type << ", dev=" << data.dev << ", opcode=" << data.opcode;
  }
}

void BpfTracer::HandleReqEnd(const bpf_data_t* data) {
  if (!libferrule::fuse_opcode_is_supported(data->opcode)) {
    LOG(ERROR) << "kernel metrics: dev=" << data->dev << ", unique=" << data->id
               << ", opcode=" << libferrule::fuse_opname_of(data->opcode) << " overflow.";
    return;
  }
  // Three intervals: sched = issue-start, daemon = finish-issue, complete = end-finish. Example:
  // start=1000, issue=1300, finish=5300, end=5400 give sched 300, daemon 4000, complete 100, and
  // total 400.
  const auto& end = data->u.end;
  int64_t sched = 0, daemon = 0, complete = 0;
  const bool has_sched = Elapsed(end.start, end.issue, &sched);
  const bool has_daemon = Elapsed(end.issue, end.finish, &daemon);
  const bool has_complete = Elapsed(end.finish, end.end, &complete);
  if (!has_sched && !has_daemon && !has_complete) return;
  const LatencySeries& series = CachedLatencySeries(data->dev, data->opcode);
  // Total is sched plus complete, leaving out the daemon's time, and is recorded only when both
  // parts exist and the sum cannot overflow.
  if (has_sched && has_complete && sched <= INT64_MAX - complete) RecordSample(series.total, sched + complete);
  if (has_sched) RecordSample(series.sched, sched);
  if (has_daemon) RecordSample(series.daemon, daemon);
  if (has_complete) RecordSample(series.complete, complete);
}

void BpfTracer::HandleReqHang(const bpf_data_t* data) {
  // The mount lookup runs before the opcode check, so its result is also used in the rejection
  // log.
  const auto [fstag, subtype] = FindMountSource(data->dev);
  const std::string method = libferrule::fuse_opname_of(data->opcode);
  if (!libferrule::fuse_opcode_is_supported(data->opcode)) {
    LOG(ERROR) << "kernel metrics: dev=" << data->dev << ", fstag=" << common::MaskForLog(fstag)
               << ", unique=" << data->id << ", opcode=" << method << " overflow.";
    return;
  }
  // Clamped so that a huge kernel value stays within the signed sample type.
  const int64_t hang = data->u.hang.time > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                            : static_cast<int64_t>(data->u.hang.time);
  if (FLAGS_mountwarden_enable_metrics) {
    // The request's unique id is one of the tags, so each hang gets its own series.
    RecordSample(metrics_Histogram::METRICS_kernel_hang_s,
                 FastTags{{"dev", std::to_string(data->dev)},
                          {"fstag", common::MaskCredentials(fstag)},
                          {"subtype", subtype},
                          {"unique", std::to_string(data->id)},
                          {"method", method}},
                 hang);
  }
  LOG(WARNING) << "kernel one request hang, dev=" << data->dev << ", fstag=" << common::MaskForLog(fstag)
               << ", subtype=" << common::EscapeForLog(subtype) << ", unique=" << data->id << ", opcode=" << method
               << ", hang time=" << data->u.hang.time;
}

void BpfTracer::HandleMsgTimeout(const bpf_data_t* data) {
  // strnlen caps the length at the array size, so a name without a terminator stays in bounds.
  const std::string name(data->u.name, strnlen(data->u.name, sizeof(data->u.name)));
  LOG(WARNING) << "kernel msg timeout, name=" << common::MaskForLog(name);
  if (!FLAGS_mountwarden_enable_metrics) return;
  auto series = metrics_Counter::METRICS_kernel_msg_timeout_count->GetMetrics(
      FastTags{{"fstag", common::MaskCredentials(name)}}, true);
  if (series) series->Increment();
}

std::pair<std::string, std::string> BpfTracer::FindMountSource(uint16_t dev) {
  // The time is taken before the file is read, so the TTL counts from the start of the lookup;
  // with a TTL of 0 every call reads the file again.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = mount_cache_.find(dev);
    if (it != mount_cache_.end() && now - it->second.timestamp <= std::chrono::seconds(cache_ttl_s_)) {
      return {it->second.fstag, it->second.subtype};
    }
  }
  // The lock is not held while reading, so two threads may both read the file for the same device;
  // the later write wins.
  const std::string path = GetHostPaths().proc_mounts;
  std::ifstream in(path);
  if (!in) {
    LOG(ERROR) << "can not open " << path;
    // An unreadable file gives empty strings and caches nothing, so the next call tries again.
    return {};
  }
  // The mount is found by an option like "dev=5" in its option list; the first matching line wins.
  const std::string item = "dev=" + std::to_string(dev);
  std::string fstag, subtype;
  std::string line;
  MountFields mount;
  while (std::getline(in, line)) {
    if (!SplitMountLine(line, &mount) || !MountOptionsHoldItem(mount.options, item)) continue;
    fstag = std::string(MountDeviceName(mount));
    subtype = std::string(MountSubtype(mount));
    break;
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // A device with no matching mount is cached too, as empty strings, until the TTL runs out.
  mount_cache_[dev] = MountEntry{fstag, subtype, now};
  return {fstag, subtype};
}

}  // namespace mountwarden
}  // namespace mirafs
