/*
 * Reads the two pool inventories from text alone. MatchUnitFileName walks a unit-file name against
 * one combination's pattern and turns the slot digits into a bounded index. ParseLegacyManifest
 * reads the manifest with nlohmann::json, pulls four string members from each instance, checks the
 * names and paths, and rewrites work_dir to its normal form. A JSON error of any kind becomes the
 * manifest's error text instead of an exception.
 */
#include "mountwarden/pool_inventory.h"

#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/name_check.h"
#include "common/string_util.h"

namespace mirafs {
namespace mountwarden {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `*pos`; false when there is none.
bool SkipDigits(const std::string& text, size_t* pos) {
  const size_t start = *pos;
  while (*pos < text.size() && IsDigit(text[*pos])) ++*pos;
  // An empty run leaves *pos where it was.
  return *pos > start;
}

bool StartsWithAt(const std::string& text, size_t pos, const std::string& part) {
  // compare reads only what is left from pos, so a text shorter than part gives no match; every
  // caller keeps pos within the text.
  return text.compare(pos, part.size(), part) == 0;
}

// An absolute path that is its own normal form ("/a/b", not "/a/../b",
// "/a//b" or "/a/b/").
bool IsNormalAbsolutePath(const std::string& text) {
  const std::filesystem::path path(text);
  // A NUL byte is refused because the path would end there once handed to the C library.
  if (!path.is_absolute() || text.find('\0') != std::string::npos) return false;
  // lexically_normal keeps a trailing slash ("/a/b/" stays "/a/b/"), so that case needs this test;
  // "/" alone passes.
  if (text.size() > 1 && text.back() == '/') return false;
  // Equal only when normalizing changed nothing: "/a/./b" becomes "/a/b" and is refused.
  return path.lexically_normal().string() == text;
}

// The lexical normal form of an absolute work folder ("/srv/a/" and
// "/srv//./a" give "/srv/a"), or false. A ".." part is refused: what it
// names depends on the links on the way, which a lexical form cannot know.
bool NormalizeWorkDir(const std::string& text, std::string* normal) {
  const std::filesystem::path path(text);
  if (!path.is_absolute() || text.find('\0') != std::string::npos) return false;
  // Tested on the raw parts, because lexically_normal would fold "/a/../b" into "/b" and hide the
  // "..". The trailing-slash loop that follows turns "/srv/a/" into "/srv/a".
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  *normal = path.lexically_normal().string();
  while (normal->size() > 1 && normal->back() == '/') normal->pop_back();
  return true;
}

std::string MemberString(const nlohmann::json& entry, const char* key) {
  // at() throws when the member is missing or the item is not an object, and get throws when the
  // member is not a string; ParseLegacyManifest catches both.
  return entry.at(key).get<std::string>();
}

}  // namespace

// With combination "nevo", "mountkeeper_nevo-3_17.service" gives index 3;
// "mountkeeper_nevo-3.service" and "mountkeeper_nevo-3_17.service.bak" give kNoMatch;
// "mountkeeper_nevo-5000_1.service" gives kInvalid. Leading zeros are allowed, so "-03_1" and
// "-3_2" both give 3.
UnitFileMatch MatchUnitFileName(const std::string& combination, const std::string& file_name) {
  UnitFileMatch match;
  const std::string prefix = "mountkeeper_" + combination + "-";
  const std::string suffix = ".service";
  if (!StartsWithAt(file_name, 0, prefix)) return match;
  size_t pos = prefix.size();
  const size_t index_start = pos;
  if (!SkipDigits(file_name, &pos)) return match;
  const size_t index_end = pos;
  if (pos >= file_name.size() || file_name[pos] != '_') return match;
  ++pos;
  if (!SkipDigits(file_name, &pos)) return match;
  // The size test comes first, so the suffix must end the name exactly.
  if (file_name.size() - pos != suffix.size() || !StartsWithAt(file_name, pos, suffix)) return match;

  uint64_t index = 0;
  for (size_t i = index_start; i < index_end; ++i) {
    const uint64_t digit = static_cast<uint64_t>(file_name[i] - '0');
    // Catches runs longer than 64 bits, such as 25 digits, before the kMaxUnitFileIndex test.
    if (index > (UINT64_MAX - digit) / 10) {
      match.kind = UnitFileMatch::kInvalid;
      match.error = "unit file index does not fit 64 bits: " + common::EscapeForLog(file_name);
      return match;
    }
    index = index * 10 + digit;
  }
  if (index > kMaxUnitFileIndex) {
    match.kind = UnitFileMatch::kInvalid;
    match.error = "unit file index above " + std::to_string(kMaxUnitFileIndex) + ": " +
                  common::EscapeForLog(file_name);
    return match;
  }
  match.kind = UnitFileMatch::kIndex;
  match.index = index;
  return match;
}

LegacyManifest ParseLegacyManifest(const std::string& text) {
  LegacyManifest manifest;
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    if (!document.is_object()) {
      manifest.error = "legacy manifest is not a JSON object";
      return manifest;
    }
    const nlohmann::json& instances = document.at("instances");
    if (!instances.is_array()) {
      manifest.error = "legacy manifest \"instances\" is not a list";
      return manifest;
    }
    // The first refused entry ends the parse with ok false; entries accepted before it stay in the
    // list.
    for (const auto& item : instances) {
      LegacyEntry entry;
      entry.process_name = MemberString(item, "process_name");
      entry.combination = MemberString(item, "combination");
      entry.work_dir = MemberString(item, "work_dir");
      entry.uds_path = MemberString(item, "uds_path");
      if (!common::IsValidInstanceName(entry.process_name)) {
        manifest.error = "invalid legacy process_name: " + common::EscapeForLog(entry.process_name);
        return manifest;
      }
      if (!common::IsValidInstanceName(entry.combination)) {
        manifest.error = "invalid legacy combination: " + common::EscapeForLog(entry.combination);
        return manifest;
      }
      // text and normal are the same string; this works because the path is built from the text
      // before *normal is assigned, and on failure the logged value is still the original.
      if (!NormalizeWorkDir(entry.work_dir, &entry.work_dir)) {
        manifest.error = "legacy work_dir is not an absolute path without \"..\": " + common::EscapeForLog(entry.work_dir);
        return manifest;
      }
      // uds_path is only checked, not rewritten: "/run/x/" is refused here, while a work_dir of
      // "/srv/a/" is kept as "/srv/a".
      if (!IsNormalAbsolutePath(entry.uds_path)) {
        manifest.error = "legacy uds_path is not an absolute normal path: " + common::EscapeForLog(entry.uds_path);
        return manifest;
      }
      manifest.entries.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    // Only a JSON exception clears entries already read.
    manifest.entries.clear();
    manifest.error = e.what();
    return manifest;
  }
  manifest.ok = true;
  return manifest;
}

}  // namespace mountwarden
}  // namespace mirafs
