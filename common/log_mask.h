// Outside text on its way into a log line.
#pragma once

#include <string>
#include <string_view>

namespace mirafs {
namespace common {

// Masks the values of credential-bearing mount options ("access_key_id",
// "secret_access_key", "security_token") as "***" and escapes control
// characters, so raw request text can be logged.
std::string MaskForLog(std::string_view text);

// Whether a mount option of this key carries a credential (its value is
// shown as "***" wherever options are logged or reported).
bool IsCredentialOptionKey(std::string_view key);

}  // namespace common
}  // namespace mirafs
