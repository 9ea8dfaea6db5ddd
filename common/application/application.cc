#include "common/application/application.h"

#include <csignal>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/constants.h"
#include "common/version.h"

namespace mirafs {
namespace common {

std::string VersionText() {
  return "\n- release version : " + kReleaseVersion + "\n- git commit id : " + kVcsVersion +
         "\n- build time : " + kBuildTime + "\n- builder name: " + kBuilderName + "\n";
}

Error Application::Init(int argc, char** argv) { return Init(argc, argv, std::function<void()>()); }

Error Application::Init(int argc, char** argv, std::function<void()>&& callback) {
  gflags::SetUsageMessage(std::string(argv[0]) + " [FLAGS]...");
  const std::string version = VersionText();
  gflags::SetVersionString(version);

  // Every line reaches its log file as it is logged: the logging library
  // would otherwise hold INFO lines for up to logbufsecs, and a quiet daemon
  // would keep its last lines (or half a line) in memory, lost to a SIGKILL.
  // A command line may still ask for buffering.
  gflags::SetCommandLineOptionWithMode("logbuflevel", "-1", gflags::SET_FLAGS_DEFAULT);

  int count = argc;
  char** args = argv;
  gflags::ParseCommandLineFlags(&count, &args, true);

  if (callback) {
    callback();
  }

  google::InitGoogleLogging(argv[0]);
  google::InstallFailureSignalHandler();

  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    LOG(ERROR) << "Failed to ignore SIGPIPE";
  }
  if (count != 1) {
    LOG(ERROR) << "No extra argument is expected, ignore it";
  }
  LOG(INFO) << version;
  return Error();
}

Error Application::Finalize() { return Error(); }

}  // namespace common
}  // namespace mirafs
