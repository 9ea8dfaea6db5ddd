#include "common/flag_file.h"

#include <fnmatch.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gflags/gflags.h>

#include "common/log_mask.h"

namespace mirafs {
namespace common {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether one of the blank-separated globs of `line` names this program.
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

// The flag, its type and the value a flag line gives it, as the flags
// library splits the line: "--x" gives a bool flag x the value "1", "--nox"
// (with or without a value) the value "0".
struct Assignment {
  std::string name;
  std::string type;  // empty: no such flag
  std::optional<std::string> value;
};

Assignment Resolve(const FlagFileEntry& entry) {
  Assignment out{entry.name, "", entry.value};
  gflags::CommandLineFlagInfo info;
  if (gflags::GetCommandLineFlagInfo(entry.name.c_str(), &info)) {
    out.type = info.type;
  } else if (entry.name.compare(0, 2, "no") == 0 &&
             gflags::GetCommandLineFlagInfo(entry.name.c_str() + 2, &info) && info.type == "bool") {
    out.name = entry.name.substr(2);
    out.type = info.type;
    out.value = "0";
  }
  if (out.type == "bool" && !out.value) out.value = "1";
  return out;
}

void Apply(const std::filesystem::path& path, int depth, std::vector<std::string>* faults);

// Applies one flag line; a line not applied adds its reason to `faults`.
void ApplyEntry(const std::filesystem::path& path, const FlagFileEntry& entry, int depth,
                std::vector<std::string>* faults) {
  const Assignment assignment = Resolve(entry);
  std::ostringstream fault;
  fault << "Flag file " << path << " line " << entry.line << ": ";
  if (assignment.type.empty()) {
    fault << "unknown command line flag '" << BoundedForLog(entry.name) << "'";
  } else if (!assignment.value) {
    fault << "flag '" << assignment.name << "' is missing its value";
  } else if (assignment.name == "flagfile") {
    // The files it names, one after another, as the flags library reads them.
    if (depth < kFlagFileDepth) {
      std::istringstream files(*assignment.value);
      for (std::string file; std::getline(files, file, ',');) {
        if (!file.empty()) Apply(file, depth + 1, faults);
      }
    }
    return;
  } else if (gflags::SetCommandLineOption(assignment.name.c_str(), assignment.value->c_str()).empty()) {
    fault << "illegal value '" << BoundedForLog(*assignment.value) << "' for " << assignment.type << " flag '"
          << assignment.name << "'";
  } else {
    return;
  }
  fault << ", ignored";
  faults->push_back(fault.str());
}

void Apply(const std::filesystem::path& path, int depth, std::vector<std::string>* faults) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* program = gflags::ProgramInvocationName();
  const char* short_name = gflags::ProgramInvocationShortName();
  for (const FlagFileEntry& entry :
       ReadFlagFileEntries(text, program != nullptr ? program : "", short_name != nullptr ? short_name : "")) {
    ApplyEntry(path, entry, depth, faults);
  }
}

}  // namespace

std::vector<FlagFileEntry> ReadFlagFileEntries(std::string_view text, std::string_view program,
                                               std::string_view short_name) {
  std::vector<FlagFileEntry> entries;
  bool relevant = true;
  bool in_names = false;
  int line_number = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    // Leading whitespace, line ends among it, belongs to no line.
    while (pos < text.size() && IsSpace(text[pos])) {
      if (text[pos] == '\n' || (text[pos] == '\r' && (pos + 1 == text.size() || text[pos + 1] != '\n'))) {
        ++line_number;
      }
      ++pos;
    }
    if (pos == text.size()) break;
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (line[0] == '#') continue;
    if (line[0] != '-') {
      if (!in_names) {
        in_names = true;
        relevant = false;
      }
      relevant = relevant || NamesThisProgram(line, program, short_name);
      continue;
    }
    in_names = false;
    if (!relevant) continue;
    std::string_view name_and_value = line.substr(line.size() > 1 && line[1] == '-' ? 2 : 1);
    FlagFileEntry entry;
    entry.line = line_number;
    const size_t equals = name_and_value.find('=');
    entry.name = std::string(name_and_value.substr(0, equals));
    if (equals != std::string_view::npos) entry.value = std::string(name_and_value.substr(equals + 1));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> ApplyFlagFileLines(const std::filesystem::path& path) {
  std::vector<std::string> faults;
  Apply(path, 0, &faults);
  return faults;
}

}  // namespace common
}  // namespace mirafs
