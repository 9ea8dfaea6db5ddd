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

// Fixes the process's time zone; to be called before any thread starts (the
// daemon's entry does it before static objects start theirs). With TZ unset
// the C library reads the zone file anew at every local-time conversion,
// writing shared state that threads logging at once race on; TZ naming that
// same file (":/etc/localtime") gives the same local time and is read once.
// A TZ already set is kept. Child processes inherit the setting.
void FixTimeZone();

// The version text shown by --version and logged at start.
std::string VersionText();

}  // namespace common
}  // namespace mirafs
