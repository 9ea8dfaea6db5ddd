/*
 * Thin readers over the flags library: a string flag's current value, and whether a flag has left
 * its default.
 */
#include "common/flag_util.h"

#include <gflags/gflags.h>

namespace mirafs {
namespace common {

std::string GetStringFlag(const char* name) {
  std::string value;
  if (!gflags::GetCommandLineOption(name, &value)) return std::string();
  return value;
}

bool isGflagSet(const char* name) {
  gflags::CommandLineFlagInfo info;
  if (!gflags::GetCommandLineFlagInfo(name, &info)) return false;
  return !info.is_default;
}

}  // namespace common
}  // namespace mirafs
