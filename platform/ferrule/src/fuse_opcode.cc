/*
 * Maps FUSE request opcodes to their protocol names using a table indexed by opcode, with the
 * separate CUSE_INIT opcode checked first. An opcode counts as supported exactly when it has a
 * name.
 */
#include "ferrule/fuse_opcode.h"

#include <array>

namespace libferrule {

namespace {

constexpr uint32_t kCuseInit = 4096;

// Indexed by opcode; nullptr where the protocol assigns nothing.
constexpr std::array<const char*, 53> kNames = {
    nullptr,        "LOOKUP",      "FORGET",       "GETATTR",     "SETATTR",       "READLINK",
    "SYMLINK",      nullptr,       "MKNOD",        "MKDIR",       "UNLINK",        "RMDIR",
    "RENAME",       "LINK",        "OPEN",         "READ",        "WRITE",         "STATFS",
    "RELEASE",      nullptr,       "FSYNC",        "SETXATTR",    "GETXATTR",      "LISTXATTR",
    "REMOVEXATTR",  "FLUSH",       "INIT",         "OPENDIR",     "READDIR",       "RELEASEDIR",
    "FSYNCDIR",     "GETLK",       "SETLK",        "SETLKW",      "ACCESS",        "CREATE",
    "INTERRUPT",    "BMAP",        "DESTROY",      "IOCTL",       "POLL",          "NOTIFY_REPLY",
    "BATCH_FORGET", "FALLOCATE",   "READDIRPLUS",  "RENAME2",     "LSEEK",         "COPY_FILE_RANGE",
    "SETUPMAPPING", "REMOVEMAPPING", "SYNCFS",     "TMPFILE",     "STATX",
};

const char* NameOf(uint32_t opcode) {
  if (opcode == kCuseInit) return "CUSE_INIT";
  // Opcodes past the table (any value from 53 up, other than 4096) yield null, as do the table's
  // gaps at 0, 7 and 19.
  return opcode < kNames.size() ? kNames[opcode] : nullptr;
}

}  // namespace

bool fuse_opcode_is_supported(uint32_t opcode) { return NameOf(opcode) != nullptr; }

std::string fuse_opname_of(uint32_t opcode) {
  const char* name = NameOf(opcode);
  // Unnamed opcodes still get a distinct label, e.g. 7 gives "UNKNOWN_7".
  return name != nullptr ? std::string(name) : "UNKNOWN_" + std::to_string(opcode);
}

}  // namespace libferrule
