#include "common/flag_file.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <utility>

#include <gflags/gflags.h>

#include "common/log_mask.h"

namespace mirafs {
namespace common {

namespace {

// The C locale's isspace, which the flags library skips before a line.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether one of the globs of `line` (separated by single blanks) names this
// program, by its whole name or the part after its last "/".
bool NamesThisProgram(std::string_view line, std::string_view program, std::string_view short_name) {
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string glob(line.substr(start, end - start));
    for (std::string_view name : {program, short_name}) {
      const std::string text(name);
      if (glob == text || fnmatch(glob.c_str(), text.c_str(), FNM_PATHNAME) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

// The number of the line at each position of a text, asked at positions
// that never go back: "\n", "\r\n" and a lone "\r" each end a line.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  int At(size_t pos) {
    for (; counted_ < pos; ++counted_) {
      const char c = text_[counted_];
      const bool crlf = c == '\r' && counted_ + 1 < text_.size() && text_[counted_ + 1] == '\n';
      if (c == '\n' || (c == '\r' && !crlf)) ++line_;
    }
    return line_;
  }

 private:
  std::string_view text_;
  size_t counted_ = 0;
  int line_ = 1;
};

// The program-name sections of a flag file, as the flags library keeps
// them: consecutive name lines make one section, which applies when one of
// them names this program; flag lines before the first section apply.
class Sections {
 public:
  explicit Sections(std::vector<ProgramNameLine>* lines) : lines_(lines) {}

  // A name line; `names_this_program` whether it names this program. The
  // library stops matching once a line of the section has.
  void NameLine(int number, std::string_view text, bool names_this_program) {
    if (!in_names_) {
      Close();
      in_names_ = true;
      applies_ = false;
      skipped_ = 0;
    }
    applies_ = applies_ || names_this_program;
    lines_->push_back(ProgramNameLine{number, std::string(text), false, 0});
  }
  // Whether a name line still needs matching.
  bool Matching() const { return !(in_names_ && applies_); }

  // A flag line; whether it applies to this program.
  bool FlagLine() {
    in_names_ = false;
    if (!applies_) ++skipped_;
    return applies_;
  }

  // The name lines of the last section learn what became of it.
  void Close() {
    for (; first_open_ < lines_->size(); ++first_open_) {
      (*lines_)[first_open_].names_this_program = applies_;
      (*lines_)[first_open_].skipped = applies_ ? 0 : skipped_;
    }
  }

 private:
  std::vector<ProgramNameLine>* lines_;
  bool in_names_ = false;
  bool applies_ = true;
  int skipped_ = 0;
  size_t first_open_ = 0;  // the first name line whose section is still open
};

FlagFileEntry EntryOf(std::string_view line, int number) {
  std::string_view name_and_value = line.substr(line.size() > 1 && line[1] == '-' ? 2 : 1);
  FlagFileEntry entry;
  entry.line = number;
  const size_t equals = name_and_value.find('=');
  entry.name = std::string(name_and_value.substr(0, equals));
  if (equals != std::string_view::npos) entry.value = std::string(name_and_value.substr(equals + 1));
  return entry;
}

// The flag, its type and the value a flag line gives it, as the flags
// library splits the line: "--x" gives a bool flag x the value "1", "--nox"
// (with or without a value) the value "0".
struct Assignment {
  std::string name;  // as written, "no" taken off
  std::string flag;  // the flag's own name
  std::string type;  // empty: no such flag
  std::optional<std::string> value;
};

Assignment Resolve(const std::string& name, const std::optional<std::string>& value) {
  Assignment out{name, "", "", value};
  gflags::CommandLineFlagInfo info;
  if (gflags::GetCommandLineFlagInfo(name.c_str(), &info)) {
    out.type = info.type;
  } else if (name.compare(0, 2, "no") == 0 && gflags::GetCommandLineFlagInfo(name.c_str() + 2, &info) &&
             info.type == "bool") {
    out.name = name.substr(2);
    out.type = info.type;
    out.value = "0";
  }
  out.flag = info.name;
  if (out.type == "bool" && !out.value) out.value = "1";
  return out;
}

// The flags whose values the library loads at once: files, and FLAGS_
// variables of the environment.
bool LoadsFlags(const std::string& flag) { return flag == "flagfile" || flag == "fromenv" || flag == "tryfromenv"; }

// Splits a comma-separated list as the flags library does; false when the
// library refuses it (an empty entry, or one beginning with "-"), which ends
// the process.
bool SplitList(const std::string& list, std::vector<std::string>* items) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end == start || list[start] == '-') return false;
    items->push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// `text` in double quotes, bounded and escaped for a log line.
std::string QuotedForLog(std::string_view text) {
  std::ostringstream out;
  out << std::quoted(BoundedForLog(text));
  return out.str();
}

// A file or FLAGS_ variable being read.
struct Source {
  std::string id;     // "file <device>:<inode>" or "variable <name>"
  std::string shown;  // how a log line names it
  int line = 0;       // a file's line being applied; 0 for a variable
};

// How the opening of a flag file went.
enum class Opened { kText, kNotRegular, kFailed };

// Reads the regular file at `path` into `*text` with its identity. A file
// of another kind (a pipe the flags library reads once, a folder it reads as
// empty) is left unread, so the library still finds what it holds. Opening
// never waits for a pipe's writer. A read that fails ends the text there,
// as the library ends it, with the error in `*read_error` (else 0).
Opened OpenFlagFile(const std::string& path, std::string* id, std::string* text, int* read_error) {
  *read_error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Opened::kFailed;
  struct stat st {};
  Opened result = Opened::kNotRegular;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    *id = "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    result = Opened::kText;
    char buffer[65536];
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *read_error = errno;
      if (n <= 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return result;
}

// Follows flag files and FLAGS_ variables in the order the flags library
// loads them, and either applies each other flag it finds or only says the
// lines the library would skip. Stops where the library would end the
// process, and where the library would never come back: a file or variable
// that is read again while it is being read, or nesting past
// kFlagFileDepth. Used on one thread, before the program's threads start.
class FlagFileWalk {
 public:
  FlagFileWalk(std::string program, bool apply) : program_(std::move(program)), apply_(apply) {
    const size_t slash = program_.rfind('/');
    short_name_ = slash == std::string::npos ? program_ : program_.substr(slash + 1);
  }

  // One flag with its value, `flag` the flag's own name, as the library
  // sets it.
  void Option(const std::string& flag, const std::string& value) {
    if (flag == "flagfile") {
      EachOf(value, &FlagFileWalk::File);
    } else if (flag == "fromenv" || flag == "tryfromenv") {
      EachOf(value, &FlagFileWalk::Variable);
    }
  }

  bool ended() const { return ended_; }
  FlagFileReport Take() { return std::move(report_); }

 private:
  // `step` for each item of a comma-separated list, in order, as the library
  // takes the list.
  void EachOf(const std::string& list, void (FlagFileWalk::*step)(const std::string&)) {
    std::vector<std::string> items;
    if (!SplitList(list, &items)) {
      ended_ = true;
      return;
    }
    for (const std::string& item : items) {
      (this->*step)(item);
      if (ended_) return;
    }
  }

  void File(const std::string& path) {
    Source source{"", QuotedForLog(path), 0};
    std::string text;
    int read_error = 0;
    const Opened opened = OpenFlagFile(path, &source.id, &text, &read_error);
    // The library ends the process at a file it cannot open, and reads one
    // whose read fails as what came before the failure.
    if (opened == Opened::kFailed) ended_ = true;
    if (read_error != 0) {
      report_.warnings.push_back("Flag file " + source.shown + " could not be read: " + std::strerror(read_error) +
                                 "; only the " + std::to_string(text.size()) + " bytes before the failure are read");
    }
    if (opened != Opened::kText || !Enter(std::move(source))) return;
    const FlagFileLines lines = ReadFlagFileLines(text, program_, short_name_);
    const std::vector<std::pair<int, std::string>> notes = Notes(lines);
    size_t note = 0;
    for (const FlagFileEntry& entry : lines.entries) {
      for (; note < notes.size() && notes[note].first <= entry.line; ++note) Warn(notes[note].first, notes[note].second);
      chain_.back().line = entry.line;
      Line(entry);
      if (ended_) break;
    }
    for (; !ended_ && note < notes.size(); ++note) Warn(notes[note].first, notes[note].second);
    chain_.pop_back();
  }

  // What is said of a file's lines besides its flag lines, by line.
  static std::vector<std::pair<int, std::string>> Notes(const FlagFileLines& lines) {
    std::vector<std::pair<int, std::string>> notes;
    for (const JoinedLines& joined : lines.joined) {
      notes.emplace_back(joined.first, "lines " + std::to_string(joined.first) + " to " + std::to_string(joined.last) +
                                           " are read as one line, which a \"\\r\" further on in the file ends");
    }
    for (const ProgramNameLine& line : lines.program_name_lines) {
      if (line.names_this_program) continue;
      notes.emplace_back(line.line, "'" + BoundedForLog(line.text, kLoggedFlagLineBytes) +
                                        "' is read as a program-name line not naming this program, flag lines "
                                        "skipped after it: " +
                                        std::to_string(line.skipped));
    }
    std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return notes;
  }

  // The FLAGS_ variable of one flag the list names; only those of the flags
  // that load flags lead anywhere.
  void Variable(const std::string& name) {
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info) || !LoadsFlags(info.name)) return;
    const std::string variable = "FLAGS_" + name;
    const char* value = std::getenv(variable.c_str());
    // The library refuses these two values itself.
    if (value == nullptr || std::string_view(value) == "fromenv" || std::string_view(value) == "tryfromenv") return;
    if (!Enter(Source{"variable " + variable, "environment variable " + BoundedForLog(variable), 0})) return;
    Option(info.name, value);
    chain_.pop_back();
  }

