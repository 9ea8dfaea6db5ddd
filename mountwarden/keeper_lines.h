// Log lines about one mount keeper each, which heartbeats of invented names
// can multiply: its coming, its freeze and stop (the exchanges and scripts on
// the way), its leaving the table, a scrape's failed exchange with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirafs {
namespace mountwarden {

// Each such line is written at most kKeeperLinesPerInterval times every
// kKeeperLineInterval (a base::LogLimit or base::SharedLogLimit of its own),
// and a line written ends with SinceLast: how many it stands for.
constexpr std::chrono::seconds kKeeperLineInterval(10);
constexpr uint64_t kKeeperLinesPerInterval = 2;

// "; <since> such lines since the last one": `since` counts the line written
// and those held back since the last one written.
inline std::string SinceLast(uint64_t since) {
  return "; " + std::to_string(since) + " such lines since the last one";
}

}  // namespace mountwarden
}  // namespace mirafs
