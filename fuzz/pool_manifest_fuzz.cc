// The legacy manifest parser over text of any content: it never throws or
// crashes, and every entry it accepts has valid names and absolute, normal
// paths (nothing that could leave its folder or reach a script as an option).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/name_check.h"
#include "mountwarden/pool_inventory.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool NormalAbsolute(const std::string& text) {
  const std::filesystem::path path(text);
  return path.is_absolute() && path.lexically_normal().string() == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mirafs::mountwarden::LegacyManifest manifest = mirafs::mountwarden::ParseLegacyManifest(text);
  Require(manifest.ok == manifest.error.empty(), "error text iff refused");
  Require(manifest.ok || manifest.entries.empty(), "no entries from a refused manifest");
  for (const auto& entry : manifest.entries) {
    Require(mirafs::common::IsValidInstanceName(entry.process_name), "valid process name");
    Require(mirafs::common::IsValidInstanceName(entry.combination), "valid combination");
    Require(NormalAbsolute(entry.work_dir), "normal absolute work dir");
    Require(NormalAbsolute(entry.uds_path), "normal absolute socket path");
  }
  return 0;
}
