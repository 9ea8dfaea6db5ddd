// Entry of the mountwarden daemon.
#include <glog/logging.h>

#include "common/application/application.h"

#include "mountwarden/mountwarden_application.h"

namespace {

// Every thread that logs converts to local time. The zone is fixed here,
// before static objects of lower priority start threads (the counter
// library's sampler), so the logging threads only read it.
__attribute__((constructor(101))) void FixTimeZoneBeforeAnyThread() { mirafs::common::FixTimeZone(); }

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
