// GoogleTest matchers for the program's own types, so a failed check prints
// the value that was wrong instead of two booleans.
#pragma once

#include <gmock/gmock.h>

#include "common/error.h"

namespace mirafs {
namespace testing_support {

// Matches a successful Error; a failure prints the error's message.
MATCHER(IsOk, "is a successful Error") {
  if (arg.IsOk()) return true;
  *result_listener << "which failed with \"" << arg.Message() << "\"";
  return false;
}

// Matches an Error equal to `expected`, printing both messages otherwise.
MATCHER_P(IsError, expected, "is the Error \"" + ::mirafs::Error(expected).Message() + "\"") {
  if (arg == expected) return true;
  *result_listener << "which is \"" << arg.Message() << "\"";
  return false;
}

}  // namespace testing_support
}  // namespace mirafs
