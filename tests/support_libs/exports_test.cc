// The executable offers the support libraries to the metrics SDK it loads:
// its dynamic symbol table holds exactly their entry points, with the
// standard library's default string ABI, and nothing else of its own but
// the allocator's options, which jemalloc reads from the executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/command_output.h"

namespace {

// A name without its symbol version ("stderr@GLIBC_2.2.5" -> "stderr").
std::string Unversioned(const std::string& name) { return name.substr(0, name.find('@')); }

std::set<std::string> Lines(const std::string& command) {
  int status = -1;
  const std::string out = mirafs::testing_support::CommandOutput(command, &status);
  EXPECT_EQ(status, 0) << command;
  std::set<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.insert(line);
  return lines;
}

// Names the static linker itself defines in executables (section bounds),
// and the C start-up's marker; they are no code of ours.
bool LinkerMade(const std::string& name) {
  static const std::set<std::string> names = {"_IO_stdin_used", "__bss_start", "_edata", "_end",
                                              "__data_start", "data_start", "_init", "_fini"};
  return names.count(name) > 0;
}

// The demangled names that the executable defines and offers to the
// libraries it loads: global, weak and unique definitions of `nm -D`, less
// the linker's own and the data of shared libraries that the linker copied
// into the executable (copy relocations: stderr from the C library, or the
// sanitizer runtimes' flags in the sanitizer build), which are theirs.
std::set<std::string> ExportedDefinitions() {
  const std::string exe = std::string("'") + MW_EXECUTABLE + "'";
  std::set<std::string> copied;
  for (const std::string& name : Lines("readelf -rW " + exe + " | awk '$3 == \"R_X86_64_COPY\" {print $5}' | c++filt")) {
    copied.insert(Unversioned(name));
  }
  std::set<std::string> names;
  for (const std::string& line : Lines("nm -D --defined-only -C " + exe)) {
    // "<address> <type> <name>"
    const size_t type_at = line.find(' ');
    if (type_at == std::string::npos || line.size() < type_at + 3) continue;
    const char type = line[type_at + 1];
    const std::string name = Unversioned(line.substr(type_at + 3));
    // Local entries (lower-case types but the global 'u' of unique objects)
    // bind nothing: the linker keeps them for inline code that a shared
    // library also defines, after the version script hid ours.
    if (std::islower(static_cast<unsigned char>(type)) && type != 'u') continue;
    if (LinkerMade(name) || copied.count(name) > 0) continue;
    names.insert(name);
  }
  return names;
}

std::set<std::string> ExpectedExports() {
  const std::string str = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  const std::string env = "kitbase::env::v2::Env::";
  const std::string codec = "monitoring_commons::codec::";
  return {
      env + "Env()",
      env + "~Env()",
      env + "IDC[abi:cxx11]() const",
      env + "SVK[abi:cxx11]() const",
      env + "GetStrEnvVar[abi:cxx11](char const*)",
      env + "GetBoolEnvVar(char const*)",
      env + "IPV4[abi:cxx11]() const",
      env + "IPV6[abi:cxx11]() const",
      env + "HostIP[abi:cxx11]() const",
      env + "HostIPV4[abi:cxx11]() const",
      env + "HostIPV6[abi:cxx11]() const",
      codec + "Encode(" + codec + "TagKV const&, " + codec + "Pack&)",
      codec + "StrFNVHash(" + str + " const&, unsigned int)",
      codec + "StrVecFNVHash(std::vector<" + str + ", std::allocator<" + str + " > > const&)",
      codec + "TagVecFNVHash(std::vector<" + codec + "TagKV, std::allocator<" + codec + "TagKV> > const&)",
      "kitbase::consul::lookup_name(" + str + " const&, long, long)",
      "kitbase::consul::ServiceEndpoint::ServiceEndpoint(kitbase::consul::ServiceEndpoint const&)",
      "malloc_conf",
  };
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheSupportLibraryEntryPoints) {
  const std::set<std::string> exported = ExportedDefinitions();
  const std::set<std::string> expected = ExpectedExports();
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exported.count(name), 1u) << "not exported";
  }
  for (const std::string& name : exported) {
    SCOPED_TRACE(name);
    EXPECT_EQ(expected.count(name), 1u) << "exported, but no loaded library is meant to call it";
  }
}

// Nothing of RapidJSON can meet a loaded library's: its classes live in a
// namespace of our own (and, as above, none of them is exported).
TEST(Exports, RapidJsonLivesInANamespaceOfOurOwn) {
  const std::string nm = std::string("nm -C '") + MW_EXECUTABLE + "' | grep -cE ";
  int status = -1;
  EXPECT_EQ(mirafs::testing_support::CommandOutput(nm + "'(^|[^_[:alnum:]])rapidjson::'", &status), "0\n")
      << "the executable holds RapidJSON's classes under their stock namespace";
  EXPECT_NE(mirafs::testing_support::CommandOutput(nm + "'(^|[^_[:alnum:]])mw_rapidjson::'", &status), "0\n")
      << "RapidJSON's classes were expected under mw_rapidjson::";
}

}  // namespace
