// The executable offers the support libraries to the metrics SDK it loads:
// the entry points must be in its dynamic symbol table, with the standard
// library's default string ABI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/command_output.h"

namespace {

// `nm -D --defined-only -C` of the executable: the demangled names of the
// defined text and weak symbols.
std::set<std::string> ExportedFunctions() {
  int status = -1;
  const std::string out =
      mirafs::testing_support::CommandOutput(std::string("nm -D --defined-only -C '") + MW_EXECUTABLE + "'", &status);
  EXPECT_EQ(status, 0) << "nm failed on " << MW_EXECUTABLE;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>"
    const size_t type_at = line.find(' ');
    if (type_at == std::string::npos || line.size() < type_at + 3) continue;
    const char type = line[type_at + 1];
    if (type == 'T' || type == 'W') names.insert(line.substr(type_at + 3));
  }
  return names;
}

TEST(Exports, SupportLibraryEntryPointsAreInTheDynamicSymbolTable) {
  const std::string str = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  const std::string env = "kitbase::env::v2::Env::";
  const std::string codec = "monitoring_commons::codec::";
  const std::string expected[] = {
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
  const std::set<std::string> exported = ExportedFunctions();
  ASSERT_FALSE(exported.empty());
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exported.count(name), 1u);
  }
}

}  // namespace
