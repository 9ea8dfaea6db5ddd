// Fabricated sysfs trees with kernel proxy modules, in the layout that
// libferrule::KmodInfo reads (see ferrule/kmod_info.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mirafs {
namespace testing_support {

struct FakePelkModule {
  std::string name;
  int refcnt = 1;
  std::string version = "3.5.3";  // empty: no version file
  int exempt = 0;
  std::string initstate = "live";  // empty: no initstate file
};

// Writes (or rewrites) one module under `sys_root`.
inline void AddPelkModule(const std::filesystem::path& sys_root, const FakePelkModule& m) {
  const std::filesystem::path dir = sys_root / "module" / m.name;
  std::filesystem::create_directories(dir / "parameters");
  WriteFile(dir / "refcnt", std::to_string(m.refcnt) + "\n");
  if (!m.version.empty()) WriteFile(dir / "version", m.version + "\n");
  if (!m.initstate.empty()) WriteFile(dir / "initstate", m.initstate + "\n");
  if (m.exempt != 0) WriteFile(dir / "parameters/version_exempt", std::to_string(m.exempt) + "\n");
  std::filesystem::create_directories(sys_root / "class" / (m.name + "_vduse"));
}

inline void SetPelkRefcnt(const std::filesystem::path& sys_root, const std::string& name, int refcnt) {
  WriteFile(sys_root / "module" / name / "refcnt", std::to_string(refcnt) + "\n");
}

inline void RemovePelkModule(const std::filesystem::path& sys_root, const std::string& name) {
  std::error_code ec;
  std::filesystem::remove_all(sys_root / "module" / name, ec);
}

// A kernel symbol table in the format of /proc/kallsyms.
inline std::string Kallsyms(const std::vector<std::string>& symbols) {
  std::string text = "ffffffff81000000 T _stext\n";
  for (const auto& symbol : symbols) text += "ffffffff814ff030 t " + symbol + "\n";
  return text;
}

// A kernel that can trace raw tracepoints of modules.
inline std::string KallsymsWithModuleRawTracepoints() {
  return Kallsyms({"bpf_get_raw_tracepoint", "bpf_event_notify"});
}

}  // namespace testing_support
}  // namespace mirafs
