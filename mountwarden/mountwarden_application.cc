#include "mountwarden/mountwarden_application.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/file_lock.h"
#include "common/flag_file.h"
#include "common/flag_util.h"
#include "common/log_links.h"

namespace mirafs {
namespace mountwarden {

namespace {

const char* SignalText(int sig) {
  const char* text = strsignal(sig);
  return text != nullptr ? text : "Unknown signal";
}

// What the passes over the flag files found before logging started, said
// once it has: the lines not applied, and why the default flag file was not
// loaded.
common::FlagFileReport& FlagFileFindings() {
  static common::FlagFileReport findings;
  return findings;
}

// Says the findings: each line not applied at WARNING, then the refusal, if
// any, at ERROR. False when the files were refused, which ends the start.
bool SayFlagFileFindings() {
  for (const std::string& warning : FlagFileFindings().warnings) LOG(WARNING) << warning;
  FlagFileFindings().warnings.clear();
  if (FlagFileFindings().refusal.empty()) return true;
  LOG(ERROR) << FlagFileFindings().refusal;
  return false;
}

}  // namespace

void MountWardenApplication::SetDefaultFlags() {
  const std::filesystem::path log_dir = std::filesystem::path(FLAGS_common_log_dir) / "mountwarden";
  gflags::SetCommandLineOption("log_dir", log_dir.c_str());
  // Logs and script output are for the monitor's users only.
  if (!common::MakeDirWithMode(log_dir, 0750)) {
    std::cerr << "failed to create log_dir: " << log_dir << std::endl;
  }
  if (!common::isGflagSet("flagfile")) {
    const std::filesystem::path flagfile = std::filesystem::path(FLAGS_common_conf_dir) / "conf" / "quarn_global.conf";
    // Line by line first, so that each line the flags library would skip
    // without a word is said; then the library loads the file as it always
    // did (the same values, `flagfile` set, and its exit when the file
    // cannot be read), unless it would never come back from it.
    common::FlagFileReport report = common::ApplyFlagFileLines(flagfile);
    common::FlagFileReport& findings = FlagFileFindings();
    findings.warnings.insert(findings.warnings.end(), report.warnings.begin(), report.warnings.end());
    findings.refusal = std::move(report.refusal);
    if (findings.refusal.empty()) gflags::SetCommandLineOption("flagfile", flagfile.c_str());
  }
  if (!common::isGflagSet("common_work_dir")) {
    FLAGS_common_work_dir = FLAGS_common_conf_dir;
  }
}

Error MountWardenApplication::Init(int argc, char** argv) {
  // Descriptors 0 to 2 stay taken, so no socket or lock lands on them.
  common::EnsureStandardDescriptors();
  // A copy started beside a running monitor writes its lines before the
  // leader lock (the version banner) to files of its own, but leaves the log
  // links showing the running monitor's lines until it leads (Init).
  common::HoldLogLinks();
  // The flag files the command line names are followed before the flags
  // library parses it: a loop of them would take the library down. Logging
  // has not started, so the refusal goes to standard error.
  FlagFileFindings() = common::CheckCommandLineFlagFiles(argc, argv);
  if (!FlagFileFindings().refusal.empty()) {
    SayFlagFileFindings();
    return Error::kInvalidArgument;
  }
  Error err = common::Application::Init(argc, argv, &MountWardenApplication::SetDefaultFlags);
  if (!err.IsOk()) return err;
  // An obsolete or mistyped line leaves its flag as it was, and the daemon
  // starts with it; a loop of flag files ends the start.
  if (!SayFlagFileFindings()) return Error::kInvalidArgument;
  if (sigemptyset(&signal_set_) != 0 || sigaddset(&signal_set_, SIGUSR1) != 0 ||
      sigaddset(&signal_set_, SIGUSR2) != 0 || sigaddset(&signal_set_, SIGINT) != 0 ||
      sigaddset(&signal_set_, SIGTERM) != 0 || sigaddset(&signal_set_, SIGHUP) != 0) {
    LOG(ERROR) << "sigemptyset or sigaddset error, errno:" << std::strerror(errno);
    return Error::kSystemError;
  }
  int rc = pthread_sigmask(SIG_BLOCK, &signal_set_, nullptr);
  if (rc != 0) {
    LOG(ERROR) << "pthread_sigmask error, errno:" << std::strerror(rc);
    return Error::kSystemError;
  }
  return InitMountWarden();
}

Error MountWardenApplication::InitMountWarden() {
  MountWarden::Opts opts;
  monitor_ = std::make_unique<MountWarden>(std::move(opts));
  return monitor_->Init();
}

Error MountWardenApplication::Run() {
  while (true) {
    int sig = 0;
    int rc = sigwait(&signal_set_, &sig);
    if (rc == EINTR) continue;
    if (rc != 0) {
      LOG(ERROR) << "sigwait error, errno:" << std::strerror(rc);
      return Error::kSystemError;
    }
    if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM) {
      LOG(INFO) << "Stopping due to signal: " << SignalText(sig);
      return monitor_->StopAllServices();
    }
    LOG(ERROR) << "Caught unexpected signal: " << SignalText(sig) << ", ignored";
  }
}

Error MountWardenApplication::Finalize() {
  // The base has nothing to release and always succeeds.
  static_cast<void>(common::Application::Finalize());
  return Error();
}

}  // namespace mountwarden
}  // namespace mirafs
