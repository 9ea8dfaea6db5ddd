// Helpers shared by the discovery library's sources (not part of its interface).
#pragma once

#include <cstdint>
#include <string>

#include "support/discovery/json.h"

namespace kitbase {
namespace consul {

// Longest piece of outside text quoted in a message on standard error.
constexpr size_t kMaxQuotedBytes = 512;

// `text` cut to kMaxQuotedBytes with control characters written as \xNN, fit
// for one line on standard error.
std::string Printable(const std::string& text);

// The leading decimal number of `text` (leading blanks and a sign accepted)
// cut to 32 bits; 0 when there is no digit.
int32_t LeadingInt32(const char* text);
// An integer JSON value in 1..65535.
bool PortValue(const rapidjson::Value& value, int32_t* port);

// Members of the expected type, or null / "" when missing or of another type.
const rapidjson::Value* ObjectMember(const rapidjson::Value& object, const char* name);
std::string StringMember(const rapidjson::Value& object, const char* name);

// Monotonic nanoseconds (never 0).
int64_t MonotonicNowNs();

// The value of environment variable `name`, or nullptr when it is unset or empty.
const char* NonEmptyEnv(const char* name);

}  // namespace consul
}  // namespace kitbase
