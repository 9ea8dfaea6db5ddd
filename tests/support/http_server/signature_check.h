// The receiving side of the cloud API's request signature, for tests: the
// Authorization value a server expects for a request it received, derived
// from the received path, query, headers and body.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>

#include "tests/support/http_server/test_http_server.h"

namespace mirafs {
namespace testing_support {

inline std::string HexOf(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline std::string Sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return HexOf(d, sizeof d);
}

inline std::string HmacBytes(const std::string& key, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &n);
  return std::string(reinterpret_cast<char*>(d), n);
}

// The Authorization value for `r` signed with `secret` in region/service,
// using the received X-Date, the received body and the token header when
// present. Empty when the X-Date or X-Content-Sha256 header is missing or the
// latter does not match the body.
inline std::string ExpectedAuthorization(const RecordedRequest& r, const std::string& access_key,
                                         const std::string& secret, const std::string& region,
                                         const std::string& service) {
  const std::string date_time = r.Header("X-Date");
  const std::string body_sha = r.Header("X-Content-Sha256");
  if (date_time.size() < 8 || body_sha != Sha256Hex(r.body)) return std::string();
  const size_t q = r.uri.find('?');
  const std::string path = r.uri.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : r.uri.substr(q + 1);
  std::string lines = "x-content-sha256:" + body_sha + "\nx-date:" + date_time + "\n";
  std::string names = "x-content-sha256;x-date";
  if (r.HasHeader("X-Security-Token")) {
    lines += "x-security-token:" + r.Header("X-Security-Token") + "\n";
    names += ";x-security-token";
  }
  const std::string canonical = "POST\n" + path + "\n" + query + "\n" + lines + "\n" + names + "\n" + body_sha;
  const std::string date = date_time.substr(0, 8);
  const std::string scope = date + "/" + region + "/" + service + "/request";
  const std::string to_sign = "HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string key = HmacBytes(secret, date);
  key = HmacBytes(key, region);
  key = HmacBytes(key, service);
  key = HmacBytes(key, "request");
  const std::string signature = HmacBytes(key, to_sign);
  return "HMAC-SHA256 Credential=" + access_key + "/" + scope + ",SignedHeaders=" + names +
         ",Signature=" + HexOf(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

}  // namespace testing_support
}  // namespace mirafs
