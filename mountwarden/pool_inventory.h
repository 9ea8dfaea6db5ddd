// The two inventories a pool starts from, read as text: the unit-file names in
// <conf_dir>/svc and the legacy manifest <conf_dir>/conf/legacy_bootstrap.json.
// Pure functions over strings, so they can be tested and fuzzed without files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirafs {
namespace mountwarden {

// Unit-file indexes above this are refused: the index becomes a slot count.
inline constexpr uint64_t kMaxUnitFileIndex = 4096;
// Larger legacy manifests are refused unread.
inline constexpr uint64_t kMaxLegacyManifestBytes = 1u << 20;

struct UnitFileMatch {
  enum Kind { kNoMatch, kIndex, kInvalid };
  Kind kind = kNoMatch;
  uint64_t index = 0;   // with kIndex
  std::string error;    // with kInvalid: why the name is refused
};

// Whether `file_name` is, as a whole, "mountkeeper_<combination>-<N>_<M>.service"
// with N and M decimal digits; N is the slot index. An N beyond 64 bits or
// above kMaxUnitFileIndex is kInvalid.
UnitFileMatch MatchUnitFileName(const std::string& combination, const std::string& file_name);

struct LegacyEntry {
  std::string process_name;
  std::string combination;
  std::string work_dir;
  std::string uds_path;
};

struct LegacyManifest {
  bool ok = false;
  std::string error;  // when !ok
  std::vector<LegacyEntry> entries;
};

// Parses the manifest text: a JSON object whose "instances" member lists
// objects with the string members "process_name", "combination", "work_dir"
// and "uds_path" (others ignored). The names must be valid instance names;
// the two paths absolute and in normal form. Never throws.
LegacyManifest ParseLegacyManifest(const std::string& text);

}  // namespace mountwarden
}  // namespace mirafs
