// HTTP transport of the discovery library: one blocking request per call on a
// fresh libcurl handle (make_request), with a second attempt through the
// agent's default Unix socket for loopback URLs, the reusable EasyCurl of the
// cached lookup, and the Base64 coder of key-value entries.
//
// Every request: plain http only, never through a proxy, connect and total
// time-outs, no signals, answers capped at kMaxAnswerBytes, sockets used only
// when the path is a socket the process may read and write.
// Threads: no shared state; each call or EasyCurl uses its own handle.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "support/discovery/json.h"

namespace kitbase {
namespace consul {

constexpr int64_t kDefaultConnectTimeoutMs = 3000;
constexpr int64_t kDefaultTimeoutMs = 3000;
// Largest answer body read from the agent; a longer one fails the transfer
// (CURLE_WRITE_ERROR).
constexpr size_t kMaxAnswerBytes = 4u << 20;
// The agent's result-hash header and the longest hash sent back in it.
constexpr const char* kResultHashHeader = "X-Consul-Result-Hash";
constexpr size_t kMaxResultHashBytes = 128;

extern const char* const localhost;         // "127.0.0.1"
extern const char* const consul_unix_sock;  // "/opt/tmp/sock/consul.sock"

// The agent's default Unix socket (consul_unix_sock unless a test moved it).
std::string DefaultSocketPath();
void SetDefaultSocketPathForTest(const std::string& path);
// True when `path` is a socket that the process may read and write.
bool UsableSocket(const std::string& path);
// A hash the agent may get back: [A-Za-z0-9._-], 1 to kMaxResultHashBytes bytes.
bool ValidResultHash(const std::string& hash);

// Appends size * count bytes to the std::string at `buffer`; stops the
// transfer (returns 0) when the text would pass kMaxAnswerBytes.
size_t write_callback(char* data, size_t size, size_t count, void* buffer);

// Result: 0 for HTTP 200, minus the HTTP status otherwise, minus the libcurl
// code when the transfer failed, -1 when no handle could be made.
int make_request(std::string url, std::string& body, int64_t connect_timeout_ms, int64_t timeout_ms);
int make_request(std::string url, std::string& body);
// The body parsed into `doc` whatever the result.
int make_request(std::string url, rapidjson::Document& doc);
int make_request(std::string url, rapidjson::Document& doc, int64_t connect_timeout_ms, int64_t timeout_ms);
// POST of `body` as JSON; `answer` is parsed only when the result is 0.
int make_request(std::string url, const rapidjson::Document& body, rapidjson::Document& answer);

// A reusable handle for GET requests with the result-hash exchange.
class EasyCurl {
 public:
  // Throws std::runtime_error("could not init curl") when no handle can be made.
  EasyCurl();
  ~EasyCurl();
  EasyCurl(const EasyCurl&) = delete;
  EasyCurl& operator=(const EasyCurl&) = delete;

  // One GET. Returns 0 for any 2xx status, the HTTP status otherwise (304
  // stays 304), the libcurl code (positive) after a transfer failure, *body
  // then holding only its description, -1 when the header list cannot be built.
  // With `result_hash` set, `request_hash` (when valid) goes out in the
  // result-hash header and a valid hash of the answer replaces *result_hash.
  // A non-empty `socket_path` sends the request through that Unix socket.
  int Get(const std::string& url, std::string* body, const std::string& request_hash, std::string* result_hash,
          const std::string& socket_path);

 private:
  int Fail(CURLcode code, std::string* body);
  void TranslateError(CURLcode code, std::string* body) const;

  char error_[CURL_ERROR_SIZE];
  CURL* handle_;
  int64_t timeout_ms_ = kDefaultTimeoutMs;
};

// libcurl callbacks of EasyCurl.
size_t WriteCallback(char* data, size_t size, size_t count, void* text);
size_t HeaderCallback(char* data, size_t size, size_t count, void* hash);

}  // namespace consul
}  // namespace kitbase

// Standard Base64 (RFC 4648) with "=" padding. Decoding stops at the end, the
// first "=" or the first character outside the alphabet.
extern const char* const base64_chars;
std::string base64_encode(const unsigned char* data, uint32_t length);
std::string base64_decode(const std::string& text);