  // Takes `source` on as the innermost one being read; false (and the pass
  // ended) when that would never end.
  bool Enter(Source source) {
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (chain_[i].id == source.id) {
        Refuse("Flag file loop, which the flags library would read without end: " + Chain(i) + source.shown);
        return false;
      }
    }
    if (chain_.size() >= static_cast<size_t>(kFlagFileDepth)) {
      Refuse("Flag files nested more than " + std::to_string(kFlagFileDepth) + " deep, from " + Shown(chain_.front()) +
             " to " + source.shown + ", not loaded");
      return false;
    }
    chain_.push_back(std::move(source));
    return true;
  }

  // A source with the line of it being applied.
  static std::string Shown(const Source& source) {
    return source.line > 0 ? source.shown + " line " + std::to_string(source.line) : source.shown;
  }

  // The sources from `first` on, each followed by " -> ".
  std::string Chain(size_t first) const {
    std::string out;
    for (size_t i = first; i < chain_.size(); ++i) out += Shown(chain_[i]) + " -> ";
    return out;
  }

  void Refuse(std::string why) {
    report_.refusal = std::move(why);
    ended_ = true;
  }

  void Warn(int line, const std::string& what) {
    report_.warnings.push_back("Flag file " + chain_.back().shown + " line " + std::to_string(line) + ": " + what);
  }

