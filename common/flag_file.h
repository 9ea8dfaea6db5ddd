// The lines of a flag file, read the way the flags library reads them, and
// the loading of flag files that says which of their lines it could not
// apply and refuses flag files that name each other in a loop.
#pragma once

#include <cstddef>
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

// A line the flags library reads as a list of program names: it starts a
// section whose flag lines apply only when one of its names matches this
// program.
struct ProgramNameLine {
  int line = 0;      // its number in the file, from 1
  std::string text;  // the line as the library takes it
  bool names_this_program = false;  // the section it belongs to applies to this program
  int skipped = 0;  // flag lines of the section, which the library skips when it does not apply
};

// Lines of the file that the library reads as one (a "\r" further on in
// the file ends it), by their numbers.
struct JoinedLines {
  int first = 0;
  int last = 0;
};

// A flag file's text as the flags library reads it.
struct FlagFileLines {
  std::vector<FlagFileEntry> entries;  // the flag lines that apply to this program, in order
  std::vector<ProgramNameLine> program_name_lines;  // every program-name line, in order
  std::vector<JoinedLines> joined;  // in order; comments included
};

// The flag file text `text` as the flags library reads it for the program
// `program` (its argv[0]) or `short_name` (the part after the last "/"):
// the text ends at its first NUL byte; leading whitespace is skipped; a line
// ends at the next "\r" of the text, or at the next "\n" when no "\r"
// follows (so in a file that has a "\r" further on, "\n" alone does not end
// a line); blank lines and lines beginning with "#" say nothing; a line
// beginning with "-" is a flag; and any other line is a list of program
// names (globs, separated by single blanks) that starts a section whose
// flags apply only when one of them matches `program` or `short_name`
// (consecutive name lines, comments between them included, make one
// section). Line numbers count "\n", "\r\n" and a lone "\r" as line ends.
FlagFileLines ReadFlagFileLines(std::string_view text, std::string_view program, std::string_view short_name);

// ReadFlagFileLines(...).entries.
std::vector<FlagFileEntry> ReadFlagFileEntries(std::string_view text, std::string_view program,
                                               std::string_view short_name);

// What a pass over flag files found: the lines to say at WARNING, and
// whether the flags library may be given the files.
struct FlagFileReport {
  // One text for each line not applied: the file, the line and the reason
  // ("unknown command line flag 'x'", "illegal value 'v' for int32 flag
  // 'x'", "flag 'x' is missing its value", a program-name line not naming
  // this program and how many flag lines it keeps from it, lines read as
  // one), and each file whose read failed, outside text masked and bounded
  // for a log line.
  std::vector<std::string> warnings;
  // Empty when the flags library can be given the files; otherwise why not:
  // the files name each other in a loop (the library would read them
  // without end) or are nested deeper than kFlagFileDepth.
  std::string refusal;
};

// Applies the flag file at `path` line by line as the flags library would
// load it (the flag files and FLAGS_ variables it names followed in the
// library's order), for the program running. A file that cannot be
// opened, or a list of files that the library refuses, ends the pass
// quietly there: the flags library says so when it loads the file. A file
// that opens but whose read fails is said, and read as what came before the
// failure, as the library reads it. Runs before the program's threads start.
FlagFileReport ApplyFlagFileLines(const std::filesystem::path& path);

// Follows the flag files (and FLAGS_ variables) that the command line
// `argv` has the flags library load, as its parser would, without applying
// any flag. Says only what the library itself leaves unsaid: unknown flags,
// flags without values and program-name lines; an illegal value there ends
// the start in the library's parser. Runs before the command line is parsed.
FlagFileReport CheckCommandLineFlagFiles(int argc, const char* const* argv);

// How deep flag files naming flag files may be nested.
constexpr int kFlagFileDepth = 64;

// At most this many bytes of a flag file's line go into a log line.
constexpr size_t kLoggedFlagLineBytes = 256;

}  // namespace common
}  // namespace mirafs
