// Outside text on its way into a log line or a metric tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirafs {
namespace common {

// Replaces the values of credential-bearing keys ("access_key_id",
// "secret_access_key", "security_token"; ASCII letters in any case, the
// words joined by "_", "-" or nothing: "Secret-Access-Key",
// "secretAccessKey", "SECURITYTOKEN") with "***" in each form they take in
// outside text, each value whole, the escapes in it included, and up to the
// end of the text when it was cut short. The key, its separator and its
// value may stand raw, in a JSON string, or in a JSON string inside a JSON
// string, and any character of them may be written as an escape of that
// level ("secret\u005faccess_key", "\u003d", "\\u003d"):
//   key=value                  mount options, environment; blanks may stand
//                              around "="; the value ends at ",", "&", a
//                              blank or a control character, or the quote
//                              that closes the string it stands in; a
//                              backslash takes the next character in ("\,")
//   key="value", key='value'   the same, quoted: the value ends at its
//                              closing quote
//   key => "value"             a hash of Perl, Ruby or PHP
//   key%3Dvalue                URL-encoded, once or more ("%253D"); the
//                              value also ends at an encoded ",", "&",
//                              blank, control character or quote
//   "key":"value", 'key':'v'   a JSON member (JSON whitespace around ":"),
//                              also inside a JSON string (\"key\":\"value\")
//   key: value                 a key without quotes before a colon, as in a
//                              header line ("X-Security-Token: value")
//   --key value, -key "v"      a command-line flag (its name may hold more
//                              before the key: "--aws-secret-access-key"),
//                              its value after blanks; also "--key","value"
//                              as items of a list
//   <key>value</key>           an XML element, attributes and a namespace
//                              prefix allowed, also as "&lt;key&gt;" or with
//                              "<" and ">" as JSON escapes; the value ends
//                              at the next "<" (or "&lt;")
// A value is masked from the first byte any level of escaping reads as its
// start to the last, so it never shows whatever level it was written at.
// Nothing else changes. The cost is linear in the text's length: a byte that
// cannot start a key costs a table look-up.
std::string MaskCredentials(std::string_view text);

// MaskCredentials reading for a key at every byte, without the cheap test
// that tells where none can start: the same result, slower. The fuzz target
// holds MaskCredentials to it.
std::string MaskCredentialsReadingEveryByte(std::string_view text);

// MaskCredentials, then control characters escaped, so raw request text and
// reported messages can be logged.
std::string MaskForLog(std::string_view text);

// At most this many bytes of one text from outside (a request, a name it
// carries) go into a log line.
constexpr size_t kLoggedTextBytes = 1024;

// MaskForLog of at most the first `max_bytes` of `text` (cut back to the
// start of a UTF-8 character); a longer text is followed by "... (<N> bytes)",
// N its whole length. What a client sends can be megabytes long: a line holds
// its beginning, masked before it is shown. A line that shows several such
// texts shares kLoggedTextBytes among them.
std::string BoundedForLog(std::string_view text, size_t max_bytes = kLoggedTextBytes);

// Whether a mount option of this key carries a credential (its value is
// shown as "***" wherever options are logged or reported): one of the keys
// above, spelled in any of the ways above, once blanks around it are
// trimmed.
bool IsCredentialOptionKey(std::string_view key);

}  // namespace common
}  // namespace mirafs
