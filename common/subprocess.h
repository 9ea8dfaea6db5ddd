// Running a program to completion without a shell or a PATH search.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace mirafs {
namespace common {

// At most this many bytes of output are kept: the last ones.
constexpr size_t kCommandOutputLimit = 65536;

struct CommandResult {
  // The exit status; 128 plus the signal number when a signal ended the
  // program; -1 when it could not be started or waited for.
  int exit_code = -1;
  // The last kCommandOutputLimit bytes of standard output and error together,
  // starting at a UTF-8 character boundary after a cut; on a failure before
  // the start, the failure text.
  std::string output;
  // Whether bytes were dropped from the front of `output`.
  bool output_truncated = false;
  // Whether the program's process group was killed because it ran past its
  // time limit (`exit_code` then tells how the program ended).
  bool timed_out = false;
  // Whether the run was ended (or never started) because its canceller was
  // cancelled.
  bool cancelled = false;
};

// Ends commands from another thread, for a shutdown. Once cancelled it stays
// cancelled: commands running with it are ended and later ones never start.
// Threads: Cancel and the runs that use it may be called on any threads.
class CommandCanceller {
 public:
  void Cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;  // guarded by mu_
};

// Limits of a command run through RunCommandToLog.
struct CommandLimits {
  // After this long the program's process group gets SIGKILL; zero or less is
  // no limit.
  std::chrono::milliseconds time_limit{0};
  // When cancelled, the process group gets SIGTERM, and SIGKILL after
  // `term_grace`. Not owned; may be null.
  const CommandCanceller* canceller = nullptr;
  std::chrono::milliseconds term_grace{2000};
};

// Runs `path` (argument zero) with `args` after it, in the current
// environment and working directory, with standard output and error in one
// pipe, and waits for it without time limit. The child keeps the caller's
// standard input; every other descriptor above 2 is closed in it. It starts
// with an empty signal mask and every signal at its default action.
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args);

// Like RunCommand, but the program's standard output and error are appended to
// `log_path` (created with mode 0644 when missing; a symbolic link there is
// refused) through a descriptor opened with O_APPEND; `output` stays empty
// unless the start fails, in which case it holds the failure text ("open log:
// <reason>" when the log cannot be opened). With a time limit or a canceller
// the program runs in a process group of its own, which `limits` may end (see
// CommandLimits); without, it stays in the caller's group and is waited for
// without polling.
CommandResult RunCommandToLog(const std::string& path, const std::vector<std::string>& args,
                              const std::filesystem::path& log_path, const CommandLimits& limits = {});

// Like RunCommandToLog, with standard output and error on `out_fd` (the
// caller's descriptor, left open), for example an in-memory file.
CommandResult RunCommandToDescriptor(const std::string& path, const std::vector<std::string>& args, int out_fd,
                                     const CommandLimits& limits = {});

// Cuts `log` to its last `max_lines` lines in process: the kept tail is
// written to "<log>_tmp", which then replaces the log by rename. A log that
// already has no more lines is left untouched. A final line without a line
// end counts as a line. A symbolic link at `log` is not followed (an error).
// kFileOperationError when the log cannot be read or the
// cut cannot be written (then the log is unchanged and no "_tmp" file is
// left); `detail` (when not null) receives the reason.
Error CutLogToLastLines(const std::filesystem::path& log, size_t max_lines,
                        std::string* detail = nullptr);

}  // namespace common
}  // namespace mirafs
