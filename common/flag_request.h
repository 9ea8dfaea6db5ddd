// Flag and version requests of the control socket.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "proto/base.h"

namespace mirafs {
namespace common {

using FlagLookup = std::function<bool(const char*, gflags::CommandLineFlagInfo*)>;
using FlagList = std::function<void(std::vector<gflags::CommandLineFlagInfo>*)>;
using FlagSetter = std::function<std::string(const char*, const char*)>;

std::string ProcessGetFlagRequest(const mirafs::proto::UDSMessage& request, const FlagLookup& lookup,
                                  const FlagList& list);
std::string ProcessSetFlagRequest(const mirafs::proto::UDSMessage& request, const FlagLookup& lookup,
                                  const FlagSetter& setter);
std::string ProcessGetVersionRequest(const mirafs::proto::UDSMessage& request);

// Flags that read files or end the process, and those that decide where the
// heartbeat sends its credentials; a set-flag request never changes them and
// answers as for a flag without a validator.
bool IsProtectedFlag(const std::string& name);

}  // namespace common
}  // namespace mirafs
