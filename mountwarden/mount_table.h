// Reading lines of the kernel's mount table (the format of /proc/mounts).
#pragma once

#include <string_view>

namespace mirafs {
namespace mountwarden {

struct MountFields {
  std::string_view source;
  std::string_view target;
  std::string_view type;
  std::string_view options;
};

// The first four fields separated by white space; false when the line has
// fewer. The views point into `line`.
bool SplitMountLine(std::string_view line, MountFields* out);

// The device name of a mount: the text after the first "devname=" in its
// options up to the next "," or the end, or its source when the options
// hold no "devname=".
std::string_view MountDeviceName(const MountFields& mount);

// The file-system subtype: the type after its last "." ("fuse.xyz" gives
// "xyz"); empty when the type has no ".".
std::string_view MountSubtype(const MountFields& mount);

// Whether the options, split at ",", hold an item equal to `item`.
bool MountOptionsHoldItem(std::string_view options, std::string_view item);

}  // namespace mountwarden
}  // namespace mirafs
