/*
 * Finds loaded proxy kernel modules and the fuse module by reading a sysfs tree whose root can be
 * redirected. Init scans that root's module directory and keeps the proxy-named entries. For each
 * one it reads the state, reference count, version text and exemption parameter, then sorts the
 * readable ones newest version first. References the process itself holds, tracked through
 * AddOwnModuleRefs, are subtracted, so only other holders' references are reported. The root and
 * those counts are process-wide and share one mutex.
 */
#include "ferrule/kmod_info.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace libferrule {

namespace {

namespace fs = std::filesystem;

constexpr char kProxyName[] = "pelk_proxy";

std::mutex& GlobalsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& RootText() {
  static std::string root = "/sys";
  return root;
}
std::map<std::string, int>& OwnRefs() {
  static std::map<std::string, int> refs;
  return refs;
}

bool IsProxyName(const std::string& name) {
  const size_t n = sizeof(kProxyName) - 1;
  // Matches the bare name or the name followed by "_": "pelk_proxy_2" matches, "pelk_proxyx" does
  // not.
  return name.compare(0, n, kProxyName) == 0 && (name.size() == n || name[n] == '_');
}

// The file's first line without surrounding white space; false when it
// cannot be read.
bool ReadTrimmedLine(const fs::path& file, std::string* out) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  // An empty file reads as an empty line and still succeeds; only a stream error fails.
  if (in.bad()) return false;
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  *out = line.substr(begin, end - begin);
  return true;
}

// A whole decimal number (optional "-"), clamped to the 32-bit range.
bool ParseInt32(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return false;
  // from_chars still consumes every digit of an out-of-range number, so the whole-text check
  // passes and the sign picks the bound; an in-range int64 such as 3000000000 is clamped below
  // instead.
  if (ec == std::errc::result_out_of_range) {
    value = text[0] == '-' ? INT32_MIN : INT32_MAX;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
  return true;
}

// Reads a leading run of digits; false when there is none or it is too long.
bool TakeNumber(const std::string& text, size_t* pos, int64_t* out) {
  const size_t start = *pos;
  int64_t value = 0;
  while (*pos < text.size() && std::isdigit(static_cast<unsigned char>(text[*pos]))) {
    // Caps a run at nine digits so the value stays far inside int64; a tenth digit fails the whole
    // parse.
    if (*pos - start >= 9) return false;
    value = value * 10 + (text[*pos] - '0');
    ++*pos;
  }
  *out = value;
  return *pos > start;
}

int32_t NumericVersion(const std::string& text) {
  int32_t plain = 0;
  // A plain integer is taken as is, with negative ones as 0; otherwise the text must be
  // major.minor.patch.
  if (ParseInt32(text, &plain)) return plain < 0 ? 0 : plain;
  size_t pos = 0;
  int64_t major = 0, minor = 0, patch = 0;
  if (!TakeNumber(text, &pos, &major) || pos >= text.size() || text[pos++] != '.') return 0;
  if (!TakeNumber(text, &pos, &minor) || pos >= text.size() || text[pos++] != '.') return 0;
  if (!TakeNumber(text, &pos, &patch)) return 0;
  // Minor and patch take two decimal places each, e.g. "2.3.14" gives 20314. "1.100.0" would
  // collide with 2.0.0 (both 20000), so it is rejected as 0.
  if (minor >= 100 || patch >= 100) return 0;
  return static_cast<int32_t>(std::min<int64_t>(major * 10000 + minor * 100 + patch, INT32_MAX));
}

std::string IdentifierOf(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return out;
}

int32_t ReadInt32Or(const fs::path& file, int32_t fallback) {
  std::string text;
  int32_t value = fallback;
  if (!ReadTrimmedLine(file, &text) || !ParseInt32(text, &value)) return fallback;
  return value;
}

// The module at `dir`, or nothing when it is not a loaded, live module.
std::shared_ptr<PelkKmod> ReadModule(const fs::path& root, const std::string& name) {
  const fs::path dir = root / "module" / name;
  std::string text;
  // A missing or unreadable initstate is accepted; only a readable state other than live rejects
  // the module.
  if (ReadTrimmedLine(dir / "initstate", &text) && text != "live") return nullptr;
  if (!ReadTrimmedLine(dir / "refcnt", &text)) return nullptr;
  int32_t refcnt = 0;
  if (!ParseInt32(text, &refcnt)) return nullptr;

  auto kmod = std::make_shared<PelkKmod>();
  kmod->name = name;
  // The process's own references are taken off without going below zero: refcnt 5 with 2 own gives
  // 3.
  kmod->refcnt = std::max(0, refcnt - std::max(0, OwnModuleRefs(name)));
  if (ReadTrimmedLine(dir / "version", &text)) {
    kmod->version = NumericVersion(text);
    kmod->version_str = IdentifierOf(text);
  }
  kmod->vduse_dir = (root / "class" / (name + "_vduse")).string();
  kmod->exempt = ReadInt32Or(dir / "parameters" / "version_exempt", 0);
  return kmod;
}

}  // namespace

FuseKmod::FuseKmod() : loaded(false), refcnt(-1) {}

int32_t KmodInfo::Init() {
  pelk_kmods.clear();
  unlisted_kmods.clear();
  fuse_kmod = FuseKmod();

  const fs::path root = SysfsRoot();
  std::error_code ec;
  fs::directory_iterator it(root / "module", ec);
  // Failures are returned as negative errno, with EIO when the error carries no code.
  if (ec) return -(ec.value() != 0 ? ec.value() : EIO);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsProxyName(name)) continue;
    if (auto kmod = ReadModule(root, name)) {
      pelk_kmods.push_back(std::move(kmod));
    } else {
      // Proxy-named entries that are not live or lack a readable refcnt are kept by name only.
      unlisted_kmods.push_back(name);
    }
  }
  // An error partway through the scan discards everything gathered, so callers never see a partial
  // list.
  if (ec) {
    pelk_kmods.clear();
    unlisted_kmods.clear();
    return -(ec.value() != 0 ? ec.value() : EIO);
  }
  // Highest version first; equal versions fall back to name, in descending order.
  std::sort(pelk_kmods.begin(), pelk_kmods.end(), [](const auto& a, const auto& b) {
    if (a->version != b->version) return a->version > b->version;
    return a->name > b->name;
  });

  const fs::path fuse_dir = root / "module" / "fuse";
  // A failing check here reports fuse as not loaded rather than failing Init; refcnt stays -1 when
  // it cannot be read.
  fuse_kmod.loaded = fs::is_directory(fuse_dir, ec);
  if (fuse_kmod.loaded) fuse_kmod.refcnt = ReadInt32Or(fuse_dir / "refcnt", -1);
  return 0;
}

void SetSysfsRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(GlobalsMutex());
  RootText() = root;
}

std::string SysfsRoot() {
  std::lock_guard<std::mutex> lock(GlobalsMutex());
  return RootText();
}

void AddOwnModuleRefs(const std::string& module, int delta) {
  std::lock_guard<std::mutex> lock(GlobalsMutex());
  int& count = OwnRefs()[module];
  count += delta;
  // Counts at zero or below are erased, so the map holds only positive counts and a surplus
  // release leaves nothing behind.
  if (count <= 0) OwnRefs().erase(module);
}

int OwnModuleRefs(const std::string& module) {
  std::lock_guard<std::mutex> lock(GlobalsMutex());
  auto it = OwnRefs().find(module);
  return it == OwnRefs().end() ? 0 : it->second;
}

}  // namespace libferrule
