// Runs a command line that a test built itself and returns what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace mirafs {
namespace testing_support {

// Standard output of `command`; `status` (when not null) gets pclose's result.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int rc = pclose(f);
  if (status != nullptr) *status = rc;
  return out;
}

}  // namespace testing_support
}  // namespace mirafs
