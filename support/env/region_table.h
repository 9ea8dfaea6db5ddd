// The fixed table of the platform's regions and their data centres.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace kitbase {
namespace env {
namespace v2 {

struct RegionEntry {
  std::string region;
  std::set<std::string> datacenters;
};

// 54 regions, 214 data centres; built on first use and kept until exit.
const std::vector<RegionEntry>& RegionTable();

}  // namespace v2
}  // namespace env
}  // namespace kitbase
