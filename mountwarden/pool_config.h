// The daemon pool's configuration: four flag strings, each a small map from
// combination to an unsigned 64-bit number, turned into one PoolConfig per
// combination. Nothing is defaulted or repaired.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mirafs {
namespace mountwarden {

// Process counts above this are refused: each count becomes that many slots.
inline constexpr uint64_t kMaxPoolProcessCount = 4096;

struct PoolConfig {
  uint64_t process_count = 0;            // managed slots wanted; 1 to kMaxPoolProcessCount
  uint64_t affinity_soft_limit = 0;      // load below which a client takes a slot at once; at least 1
  uint64_t daemon_memory_max_bytes = 0;  // memory cap of one daemon; 0 means unlimited
  uint64_t pool_memory_max_bytes = 0;    // aggregate cap; kept, applied nowhere
};

// Combination name to its configuration, in byte-wise name order.
using PoolConfigs = std::map<std::string, PoolConfig>;

// Parses the four flag strings. On success replaces `*out` and returns true;
// on the first problem writes one "pool_config_error=invalid_config ..." line
// at ERROR, leaves `*out` untouched and returns false.
bool ParsePoolConfigs(const std::string& process_counts, const std::string& affinity_soft_limits,
                      const std::string& daemon_memory_max_bytes, const std::string& pool_memory_max_bytes,
                      PoolConfigs* out);

}  // namespace mountwarden
}  // namespace mirafs
