/*
 * Turns the four pool map strings into one PoolConfig per combination. ParsePoolConfigs parses
 * each string with ParseUintMap, then uses SameKeys to check that the other three name exactly the
 * keys of the process counts, then range-checks counts and affinity limits before building the
 * result. Every check stops at the first problem, logs it once through InvalidPoolConfig and
 * returns false, and the caller's map is written only after all checks pass.
 */
#include "mountwarden/pool_config.h"

#include <glog/logging.h>

#include "common/string_util.h"

namespace mirafs {
namespace mountwarden {

namespace {

using UintMap = std::map<std::string, uint64_t>;

// The values are written as they are: flag text, but escaped so that a
// control character cannot forge a line.
void InvalidPoolConfig(const std::string& field, const std::string& reason, const std::string& combination) {
  // Field and reason are always literals from this file; only the combination goes through the
  // escape.
  LOG(ERROR) << "pool_config_error=invalid_config field=" << field << " reason=" << reason
             << " combination=" << common::EscapeForLog(combination);
}

bool IsKnownCombination(const std::string& key) { return key == "nevo" || key == "obx"; }

// Reads the leading run of digits of `text` into `*value`. Returns false on
// overflow (decided on the digits alone). `*used` is the number of digits.
bool ReadDigits(const std::string& text, uint64_t* value, size_t* used) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, because v*10+digit fits only when v is at most
    // (UINT64_MAX-digit)/10. Example: with v = 1844674407370955161, digit 5 gives a bound of
    // 1844674407370955161, so it fits; digit 6 lowers the bound to 1844674407370955160, so it
    // fails.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  *used = i;
  return true;
}

// Splits on commas and reads each piece as key=digits. Example: "nevo=10,obx=10" gives nevo 10 and
// obx 10, while "nevo=10,,obx=1" fails as invalid_entry (empty piece), "nevo=+5" fails as
// non_uint, and "nevo=1,nevo=2" fails as duplicate_key.
bool ParseUintMap(const std::string& field, const std::string& text, UintMap* out) {
  if (text.empty()) {
    InvalidPoolConfig(field, "empty_map", "");
    return false;
  }
  UintMap map;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t eq = piece.find('=');
    // Needs exactly one "=" with text on both sides: "=5", "nevo=", "nevo" and "nevo=1=2" are each
    // invalid_entry.
    if (piece.empty() || eq == std::string::npos || eq == 0 || eq + 1 == piece.size() ||
        piece.find('=', eq + 1) != std::string::npos) {
      InvalidPoolConfig(field, "invalid_entry", "");
      return false;
    }
    const std::string key = piece.substr(0, eq);
    if (!IsKnownCombination(key)) {
      InvalidPoolConfig(field, "unknown_key", "");
      return false;
    }
    const std::string number = piece.substr(eq + 1);
    uint64_t value = 0;
    size_t used = 0;
    // Overflow is tested before the digit count, so "nevo=99999999999999999999x" reports overflow,
    // not non_uint.
    if (!ReadDigits(number, &value, &used)) {
      InvalidPoolConfig(field, "overflow", key);
      return false;
    }
    if (used == 0 || used != number.size()) {
      InvalidPoolConfig(field, "non_uint", key);
      return false;
    }
    if (!map.emplace(key, value).second) {
      InvalidPoolConfig(field, "duplicate_key", key);
      return false;
    }
    if (comma == std::string::npos) break;
    // Named here as trailing_comma; without this test the next round would find an empty piece and
    // report invalid_entry.
    if (comma + 1 == text.size()) {
      InvalidPoolConfig(field, "trailing_comma", "");
      return false;
    }
    start = comma + 1;
  }
  *out = std::move(map);
  return true;
}

// Both ways: every key of `counts` in `other`, and every key of `other` in
// `counts`.
bool SameKeys(const UintMap& counts, const UintMap& other, const std::string& field) {
  // Each loop names the first offending key in name order, since std::map iterates sorted.
  for (const auto& entry : counts) {
    if (other.count(entry.first) == 0) {
      InvalidPoolConfig(field, "missing_key", entry.first);
      return false;
    }
  }
  for (const auto& entry : other) {
    if (counts.count(entry.first) == 0) {
      InvalidPoolConfig(field, "unexpected_key", entry.first);
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParsePoolConfigs(const std::string& process_counts, const std::string& affinity_soft_limits,
                      const std::string& daemon_memory_max_bytes, const std::string& pool_memory_max_bytes,
                      PoolConfigs* out) {
  if (out == nullptr) {
    InvalidPoolConfig("configs", "null_output", "");
    return false;
  }
  UintMap counts, limits, daemon_memory, pool_memory;
  // The chain stops at the first bad string, so one error line is written even when several
  // strings are bad.
  if (!ParseUintMap("process_counts", process_counts, &counts) ||
      !ParseUintMap("affinity_soft_limits", affinity_soft_limits, &limits) ||
      !ParseUintMap("daemon_memory_max_bytes", daemon_memory_max_bytes, &daemon_memory) ||
      !ParseUintMap("pool_memory_max_bytes", pool_memory_max_bytes, &pool_memory)) {
    return false;
  }
  if (!SameKeys(counts, limits, "affinity_soft_limits") ||
      !SameKeys(counts, daemon_memory, "daemon_memory_max_bytes") ||
      !SameKeys(counts, pool_memory, "pool_memory_max_bytes")) {
    return false;
  }
  PoolConfigs configs;
  for (const auto& entry : counts) {
    const std::string& combination = entry.first;
    // Memory values get no range check: 0 means unlimited, and any 64-bit value passes.
    if (entry.second == 0 || entry.second > kMaxPoolProcessCount) {
      InvalidPoolConfig("process_counts", "out_of_range", combination);
      return false;
    }
    if (limits.at(combination) == 0) {
      InvalidPoolConfig("affinity_soft_limits", "out_of_range", combination);
      return false;
    }
    // at() cannot throw here: SameKeys has shown that every key of counts is in the other three
    // maps.
    configs[combination] = PoolConfig{entry.second, limits.at(combination), daemon_memory.at(combination),
                                      pool_memory.at(combination)};
  }
  *out = std::move(configs);
  return true;
}

}  // namespace mountwarden
}  // namespace mirafs
