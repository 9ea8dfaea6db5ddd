// The Varlok configuration that a daemon receives in the environment variable
// VARLOK_CFG. The text is read once, when it is first needed, and kept for the
// life of the process: later changes of the environment are not seen.
#pragma once

#include "common/error.h"

namespace mirafs {
namespace common {

// OK when VARLOK_CFG held a non-empty text at first use, else
// Error::kVarlokUnavailable.
Error VarlokIsAvailable();

// Whether VARLOK_CFG held a non-empty text at first use.
bool IsVarlokAvailable();

}  // namespace common
}  // namespace mirafs
