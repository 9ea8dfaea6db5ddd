// The kernel proxy modules ("pelk" modules) loaded on this host, read from
// sysfs. The sysfs root is "/sys" unless SetSysfsRoot points it elsewhere
// (tests build a tree of their own).
//
// A proxy module is a folder <root>/module/pelk_proxy or
// <root>/module/pelk_proxy_<anything> that has a "refcnt" file (built-in
// code has none) and, when it has an "initstate" file, is "live". Its fields:
//
//   name         the folder's name.
//   refcnt       <root>/module/<name>/refcnt, minus the references that this
//                process's own BPF attachments hold on the module (each
//                attached raw tracepoint of a module pins it once; see
//                AddOwnModuleRefs). A module that only our tracer keeps busy
//                therefore reads as idle and can be let go. Never below 0.
//   version      from <root>/module/<name>/version: "<major>.<minor>.<patch>"
//                (minor and patch below 100) gives major*10000 + minor*100 +
//                patch, so "3.5.3" is 30503; a plain decimal number is taken
//                as it is; anything else, or no file, gives 0.
//   version_str  the same text with every character other than a letter, a
//                digit or "_" written as "_" ("3.5.3" gives "3_5_3"); the
//                suffix of the module's tracepoint names. Empty without file.
//   vduse_dir    <root>/class/<name>_vduse: one entry per vduse device of the
//                module (a "/" in a device name appears as "!"), besides the
//                entry "control".
//   exempt       <root>/module/<name>/parameters/version_exempt as a decimal
//                number; 0 when missing or malformed. Non-zero exempts the
//                module from the version check.
//
// Numbers read from sysfs are clamped to the 32-bit range; nothing here
// throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace libferrule {

struct PelkKmod {
  std::string name;
  int32_t refcnt = 0;
  int32_t version = 0;
  std::string version_str;
  std::string vduse_dir;
  int32_t exempt = 0;
};

// The kernel's own FUSE module: <root>/module/fuse.
struct FuseKmod {
  FuseKmod();
  bool loaded;     // the folder exists (built in or loaded)
  int32_t refcnt;  // its "refcnt" file; -1 when built in or unreadable
};

// Threads: one object per thread; Init may be called again on the same
// object (it starts from empty lists each time).
class KmodInfo {
 public:
  // Lists the loaded proxy modules, newest (highest version) first, ties by
  // name. 0 on success, also when none is loaded; -errno when
  // <root>/module cannot be listed.
  int32_t Init();

  std::vector<std::shared_ptr<PelkKmod>> pelk_kmods;
  // Proxy module folders seen but not listed (not live, or no use count).
  std::vector<std::string> unlisted_kmods;
  FuseKmod fuse_kmod;
};

// The sysfs root every KmodInfo reads from ("/sys" by default).
void SetSysfsRoot(const std::string& root);
std::string SysfsRoot();

// Records `delta` more (or, negative, fewer) references that this process
// holds on `module` through attached BPF programs. Thread-safe.
void AddOwnModuleRefs(const std::string& module, int delta);
int OwnModuleRefs(const std::string& module);

}  // namespace libferrule
