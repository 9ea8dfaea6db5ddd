// The mountwarden process: flags and defaults, signal handling, the monitor.
#pragma once

#include <signal.h>

#include <memory>

#include "common/application/application.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

class MountWardenApplication : public common::Application {
 public:
  ~MountWardenApplication() override {}

  Error Init(int argc, char** argv) override;
  Error Run() override;
  Error Finalize() override;

  // Log folder, default flag file and default work folder; runs after the
  // command line is parsed and before logging starts.
  static void SetDefaultFlags();
  Error InitMountWarden();

 private:
  sigset_t signal_set_;
  std::unique_ptr<MountWarden> monitor_;
};

}  // namespace mountwarden
}  // namespace mirafs
