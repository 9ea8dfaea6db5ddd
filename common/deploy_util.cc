#include "common/deploy_util.h"

#include <iterator>

#include "common/flag_util.h"

namespace mirafs {
namespace common {

namespace {

const char kPersistOptionKey[] = "persist_dir=";

std::string NormalizeNasSubpath(std::string_view text) {
  if (text.empty()) return "/";
  if (text.front() == '/') return std::string(text);
  return "/" + std::string(text);
}

// Whether `path` equals `base` or lies below it, by their lexical forms.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    // A trailing separator of the base leaves an empty last element.
    if (bi->empty() && std::next(bi) == b.end()) break;
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  for (; pi != p.end(); ++pi) {
    if (*pi == "..") return false;
  }
  return true;
}

}  // namespace

std::filesystem::path GetPersistDir() {
  return std::filesystem::path(GetStringFlag("common_work_dir")) / "shm";
}

std::filesystem::path GetPersistDir(const mirafs::proto::MountInfo& mount_info) {
  const std::string& opts = mount_info.opts();
  const size_t key = opts.find(kPersistOptionKey);
  const std::filesystem::path base = GetPersistDir();
  if (key == std::string::npos) return base;
  const size_t begin = key + sizeof(kPersistOptionKey) - 1;
  const size_t end = opts.find(',', begin);
  const std::string value = opts.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (value.empty()) return {};
  std::filesystem::path dir(value);
  if (dir.is_relative()) dir = base / dir;
  if (!IsInside(dir, base)) return {};
  return dir;
}

bool IsKeskNasDomain(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  if (host.find('/') != std::string_view::npos) return false;
  if (host.find("..") != std::string_view::npos) return false;
  const size_t suffix_len = kKeskNasDomainSuffix.size();
  if (host.size() < suffix_len || host.substr(host.size() - suffix_len) != kKeskNasDomainSuffix) return false;
  const std::string_view labels = host.substr(0, host.size() - suffix_len);
  const size_t last_dot = labels.rfind('.');
  return last_dot != std::string_view::npos && last_dot != 0 && last_dot != labels.size() - 1;
}

std::pair<Error, NasVolumeInfo> ParseNasVolumeInfo(std::string_view volume) {
  if (volume.empty()) return {Error::kInvalidArgument, NasVolumeInfo{"", "/"}};

  const size_t suffix_len = kKeskNasDomainSuffix.size();
  if (volume.size() >= suffix_len) {
    size_t from = 0;
    for (size_t pos = volume.find(kKeskNasDomainSuffix, from); pos != std::string_view::npos;
         pos = volume.find(kKeskNasDomainSuffix, from)) {
      const size_t end = pos + suffix_len;
      if ((end == volume.size() || volume[end] == ':') && IsKeskNasDomain(volume.substr(0, end))) {
        const std::string_view rest = end == volume.size() ? std::string_view() : volume.substr(end + 1);
        return {Error(), NasVolumeInfo{std::string(volume.substr(0, end)), NormalizeNasSubpath(rest)}};
      }
      from = end;
    }
  }

  const size_t colon = volume.find(':');
  const std::string_view host = volume.substr(0, colon);
  if (host.empty()) return {Error::kInvalidArgument, NasVolumeInfo{"", "/"}};
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : volume.substr(colon + 1);
  return {Error(), NasVolumeInfo{std::string(host), NormalizeNasSubpath(rest)}};
}

}  // namespace common
}  // namespace mirafs
