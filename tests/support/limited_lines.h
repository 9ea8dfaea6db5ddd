// Reads back, from a log's text, the lines of one kind that the log rule of
// base/log_limit.h keeps to a few per interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

namespace mirafs {
namespace testing_support {

// How many occurrences the lines of one kind stand for (one each, and those
// a line says were held back), and how many such lines there are. A line of
// its own holds `lead` + `shown`; a line that only counts those held back
// holds `lead` + "... (".
inline std::pair<uint64_t, size_t> CountedBy(const std::string& log, const std::string& lead,
                                             const std::string& shown) {
  static const std::regex held_back(" \\(([0-9]+) more like this since the last line\\)$");
  uint64_t counted = 0;
  size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool count_only = line.find(lead + "... (") != std::string::npos;
    const bool own = !count_only && line.find(lead + shown) != std::string::npos;
    if (!own && !count_only) continue;
    ++lines;
    std::smatch found;
    counted += (own ? 1 : 0) + (std::regex_search(line, found, held_back) ? std::stoull(found[1].str()) : 0);
  }
  return {counted, lines};
}

}  // namespace testing_support
}  // namespace mirafs
