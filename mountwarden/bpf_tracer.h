// BpfTracer: traces FUSE requests inside the kernel proxy modules. For each
// module worth watching it compiles and loads the program of bpf_program.h
// through BCC, attaches it to the module's raw tracepoints and polls its perf
// buffer on a thread of its own; each record becomes metric samples and, for
// hung requests and vduse time-outs, a log line. A reconcile thread keeps the
// traced modules in line with the loaded ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrule/kmod_info.h"
#include "mountwarden/bpf_program.h"

namespace ebpf {
class BPF;
}  // namespace ebpf

namespace mirafs {
namespace mountwarden {

// One traced module. Destroy it only after its poll thread has been joined
// (DetachOne does); destruction unloads the program, which detaches the
// tracepoints and closes the perf buffer.
struct TracerInstance {
  TracerInstance();
  ~TracerInstance();
  TracerInstance(const TracerInstance&) = delete;
  TracerInstance& operator=(const TracerInstance&) = delete;

  std::shared_ptr<libferrule::PelkKmod> kmod;
  std::string version_str;
  std::unique_ptr<ebpf::BPF> bpf;
  std::thread thread;  // the poll thread
  std::atomic<bool> stop{false};
  // Raw tracepoints attached: each pins the module once; registered with
  // libferrule so the module's use count leaves them out.
  int own_refs = 0;
};

// A mount-cache entry: the mount of one FUSE device.
struct MountEntry {
  std::string fstag;    // its "devname=" option value, or its source
  std::string subtype;  // the part of its type after the last "."
  std::chrono::steady_clock::time_point timestamp;
};

// Whether the kernel can attach BPF programs to raw tracepoints of modules,
// judged from its symbol table (a file in the format of /proc/kallsyms): true
// once a line contains "bpf_get_raw_tracepoint" (reading stops there).
// *opened is false when the file cannot be read.
bool KernelSupportsModuleRawTracepoint(const std::string& kallsyms_path, bool* opened);

// The poll thread's name: "bpf-tr-" and the version text, cut to the
// system's 15 characters.
std::string PollThreadName(const std::string& version_str);

// BCC's raw-record callback: `cookie` is the BpfTracer, `raw` one record of
// `size` bytes. Records shorter than bpf_data_t are dropped.
void HandleRecord(void* cookie, void* raw, int size);

// Threads: the owner constructs, calls Init, Stop and destroys (under the
// monitor's tracer mutex); the reconcile thread "bpf-tr-recon" runs DoInit,
// Reconcile, AttachOne and DetachOne; one poll thread per traced module runs
// TracerLoop, HandleRecord and the handlers, several at once. tracers_ has
// one user at a time: the reconcile thread, then Stop after joining it.
class BpfTracer {
 public:
  // A reconcile interval below 1 s counts as 1 s. The name is the caller's
  // label for the tracer; nothing reads it.
  BpfTracer(std::string name, uint64_t reconcile_interval_s, uint64_t cache_ttl_s);
  ~BpfTracer();
  BpfTracer(const BpfTracer&) = delete;
  BpfTracer& operator=(const BpfTracer&) = delete;

  // Starts the reconcile thread, which reports its own outcome.
  void Init();
  // Stops the reconcile thread and detaches every tracer; safe on a tracer
  // that never started, and twice.
  void Stop();

  // The kernel test and the first reconcile: 0, or -38 when the kernel
  // cannot trace raw tracepoints of modules.
  int32_t DoInit();
  void ReconcileLoop();
  void Reconcile();
  // 0; -38 when the module is too old; -22 when loading, attaching or the
  // perf buffer failed.
  int32_t AttachOne(const std::shared_ptr<libferrule::PelkKmod>& kmod, std::unique_ptr<TracerInstance>* out);
  void DetachOne(std::unique_ptr<TracerInstance> instance);
  void TracerLoop(TracerInstance* instance);

  void HandleReqEnd(const bpf_data_t* data);
  void HandleReqHang(const bpf_data_t* data);
  void HandleMsgTimeout(const bpf_data_t* data);
  // (fstag, subtype) of the mount of `dev`, from a cache of cache_ttl_s.
  std::pair<std::string, std::string> FindMountSource(uint16_t dev);

  // Replaces AttachOne's loading and attaching (tests of the reconcile rules).
  using AttachFn = std::function<int32_t(const std::shared_ptr<libferrule::PelkKmod>&,
                                         std::unique_ptr<TracerInstance>*)>;
  void SetAttachForTest(AttachFn attach) { attach_for_test_ = std::move(attach); }
  // The traced module names; only while no reconcile thread runs.
  std::vector<std::string> TracedModules() const;

 private:
  void DetachAll();
  // Takes the tracer of `name` out of tracers_ and detaches it.
  void DetachByName(const std::string& name);

  std::thread reconcile_thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // orders stop_ with the reconcile thread's wait
  std::condition_variable cv_;
  const uint64_t reconcile_interval_s_;
  std::unordered_map<std::string, std::unique_ptr<TracerInstance>> tracers_;
  std::mutex cache_mutex_;
  const uint64_t cache_ttl_s_;
  std::unordered_map<uint16_t, MountEntry> mount_cache_;  // guarded by cache_mutex_
  AttachFn attach_for_test_;
};

}  // namespace mountwarden
}  // namespace mirafs
