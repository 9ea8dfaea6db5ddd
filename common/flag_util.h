// Flag reads that are safe while a set-flag request may change the flag.
#pragma once

#include <string>

namespace mirafs {
namespace common {

// The current value of a string flag, read under the flag library's lock
// (a set-flag request may replace a string flag at any time on another
// thread). Empty when there is no such flag.
std::string GetStringFlag(const char* name);

// True when the flag exists and is not at its default (set on the command
// line, in a flag file or by a set-flag request).
bool isGflagSet(const char* name);

}  // namespace common
}  // namespace mirafs
