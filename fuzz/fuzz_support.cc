// The engine's start-up hook, the same for every target: quiet logging, then
// the target's own SetUp() when it has one.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirafs::fuzzing::QuietLogging();
  if (mirafs::fuzzing::SetUp != nullptr) mirafs::fuzzing::SetUp();
  return 0;
}
