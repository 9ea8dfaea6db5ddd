// Entry of the mountwarden daemon.
#include <time.h>

#include <glog/logging.h>

#include "mountwarden/mountwarden_application.h"

namespace {

// The C library reads the time zone on a thread's first local-time
// conversion and keeps it in shared state without a lock that race detectors
// see; every thread that logs converts. Reading it here, before static
// objects of lower priority start threads (the counter library's sampler),
// leaves the logging threads only readers.
__attribute__((constructor(101))) void ReadTimeZoneBeforeAnyThread() { tzset(); }

}  // namespace

int main(int argc, char** argv) {
  mirafs::mountwarden::MountWardenApplication app;
  mirafs::Error err = app.Init(argc, argv);
  if (!err.IsOk()) {
    LOG(ERROR) << "Failed to initialize mountwarden application, error:" << err;
    return 1;
  }
  err = app.Run();
  if (!err.IsOk()) {
    LOG(ERROR) << "mountwarden application run loop exited unexpectedly, error:" << err;
    return 1;
  }
  return 0;
}
