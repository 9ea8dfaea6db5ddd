// Editing of the comma-separated option list of a mount description.
#pragma once

#include <string>

#include "proto/base.h"

namespace mirafs {
namespace common {

// Sets the option `opt_key` (with "=" and `opt_value` unless the value is
// empty) in mount_info.opts: the last option with that key is replaced, or the
// option is appended when the list has none. An empty key changes nothing; a
// key outside [a-zA-Z0-9_]+ is logged at ERROR and changes nothing.
void UpdateProtoMountOpts(mirafs::proto::MountInfo& mount_info, const std::string& opt_key,
                          const std::string& opt_value);

}  // namespace common
}  // namespace mirafs