  void Line(const FlagFileEntry& entry) {
    const Assignment assignment = Resolve(entry.name, entry.value);
    if (assignment.type.empty()) {
      Warn(entry.line, "unknown command line flag '" + BoundedForLog(entry.name) + "', ignored");
    } else if (!assignment.value) {
      Warn(entry.line, "flag '" + assignment.name + "' is missing its value, ignored");
    } else if (LoadsFlags(assignment.flag)) {
      Option(assignment.flag, *assignment.value);
    } else if (apply_ &&
               gflags::SetCommandLineOption(assignment.name.c_str(), assignment.value->c_str()).empty()) {
      Warn(entry.line, "illegal value '" + BoundedForLog(*assignment.value) + "' for " + assignment.type +
                           " flag '" + assignment.name + "', ignored");
    }
  }

  std::string program_;
  std::string short_name_;
  bool apply_;
  std::vector<Source> chain_;  // outermost first
  FlagFileReport report_;
  bool ended_ = false;
};

}  // namespace

FlagFileLines ReadFlagFileLines(std::string_view text, std::string_view program, std::string_view short_name) {
  // The library reads the file's text as a C string.
  text = text.substr(0, text.find('\0'));
  FlagFileLines out;
  Sections sections(&out.program_name_lines);
  LineCounter lines(text);
  size_t next_cr = text.find('\r');
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (next_cr != std::string_view::npos && next_cr < pos) next_cr = text.find('\r', pos);
    const size_t end = next_cr != std::string_view::npos ? next_cr : text.find('\n', pos);
    const std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!line.empty()) {
      const int number = lines.At(pos);
      if (line.find('\n') != std::string_view::npos) out.joined.push_back({number, lines.At(end)});
      if (line[0] == '#') {
        // A comment.
      } else if (line[0] == '-') {
        if (sections.FlagLine()) out.entries.push_back(EntryOf(line, number));
      } else {
        sections.NameLine(number, line, sections.Matching() && NamesThisProgram(line, program, short_name));
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  sections.Close();
  return out;
}

std::vector<FlagFileEntry> ReadFlagFileEntries(std::string_view text, std::string_view program,
                                               std::string_view short_name) {
  return ReadFlagFileLines(text, program, short_name).entries;
}

FlagFileReport ApplyFlagFileLines(const std::filesystem::path& path) {
  const char* program = gflags::ProgramInvocationName();
  FlagFileWalk walk(program != nullptr ? program : "", true);
  walk.Option("flagfile", path.string());
  return walk.Take();
}

FlagFileReport CheckCommandLineFlagFiles(int argc, const char* const* argv) {
  FlagFileWalk walk(argc > 0 && argv[0] != nullptr ? argv[0] : "", false);
  for (int i = 1; i < argc && !walk.ended(); ++i) {
    std::string_view arg = argv[i];
    // A program argument ("-" included); the parser moves it to the end.
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    // "--" ends the flags.
    if (arg.empty()) break;
    const size_t equals = arg.find('=');
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(arg.substr(equals + 1));
    Assignment assignment = Resolve(std::string(arg.substr(0, equals)), value);
    if (assignment.type.empty()) continue;
    if (!assignment.value) {
      // A flag without "=" takes the next argument; the parser gives up
      // when there is none.
      if (i + 1 >= argc) break;
      assignment.value = argv[++i];
    }
    walk.Option(assignment.flag, *assignment.value);
  }
  return walk.Take();
}

}  // namespace common
}  // namespace mirafs
