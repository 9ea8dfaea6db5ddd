// Helpers shared by the discovery library's sources.
#include "support/discovery/internal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/discovery/service_discovery.h"

namespace kitbase {
namespace consul {

// Reads at most kMaxQuotedBytes bytes. Bytes 0x00 to 0x1f and 0x7f become four-character escapes,
// so a tab becomes \x09. Bytes 0x80 and above are copied unchanged.
std::string Printable(const std::string& text) {
  std::string out;
  const size_t n = text.size() < kMaxQuotedBytes ? text.size() : kMaxQuotedBytes;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The "..." shows that text was cut: a 600-byte input gives its first 512 bytes plus "...".
  if (n < text.size()) out += "...";
  return out;
}

int32_t LeadingInt32(const char* text) {
  // strtoll clamps values out of the long long range, and the cast chain then keeps only the low
  // 32 bits, so "4294967297" gives 1.
  const long long v = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

bool PortValue(const rapidjson::Value& value, int32_t* port) {
  // A double such as 80.0 fails IsInt64 and is rejected, as is any integer that does not fit in
  // int64.
  if (!value.IsInt64()) return false;
  const int64_t v = value.GetInt64();
  if (v < 1 || v > kMaxPort) return false;
  *port = static_cast<int32_t>(v);
  return true;
}

const rapidjson::Value* ObjectMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsObject()) return nullptr;
  return &it->value;
}

std::string StringMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return std::string();
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

int64_t MonotonicNowNs() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  // A timestamp of 0 means "never stored" in CachedServiceEndpoints, so a clock reading of 0 is
  // reported as 1.
  return ns == 0 ? 1 : ns;
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace consul
}  // namespace kitbase
