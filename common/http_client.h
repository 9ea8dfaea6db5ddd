// A small blocking HTTP(S) client on libcurl's easy interface, and the
// HMAC-SHA256 request signature of the cloud management API.
//
// Every DoRequest is one exchange on a fresh easy handle: no retry, no
// connection reuse, no redirects, no cookies, only http and https. TLS is
// decided by the scheme of the URL actually requested; an https URL is always
// verified (peer and host) against Opts::ca_path. The client neither throws nor
// logs: the response carries the outcome (status_code, below).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/time_util.h"

namespace mirafs {
namespace common {

// Header names and words of the request signature.
inline constexpr char HEADER_AUTH[] = "Authorization";
inline constexpr char HEADER_CONTENT_TYPE[] = "Content-Type";
inline constexpr char HEADER_CONTENT_TYPE_LOWER[] = "content-type";
inline constexpr char HEADER_CONTENT_SHA256[] = "X-Content-Sha256";
inline constexpr char HEADER_DATE[] = "X-Date";
inline constexpr char HEADER_SECURITY_TOKEN[] = "X-Security-Token";
inline constexpr char SIGN_ALGORITHM[] = "HMAC-SHA256";
inline constexpr char kRequestStr[] = "request";
// The instance-metadata service's token header: a secret like the two above.
inline constexpr char kEcsMetaTokenHeader[] = "X-zenca-ecs-metadata-token";

// The most response-body bytes a client accepts by default; a longer body
// ends the exchange with CURLE_WRITE_ERROR (23).
inline constexpr uint64_t kMaxResponseBodyBytes = 1 << 20;
// Response header names kept per exchange; further new names are dropped.
inline constexpr size_t kMaxResponseHeaders = 128;

using HeaderMap = std::map<std::string, std::string>;

// True for the headers whose values are secrets (compared without case):
// their printed form shows "***".
bool IsSecretHeader(std::string_view name);

// Hex (lower case) SHA-256 of `text`.
std::string SHA256Str(std::string_view text);

class HTTPRequest {
 public:
  enum HTTPMethod : int32_t {
    kGet = 1,
    kHead = 2,
    kPost = 3,
    kPut = 4,
  };

  // Everything one request is built from.
  struct HTTPCred {
    HTTPMethod method = kGet;
    // Used to form the URL only when `endpoint` is empty.
    std::string scheme;
    std::string region;   // signature scope and key chain
    std::string host;     // "host" or "host:port", when `endpoint` is empty
    std::string endpoint; // URL prefix used in place of scheme "://" host
    std::string service;  // signature scope and key chain
    std::string access_key;
    std::string secret_key;
    std::string security_token;  // sent as X-Security-Token when not empty
    std::string path;            // with its leading "/"
    std::map<std::string, std::string> queries;
    TimePoint request_time{};
  };

  explicit HTTPRequest(const HTTPCred& cred);

  void SetHeader(const std::string& name, const std::string& value);
  void SetHeaders(HeaderMap headers);
  // Replaces the body with a copy of `body`.
  void SetBody(const std::string& body);
  // url := (endpoint or scheme "://" host) + encoded path + "?" + queries.
  void BuildUrl();

  // The URL, the signed header set (replacing every header set before) and
  // the body of a signed JSON request.
  void FillHTTPReq(const std::string& body);
  // Signs the current URL parts and headers; sets Authorization. Throws
  // std::out_of_range, changing nothing, when there is no X-Date header.
  void SignHTTPReq(const std::string& body, const std::string& scope);

  std::string url;
  uint64_t body_size = 0;
  HeaderMap headers;
  std::shared_ptr<std::stringstream> body;
  // Becomes the body of a 2xx response; never emptied.
  std::shared_ptr<std::stringstream> response_body;
  HTTPCred cred;

 private:
  void SignWithBodyHash(const std::string& body_hash, const std::string& scope);
};

struct HTTPResponse {
  int32_t status = -1;  // printed only
  // The HTTP status of a completed exchange; libcurl's result code (below
  // 100) after a transport failure; -1 for a request refused before sending.
  int32_t status_code = -1;
  std::string status_msg;
  HeaderMap headers;
  // Null when no body byte arrived.
  std::shared_ptr<std::stringstream> body;
};

// Printed forms for logs: secret header values show "***", control characters
// are escaped. Printing rewinds the body stream, hence the non-const reference.
std::ostream& operator<<(std::ostream& os, HTTPRequest& request);
std::ostream& operator<<(std::ostream& os, HTTPResponse& response);

// key=value pairs in map order, both sides percent-encoded ("/" too), joined
// by "&"; "" for no queries.
std::string EncodeQueries(const std::map<std::string, std::string>& queries);

// Threads: a client is read-only after construction; one client may serve
// several threads, but one request object must not be used by two at once.
class BlockedHTTPClient {
 public:
  struct Opts {
    int64_t connect_timeout_ms = 3000;
    int64_t timeout_ms = 3000;
    int64_t tcp_keepidle = 0;
    std::string ca_path;  // CA bundle for https
    uint64_t max_response_bytes = kMaxResponseBodyBytes;
  };

  BlockedHTTPClient();
  explicit BlockedHTTPClient(const Opts& opts);

  // curl_global_init once per process, cleaned up at exit.
  static void GlobalInit();

  // Always returns a response. Refused before sending (status_code -1): an
  // unsupported method ("Unsupported HTTP method") or a header holding CR, LF
  // or NUL ("Invalid HTTP header").
  std::shared_ptr<HTTPResponse> DoRequest(const std::shared_ptr<HTTPRequest>& request) const;

  const Opts& opts() const { return opts_; }

 private:
  Opts opts_;
};

// Whether `url`'s scheme (the text before "://", any case) is https.
bool IsHttpsUrl(std::string_view url);

}  // namespace common
}  // namespace mirafs
