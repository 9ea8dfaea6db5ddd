// The executable offers the support libraries to the metrics SDK it loads:
// its dynamic symbol table holds exactly their entry points, with the
// standard library's default string ABI, and nothing else of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/command_output.h"

namespace {

struct DynamicSymbols {
  std::set<std::string> own;      // demangled names the executable defines and exports
  std::set<std::string> borrowed;  // versioned: another library's, copied in by the linker
};

// Names the static linker itself defines in every executable (section
// bounds), and the C start-up's marker; they are no code of ours.
bool LinkerMade(const std::string& name) {
  static const std::set<std::string> names = {"_IO_stdin_used", "__bss_start", "_edata", "_end",
                                              "__data_start", "data_start", "_init", "_fini"};
  return names.count(name) > 0;
}

// `nm -D --defined-only -C` of the executable: "<address> <type> <name>".
DynamicSymbols ReadDynamicSymbols() {
  int status = -1;
  const std::string out =
      mirafs::testing_support::CommandOutput(std::string("nm -D --defined-only -C '") + MW_EXECUTABLE + "'", &status);
  EXPECT_EQ(status, 0) << "nm failed on " << MW_EXECUTABLE;
  DynamicSymbols symbols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t type_at = line.find(' ');
    if (type_at == std::string::npos || line.size() < type_at + 3) continue;
    const char type = line[type_at + 1];
    const std::string name = line.substr(type_at + 3);
    // Local entries (lower-case types but the global 'u' of unique objects)
    // bind nothing: the linker keeps them for inline code that a shared
    // library of ours also defines, after the version script hid them.
    if ((std::islower(static_cast<unsigned char>(type)) && type != 'u') || LinkerMade(name)) continue;
    // A definition with a version node comes from a shared library (a copy
    // relocation such as stderr@GLIBC_2.2.5, or a sanitizer runtime's):
    // ours carry none.
    if (name.find('@') != std::string::npos) {
      symbols.borrowed.insert(name);
    } else {
      symbols.own.insert(name);
    }
  }
  return symbols;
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
  };
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheSupportLibraryEntryPoints) {
  const DynamicSymbols symbols = ReadDynamicSymbols();
  const std::set<std::string> expected = ExpectedExports();
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(symbols.own.count(name), 1u) << "not exported";
  }
  for (const std::string& name : symbols.own) {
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
