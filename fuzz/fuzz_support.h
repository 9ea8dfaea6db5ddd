// Shared set-up of the libFuzzer targets: quiet logging that can still be
// inspected, a scratch folder for parsers that read files, and a check that
// stops the run with a message when a property does not hold.
#pragma once

#include <glog/logging.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirafs {
namespace fuzzing {

// Stops the run (libFuzzer keeps the input as a crash) when `ok` is false.
inline void Require(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Keeps the text of the log lines written between Start() and Take(), so a
// target can check what a parser logs. Lines are formatted but never printed;
// outside those calls they are dropped.
class LogCapture : public google::LogSink {
 public:
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
            size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (capturing_) lines_.emplace_back(message, length);
  }
  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    capturing_ = true;
    lines_.clear();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    capturing_ = false;
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mu_;
  bool capturing_ = false;          // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_
};

// Logging on, but written nowhere: no files, nothing on stderr below FATAL
// (parsers log every refusal, and printing them would slow the run tenfold).
// Returns the capture that sees every line.
inline LogCapture& QuietLogging() {
  static LogCapture* capture = [] {
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("mw_fuzz");
    for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR, google::GLOG_FATAL}) {
      google::SetLogDestination(s, "");  // an empty name turns the file off
    }
    auto* sink = new LogCapture();  // lives until exit
    google::AddLogSink(sink);
    return sink;
  }();
  return *capture;
}

// A scratch folder for the whole run, in memory when /dev/shm is there. It is
// left behind when the process is killed; a normal exit removes it.
inline const std::filesystem::path& ScratchDir() {
  // Never destroyed, so the removal at exit still has the path.
  static const std::filesystem::path* dir = [] {
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/mwfuzzXXXXXX" : "/tmp/mwfuzzXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return made;
  }();
  return *dir;
}

// Every target starts with QuietLogging() (fuzz_support.cc holds the engine's
// start-up hook); a target that needs more set-up defines this function.
void SetUp() __attribute__((weak));

// Writes `content` to `file` whole (creating parent folders).
inline void WriteFile(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  Require(static_cast<bool>(out), "scratch file written", file.string());
}

}  // namespace fuzzing
}  // namespace mirafs
