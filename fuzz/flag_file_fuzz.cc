// Fuzzes the reading of a flag file's lines: it must never crash, every
// entry it gives stands on a line of the text, in order, and its name holds
// no "=" and no line end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/flag_file.h"
#include "fuzz_support.h"

using mirafs::fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = mirafs::common::ReadFlagFileEntries(text, "/usr/sbin/mountwarden", "mountwarden");
  int lines = 1;
  for (char c : text) lines += c == '\n' || c == '\r';
  int last = 0;
  for (const auto& entry : entries) {
    Require(entry.line > last && entry.line <= lines, "an entry stands on a later line of the text");
    Require(entry.name.find_first_of("=\r\n") == std::string_view::npos, "a name holds no \"=\" or line end");
    Require(!entry.value || entry.value->find_first_of("\r\n") == std::string_view::npos,
            "a value holds no line end");
    last = entry.line;
  }
  return 0;
}
