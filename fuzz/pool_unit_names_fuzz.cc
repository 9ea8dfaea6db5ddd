// The pool's unit-file name matcher over names of any content: it never
// crashes, agrees with the documented pattern, and never yields an index
// above the cap (a larger one is refused, not wrapped).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "mountwarden/pool_inventory.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string combination = (data[0] & 1) != 0 ? "obx" : "nevo";
  const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  const mirafs::mountwarden::UnitFileMatch match = mirafs::mountwarden::MatchUnitFileName(combination, name);
  using Kind = mirafs::mountwarden::UnitFileMatch::Kind;
  Require(match.kind != Kind::kIndex || match.index <= mirafs::mountwarden::kMaxUnitFileIndex, "index above cap");
  Require((match.kind == Kind::kInvalid) == !match.error.empty(), "error text iff invalid");
  if (name.size() <= 512) {
    const std::regex pattern("^mountkeeper_" + combination + "-([0-9]+)_[0-9]+\\.service$", std::regex::ECMAScript);
    std::smatch groups;
    const bool matches = std::regex_match(name, groups, pattern);
    Require(matches == (match.kind != Kind::kNoMatch), "agrees with the pattern");
    if (match.kind == Kind::kIndex) {
      Require(std::strtoull(groups[1].str().c_str(), nullptr, 10) == match.index, "index is the first group");
    }
  }
  return 0;
}
