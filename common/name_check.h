// Checks of names that come from requests or files and end up in paths or
// script arguments.
#pragma once

#include <string>

namespace mirafs {
namespace common {

// [A-Za-z0-9][A-Za-z0-9_.-]{0,63}, and not "..".
bool IsValidInstanceName(const std::string& name);
// [A-Za-z0-9_-]+
bool IsValidDeployMode(const std::string& mode);

}  // namespace common
}  // namespace mirafs
