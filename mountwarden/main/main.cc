// Entry of the mountwarden daemon.
#include <glog/logging.h>

#include "common/application/application.h"

namespace {

// The bare application: flags, logging and the version banner.
class BareApplication : public mirafs::common::Application {
 public:
  mirafs::Error Run() override { return mirafs::Error(); }
};

}  // namespace

int main(int argc, char** argv) {
  BareApplication app;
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
