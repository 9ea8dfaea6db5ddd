// Fuzzes the reading of a flag file's lines: it must never crash; every
// flag line, program-name line and run of lines read as one stands on a line
// of the text, in order; a name holds no "=" and no "\r"; a section naming
// this program skips nothing; and the two flags of this target end with the
// values the flags library itself gives them from the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gflags/gflags.h>

#include "common/flag_file.h"
#include "fuzz_support.h"

DEFINE_string(fz_a, "", "a flag this target sets from flag file text");
DEFINE_string(fz_b, "", "another flag this target sets from flag file text");

namespace {

using mirafs::common::FlagFileEntry;
using mirafs::common::FlagFileLines;
using mirafs::fuzzing::Require;

constexpr std::string_view kProgram = "/usr/sbin/mountwarden";
constexpr std::string_view kShortName = "mountwarden";

void CheckLines(std::string_view text, const FlagFileLines& read) {
  int lines = 1;
  for (char c : text) lines += c == '\n' || c == '\r';
  int last = 0;
  for (const FlagFileEntry& entry : read.entries) {
    Require(entry.line > last && entry.line <= lines, "an entry stands on a later line of the text");
    Require(entry.name.find_first_of("=\r") == std::string::npos, "a name holds no \"=\" or \"\\r\"");
    Require(!entry.value || entry.value->find('\r') == std::string::npos, "a value holds no \"\\r\"");
    last = entry.line;
  }
  last = 0;
  for (const auto& line : read.program_name_lines) {
    Require(line.line > last && line.line <= lines, "a program-name line stands on a later line of the text");
    Require(!line.text.empty() && line.text[0] != '-' && line.text[0] != '#', "a program-name line is no flag");
    Require(!line.names_this_program || line.skipped == 0, "a section naming this program skips nothing");
    last = line.line;
  }
  last = 0;
  for (const auto& joined : read.joined) {
    Require(joined.first > last && joined.first < joined.last && joined.last <= lines,
            "lines read as one stand in order");
    last = joined.last;
  }
}

// The value the last flag line naming `flag` gives it, as ReadFlagFileLines
// read the text.
std::optional<std::string> LastValue(const FlagFileLines& read, const std::string& flag) {
  std::optional<std::string> value;
  for (const FlagFileEntry& entry : read.entries) {
    gflags::CommandLineFlagInfo info;
    if (entry.value && gflags::GetCommandLineFlagInfo(entry.name.c_str(), &info) && info.name == flag) {
      value = entry.value;
    }
  }
  return value;
}

// Text that makes the library read files or the environment, print help or
// completions and end the process, or end it on a malformed list of flags
// it may leave undefined, is left out of the comparison (the library reads
// "-" in a flag's name as "_").
bool LeftOut(std::string_view text) {
  std::string words(text);
  std::replace(words.begin(), words.end(), '-', '_');
  for (std::string_view word : {"flagfile", "fromenv", "help", "version", "tab_completion", "undefok"}) {
    if (words.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FlagFileLines read = mirafs::common::ReadFlagFileLines(text, kProgram, kShortName);
  CheckLines(text, read);
  if (LeftOut(text)) return 0;
  // The library matches sections against the running program's names.
  const FlagFileLines as_running = mirafs::common::ReadFlagFileLines(text, gflags::ProgramInvocationName(),
                                                                     gflags::ProgramInvocationShortName());
  gflags::FlagSaver saver;
  // A value a flag refuses makes the library put every flag back.
  if (!gflags::ReadFlagsFromString(std::string(text), nullptr, false)) return 0;
  for (const std::string flag : {"fz_a", "fz_b"}) {
    const std::optional<std::string> expected = LastValue(as_running, flag);
    const std::string actual = gflags::GetCommandLineFlagInfoOrDie(flag.c_str()).current_value;
    Require(actual == expected.value_or(""), "the library gives the flag the value read", flag);
  }
  return 0;
}
