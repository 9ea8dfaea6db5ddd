// Fuzz target: mount-keeper metrics texts merged into one exposition.
// The input is split at NUL bytes: the first piece is the monitor's own
// text, every other one a keeper's. Checks that the merge never crashes and
// that its output is made of whole lines, each family typed at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/metrics/embedded_metrics/exposition_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  mirafs::embedded_metrics::ExpositionMerger merger;
  size_t pos = 0;
  int index = 0;
  while (pos <= input.size()) {
    size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view piece = input.substr(pos, end - pos);
    if (index == 0) {
      merger.AddOwn(piece);
    } else {
      merger.AddKeeper(piece, "k" + std::to_string(index));
    }
    ++index;
    pos = end + 1;
  }
  const std::string out = merger.Finish();
  if (!out.empty() && out.back() != '\n') std::abort();
  std::set<std::string> typed;
  size_t line_start = 0;
  while (line_start < out.size()) {
    const size_t line_end = out.find('\n', line_start);
    const std::string line = out.substr(line_start, line_end - line_start);
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      if (!typed.insert(name).second) std::abort();
    }
    line_start = line_end + 1;
  }
  return 0;
}
