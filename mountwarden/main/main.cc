// Entry of the mountwarden daemon.
#include <glog/logging.h>

#include "mountwarden/mountwarden_application.h"

// No overview: the first line of code is unnumbered.
int main(int argc, char** argv) {
  mirafs::mountwarden::MountWardenApplication app;
  // Init takes the command line; if it fails, Run is never reached and the process exits with
  // status 1.
  mirafs::Error err = app.Init(argc, argv);
  if (!err.IsOk()) {
    LOG(ERROR) << "Failed to initialize mountwarden application, error:" << err;
    return 1;
  }
  // A non-OK result from Run also exits with status 1.
  err = app.Run();
  if (!err.IsOk()) {
    LOG(ERROR) << "mountwarden application run loop exited unexpectedly, error:" << err;
    return 1;
  }
  return 0;
}
