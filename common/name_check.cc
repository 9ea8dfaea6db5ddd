/*
 * Character checks for instance names and deploy modes. IsAlnum compares ASCII ranges directly, so
 * the locale never changes what is accepted.
 */
#include "common/name_check.h"

namespace mirafs {
namespace common {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsValidInstanceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Position 0 must be a letter or digit; later positions may also be '_', '.' or '-'. So "a.b"
    // passes and ".a" or "-a" fails.
    if (!IsAlnum(c) && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

bool IsValidDeployMode(const std::string& mode) {
  if (mode.empty()) return false;
  for (char c : mode) {
    if (!IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace common
}  // namespace mirafs
