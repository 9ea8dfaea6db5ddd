// The HMAC-SHA256 signature of requests to the cloud management API: a
// canonical request, a string to sign and a key chain of date, region,
// service and "request" derived from the secret key.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

// Separates every line of the canonical request and of the string to sign, so changing it changes
// every signature.
constexpr char kSplit[] = "\n";
constexpr char kDateFormat[] = "%Y%m%d";
// Compact timestamp with a T between date and time and a trailing Z; kDateFormat is its date part,
// used for the scope and for the first step of the key chain.
constexpr char kDateTimeFormat[] = "%Y%m%dT%H%M%SZ";
constexpr char kJsonContentType[] = "application/json; charset=utf-8";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Lower-case hex, high nibble first, two characters per byte; for example, byte 0xA5 gives "a5".
std::string Hex(const unsigned char* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// HMAC-SHA256 of data under the key; the returned length is not checked, and the result always
// fills the 32-byte Digest.
Digest Hmac(const unsigned char* key, size_t key_length, std::string_view data) {
  Digest out{};
  unsigned int out_length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_length), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &out_length);
  return out;
}

// Lower-cases only ASCII letters; every other byte is kept as it is.
std::string AsciiLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Returns 64 lower-case hex characters.
std::string SHA256Str(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return Hex(digest.data(), digest.size());
}

void HTTPRequest::FillHTTPReq(const std::string& text) {
  BuildUrl();
  // Headers are rebuilt from scratch, so headers from an earlier call are neither sent nor signed.
  headers.clear();
  headers[HEADER_CONTENT_TYPE] = kJsonContentType;
  // Must be set before signing: SignWithBodyHash reads this header with at(), which throws if it
  // is absent.
  headers[HEADER_DATE] = TimePointToFormat(cred.request_time, kDateTimeFormat, true);
  if (!cred.security_token.empty()) headers[HEADER_SECURITY_TOKEN] = cred.security_token;
  // The body is hashed once: the header and the canonical request share it.
  const std::string body_hash = SHA256Str(text);
  headers[HEADER_CONTENT_SHA256] = body_hash;
  // Scope is date/region/service/kRequestStr and goes both into the string to sign and into the
  // Credential of the header.
  const std::string scope =
      TimePointToFormat(cred.request_time, kDateFormat, true) + "/" + cred.region + "/" + cred.service + "/" + kRequestStr;
  SignWithBodyHash(body_hash, scope);
  // The body is set after signing, and the signature covers it only through body_hash.
  SetBody(text);
}

// The caller must already have put HEADER_DATE into headers.
void HTTPRequest::SignHTTPReq(const std::string& text, const std::string& scope) {
  SignWithBodyHash(SHA256Str(text), scope);
}

void HTTPRequest::SignWithBodyHash(const std::string& body_hash, const std::string& scope) {
  const std::string& date_time = headers.at(HEADER_DATE);

  // Header lines by lower-cased name; equal names keep their map order.
  std::vector<std::pair<std::string, const std::string*>> signed_headers;
  signed_headers.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string lower = AsciiLower(name);
    // Content type is left out of the signature and of the signed-header list.
    if (lower == HEADER_CONTENT_TYPE_LOWER) continue;
    signed_headers.emplace_back(std::move(lower), &value);
  }
  // A stable sort, so names that are equal once lower-cased keep their map order.
  std::stable_sort(signed_headers.begin(), signed_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical;
  canonical.reserve(256 + 64 * signed_headers.size());
  canonical += "POST";
  canonical += kSplit;
  canonical += UriEncode(cred.path, false);
  canonical += kSplit;
  canonical += EncodeQueries(cred.queries);
  canonical += kSplit;
  // Names joined with ";", for example "x-a;x-b".
  std::string signed_list;
  for (const auto& [lower, value] : signed_headers) {
    canonical += lower;
    canonical += ":";
    canonical += *value;
    canonical += kSplit;
    if (!signed_list.empty()) signed_list += ";";
    signed_list += lower;
  }
  // An empty line ends the header block, followed by the signed-header list and the body hash.
  canonical += kSplit;
  canonical += signed_list;
  canonical += kSplit;
  canonical += body_hash;

  std::string to_sign;
  to_sign.reserve(160);
  to_sign += SIGN_ALGORITHM;
  to_sign += kSplit;
  to_sign += date_time;
  to_sign += kSplit;
  to_sign += scope;
  to_sign += kSplit;
  to_sign += SHA256Str(canonical);

  const std::string date = TimePointToFormat(cred.request_time, kDateFormat, true);
  // Key chain: secret, then date, region, service and kRequestStr; each 32-byte digest becomes the
  // next HMAC key.
  Digest key = Hmac(reinterpret_cast<const unsigned char*>(cred.secret_key.data()), cred.secret_key.size(), date);
  key = Hmac(key.data(), key.size(), cred.region);
  key = Hmac(key.data(), key.size(), cred.service);
  key = Hmac(key.data(), key.size(), kRequestStr);
  const Digest signature = Hmac(key.data(), key.size(), to_sign);

  // Signature is 64 hex characters.
  headers[HEADER_AUTH] = std::string(SIGN_ALGORITHM) + " Credential=" + cred.access_key + "/" + scope +
                         ",SignedHeaders=" + signed_list + ",Signature=" + Hex(signature.data(), signature.size());
}

}  // namespace common
}  // namespace mirafs
