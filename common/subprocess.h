// Running a program to completion without a shell or a PATH search.
#pragma once

#include <cstddef>
#include <filesystem>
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
};

// Runs `path` (argument zero) with `args` after it, in the current
// environment and working directory, with standard output and error in one
// pipe, and waits for it without time limit. The child keeps the caller's
// standard input; every other descriptor above 2 is closed in it. It starts
// with an empty signal mask and every signal at its default action.
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args);

// Like RunCommand, but the program's standard output and error are appended to
// `log_path` (created with mode 0644 when missing) through a descriptor opened
// with O_APPEND; `output` stays empty unless the start fails, in which case it
// holds the failure text ("open log: <reason>" when the log cannot be opened).
CommandResult RunCommandToLog(const std::string& path, const std::vector<std::string>& args,
                              const std::filesystem::path& log_path);

// Cuts `log` to its last `max_lines` lines in process: the kept tail is
// written to "<log>_tmp", which then replaces the log by rename. A log that
// already has no more lines is left untouched. A final line without a line
// end counts as a line. kFileOperationError when the log cannot be read or the
// cut cannot be written (then the log is unchanged and no "_tmp" file is
// left); `detail` (when not null) receives the reason.
Error CutLogToLastLines(const std::filesystem::path& log, size_t max_lines,
                        std::string* detail = nullptr);

}  // namespace common
}  // namespace mirafs
