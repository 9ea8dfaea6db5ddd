// The lines of a flag file, read the way the flags library reads them, and
// the loading of a flag file that says which of its lines it could not apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirafs {
namespace common {

// One flag line of a flag file.
struct FlagFileEntry {
  int line = 0;                      // its number in the file, from 1
  std::string name;                  // after "-" or "--", up to "="
  std::optional<std::string> value;  // after "=" (to the line's end); none without "="
};

// The flag lines of the flag file text `text` that apply to this program,
// in order. As the flags library reads a flag file: leading whitespace is
// skipped, blank lines and lines beginning with "#" say nothing, a line
// beginning with "-" is a flag, and any other line is a list of program
// names (globs, separated by blanks) that starts a section whose flags apply
// only when one of them matches `program` or `short_name`. Lines end at
// "\n", "\r\n" or "\r".
std::vector<FlagFileEntry> ReadFlagFileEntries(std::string_view text, std::string_view program,
                                               std::string_view short_name);

// Applies the flag file at `path` line by line (the flag files it names
// included, at most kFlagFileDepth deep), and returns one text for each line
// that is not applied: the file, the line and the reason ("unknown command
// line flag 'x'", "illegal value 'v' for int32 flag 'x'", "flag 'x' is
// missing its value"), the value masked and bounded for a log line. A file
// that cannot be read gives nothing here: the flags library says so when it
// loads the file. Runs before the program's threads start.
std::vector<std::string> ApplyFlagFileLines(const std::filesystem::path& path);

// How deep flag files naming flag files are followed.
constexpr int kFlagFileDepth = 8;

}  // namespace common
}  // namespace mirafs
