// The frame of the product's daemons: Init with the command line, Run for the
// main loop, Finalize.
#pragma once

#include <functional>

#include "common/error.h"

namespace mirafs {
namespace common {

class Application {
 public:
  virtual ~Application() {}

  // Calls the three-argument form with no hook.
  virtual Error Init(int argc, char** argv);
  // Usage and version texts, flags (parsed ones are removed), the hook, logging
  // with the failure signal handler, SIGPIPE ignored, the version banner.
  // Log lines are not buffered (unless --logbuflevel says otherwise).
  virtual Error Init(int argc, char** argv, std::function<void()>&& callback);
  virtual Error Run() = 0;
  virtual Error Finalize();
};

// The version text shown by --version and logged at start.
std::string VersionText();

}  // namespace common
}  // namespace mirafs
