// Runs `promtool check metrics` on a text. promtool exits 3 for lint
// findings (our exposition has no HELP lines by design) and 1 for text it
// cannot parse; only parse errors fail the check.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace mirafs {
namespace testing_support {

inline bool HavePromtool() { return access("/usr/bin/promtool", X_OK) == 0; }

// Empty when promtool accepts the text, else what it printed.
inline std::string PromtoolProblems(const std::string& text) {
  TempDir dir;
  const std::string input = (dir / "metrics.prom").string();
  const std::string output = (dir / "out").string();
  WriteFile(input, text);
  const std::string command = "/usr/bin/promtool check metrics < '" + input + "' > '" + output + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string printed = ss.str();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Lint lines name the metrics, and names such as "..._error_count" are
  // fine: only promtool's own failure texts count.
  if ((code == 0 || code == 3) && printed.find("error while linting") == std::string::npos &&
      printed.find("parsing error") == std::string::npos) {
    return "";
  }
  return "exit " + std::to_string(code) + ": " + printed;
}

}  // namespace testing_support
}  // namespace mirafs
