/*
 * Reads deployment facts from flags, mount options and volume names. The persist folder comes from
 * a mount's "persist_dir=" option, else from common_work_dir. A NAS volume is split by first
 * looking for a whole service domain, checked by IsKeskNasDomain, and only then cutting at the
 * first ":".
 */
#include "common/deploy_util.h"

#include "common/flag_util.h"

namespace mirafs {
namespace common {

namespace {

// Found as a plain substring of the option string; its length without the closing NUL is sizeof
// minus 1, that is 12.
const char kPersistOptionKey[] = "persist_dir=";

// Gives every subpath a leading "/": "" becomes "/", "a/b" becomes "/a/b", and "/a" stays as it
// is.
std::string NormalizeNasSubpath(std::string_view text) {
  if (text.empty()) return "/";
  if (text.front() == '/') return std::string(text);
  return "/" + std::string(text);
}

}  // namespace

std::filesystem::path GetPersistDir() {
  return std::filesystem::path(GetStringFlag("common_work_dir")) / "shm";
}

std::filesystem::path GetPersistDir(const mirafs::proto::MountInfo& mount_info) {
  const std::string& opts = mount_info.opts();
  const size_t key = opts.find(kPersistOptionKey);
  if (key == std::string::npos) return GetPersistDir();
  // Example: opts "rw,persist_dir=/data/p,ro" finds the key at 3, so the value starts at 15 and
  // stops before the "," at 22, giving "/data/p".
  const size_t begin = key + sizeof(kPersistOptionKey) - 1;
  const size_t end = opts.find(',', begin);
  const std::string value = opts.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // Nothing here opens the folder: the value is handed on as it stands.
  return std::filesystem::path(value);
}

bool IsKeskNasDomain(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  if (host.find('/') != std::string_view::npos) return false;
  if (host.find("..") != std::string_view::npos) return false;
  const size_t suffix_len = kKeskNasDomainSuffix.size();
  if (host.size() < suffix_len || host.substr(host.size() - suffix_len) != kKeskNasDomainSuffix) return false;
  const std::string_view labels = host.substr(0, host.size() - suffix_len);
  const size_t last_dot = labels.rfind('.');
  // At least one dot must split the part before the suffix: "fs1.zone" passes, while "fs1" alone
  // fails.
  return last_dot != std::string_view::npos && last_dot != 0 && last_dot != labels.size() - 1;
}

std::pair<Error, NasVolumeInfo> ParseNasVolumeInfo(std::string_view volume) {
  if (volume.empty()) return {Error::kInvalidArgument, NasVolumeInfo{"", "/"}};

  const size_t suffix_len = kKeskNasDomainSuffix.size();
  if (volume.size() >= suffix_len) {
    size_t from = 0;
    // Each occurrence of the suffix is tried in turn. One counts only when it ends the volume or
    // is followed by ":", and everything before it forms a valid domain. Example: "a.b" plus the
    // suffix plus ":/x" ends the suffix at 17, where ":" follows, so the domain is "a.b" plus the
    // suffix and the subpath is "/x".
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

  // Fallback: "host:/p" gives host "host" and subpath "/p", and "host" without ":" gives subpath
  // "/". ":/p" has an empty host and is rejected.
  const size_t colon = volume.find(':');
  const std::string_view host = volume.substr(0, colon);
  if (host.empty()) return {Error::kInvalidArgument, NasVolumeInfo{"", "/"}};
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : volume.substr(colon + 1);
  return {Error(), NasVolumeInfo{std::string(host), NormalizeNasSubpath(rest)}};
}

}  // namespace common
}  // namespace mirafs
