// The operation names of the FUSE protocol's request opcodes.
#pragma once

#include <cstdint>
#include <string>

namespace libferrule {

// Whether `opcode` is an operation of the FUSE protocol (1 to 52 except the
// unassigned 7 and 19, and CUSE_INIT 4096).
bool fuse_opcode_is_supported(uint32_t opcode);

// The operation's name as the protocol spells it without its prefix
// ("LOOKUP", "READ", "CUSE_INIT"); "UNKNOWN_<opcode>" for any other number.
// Never fails.
std::string fuse_opname_of(uint32_t opcode);

}  // namespace libferrule
