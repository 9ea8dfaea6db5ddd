#include "common/log_mask.h"

#include <array>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

constexpr std::array<std::string_view, 3> kCredentialKeys = {"access_key_id", "secret_access_key",
                                                             "security_token"};

// A value ends where the option list, a JSON string or the text ends.
bool EndsValue(char c) { return c == ',' || c == '"' || c == '\\' || c == '&' || c == ' '; }

}  // namespace

std::string MaskForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    for (std::string_view key : kCredentialKeys) {
      if (text.compare(i, key.size(), key) == 0 && i + key.size() < text.size() && text[i + key.size()] == '=') {
        out.append(key);
        out.append("=***");
        i += key.size() + 1;
        while (i < text.size() && !EndsValue(text[i])) ++i;
        masked = true;
        break;
      }
    }
    if (!masked) out.push_back(text[i++]);
  }
  return EscapeForLog(out);
}

bool IsCredentialOptionKey(std::string_view key) {
  for (std::string_view credential : kCredentialKeys) {
    if (key == credential) return true;
  }
  return false;
}

}  // namespace common
}  // namespace mirafs
