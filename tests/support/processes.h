// Finds live processes by their command lines (/proc/<pid>/cmdline) or their
// environments (/proc/<pid>/environ), for tests that check what a script
// started or left running.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace mirafs {
namespace testing_support {

// The file's content; what could be read when the file goes away meanwhile (a
// process that ends while its /proc entry is read).
inline std::string FileText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The live processes one of whose entries in /proc/<pid>/<list> (NUL
// separated: "cmdline" for the arguments, "environ" for the environment the
// process started with) satisfies `match`. An ended process not yet waited
// for has neither, so it is never found.
template <typename Match>
std::vector<pid_t> ProcessesWhere(Match match, const char* list = "cmdline") {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string entries = FileText(entry.path().string() + "/" + list);
    size_t start = 0;
    while (start < entries.size()) {
      const size_t end = entries.find('\0', start);
      if (match(entries.substr(start, end - start))) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return found;
}

// The live processes that hold `word` as one argument.
inline std::vector<pid_t> ProcessesWith(const std::string& word) {
  return ProcessesWhere([&word](const std::string& arg) { return arg == word; });
}

// The live processes with an argument that contains `text`.
inline std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  return ProcessesWhere([&text](const std::string& arg) { return arg.find(text) != std::string::npos; });
}

// The live processes whose environment holds `variable` (NAME=VALUE); a
// process inherits it from the one that started it, also before it runs a
// program of its own.
inline std::vector<pid_t> ProcessesInheriting(const std::string& variable) {
  return ProcessesWhere([&variable](const std::string& entry) { return entry == variable; }, "environ");
}

}  // namespace testing_support
}  // namespace mirafs
